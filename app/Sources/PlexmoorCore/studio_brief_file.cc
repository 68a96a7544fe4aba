#include "PlexmoorCore/studio_brief_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace PlexmoorCore {

namespace {

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// Creates `folder` and each missing parent with mode 0700, whatever the umask says.
void makeFolders(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = folder; !p.empty(); p = p.parent_path()) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) fail(ENOTDIR, "create folder " + p.string());
      break;
    }
    if (errno != ENOENT) fail(errno, "create folder " + p.string());
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      if (errno != EEXIST) fail(errno, "create folder " + it->string());
      continue;  // made meanwhile by someone else: keep it as it is
    }
    if (::chmod(it->c_str(), 0700) != 0) fail(errno, "create folder " + it->string());
  }
}

// Writes every byte, retrying short writes and interrupts.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

void writeBriefFile(const std::filesystem::path& folder, std::string_view name,
                    std::string_view bytes) {
  std::filesystem::path target = folder / std::string(name);
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
    fail(EINVAL, "write brief file " + target.string());
  }
  makeFolders(folder);

  std::string temp = (folder / ("." + std::string(name) + ".XXXXXX")).string();
  int fd = ::mkstemp(temp.data());  // mode 0600
  if (fd < 0) fail(errno, "write brief file " + target.string());
  auto abandon = [&](int error) {
    ::close(fd);
    ::unlink(temp.c_str());
    fail(error, "write brief file " + target.string());
  };
  if (::fchmod(fd, 0600) != 0) abandon(errno);
  if (!writeAll(fd, bytes)) abandon(errno);
  if (::fsync(fd) != 0) abandon(errno);
  if (::close(fd) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    fail(error, "write brief file " + target.string());
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    fail(error, "write brief file " + target.string());
  }
  // The rename itself is made durable; a folder that cannot be synced still holds the
  // complete file, so this is not a failure of the write.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace PlexmoorCore
