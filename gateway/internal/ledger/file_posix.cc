// File creation for the ledger: the one place that knows POSIX modes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ledger/file.h"

namespace ledger::internal {

// Lower-cases the first letter of the strerror text only when the second letter is not also a
// capital, so a leading acronym keeps its case; "No such file or directory" gives "open PATH: no
// such file or directory".
base::Error FileError(std::string_view op, std::string_view path, int errnum) {
  std::string msg = std::strerror(errnum);
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z' &&
      !(msg.size() > 1 && msg[1] >= 'A' && msg[1] <= 'Z')) {
    msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  }
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += msg;
  return base::Error::New(std::move(text));
}

base::Error EnsurePrivateFile(const std::string& path) {
  // O_EXCL makes creating and checking for an existing file one step, so only a file made by this
  // call gets its mode forced to 0600.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    // The umask may have taken bits away; 0600 is what a new ledger gets.
    ::fchmod(fd, 0600);
    ::close(fd);
    return {};
  }
  // Any failure other than the file already existing is returned as it is.
  if (errno != EEXIST) return FileError("open", path, errno);
  // An existing file is only opened read-write to prove it can be, then closed; its mode is never
  // changed.
  fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return FileError("open", path, errno);
  ::close(fd);
  return {};
}

base::Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FileError("open", path, errno);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      const int err = errno;
      ::close(fd);
      return FileError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace ledger::internal
