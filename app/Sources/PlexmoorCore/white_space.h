#ifndef PLEXMOOR_CORE_WHITE_SPACE_H_
#define PLEXMOOR_CORE_WHITE_SPACE_H_

#include <string_view>
#include <vector>

namespace PlexmoorCore {

// Unicode white space (line breaks included) in UTF-8 text. Bytes that are not valid
// UTF-8 count as text, never as white space.

bool isWhiteSpace(char32_t c);

// `text` without white space and line breaks at either end.
std::string_view trimmingWhiteSpace(std::string_view text);

// `text` without space separators and tabs at either end; line breaks stay.
std::string_view trimmingSpacesAndTabs(std::string_view text);

// The pieces of `text` between white-space characters and `separator`, empty pieces
// dropped, in order.
std::vector<std::string_view> splitAtWhiteSpace(std::string_view text, char separator);

}  // namespace PlexmoorCore

#endif  // PLEXMOOR_CORE_WHITE_SPACE_H_
