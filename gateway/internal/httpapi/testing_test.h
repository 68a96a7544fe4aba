// Test helpers: a server on a loopback port or a unix socket in a temporary
// folder, a raw socket client with bounded waits, and a logger that records lines.
#ifndef PLEXMOOR_HTTPAPI_TESTING_TEST_H_
#define PLEXMOOR_HTTPAPI_TESTING_TEST_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "httpapi/httpapi.h"
#include "httpapi/log.h"
#include "httpapi/platform.h"
#include "httpapi/server.h"

namespace httpapi::testing {

using namespace std::chrono_literals;

// A logger whose lines are kept in memory.
class RecordingLog {
 public:
  // The logger's callback keeps each line under mu_ and wakes every waiter in WaitFor; it returns
  // a default base::Error, so logging never reports a failure.
  RecordingLog()
      : logger_({[this](std::string_view line) {
          std::lock_guard<std::mutex> lock(mu_);
          lines_.emplace_back(line);
          cv_.notify_all();
          return base::Error();
        }}) {}
  Logger& logger() { return logger_; }
  // Returns a copy taken under the lock, so the caller can go through it while the server keeps
  // logging.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Waits (bounded) until some line contains needle.
  bool WaitFor(std::string_view needle, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& l : lines_) {
        if (l.find(needle) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  // Declared after mu_, cv_ and lines_, so those exist before the logger whose callback uses them,
  // and are destroyed after it.
  Logger logger_;
};

// A folder removed at the end of the test.
class TempDir {
 public:
  // mkdtemp needs a writable array; it swaps the X's for a unique suffix and creates the folder
  // with mode 0700.
  TempDir() {
    char tmpl[] = "/tmp/httpapi-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  // remove_all also takes away anything the test left inside, such as a unix socket file.
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// On a failed bind or listen the socket is closed and an empty Listener comes back, which
// TestServer checks with valid().
inline Listener ListenUnixForTest(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return Listener();
  }
  return Listener(fd, path);
}

// A server running on its own thread until the fixture ends.
class TestServer {
 public:
  // With no unix_path it listens on loopback port 0, so the kernel picks a free port; the chosen
  // address is read back through Addr().
  explicit TestServer(Handler h, ServerOptions opts = {}, const std::string& unix_path = "") {
    Listener l;
    if (unix_path.empty()) {
      auto r = ListenLoopback("127.0.0.1:0");
      EXPECT_TRUE(r.ok()) << r.error().text();
      l = std::move(*r);
    } else {
      l = ListenUnixForTest(unix_path);
      EXPECT_TRUE(l.valid());
    }
    // Read before the listener is moved into the thread, because l is empty after that move.
    addr_ = l.Addr();
    unix_ = unix_path;
    server_ = std::make_unique<Server>(std::move(h), std::move(opts));
    // The lambda is mutable so that the captured listener can be moved into Serve; the result is
    // stored under mu_ and served_ wakes ServeResult.
    thread_ = std::thread([this, l = std::move(l)]() mutable {
      base::Error err = server_->Serve(std::move(l));
      std::lock_guard<std::mutex> lock(mu_);
      serve_err_ = err;
      served_ = true;
      cv_.notify_all();
    });
  }
  // Close makes Serve return so that join can finish; the server is reset only after the thread no
  // longer uses it.
  ~TestServer() {
    server_->Close();
    thread_.join();
    server_.reset();
  }
  Server& server() { return *server_; }
  const std::string& addr() const { return addr_; }
  int port() const { return std::atoi(addr_.substr(addr_.rfind(':') + 1).c_str()); }
  const std::string& unix_path() const { return unix_; }
  // Waits (bounded) for Serve to return; its result.
  std::optional<base::Error> ServeResult(std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock<std::mutex> lock(mu_);
    // nullopt means Serve was still running when limit ran out; otherwise it is Serve's own
    // result, which can be a success.
    if (!cv_.wait_for(lock, limit, [&] { return served_; })) return std::nullopt;
    return serve_err_;
  }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::string addr_;
  std::string unix_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool served_ = false;
  base::Error serve_err_;
};

struct Response {
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  bool chunked = false;
  bool keep_alive = true;
  // Names are compared without regard to case and the first match in received order wins; an
  // absent header and an empty value both give "".
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return v;
      }
    }
    return "";
  }
};

// A blocking client on a raw socket; every wait is bounded.
class Client {
 public:
  // With `rcvbuf`, the receive buffer is set that small before connecting.
  static Client TCP(int port, int rcvbuf = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connect so the small buffer already applies while the connection is being set up.
    if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    // A failed connect leaves fd -1, which connected() reports as false.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      fd = -1;
    }
    return Client(fd);
  }
  static Client Unix(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      fd = -1;
    }
    return Client(fd);
  }
  static Client To(const TestServer& s) {
    return s.unix_path().empty() ? TCP(s.port()) : Unix(s.unix_path());
  }

  explicit Client(int fd) : fd_(fd) {}
  // The moved-from client gets fd -1, so its destructor does not close the socket that now belongs
  // to this one.
  Client(Client&& o) noexcept : fd_(o.fd_), pending_(std::move(o.pending_)) { o.fd_ = -1; }
  ~Client() { Close(); }
  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Loops over partial sends; MSG_NOSIGNAL turns a write to a closed peer into an error instead of
  // SIGPIPE, and any error or zero-byte send gives false.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads raw bytes until `needle` has been seen; false on end, error or timeout.
  bool ReadUntil(std::string_view needle, std::chrono::milliseconds limit = 5000ms) {
    // One deadline covers every Recv, so limit bounds the whole wait rather than each read.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (pending_.find(needle) == std::string::npos) {
      char buf[4096];
      long n = platform::Recv(fd_, buf, sizeof buf, &deadline);
      if (n <= 0) return false;
      // Bytes after the needle stay in pending_ for the next Read or ReadUntil.
      pending_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  const std::string& raw() const { return pending_; }
  void ClearRaw() { pending_.clear(); }

  // True when the server closes the connection (end of stream or reset) in time.
  bool WaitClosed(std::chrono::milliseconds limit = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      char buf[4096];
      long n = platform::Recv(fd_, buf, sizeof buf, &deadline);
      // Only a timeout counts as still open; end of stream and any other error, such as a reset,
      // count as closed.
      if (n == -ETIMEDOUT) return false;
      if (n <= 0) return true;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Reads one whole response (skipping 100 Continue); status 0 on failure.
  Response Read(bool head = false, std::chrono::milliseconds limit = 5000ms) {
    namespace http = boost::beast::http;
    Response out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // A new parser for each response, because a 100 Continue is itself complete and the real
      // response follows it.
      http::response_parser<http::string_body> p;
      p.body_limit(1u << 30);
      // For a HEAD response the parser expects no body, even when Content-Length is present.
      p.skip(head);
      boost::beast::error_code ec;
      while (!p.is_done()) {
        if (!pending_.empty()) {
          std::size_t used = p.put(boost::asio::buffer(pending_), ec);
          // need_more only means the bytes so far form no complete part yet, so it is not treated
          // as a failure.
          if (ec == http::error::need_more) ec = {};
          if (ec) return out;
          pending_.erase(0, used);
          if (p.is_done()) break;
          // Bytes were used but the message is not done, so the rest of pending_ is parsed before
          // the next Recv; with nothing used, more bytes are read.
          if (used > 0) continue;
        }
        char buf[65536];
        long n = platform::Recv(fd_, buf, sizeof buf, &deadline);
        if (n < 0) return out;
        if (n == 0) {
          // put_eof completes a body that the server ends by closing the connection; a message cut
          // short leaves status 0.
          p.put_eof(ec);
          if (ec || !p.is_done()) return out;
          break;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
      }
      auto& msg = p.get();
      if (msg.result_int() == 100) continue;
      out.status = static_cast<int>(msg.result_int());
      out.body = msg.body();
      out.chunked = p.chunked();
      out.keep_alive = p.keep_alive();
      for (const auto& f : msg) {
        out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      }
      // Anything after this response stays in pending_, so pipelined responses can be read one
      // after another.
      return out;
    }
  }

  Response Do(std::string_view method, std::string_view target, std::string_view body = {},
              std::string_view extra_headers = {}) {
    // extra_headers must bring its own CRLF after each header line.
    std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n";
    req += extra_headers;
    // POST and PUT always get a Content-Length, even "Content-Length: 0" for an empty body.
    if (!body.empty() || method == "POST" || method == "PUT") {
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "\r\n";
    req += body;
    // A failed send gives a default Response, whose status is 0.
    if (!Send(req)) return {};
    return Read(method == "HEAD");
  }

 private:
  int fd_;
  std::string pending_;
};

// A one-shot signal between a handler thread and the test, with bounded waits.
class Latch {
 public:
  // The flag stays set, so a Wait that starts after Open returns true at once.
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace httpapi::testing

#endif  // PLEXMOOR_HTTPAPI_TESTING_TEST_H_
