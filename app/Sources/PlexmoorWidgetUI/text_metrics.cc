#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>

#include "PlexmoorWidgetUI/renderers.h"

namespace PlexmoorWidgetUI {
namespace {

// Calls `each` with the end offset (in UTF-16 units) of every grapheme cluster; stops
// when it returns false.
template <typename F>
void forEachCluster(const icu::UnicodeString& text, F&& each) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !it) {
    // Without break rules, count code points.
    for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
      if (!each(text.moveIndex32(i, 1))) return;
    }
    return;
  }
  it->setText(text);
  it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; end = it->next()) {
    if (!each(end)) return;
  }
}

}  // namespace

std::size_t graphemeCount(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::size_t count = 0;
  forEachCluster(u, [&](int32_t) {
    ++count;
    return true;
  });
  return count;
}

void forEachGrapheme(std::string_view text, const std::function<void(std::string_view)>& each) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  int32_t start = 0;
  std::string piece;
  forEachCluster(u, [&](int32_t end) {
    piece.clear();
    u.tempSubString(start, end - start).toUTF8String(piece);
    each(piece);
    start = end;
    return true;
  });
}

std::vector<std::string> lineBreakSegments(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::vector<std::string> pieces;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createLineInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !it) {
    pieces.emplace_back();
    u.toUTF8String(pieces.back());
    return pieces;
  }
  it->setText(u);
  int32_t start = it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; end = it->next()) {
    pieces.emplace_back();
    u.tempSubString(start, end - start).toUTF8String(pieces.back());
    start = end;
  }
  return pieces;
}

std::string graphemePrefix(std::string_view text, std::size_t count) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  int32_t cut = 0;
  std::size_t seen = 0;
  forEachCluster(u, [&](int32_t end) {
    if (seen == count) return false;
    ++seen;
    cut = end;
    return true;
  });
  std::string out;
  u.tempSubString(0, cut).toUTF8String(out);
  return out;
}

std::string displayable(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  for (int32_t i = 0; i < u.length(); ++i) {
    char16_t c = u.charAt(i);
    if (c < 0x20 || c == 0x7f || c == 0xfffe || c == 0xffff) u.setCharAt(i, 0xfffd);
  }
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace PlexmoorWidgetUI
