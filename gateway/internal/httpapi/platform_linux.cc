// Linux socket calls behind platform.h.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "httpapi/platform.h"

namespace httpapi::platform {

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && std::isupper(static_cast<unsigned char>(s[0])) &&
      !(s.size() > 1 && std::isupper(static_cast<unsigned char>(s[1])))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

namespace {

// Waits until fd can take more bytes (or has failed); false after `limit` without.
bool WaitWritable(int fd, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left < 0) return false;
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, 1 << 30)));
    if (r < 0 && errno == EINTR) continue;
    return r != 0;  // ready, or a poll failure the next send reports
  }
}

}  // namespace

int SendAll(int fd, iovec* iov, int iovcnt, std::chrono::milliseconds stall) {
  while (iovcnt > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(iovcnt);
    // Without waiting, so that a full buffer waits in poll, under the stall limit;
    // a send that fits (the usual case) costs one call as before.
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
      if (!WaitWritable(fd, stall)) return ETIMEDOUT;
      continue;
    }
    auto left = static_cast<std::size_t>(n);
    while (iovcnt > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --iovcnt;
    }
    if (iovcnt > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
      // A short send means the buffer is full: wait for room before trying again.
      if (!WaitWritable(fd, stall)) return ETIMEDOUT;
    }
  }
  return 0;
}

namespace {

int PollOne(int fd, const std::chrono::steady_clock::time_point* deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline != nullptr) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      *deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) return 0;
      timeout = static_cast<int>(std::min<long long>(left + 1, 1 << 30));
    }
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r != 0) return r;
    if (deadline == nullptr) continue;
  }
}

}  // namespace

long Recv(int fd, void* buf, std::size_t n, const std::chrono::steady_clock::time_point* deadline,
          bool wait_first) {
  if (wait_first && deadline != nullptr) {
    int r = PollOne(fd, deadline);
    if (r == 0) return -ETIMEDOUT;
    if (r < 0) return -errno;
  }
  for (;;) {
    // Try first: data is usually there already, and the wait costs a system call.
    ssize_t got = ::recv(fd, buf, n, deadline != nullptr ? MSG_DONTWAIT : 0);
    if (got >= 0) return static_cast<long>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -errno;
    if (deadline != nullptr) {
      int r = PollOne(fd, deadline);
      if (r == 0) return -ETIMEDOUT;
      if (r < 0) return -errno;
    }
  }
}

int Accept(int listen_fd) {
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      // Every streamed event is a small write; without this each waits for the
      // peer's delayed acknowledgement. Unix sockets refuse the option harmlessly.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    if (errno == EINTR) continue;
    return -errno;
  }
}

bool IsTemporaryAcceptError(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

void SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

std::string PeerName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    char ip[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    return "[" + std::string(ip) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  if (ss.ss_family == AF_UNIX) {
    auto* un = reinterpret_cast<sockaddr_un*>(&ss);
    std::size_t n =
        len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    std::string name(un->sun_path, strnlen(un->sun_path, n));
    return name.empty() ? "@" : name;
  }
  return "";
}

base::Result<int> ListenTCP4(const std::string& host, int port, const std::string& addr,
                             std::string* bound) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
    return base::Error::New("listen tcp4: lookup " + host + ": no such host");
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error::New("listen tcp4: socket: " + ErrnoText(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int err = errno;
    ::close(fd);
    return base::Error::New("listen tcp4 " + addr + ": bind: " + ErrnoText(err));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return base::Error::New("listen tcp4 " + addr + ": listen: " + ErrnoText(err));
  }
  sockaddr_in got{};
  socklen_t len = sizeof got;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &len);
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &got.sin_addr, ip, sizeof ip);
  *bound = std::string(ip) + ":" + std::to_string(ntohs(got.sin_port));
  return fd;
}

Waker::Waker() {
  if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
}

Waker::~Waker() {
  if (fds_[0] >= 0) ::close(fds_[0]);
  if (fds_[1] >= 0) ::close(fds_[1]);
}

void Waker::Wake() {
  char c = 1;
  if (fds_[1] >= 0) {
    [[maybe_unused]] ssize_t n = ::write(fds_[1], &c, 1);
  }
}

bool PollReadableOrWake(int fd, const Waker& waker, int timeout_ms) {
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {waker.read_fd(), POLLIN, 0}};
    int r = ::poll(p, 2, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    if (p[1].revents != 0) return false;
    return p[0].revents != 0;
  }
}

// A client that closes or resets its end; the next request a kept-alive client
// sends while the last answer is finishing is not a reason to wake.
constexpr std::uint32_t kGoneEvents = EPOLLRDHUP | EPOLLONESHOT;

struct GoneWatcher::Impl {
  struct Entry {
    int fd;
    base::Context ctx;
    // Whether a gone client cancels ctx now: only while a request is served.
    bool armed = false;
    // Whether the one-shot event was taken, so that arming must enable it again.
    bool fired = false;
  };
  int ep = -1;
  std::mutex mu;
  std::uint64_t next_id = 1;
  std::unordered_map<std::uint64_t, Entry> entries;

  bool Enable(std::uint64_t id, int fd, int op) {
    epoll_event ev{};
    ev.events = kGoneEvents;
    ev.data.u64 = id;
    return ::epoll_ctl(ep, op, fd, &ev) == 0;
  }

  void Loop() {
    epoll_event evs[64];
    for (;;) {
      int n = ::epoll_wait(ep, evs, 64, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < n; ++i) {
        // epoll_event is packed, so its id may sit misaligned: copy it out first.
        const std::uint64_t id = evs[i].data.u64;
        std::lock_guard<std::mutex> lock(mu);
        auto it = entries.find(id);
        if (it == entries.end()) continue;
        Entry& e = it->second;
        // Between requests the event is left taken; the next request's arming
        // enables it again, and a client gone meanwhile is seen then.
        if (!e.armed) {
          e.fired = true;
          continue;
        }
        char c;
        ssize_t got = ::recv(e.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (got > 0) {  // the next pipelined request; stop watching
          e.fired = true;
          continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
          if (!Enable(it->first, e.fd, EPOLL_CTL_MOD)) e.fired = true;
          continue;
        }
        e.fired = true;
        e.ctx.Cancel();
      }
    }
  }
};

GoneWatcher& GoneWatcher::Get() {
  // Never destroyed: its thread lives as long as the process.
  static GoneWatcher* w = new GoneWatcher();
  return *w;
}

GoneWatcher::GoneWatcher() : impl_(new Impl) {
  impl_->ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (impl_->ep >= 0) std::thread([impl = impl_] { impl->Loop(); }).detach();
}

std::uint64_t GoneWatcher::Arm(std::uint64_t id, int fd, const base::Context& ctx) {
  if (impl_->ep < 0) return 0;
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (id != 0) {
    auto it = impl_->entries.find(id);
    if (it != impl_->entries.end()) {
      Impl::Entry& e = it->second;
      // The registration stays across a connection's requests: it is enabled
      // again only when its event was taken.
      if (e.fired) {
        if (!impl_->Enable(id, e.fd, EPOLL_CTL_MOD)) return id;
        e.fired = false;
      }
      e.ctx = ctx;
      e.armed = true;
      return id;
    }
  }
  id = impl_->next_id++;
  if (!impl_->Enable(id, fd, EPOLL_CTL_ADD)) return 0;
  impl_->entries.emplace(id, Impl::Entry{fd, ctx, true, false});
  return id;
}

void GoneWatcher::Disarm(std::uint64_t id) {
  if (id == 0) return;
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->entries.find(id);
  if (it == impl_->entries.end()) return;
  it->second.armed = false;
  it->second.ctx = base::Context::Background();
}

void GoneWatcher::Unwatch(std::uint64_t id) {
  if (id == 0) return;
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->entries.find(id);
  if (it == impl_->entries.end()) return;
  ::epoll_ctl(impl_->ep, EPOLL_CTL_DEL, it->second.fd, nullptr);
  impl_->entries.erase(it);
}

}  // namespace httpapi::platform
