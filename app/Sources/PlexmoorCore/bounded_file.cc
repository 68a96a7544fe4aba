#include "PlexmoorCore/bounded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace PlexmoorCore {
namespace {

// Reads up to `limit` bytes; with `wholeOnly`, a file with more than `limit` bytes reads
// as absent.
std::optional<std::string> readUpTo(const std::string& path, std::size_t limit, bool wholeOnly) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // One byte past the limit tells a file that is too long from one that fits exactly;
    // without a limit there is nothing to tell apart.
    const bool unlimited = limit == std::numeric_limits<std::size_t>::max();
    const std::size_t want = wholeOnly && !unlimited ? limit + 1 : limit;
    std::string data;
    char buffer[16384];
    bool failed = false;
    while (data.size() < want) {
      const std::size_t room = want - data.size();
      ssize_t n = ::read(fd, buffer, room < sizeof buffer ? room : sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failed = true;
        break;
      }
      if (n == 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    if (!failed && !(wholeOnly && data.size() > limit)) out = std::move(data);
  }
  ::close(fd);
  return out;
}

}  // namespace

std::optional<std::string> BoundedFile::read(const std::string& path, std::size_t maxBytes) {
  return readUpTo(path, maxBytes, true);
}

std::optional<std::string> BoundedFile::readPrefix(const std::string& path, std::size_t maxBytes) {
  return readUpTo(path, maxBytes, false);
}

}  // namespace PlexmoorCore
