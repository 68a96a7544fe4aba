#ifndef PLEXMOOR_CORE_UNICODE_TEXT_H_
#define PLEXMOOR_CORE_UNICODE_TEXT_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace PlexmoorCore {

// `text` (UTF-8) without Unicode white space (line breaks included) at either end. An
// ill-formed sequence counts as a non-space character.
std::string trimmedWhiteSpace(std::string_view text);

}  // namespace PlexmoorCore

#endif  // PLEXMOOR_CORE_UNICODE_TEXT_H_
