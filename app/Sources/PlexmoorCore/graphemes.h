#ifndef PLEXMOOR_CORE_GRAPHEMES_H_
#define PLEXMOOR_CORE_GRAPHEMES_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace PlexmoorCore {

// User-perceived characters (extended grapheme clusters, by the Unicode rules) of UTF-8
// text. Ill-formed sequences count as U+FFFD.

std::size_t graphemeCount(std::string_view text);
// Calls `each` with every grapheme cluster of `text`, in order.
void forEachGrapheme(std::string_view text, const std::function<void(std::string_view)>& each);
// The first `count` grapheme clusters of `text`.
std::string graphemePrefix(std::string_view text, std::size_t count);

}  // namespace PlexmoorCore

#endif  // PLEXMOOR_CORE_GRAPHEMES_H_
