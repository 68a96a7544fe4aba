#include "provider/dialer.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/text.h"
#include "provider/port.h"

namespace provider {
namespace {

constexpr std::string_view kLoopback = "127.0.0.1";
constexpr int kKeepAliveSeconds = 30;

// A decimal port from 1 to 65535; -1 otherwise.
int ParsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return -1;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n <= 65535 ? n : -1;
}

base::Error EntryError(std::string_view entry, std::string_view what) {
  return base::Error::New("dial map entry " + base::Quote(entry) + ": " + std::string(what));
}

base::Error Refused(std::string_view address) {
  return base::Error::New("dial " + std::string(address) +
                          " refused: not in PLEXMOOR_TEST_DIAL_MAP");
}

std::string SystemError(std::string_view what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

// Connects fd (non-blocking) to addr, waiting in short slices so that a done
// context ends the wait promptly. Returns 0 or an errno value.
int ConnectWithin(const base::Context& ctx, int fd, const sockaddr* addr, socklen_t len,
                  base::Context::Clock::time_point deadline) {
  if (connect(fd, addr, len) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  for (;;) {
    if (ctx.Done()) return ECANCELED;
    auto now = base::Context::Clock::now();
    if (now >= deadline) return ETIMEDOUT;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{fd, POLLOUT, 0};
    int r = poll(&p, 1, static_cast<int>(std::min<long long>(left, 50)) + 1);
    if (r < 0 && errno != EINTR) return errno;
    if (r > 0) {
      int err = 0;
      socklen_t elen = sizeof err;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) return errno;
      return err;
    }
  }
}

}  // namespace

bool SplitHostPort(std::string_view address, std::string_view* host, std::string_view* port) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h;
  if (!address.empty() && address.front() == '[') {
    std::size_t end = address.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return false;
    h = address.substr(1, end - 1);
  } else {
    h = address.substr(0, colon);
    if (h.find(':') != std::string_view::npos) return false;
  }
  std::string_view p = address.substr(colon + 1);
  if (h.find_first_of("[]") != std::string_view::npos ||
      p.find_first_of("[]") != std::string_view::npos) {
    return false;
  }
  *host = h;
  *port = p;
  return true;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

base::Result<DialMap> ParseDialMap(std::string_view text) {
  DialMap map;
  for (std::string_view raw : base::Split(text, ',')) {
    std::string_view entry = base::TrimSpace(raw);
    if (entry.empty()) continue;
    std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      return EntryError(entry, "want host:port=127.0.0.1:port");
    }
    std::string_view source = base::TrimSpace(entry.substr(0, eq));
    std::string_view target = base::TrimSpace(entry.substr(eq + 1));

    std::string_view shost, sport;
    if (!SplitHostPort(source, &shost, &sport) || shost.empty() || ParsePort(sport) < 0) {
      return EntryError(entry, "source must be host:port");
    }
    std::string_view thost, tport;
    int tport_num = -1;
    if (SplitHostPort(target, &thost, &tport)) tport_num = ParsePort(tport);
    if (thost != kLoopback || tport_num < 0) {
      return EntryError(entry, "target must be 127.0.0.1:port");
    }
    if (std::find(std::begin(kOffLimitsPorts), std::end(kOffLimitsPorts), tport_num) !=
        std::end(kOffLimitsPorts)) {
      return EntryError(entry, "target port " + std::string(tport) + " is off limits");
    }
    map[JoinHostPort(base::ToLowerASCII(shost), sport)] = std::string(target);
  }
  return map;
}

base::Result<std::string> Dialer::Target(std::string_view address, bool tls) const {
  if (Map.empty()) return std::string();
  auto it = Map.find(base::ToLowerASCII(address));
  if (it != Map.end()) return it->second;
  std::string_view host, port;
  if (tls || !SplitHostPort(address, &host, &port) || host != kLoopback) {
    return Refused(address);
  }
  return std::string();
}

namespace {

base::Result<int> DialVia(const Dialer& d, const base::Context& ctx, std::string_view network,
                          std::string_view address, bool tls) {
  auto target = d.Target(address, tls);
  if (!target.ok()) return target.error();
  if (d.OnDial) d.OnDial(address, *target);
  std::string_view to = target->empty() ? address : std::string_view(*target);
  if (d.Dial) return d.Dial(ctx, network, to);
  return DialTCP(ctx, to);
}

}  // namespace

base::Result<int> Dialer::DialContext(const base::Context& ctx, std::string_view network,
                                      std::string_view address) const {
  return DialVia(*this, ctx, network, address, false);
}

base::Result<int> Dialer::DialTLSContext(const base::Context& ctx, std::string_view network,
                                         std::string_view address) const {
  if (Map.empty()) return Refused(address);
  return DialVia(*this, ctx, network, address, true);
}

base::Result<int> DialTCP(const base::Context& ctx, std::string_view address,
                          std::chrono::milliseconds timeout) {
  std::string_view host, port;
  if (!SplitHostPort(address, &host, &port)) {
    return base::Error::New("dial tcp " + std::string(address) + ": missing port in address");
  }
  // A context already done dials nothing, not even a name lookup.
  if (!ctx.Err().ok()) {
    return base::Error::Wrap("dial tcp " + std::string(address) + ": " + ctx.Err().text(),
                             ctx.Err());
  }
  std::string h(host), p(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  int gai = getaddrinfo(h.empty() ? nullptr : h.c_str(), p.c_str(), &hints, &list);
  if (gai != 0) {
    return base::Error::New("dial tcp " + std::string(address) + ": lookup " + h + ": " +
                            gai_strerror(gai));
  }
  auto deadline = base::Context::Clock::now() + timeout;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  int last = ECONNREFUSED;
  int fd = -1;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) {
      last = errno;
      continue;
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    last = ConnectWithin(ctx, fd, ai->ai_addr, ai->ai_addrlen, deadline);
    if (last == 0) {
      fcntl(fd, F_SETFL, flags);
      break;
    }
    close(fd);
    fd = -1;
    if (last == ECANCELED || last == ETIMEDOUT) break;
  }
  freeaddrinfo(list);
  if (fd < 0) {
    if (last == ECANCELED && !ctx.Err().ok()) {
      return base::Error::Wrap("dial tcp " + std::string(address) + ": " + ctx.Err().text(),
                               ctx.Err());
    }
    if (last == ETIMEDOUT)
      return base::Error::New("dial tcp " + std::string(address) + ": i/o timeout");
    return base::Error::New(SystemError("dial tcp " + std::string(address), last));
  }
  port::EnableKeepAlive(fd, kKeepAliveSeconds);
  return fd;
}

}  // namespace provider
