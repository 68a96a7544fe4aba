#ifndef PLEXMOOR_CORE_HASHING_H_
#define PLEXMOOR_CORE_HASHING_H_

#include <cstddef>
#include <functional>
#include <optional>

namespace PlexmoorCore {

// Feeds one value into a running hash, in the order the record lists its fields.
template <typename T>
void hashCombine(std::size_t& seed, const T& value) {
  seed ^= std::hash<T>{}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// An optional feeds its presence, then its value.
template <typename T>
void hashCombine(std::size_t& seed, const std::optional<T>& value) {
  hashCombine(seed, value.has_value());
  if (value) hashCombine(seed, *value);
}

}  // namespace PlexmoorCore

#endif  // PLEXMOOR_CORE_HASHING_H_
