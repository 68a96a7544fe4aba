// The one place that asks the kernel who is at the other end of a unix socket.
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mgmt/listen.h"

#if defined(__APPLE__)
#include <sys/ucred.h>
#endif

namespace mgmt {

base::Result<std::uint32_t> PeerUID(int fd) {
#if defined(__linux__)
  struct ucred cred {};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return base::Error::New(std::string("peer credentials: ") + std::strerror(errno));
  }
  return static_cast<std::uint32_t>(cred.uid);
#elif defined(__APPLE__)
  struct xucred cred {};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_LOCAL, LOCAL_PEERCRED, &cred, &len) != 0) {
    return base::Error::New(std::string("peer credentials: ") + std::strerror(errno));
  }
  return static_cast<std::uint32_t>(cred.cr_uid);
#else
#error "no peer credential query for this platform"
#endif
}

}  // namespace mgmt
