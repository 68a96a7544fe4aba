#ifndef PLEXMOOR_CORE_UTF8_TEXT_H_
#define PLEXMOOR_CORE_UTF8_TEXT_H_

#include <string_view>

namespace PlexmoorCore {

// Whether `bytes` are well-formed UTF-8: no stray or missing trail bytes, no overlong
// forms, no surrogates and nothing past U+10FFFF.
bool isValidUTF8(std::string_view bytes);

}  // namespace PlexmoorCore

#endif  // PLEXMOOR_CORE_UTF8_TEXT_H_
