/*
 * Lifts the soft descriptor limit to the hard limit via getrlimit and setrlimit, returning the
 * failing call's name with its errno text.
 */
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "fdlimit.h"

namespace gateway {

base::Error RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return base::Error::New(std::string("getrlimit: ") + std::strerror(errno));
  }
  // Equal limits mean success with no setrlimit call.
  if (lim.rlim_cur == lim.rlim_max) return base::Error();
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return base::Error::New(std::string("setrlimit: ") + std::strerror(errno));
  }
  return base::Error();
}

}  // namespace gateway
