#include "PlexmoorCore/utf8_text.h"

#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>

namespace PlexmoorCore {

bool isValidUTF8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  // Offsets as wide as the text, so no length is taken for a NUL-terminated one.
  const std::size_t length = bytes.size();
  for (std::size_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

}  // namespace PlexmoorCore
