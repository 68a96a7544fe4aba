#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "serve.h"

namespace {

gateway::Output FileOutput(int fd) {
  return [fd](std::string_view data) -> base::Error {
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Error::New("write: " + std::to_string(errno));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return base::Error();
  };
}

}  // namespace

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // Fixed thresholds: blocks from 128 KiB up (request bodies, translated bodies)
  // are mapped and unmapped on their own, and free heap tops are given back, so a
  // burst of large requests does not stay resident. glibc's default raises both
  // thresholds after the first large free, keeping such memory for good.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
#endif
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto env = [](std::string_view name) -> std::string {
    const char* v = std::getenv(std::string(name).c_str());
    return v != nullptr ? v : "";
  };
  return gateway::run(args, env, FileOutput(STDOUT_FILENO), FileOutput(STDERR_FILENO));
}
