/*
 * Splits and trims UTF-8 text at Unicode white space, decoding one code point at a time with ICU's
 * U8_NEXT and U8_PREV. `at` decodes forwards from an offset and `before` decodes backwards to the
 * start of the previous code point. `trimming` uses both to walk in from either end while a
 * predicate holds, and `splitAtWhiteSpace` walks forwards only. Every result is a view into the
 * caller's text, so it must not outlive that text.
 */
#include "PlexmoorCore/white_space.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>

namespace PlexmoorCore {
namespace {

// The code point at `i` and its length; invalid UTF-8 yields a negative code point.
struct CodePoint {
  UChar32 c;
  std::size_t length;
};

CodePoint at(std::string_view text, std::size_t i) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  // ICU's macros take int32_t offsets, so the size and the start offset are narrowed here and
  // widened again for the returned length.
  const auto n = static_cast<std::int32_t>(text.size());
  auto j = static_cast<std::int32_t>(i);
  UChar32 c = 0;
  U8_NEXT(s, j, n, c);
  // U8_NEXT moves past at least one byte even for an ill-formed sequence, so the length is never 0
  // and the loops in `splitAtWhiteSpace` always progress.
  return {c, static_cast<std::size_t>(j) - i};
}

// The start of the code point that ends just before `end`.
CodePoint before(std::string_view text, std::size_t end, std::size_t& start) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  auto j = static_cast<std::int32_t>(end);
  UChar32 c = 0;
  // U8_PREV walks back over trail bytes to the lead byte: for "aé" (61 C3 A9) and end 3, j becomes
  // 1 and the length is 2.
  U8_PREV(s, 0, j, c);
  start = static_cast<std::size_t>(j);
  return {c, end - start};
}

template <typename Pred>
std::string_view trimming(std::string_view text, Pred strip) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    CodePoint cp = at(text, begin);
    // A negative code point stops the scan, so invalid bytes at an edge are kept as text.
    if (cp.c < 0 || !strip(cp.c)) break;
    begin += cp.length;
  }
  std::size_t end = text.size();
  // Stopping at `begin` keeps the backward scan out of what the forward scan already stripped;
  // all-white-space text ends with begin == end and an empty view.
  while (end > begin) {
    std::size_t start = 0;
    CodePoint cp = before(text, end, start);
    if (cp.c < 0 || !strip(cp.c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace

bool isWhiteSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

std::string_view trimmingWhiteSpace(std::string_view text) {
  return trimming(text, [](UChar32 c) { return u_isUWhiteSpace(c) != 0; });
}

std::string_view trimmingSpacesAndTabs(std::string_view text) {
  // U_SPACE_SEPARATOR is the Zs category, which leaves out \n, \r, U+2028 and U+2029, so line
  // breaks stay; tab is a control character and is listed on its own.
  return trimming(text, [](UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; });
}

std::vector<std::string_view> splitAtWhiteSpace(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    CodePoint cp = at(text, i);
    // Ill-formed bytes decode to a negative value, never reach u_isUWhiteSpace and end up inside a
    // piece.
    const bool cut =
        cp.c == static_cast<unsigned char>(separator) || (cp.c >= 0 && u_isUWhiteSpace(cp.c) != 0);
    if (cut) {
      // Runs of cut characters, such as ",," or two spaces, would give empty pieces; `i > start`
      // drops them.
      if (i > start) pieces.push_back(text.substr(start, i - start));
      start = i + cp.length;
    }
    i += cp.length;
  }
  // The text after the last cut, if any, is the final piece.
  if (text.size() > start) pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace PlexmoorCore
