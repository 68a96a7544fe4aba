// libFuzzer target: any bytes a client sends go through a socket pair into the
// server's real connection reader and a small handler that reads, refuses or
// streams as the APIs do. Nothing may crash, throw out or hang: every input ends
// with the connection closed.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "httpapi/log.h"
#include "httpapi/server.h"

namespace {

using namespace std::chrono_literals;

void Handle(httpapi::ResponseWriter& w, httpapi::Request& r) {
  (void)r.Header("Content-Type");
  (void)r.HeaderValues("Authorization");
  (void)r.Query("limit");
  (void)r.content_length();
  const std::string& path = r.path();
  if (path.starts_with("/unread")) {
    // Refused before the body is read, as the key check does.
    w.WriteHeader(401);
    (void)w.Write("no key\n");
    return;
  }
  if (path.starts_with("/stream")) {
    (void)w.Write("data: 1\n\n");
    (void)httpapi::FlushResponse(w);
    (void)w.Write("data: 2\n\n");
    return;
  }
  auto body = r.ReadBody(4096);
  if (!body.ok()) {
    w.WriteHeader(400);
    return;
  }
  if (path.starts_with("/empty")) return w.WriteHeader(204);
  (void)w.Write(*body);
}

httpapi::Server& FuzzServer() {
  static httpapi::Logger* quiet =
      new httpapi::Logger({[](std::string_view) { return base::Error(); }});
  static httpapi::Server* server = [] {
    httpapi::ServerOptions opts;
    // The client below always ends its side, so no limit should ever be reached;
    // short ones keep a mistake from hanging the run.
    opts.read_header_timeout = 2s;
    opts.body_read_timeout = 2s;
    opts.idle_timeout = 2s;
    opts.error_log = quiet;
    return new httpapi::Server(Handle, std::move(opts));
  }();
  return *server;
}

// Sends the input and reads every reply at the same time (so that neither side
// blocks on a full socket buffer), then ends its sending side and reads to the end.
void Client(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t sent = 0;
  bool write_open = true;
  char buf[16384];
  for (;;) {
    if (write_open && sent == size) {
      ::shutdown(fd, SHUT_WR);
      write_open = false;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (write_open ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
    if (write_open && (p.revents & POLLOUT)) {
      ssize_t n = ::send(fd, data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        write_open = false;  // the server closed; read what it said
      }
    }
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  std::thread client(Client, fds[1], data, size);
  FuzzServer().ServeConnection(fds[0]);
  client.join();
  return 0;
}
