/*
 * Splits UTF-8 text into line-break segments and makes text drawable by replacing control and
 * noncharacter code units. Both functions convert to an ICU UTF-16 string and back to UTF-8. Line
 * breaking uses ICU's root-locale line break iterator.
 */
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>
#include <string>
#include <vector>

#include "PlexmoorWidgetUI/renderers.h"

namespace PlexmoorWidgetUI {

std::vector<std::string> lineBreakSegments(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::vector<std::string> pieces;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createLineInstance(icu::Locale::getRoot(), status));
  // If the iterator cannot be created, the whole text comes back as one piece. With a working
  // iterator, an empty text gives no pieces, because next() returns DONE at once.
  if (U_FAILURE(status) || !it) {
    pieces.emplace_back();
    u.toUTF8String(pieces.back());
    return pieces;
  }
  it->setText(u);
  int32_t start = it->first();
  // Each piece runs from one break to the next. For example, "ab cd" gives "ab " and "cd", so a
  // space stays with the piece before it.
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; end = it->next()) {
    pieces.emplace_back();
    u.tempSubString(start, end - start).toUTF8String(pieces.back());
    start = end;
  }
  return pieces;
}

std::string displayable(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // This walks UTF-16 code units, so surrogate halves are left alone. Tab, newline and DEL all
  // become U+FFFD.
  for (int32_t i = 0; i < u.length(); ++i) {
    char16_t c = u.charAt(i);
    if (c < 0x20 || c == 0x7f || c == 0xfffe || c == 0xffff) u.setCharAt(i, 0xfffd);
  }
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace PlexmoorWidgetUI
