#include <unistd.h>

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
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto env = [](std::string_view name) -> std::string {
    const char* v = std::getenv(std::string(name).c_str());
    return v != nullptr ? v : "";
  };
  return gateway::run(args, env, FileOutput(STDOUT_FILENO), FileOutput(STDERR_FILENO));
}
