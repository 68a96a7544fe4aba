/*
 * Trims leading and trailing Unicode white space, as judged by ICU, from UTF-8 text. Each scan
 * stops at the first character that is not white space or at any ill-formed sequence, which is
 * then kept.
 */
#include "PlexmoorCore/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace PlexmoorCore {

std::string trimmedWhiteSpace(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t start = 0;
  while (start < length) {
    int32_t next = start;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    // U8_NEXT yields a negative code point for an ill-formed sequence, which ends the scan.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = next;
  }
  int32_t end = length;
  while (end > start) {
    int32_t prev = end;
    UChar32 c;
    // Passing `start` as the lower bound keeps the backward scan from moving into the part already
    // trimmed from the front.
    U8_PREV(s, start, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return std::string(
      text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

}  // namespace PlexmoorCore
