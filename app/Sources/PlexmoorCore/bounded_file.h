#ifndef PLEXMOOR_CORE_BOUNDED_FILE_H_
#define PLEXMOOR_CORE_BOUNDED_FILE_H_

#include <cstddef>
#include <optional>
#include <string>

namespace PlexmoorCore {

// Reading files the desktop side did not write, without blocking or filling memory:
// only regular files (symbolic links followed) are read; a FIFO, a device, a directory or
// a file that cannot be opened reads as absent. The file is opened without waiting, so a
// FIFO swapped in between the check and the open cannot block the caller either.
struct BoundedFile {
  // The whole file, or absent when it holds more than `maxBytes`.
  static std::optional<std::string> read(const std::string& path, std::size_t maxBytes);
  // At most the first `maxBytes` bytes, whatever the file's size.
  static std::optional<std::string> readPrefix(const std::string& path, std::size_t maxBytes);
};

}  // namespace PlexmoorCore

#endif  // PLEXMOOR_CORE_BOUNDED_FILE_H_
