/*
 * Splits UTF-8 text into extended grapheme clusters using ICU's root-locale character break
 * iterator. Each public function converts the text to UTF-16 once. It then walks cluster end
 * offsets through forEachCluster, which falls back to one cluster per code point when the iterator
 * cannot be created.
 */
#include "PlexmoorCore/graphemes.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>

namespace PlexmoorCore {
namespace {

// ICU replaces each ill-formed UTF-8 sequence with U+FFFD while converting, so every later offset
// is in UTF-16 units of the converted text, not a byte offset into `text`.
icu::UnicodeString fromUTF8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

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
  // first() puts the iterator at offset 0, so each next() yields the end of one cluster; for empty
  // text next() returns DONE at once and `each` is never called.
  it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; end = it->next()) {
    if (!each(end)) return;
  }
}

}  // namespace

std::size_t graphemeCount(std::string_view text) {
  icu::UnicodeString u = fromUTF8(text);
  std::size_t count = 0;
  forEachCluster(u, [&](int32_t) {
    ++count;
    return true;
  });
  return count;
}

void forEachGrapheme(std::string_view text, const std::function<void(std::string_view)>& each) {
  icu::UnicodeString u = fromUTF8(text);
  int32_t start = 0;
  std::string piece;
  forEachCluster(u, [&](int32_t end) {
    piece.clear();
    // The view handed to `each` points into `piece`, which is cleared for the next cluster, so it
    // is valid only during that call.
    u.tempSubString(start, end - start).toUTF8String(piece);
    each(piece);
    start = end;
    return true;
  });
}

std::string graphemePrefix(std::string_view text, std::size_t count) {
  icu::UnicodeString u = fromUTF8(text);
  int32_t cut = 0;
  std::size_t seen = 0;
  forEachCluster(u, [&](int32_t end) {
    // With count 0 nothing is taken and the result is empty; a count beyond the cluster total
    // leaves cut at the text's end, so the whole text comes back.
    if (seen == count) return false;
    ++seen;
    cut = end;
    return true;
  });
  std::string out;
  u.tempSubString(0, cut).toUTF8String(out);
  return out;
}

}  // namespace PlexmoorCore
