// plexmoor-bench: the pieces of bench/run.sh.
//
//   plexmoor-bench mock                      a mock OpenAI upstream on 127.0.0.1; prints
//                                            "listening ADDR" and serves until stdin closes
//   plexmoor-bench relay ADDR                a relay to ADDR that only copies bytes, one
//                                            thread per connection; prints "listening ADDR"
//                                            and serves until stdin closes
//   plexmoor-bench port                      prints a free loopback port
//   plexmoor-bench mgmt SOCKET METHOD PATH [BODY]
//                                            one management call; prints the reply body
//   plexmoor-bench load URL CONNS SECONDS [stream] [KEY]
//                                            keep-alive load; prints one line of figures
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "httpapi/httpapi.h"

namespace {

using Clock = std::chrono::steady_clock;

// ---- a minimal HTTP/1.1 client over one kept-alive connection ----

class Conn {
 public:
  // Opens a blocking IPv4 connection. On failure the descriptor is closed and nullopt returned, so
  // a Conn always holds a connected socket.
  static std::optional<Conn> TCP(const std::string& host, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return std::nullopt;
    }
    // Turns off Nagle's algorithm so each small request leaves at once instead of being held back,
    // which would inflate the measured latency.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return Conn(fd);
  }
  static std::optional<Conn> Unix(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // snprintf cuts a path longer than sun_path and always adds the terminating NUL.
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return std::nullopt;
    }
    return Conn(fd);
  }
  // A moved-from Conn holds fd -1, so its destructor closes nothing; each descriptor has exactly
  // one owner.
  Conn(Conn&& o) noexcept : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)) {}
  Conn& operator=(Conn&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
      buf_ = std::move(o.buf_);
    }
    return *this;
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The caller now owns the descriptor and must close it; this Conn's destructor skips it.
  int Release() { return std::exchange(fd_, -1); }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE.
      // Partial sends loop until everything is written.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // first_byte is stamped once body bytes are buffered, so `first_byte - t0` is the time to first
  // byte.
  struct Reply {
    int status = 0;
    std::string body;
    Clock::time_point first_byte;  // the first body byte arrived
    bool close = false;
  };

  // Reads one response; false when the connection broke.
  bool Read(Reply* r) {
    // Bytes beyond one response stay in buf_ for the next Read, which is what lets a kept-alive
    // connection carry one exchange after another.
    std::size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return false;
    }
    std::string_view head(buf_.data(), head_end);
    // The status is the three characters after the nine-character "HTTP/1.1 " prefix, so anything
    // shorter than "HTTP/1.1 200" cannot hold one.
    if (head.size() < 12) return false;
    r->status = std::atoi(std::string(head.substr(9, 3)).c_str());
    std::optional<std::size_t> length;
    bool chunked = false;
    // Starts after the status line's CRLF and lowercases each header line, so "Content-Length" and
    // "content-length" match alike.
    std::size_t pos = head.find("\r\n");
    while (pos != std::string_view::npos && pos < head.size()) {
      std::size_t next = head.find("\r\n", pos + 2);
      std::string line(
          head.substr(pos + 2, (next == std::string_view::npos ? head.size() : next) - pos - 2));
      for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (line.rfind("content-length:", 0) == 0)
        length = std::strtoull(line.c_str() + 15, nullptr, 10);
      if (line.rfind("transfer-encoding:", 0) == 0 && line.find("chunked") != std::string::npos) {
        chunked = true;
      }
      if (line.rfind("connection:", 0) == 0 && line.find("close") != std::string::npos) {
        r->close = true;
      }
      pos = next;
    }
    buf_.erase(0, head_end + 4);
    // 204 and 304 never carry a body, so setting length 0 stops Read from waiting for bytes that
    // will not come.
    if (r->status == 204 || r->status == 304) length = 0;
    // Waits for at least one body byte so that first_byte marks real body arrival. With neither a
    // length nor chunking, the body runs to connection close, so EOF here just means an empty
    // body.
    while (buf_.empty() && (chunked || (length && *length > 0) || (!length && !chunked))) {
      if (!Fill()) {
        if (!length && !chunked) break;
        return false;
      }
    }
    r->first_byte = Clock::now();
    r->body.clear();
    if (length) {
      while (buf_.size() < *length) {
        if (!Fill()) return false;
      }
      r->body.assign(buf_, 0, *length);
      buf_.erase(0, *length);
      return true;
    }
    if (chunked) {
      for (;;) {
        std::size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos) {
          if (!Fill()) return false;
        }
        // The chunk-size line is hex: "1a" announces 26 data bytes.
        std::size_t size = std::strtoull(buf_.c_str(), nullptr, 16);
        if (size == 0) {
          // The last chunk, then an empty trailer.
          while (buf_.find("\r\n\r\n") == std::string::npos) {
            if (!Fill()) return false;
          }
          buf_.erase(0, buf_.find("\r\n\r\n") + 4);
          return true;
        }
        // The chunk needs its size line, CRLF, data and trailing CRLF. For "1a", eol is 2, so
        // 2+2+26+2 = 32 bytes must be buffered.
        while (buf_.size() < eol + 2 + size + 2) {
          if (!Fill()) return false;
        }
        r->body.append(buf_, eol + 2, size);
        buf_.erase(0, eol + 2 + size + 2);
      }
    }
    // With no length and no chunking, the body is everything until the peer closes, so the reply
    // is marked close.
    while (Fill()) {
    }
    r->body = std::move(buf_);
    buf_.clear();
    r->close = true;
    return true;
  }

 private:
  explicit Conn(int fd) : fd_(fd) {}
  // One recv of up to 64 KiB appended to buf_. It returns false on EOF or error, and every caller
  // treats that as the end of the stream.
  bool Fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  std::string buf_;
};

// Always sends Content-Type and Content-Length, even for an empty body, and adds the bearer header
// only when a key is given.
std::string Request(std::string_view method, std::string_view path, std::string_view host,
                    std::string_view body, std::string_view key) {
  std::string req;
  req.reserve(256 + body.size());
  req.append(method).append(" ").append(path).append(" HTTP/1.1\r\nHost: ").append(host);
  req.append("\r\nContent-Type: application/json\r\n");
  if (!key.empty()) req.append("Authorization: Bearer ").append(key).append("\r\n");
  req.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
  req.append(body);
  return req;
}

// ---- the mock upstream ----

constexpr std::string_view kWhole =
    R"({"id":"chatcmpl-bench","object":"chat.completion","created":1,"model":"bench-model",)"
    R"("choices":[{"index":0,"message":{"role":"assistant","content":"Hello! How can I help )"
    R"(you today?"},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":12,"completion_tokens":9,"total_tokens":21}})";

// Whole answers of the other upstream dialects, for the translated bodies of memory.sh.
constexpr std::string_view kWholeMessages =
    R"({"id":"msg_bench","type":"message","role":"assistant","model":"bench-model",)"
    R"("content":[{"type":"text","text":"Hello!"}],"stop_reason":"end_turn",)"
    R"("usage":{"input_tokens":12,"output_tokens":9}})";
constexpr std::string_view kWholeGemini =
    R"({"candidates":[{"content":{"role":"model","parts":[{"text":"Hello!"}]},)"
    R"("finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":12,)"
    R"("candidatesTokenCount":9},"modelVersion":"bench-model"})";

// Answers with the body its path implies: the messages body for paths ending in /messages, the
// generateContent body for :generateContent, and the chat completion otherwise. Streaming applies
// only to bodies containing exactly "stream":true with no space.
void MockHandler(httpapi::ResponseWriter& w, httpapi::Request& r) {
  // 1 << 27 is 128 MiB. A failed body read is not an error here; it simply makes the request
  // non-streaming.
  auto body = r.ReadBody(std::size_t{1} << 27);  // room for the large bodies of memory.sh
  bool stream = body.ok() && body->find("\"stream\":true") != std::string::npos;
  if (!stream) {
    w.header().Set("Content-Type", "application/json");
    const std::string& path = r.path();
    (void)w.Write(path.ends_with("/messages")                          ? kWholeMessages
                  : path.find(":generateContent") != std::string::npos ? kWholeGemini
                                                                       : kWhole);
    return;
  }
  w.header().Set("Content-Type", "text/event-stream");
  w.WriteHeader(200);
  static constexpr std::string_view kWords[] = {"Hello", "!",    " How",   " can", " I",
                                                " help", " you", " today", "?"};
  for (std::string_view word : kWords) {
    std::string ev = R"(data: {"id":"chatcmpl-bench","object":"chat.completion.chunk",)"
                     R"("created":1,"model":"bench-model","choices":[{"index":0,"delta":)"
                     R"({"content":")" +
                     std::string(word) + R"("},"finish_reason":null}]})" + "\n\n";
    // Each event is flushed on its own so the client gets the first word early, which the load
    // test's time to first byte depends on. A failed write or flush means the client left, so the
    // stream stops.
    if (!w.Write(ev).ok() || !httpapi::FlushResponse(w).ok()) return;
  }
  (void)w.Write(
      R"(data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1,)"
      R"("model":"bench-model","choices":[{"index":0,"delta":{},"finish_reason":"stop"}],)"
      R"("usage":{"prompt_tokens":12,"completion_tokens":9,"total_tokens":21}})"
      "\n\ndata: [DONE]\n\n");
}

int Mock() {
  // Port 0 lets the system pick a free port, and the address printed below tells the script which
  // one.
  auto ln = httpapi::ListenLoopback("127.0.0.1:0");
  if (!ln.ok()) {
    std::cerr << ln.error().text() << "\n";
    return 1;
  }
  std::cout << "listening " << ln->Addr() << std::endl;
  httpapi::Server server(MockHandler);
  std::thread t([&] { (void)server.Serve(std::move(*ln)); });
  // Serves until the script closes our standard input.
  char c;
  // Blocks until stdin reaches EOF or fails. Then the server is closed and its thread joined
  // before exiting.
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  server.Close();
  t.join();
  return 0;
}

// ---- the relay: what any proxy of one thread per connection costs here ----

// Copies each side's bytes to the other until either closes.
void Pipe(int client, int upstream) {
  // Polls both sockets with no timeout and forwards whatever is readable. A recv or send that
  // returns zero or fails on either side ends the pair, and both descriptors are closed here
  // because Pipe owns them.
  pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  char buf[16384];
  for (;;) {
    if (::poll(fds, 2, -1) < 0) break;
    bool open = true;
    for (int i = 0; i < 2 && open; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      open = n > 0;
      for (ssize_t off = 0; open && off < n;) {
        ssize_t m =
            ::send(fds[1 - i].fd, buf + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
        open = m > 0;
        off += m;
      }
    }
    if (!open) break;
  }
  ::close(client);
  ::close(upstream);
}

int Relay(const std::string& to) {
  const std::string host = to.substr(0, to.rfind(':'));
  const int port = std::atoi(to.substr(to.rfind(':') + 1).c_str());
  int ln = ::socket(AF_INET, SOCK_STREAM, 0);
  // sin_port stays 0, so bind picks a free port and getsockname reads it back for printing.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  socklen_t len = sizeof sa;
  if (ln < 0 || ::bind(ln, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(ln, 256) != 0 || ::getsockname(ln, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    std::perror("relay");
    return 1;
  }
  std::cout << "listening 127.0.0.1:" << ntohs(sa.sin_port) << std::endl;
  // The accept loop runs detached. Each client gets its own upstream connection and its own
  // detached Pipe thread. When stdin closes, returning from main ends the process and every one of
  // those threads with it.
  std::thread([ln, host, port] {
    for (;;) {
      int c = ::accept(ln, nullptr, nullptr);
      if (c < 0) return;
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::optional<Conn> up = Conn::TCP(host, port);
      if (!up) {
        ::close(c);
        continue;
      }
      // Release hands the upstream descriptor to Pipe, so `up`'s destructor does not close it at
      // the end of this iteration.
      std::thread(Pipe, c, up->Release()).detach();
    }
  }).detach();
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}

int Port() {
  auto ln = httpapi::ListenLoopback("127.0.0.1:0");
  if (!ln.ok()) return 1;
  std::cout << ln->Addr().substr(ln->Addr().rfind(':') + 1) << "\n";
  return 0;
}

int Mgmt(const std::string& socket, const std::string& method, const std::string& path,
         const std::string& body) {
  auto conn = Conn::Unix(socket);
  if (!conn) {
    std::cerr << "cannot connect to " << socket << "\n";
    return 1;
  }
  Conn::Reply r;
  // Sends one keyless request and prints the body whatever the status. The exit status is 0 only
  // for a 2xx answer.
  if (!conn->Send(Request(method, path, "localhost", body, "")) || !conn->Read(&r)) return 1;
  std::cout << r.body;
  return r.status >= 200 && r.status < 300 ? 0 : 1;
}

// ---- load ----

struct Sample {
  std::int64_t total_us;
  std::int64_t ttfb_us;
};

// Picks the index by rounding: for 1000 samples and p=0.99, i = 0.99*999+0.5 = 989.51, so index
// 989. nth_element reorders `v` in place.
double Percentile(std::vector<std::int64_t>& v, double p) {
  if (v.empty()) return 0;
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
  return static_cast<double>(v[i]);
}

// Runs for `seconds` after a short warm-up, and on (up to ten times as long) until
// at least min_requests answers were timed, so that a slow run still meets as many
// of the rare slow moments (checkpoints) as a fast one.
int Load(const std::string& url, int conns, double seconds, bool stream, const std::string& key,
         std::size_t min_requests) {
  // url: http://127.0.0.1:PORT/path
  std::string rest = url.substr(url.find("//") + 2);
  std::string hostport = rest.substr(0, rest.find('/'));
  std::string path = rest.substr(rest.find('/'));
  std::string host = hostport.substr(0, hostport.find(':'));
  int port = std::atoi(hostport.substr(hostport.find(':') + 1).c_str());
  // The "stream":true text, with no space, is exactly what MockHandler looks for.
  std::string body =
      std::string(R"({"model":"bench-model",)") + (stream ? R"("stream":true,)" : "") +
      R"("messages":[{"role":"user","content":"Say hello in one short sentence."}]})";
  // Built once and resent unchanged by every thread for every request.
  const std::string req = Request("POST", path, hostport, body, key);

  const auto start = Clock::now();
  // Requests begun in the first 300 ms are not timed, which gives connections time to warm up.
  const auto warm = start + std::chrono::milliseconds(300);
  const auto end = warm + std::chrono::microseconds(static_cast<std::int64_t>(seconds * 1e6));
  // seconds*10e6 microseconds is ten times the run. For example, seconds=2 puts end at warm+2 s
  // and cap at warm+20 s.
  const auto cap = warm + std::chrono::microseconds(static_cast<std::int64_t>(seconds * 10e6));
  std::vector<std::vector<Sample>> samples(static_cast<std::size_t>(conns));
  std::atomic<std::int64_t> errors{0};
  std::atomic<std::size_t> timed{0};
  std::atomic<std::int64_t> stop_us{0};  // when the last thread to time an answer stopped
  // Past `end`, threads keep going only while fewer than min_requests answers have been timed and
  // the cap is not reached. With min_requests 0, the run stops at `end`.
  auto running = [&](Clock::time_point now) {
    if (now < end) return true;
    return now < cap && timed.load(std::memory_order_relaxed) < min_requests;
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < conns; ++i) {
    threads.emplace_back([&, i] {
      auto& mine = samples[static_cast<std::size_t>(i)];
      // Each thread writes only its own vector, so no lock is needed. Reserving avoids
      // reallocation pauses inside the timed loop.
      mine.reserve(1 << 16);
      std::optional<Conn> c;
      while (running(Clock::now())) {
        if (!c) c = Conn::TCP(host, port);
        // A failed connect counts as an error and is retried after 1 ms rather than spinning.
        if (!c) {
          ++errors;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        auto t0 = Clock::now();
        Conn::Reply r;
        // A broken exchange drops the connection so the next round reconnects.
        if (!c->Send(req) || !c->Read(&r)) {
          ++errors;
          c.reset();
          continue;
        }
        auto t1 = Clock::now();
        // A non-200 answer counts as an error, but its timing is still kept.
        if (r.status != 200) ++errors;
        if (r.close) c.reset();
        // Only requests started after warm-up and finished while the run was still on are timed.
        if (t0 >= warm && running(t1)) {
          mine.push_back(
              {std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count(),
               std::chrono::duration_cast<std::chrono::microseconds>(r.first_byte - t0).count()});
          timed.fetch_add(1, std::memory_order_relaxed);
        }
      }
      // Each thread records how long after warm-up it stopped. The CAS loop keeps the largest
      // value, and a failed compare_exchange_weak refreshes `seen`, so the loop ends once a value
      // at least as large is stored.
      const std::int64_t us =
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - warm).count();
      std::int64_t seen = stop_us.load();
      while (us > seen && !stop_us.compare_exchange_weak(seen, us)) {
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<std::int64_t> total, ttfb;
  for (auto& v : samples) {
    for (const Sample& s : v) {
      total.push_back(s.total_us);
      ttfb.push_back(s.ttfb_us);
    }
  }
  // Divides by the longer of the requested time and the actual run, so a run stretched to meet
  // min_requests reports a lower rate. For example, 50000 answers over 2.5 s gives rps 20000.
  const double ran = std::max(seconds, static_cast<double>(stop_us.load()) / 1e6);
  double rps = static_cast<double>(total.size()) / ran;
  const double slowest =
      total.empty() ? 0 : static_cast<double>(*std::max_element(total.begin(), total.end()));
  std::printf(
      "requests=%zu rps=%.0f p50_us=%.0f p99_us=%.0f p999_us=%.0f max_us=%.0f ttfb_p50_us=%.0f "
      "ttfb_p99_us=%.0f errors=%lld\n",
      total.size(), rps, Percentile(total, 0.50), Percentile(total, 0.99), Percentile(total, 0.999),
      slowest, Percentile(ttfb, 0.50), Percentile(ttfb, 0.99),
      static_cast<long long>(errors.load()));
  return 0;
}

int Usage() {
  std::cerr << "usage: plexmoor-bench mock | relay ADDR | port | mgmt SOCKET METHOD PATH [BODY] | "
               "load URL CONNS SECONDS [stream] [min=REQUESTS] [KEY]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage();
  if (args[0] == "mock") return Mock();
  if (args[0] == "port") return Port();
  if (args[0] == "relay" && args.size() >= 2) return Relay(args[1]);
  if (args[0] == "mgmt" && args.size() >= 4) {
    return Mgmt(args[1], args[2], args[3], args.size() > 4 ? args[4] : "");
  }
  if (args[0] == "load" && args.size() >= 4) {
    bool stream = false;
    std::size_t min_requests = 0;
    std::string key;
    // After CONNS and SECONDS, the options may come in any order: "stream", "min=N", and anything
    // else is taken as the key, with the last one winning.
    for (std::size_t i = 4; i < args.size(); ++i) {
      if (args[i] == "stream") {
        stream = true;
      } else if (args[i].rfind("min=", 0) == 0) {
        min_requests = std::strtoull(args[i].c_str() + 4, nullptr, 10);
      } else {
        key = args[i];
      }
    }
    return Load(args[1], std::atoi(args[2].c_str()), std::atof(args[3].c_str()), stream, key,
                min_requests);
  }
  return Usage();
}
