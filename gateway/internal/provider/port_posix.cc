/*
 * Sets SO_KEEPALIVE, then uses the same seconds value for both the idle delay (TCP_KEEPALIVE on
 * Apple, TCP_KEEPIDLE elsewhere) and the probe interval, skipping options the headers lack;
 * setsockopt results are ignored.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "provider/port.h"

namespace provider::port {

void EnableKeepAlive(int fd, int seconds) {
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
#if defined(__APPLE__)
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &seconds, sizeof seconds);
#elif defined(TCP_KEEPIDLE)
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
#endif
#if defined(TCP_KEEPINTVL)
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
#endif
}

}  // namespace provider::port
