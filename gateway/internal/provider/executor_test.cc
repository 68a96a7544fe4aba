/*
 * Tests the executor, which sends a request body to one upstream hop and hands back the status,
 * the headers and a body that can be read piece by piece. MockUpstream accepts connections on an
 * acceptor thread and serves each one on its own thread. It parses every request into a Received
 * record under a mutex, then lets a per-test handler write the answer and decide whether the
 * connection stays open. Latches hold handlers back so tests can time header waits, streaming and
 * cancellation. The cases cover URL and header building, refusals before anything is sent,
 * timeouts, cancellation, dial mapping, the TLS offer, connection reuse, refused retries,
 * concurrency, and the URL and field-stripping helpers.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "gtest/gtest.h"
#include "provider/internal.h"
#include "provider/provider.h"
#include "secrets/secrets.h"

namespace provider {
namespace {

using namespace std::chrono_literals;

// One request as the mock upstream received it.
struct Received {
  std::string method, path;
  std::map<std::string, std::string> headers;  // names lower-cased
  // The header map loses order and spelling; these trimmed lines keep both, including lines
  // without a colon.
  std::vector<std::string> lines;              // the head's header lines, in order
  std::string body;
  int connection = 0;  // which accepted connection carried it, from 1
};

// Writes all of data to fd; false when the peer is gone.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may write fewer bytes than asked, so the loop skips past what went out. MSG_NOSIGNAL
    // turns a vanished peer into a failed return instead of SIGPIPE.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A tiny blocking HTTP/1.1 upstream on 127.0.0.1. The handler writes the whole
// answer to the socket and returns whether the connection stays open.
class MockUpstream {
 public:
  using Handler = std::function<bool(int fd, const Received& req)>;

  explicit MockUpstream(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Setup failures are reported through EXPECT so they show up in the running test instead of
    // being ignored.
    EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(listen_fd_, 16), 0);
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  // The acceptor is joined first so conns_ stops growing before it is walked. Connection threads
  // leave through stop_, which Fill checks between 20 ms polls, but a handler blocked on a Latch
  // holds its join until the latch opens or times out.
  ~MockUpstream() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : conns_) t.join();
    close(listen_fd_);
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Base(std::string_view path = "") const {
    return "http://" + Address() + std::string(path);
  }
  bool Stopping() const { return stop_; }

  // Returns a copy, so callers can inspect it while connection threads keep appending.
  std::vector<Received> Requests() {
    std::lock_guard lock(mu_);
    return received_;
  }
  // Also the id given to the most recent connection, since ids count up from 1.
  int Connections() const { return accepted_; }
  // Waits (bounded) until a connection has been closed by the peer.
  bool WaitPeerClosed(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // peer_closed_ counts every connection whose serving thread gave up in Fill, whether from end
    // of stream, a read error, stop_ or about 10 s of silence.
    return cv_.wait_for(lock, limit, [this] { return peer_closed_ > 0; });
  }

 private:
  void AcceptLoop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      // Ids run 1, 2, … in accept order. Only this thread appends to conns_ until the destructor
      // joins it.
      int id = ++accepted_;
      conns_.emplace_back([this, fd, id] { Serve(fd, id); });
    }
  }

  // Reads into buf until it holds `n` bytes or a full head; false when the peer
  // closed or the mock is stopping.
  bool Fill(int fd, std::string* buf) {
    char tmp[4096];
    // Returns true after the first successful recv, whatever its size; callers loop until their
    // own condition holds. It gives up after 500 polls of 20 ms each, about 10 s without data.
    for (int i = 0; i < 500 && !stop_; ++i) {
      pollfd p{fd, POLLIN, 0};
      int r = poll(&p, 1, 20);
      if (r == 0) continue;
      ssize_t n = recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf->append(tmp, static_cast<std::size_t>(n));
      return true;
    }
    return false;
  }

  void Serve(int fd, int id) {
    std::string buf;
    bool keep = true;
    while (keep && !stop_) {
      std::size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!Fill(fd, &buf)) {
          Closed(fd);
          return;
        }
      }
      Received req;
      req.connection = id;
      std::string head = buf.substr(0, end);
      // After the head is cut off, buf may already hold body bytes or the start of the next
      // pipelined request.
      buf.erase(0, end + 4);
      auto lines = base::Split(head, '\n');
      // A request line such as "POST /v1/chat/completions HTTP/1.1" splits on spaces into method,
      // path and version; a line without a path leaves path empty.
      auto first = base::Split(base::TrimASCIISpace(lines[0]), ' ');
      req.method = std::string(first[0]);
      req.path = first.size() > 1 ? std::string(first[1]) : "";
      for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string_view l = base::TrimASCIISpace(lines[i]);
        req.lines.emplace_back(l);
        std::size_t c = l.find(':');
        if (c == std::string_view::npos) continue;
        // A repeated header name keeps its last value in the map, while lines keeps every
        // occurrence.
        req.headers[base::ToLowerASCII(l.substr(0, c))] =
            std::string(base::TrimASCIISpace(l.substr(c + 1)));
      }
      std::size_t want = 0;
      if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
        // Without Content-Length the body is taken as empty; a chunked request body is not decoded
        // here.
        want = std::stoul(it->second);
      }
      while (buf.size() < want) {
        if (!Fill(fd, &buf)) {
          Closed(fd);
          return;
        }
      }
      req.body = buf.substr(0, want);
      buf.erase(0, want);
      {
        // The request is recorded before the handler runs, so it counts as received even when the
        // handler closes without answering. The retry test depends on this.
        std::lock_guard lock(mu_);
        received_.push_back(req);
      }
      // A false return ends the loop, and the connection is closed below.
      keep = handler_(fd, req);
    }
    close(fd);
  }

  void Closed(int fd) {
    close(fd);
    std::lock_guard lock(mu_);
    ++peer_closed_;
    cv_.notify_all();
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> conns_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> received_;
  int peer_closed_ = 0;
};

// An answer with a length, keeping the connection.
bool Reply(int fd, int status, std::string_view reason, std::string_view body,
           std::string_view extra = "") {
  // Layout: status line, fixed headers, the extra lines (each ending in CRLF), a blank line, then
  // the body. For example, Reply(fd, 302, "Found", "", "Location: /elsewhere\r\n") sends
  // Content-Length: 0 followed by the Location line.
  std::string out =
      "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n" +
      "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
      std::string(extra) + "\r\n" + std::string(body);
  return WriteAll(fd, out);
}

std::string Chunk(std::string_view data) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx", data.size());
  // Frames data for chunked transfer encoding: size in hex, CRLF, data, CRLF. "data: one\n\n" is
  // 11 bytes, so its frame starts with "b\r\n".
  return std::string(size) + "\r\n" + std::string(data) + "\r\n";
}

// A one-shot gate the mock waits on, bounded in time.
class Latch {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    // Returns false when the limit passes unopened, so a handler never blocks for more than 5 s by
    // default.
    return cv_.wait_for(lock, limit, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

Hop MakeHop(std::string provider, std::string format, std::string base, std::string model = "m") {
  Hop h;
  h.Provider = std::move(provider);
  h.Format = std::move(format);
  h.BaseURL = std::move(base);
  h.Model = std::move(model);
  // Every hop made here gets the same "payg" tier.
  h.Tier = "payg";
  return h;
}

// Null when the error is not the provider Error type. Tests use this to tell a refusal carrying
// status and code from a plain transport or timeout failure.
const Error* AsError(const base::Error& err) { return base::As<Error>(err); }

class ExecutorTest : public ::testing::Test {
 protected:
  ExecutorTest() {
    // Only these three providers have keys; other providers have none unless a test pushes one.
    keys_.Set("openai", "sk-test-openai");
    keys_.Set("anthropic", "ant-key");
    keys_.Set("gemini", "gem-key");
  }

  base::Context ctx_ = base::Context::Background();
  secrets::Store keys_;
  Dialer dialer_;
};

TEST_F(ExecutorTest, SendsPathHeadersAndBody) {
  MockUpstream mock([](int fd, const Received&) { return Reply(fd, 200, "OK", "{\"ok\":true}"); });
  Executor exec(&keys_, &dialer_);
  const std::string body = R"({"model":"gpt","temperature":0.5,"messages":[]})";

  struct Case {
    const char* name;
    Hop hop;
    bool stream;
    const char* want_path;
    std::map<std::string, std::string> want_headers;  // "" value: must be absent
    std::string want_body;
  };
  // Among the cases: a trailing slash on the base is dropped, a missing /v1 is added for the
  // anthropic format, and a gemini model loses a leading "models/" while any other slash is
  // escaped as %2F. Only the anthropic format strips temperature, which also rewrites the body
  // with sorted keys.
  const Case cases[] = {
      {"openai chat",
       MakeHop("openai", "openai-chat", mock.Base("/v1/")),
       false,
       "/v1/chat/completions",
       {{"content-type", "application/json"},
        {"user-agent", "Plexmoor/0.1"},
        {"accept", "application/json"},
        {"authorization", "Bearer sk-test-openai"},
        {"anthropic-version", ""},
        {"x-goog-api-key", ""},
        {"expect", ""}},
       body},
      {"openai responses stream",
       MakeHop("openai", "openai-responses", mock.Base("/v1")),
       true,
       "/v1/responses",
       {{"accept", "text/event-stream"}, {"authorization", "Bearer sk-test-openai"}},
       body},
      {"anthropic without v1, fields stripped",
       MakeHop("anthropic", "anthropic-messages", mock.Base()),
       true,
       "/v1/messages",
       {{"accept", "text/event-stream"},
        {"authorization", "Bearer ant-key"},
        {"anthropic-version", "2026-10-21"}},
       R"({"messages":[],"model":"gpt"})"},
      {"anthropic with v1",
       MakeHop("anthropic", "anthropic-messages", mock.Base("/v1")),
       false,
       "/v1/messages",
       {{"accept", "application/json"}},
       R"({"messages":[],"model":"gpt"})"},
      {"gemini stream",
       MakeHop("gemini", "gemini", mock.Base(), "models/gemini-pro"),
       true,
       "/v1beta/models/gemini-pro:streamGenerateContent",
       {{"accept", "application/json"}, {"x-goog-api-key", "gem-key"}, {"authorization", ""}},
       body},
      {"gemini base already v1beta",
       MakeHop("gemini", "gemini", mock.Base("/v1beta/"), "a/b"),
       false,
       "/v1beta/models/a%2Fb:generateContent",
       {{"x-goog-api-key", "gem-key"}},
       body},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counting first lets each case check exactly one new request.
    std::size_t before = mock.Requests().size();
    auto r = exec.Send(ctx_, c.hop, body, c.stream);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->Status, 200);
    EXPECT_EQ(r->StatusLine, "200 OK");
    EXPECT_EQ(r->Header.Get("content-type"), "application/json");
    auto got = ReadAll(ctx_, *r->Body);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, "{\"ok\":true}");
    auto reqs = mock.Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    const Received& req = reqs.back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, c.want_path);
    for (const auto& [name, value] : c.want_headers) {
      SCOPED_TRACE(name);
      auto it = req.headers.find(name);
      if (value.empty()) {
        EXPECT_EQ(it, req.headers.end());
      } else {
        ASSERT_NE(it, req.headers.end());
        EXPECT_EQ(it->second, value);
      }
    }
    EXPECT_EQ(req.body, c.want_body);
  }
}

TEST_F(ExecutorTest, AnthropicBodyWithoutSamplingFieldsIsSentByteForByte) {
  MockUpstream mock([](int fd, const Received&) { return Reply(fd, 200, "OK", "{}"); });
  Executor exec(&keys_, &dialer_);
  // None of the stripped names appear, so even the odd spacing must arrive unchanged.
  const std::string body = "{ \"z\": 1,  \"a\": [1, 2] }";
  auto r =
      exec.Send(ctx_, MakeHop("anthropic", "anthropic-messages", mock.Base("/v1")), body, false);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // Dropping the body without reading it is enough here; the request was already recorded before
  // the answer went out.
  r->Body.reset();
  ASSERT_EQ(mock.Requests().size(), 1u);
  EXPECT_EQ(mock.Requests()[0].body, body);
}

TEST_F(ExecutorTest, LocalHopWithoutKeyUsesPlaceholder) {
  MockUpstream mock([](int fd, const Received&) { return Reply(fd, 200, "OK", "{}"); });
  // The local model server's fixed address is sent to the mock.
  dialer_.Map = {{"127.0.0.1:11434", mock.Address()}};
  Executor exec(&keys_, &dialer_);
  Hop hop = MakeHop("ollama", "openai-chat", "http://127.0.0.1:11434/v1");
  hop.Local = true;
  auto r = exec.Send(ctx_, hop, "{}", false);
  ASSERT_TRUE(r.ok()) << r.error().text();
  r->Body.reset();
  ASSERT_EQ(mock.Requests().size(), 1u);
  // With no key stored for this provider, a Local hop still sends a bearer value instead of
  // refusing.
  EXPECT_EQ(mock.Requests()[0].headers["authorization"], "Bearer ollama");
  EXPECT_EQ(mock.Requests()[0].path, "/v1/chat/completions");
}

TEST_F(ExecutorTest, RefusesBeforeSending) {
  MockUpstream mock([](int fd, const Received&) { return Reply(fd, 200, "OK", "{}"); });
  // Keys holding CR/LF or NUL are refused like missing keys, with the same 401 code but their own
  // messages.
  keys_.Set("xai", "bad\r\nX-Injected: 1");
  keys_.Set("nvidia", std::string("nul\0key", 7));
  Executor exec(&keys_, &dialer_);
  Hop local_bad = MakeHop("ollama", "openai-chat", mock.Base("/v1"));
  local_bad.Local = true;
  struct Case {
    const char* name;
    Hop hop;
    int status;
    const char* code;
    const char* message;  // prefix
    const char* provider;
  };
  const Case cases[] = {
      {"no key", MakeHop("openrouter", "openai-chat", mock.Base()), 401, "MISSING_UPSTREAM_KEY",
       "no upstream key has been pushed for this provider", "openrouter"},
      {"key with line break", MakeHop("xai", "openai-chat", mock.Base()), 401,
       "MISSING_UPSTREAM_KEY", "the upstream key pushed for this provider holds a line break",
       "xai"},
      {"key with NUL", MakeHop("nvidia", "openai-chat", mock.Base()), 401, "MISSING_UPSTREAM_KEY",
       "the upstream key pushed for this provider holds a line break or NUL", "nvidia"},
      {"base not a URL", MakeHop("openai", "openai-chat", "http://[::1"), 400, "BAD_REQUEST",
       "provider base_url is not a URL", ""},
      {"kimi coding host", MakeHop("kimi", "openai-chat", "https://api.kimi.com/coding/v1"), 400,
       "BAD_REQUEST", "kimi base_url must", ""},
      {"ollama elsewhere", local_bad, 400, "BAD_REQUEST",
       "ollama base_url must be http://127.0.0.1:11434/v1", ""},
      {"no wire format", MakeHop("openai", "", mock.Base()), 500, "INTERNAL",
       "hop has no wire format", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = exec.Send(ctx_, c.hop, "{}", false);
    ASSERT_FALSE(r.ok());
    const Error* e = AsError(r.error());
    ASSERT_NE(e, nullptr) << r.error().text();
    EXPECT_EQ(e->Status, c.status);
    EXPECT_EQ(e->Code, c.code);
    // rfind at position 0 returning 0 means the message begins with the expected prefix.
    EXPECT_EQ(e->Message.rfind(c.message, 0), 0u) << e->Message;
    // Refusals about the base URL or the format carry an empty provider; key refusals name it.
    EXPECT_EQ(e->Provider, c.provider);
  }
  // None of the refusals reached the mock.
  EXPECT_TRUE(mock.Requests().empty());
}

TEST_F(ExecutorTest, RedirectIsTheAnswer) {
  MockUpstream mock([](int fd, const Received&) {
    return Reply(fd, 302, "Found", "", "Location: /elsewhere\r\n");
  });
  Executor exec(&keys_, &dialer_);
  auto r = exec.Send(ctx_, MakeHop("openai", "openai-chat", mock.Base("/v1")), "{}", false);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The 302 comes back as the result, and the single recorded request shows /elsewhere was never
  // fetched.
  EXPECT_EQ(r->Status, 302);
  EXPECT_EQ(r->StatusLine, "302 Found");
  EXPECT_EQ(r->Header.Get("Location"), "/elsewhere");
  auto body = ReadAll(ctx_, *r->Body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, "");
  EXPECT_EQ(mock.Requests().size(), 1u);
}

TEST_F(ExecutorTest, ErrorStatusKeepsHeaders) {
  MockUpstream mock([](int fd, const Received&) {
    return Reply(fd, 429, "Too Many Requests", "{\"error\":{\"message\":\"slow down\"}}",
                 "Retry-After: 7\r\n");
  });
  Executor exec(&keys_, &dialer_);
  auto r = exec.Send(ctx_, MakeHop("openai", "openai-chat", mock.Base("/v1")), "{}", false);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->Status, 429);
  EXPECT_EQ(r->StatusLine, "429 Too Many Requests");
  EXPECT_EQ(r->Header.Get("retry-after"), "7");
  // The limit of 8 bytes cuts the body to exactly "{\"error\"".
  auto body = ReadAll(ctx_, *r->Body, 8);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, "{\"error\"");
}

TEST_F(ExecutorTest, SlowHeadTimesOut) {
  Latch release;
  // The handler never answers, so only the executor's header timeout can end the wait; returning
  // false afterwards closes the connection.
  MockUpstream mock([&](int, const Received&) {
    release.Wait();
    return false;
  });
  ClientOptions opts;
  opts.HeaderTimeout = 200ms;
  Executor exec(&keys_, &dialer_, opts);
  auto start = std::chrono::steady_clock::now();
  auto r = exec.Send(ctx_, MakeHop("openai", "openai-chat", mock.Base("/v1")), "{}", false);
  auto took = std::chrono::steady_clock::now() - start;
  // Opened only after Send returns, so the handler can finish and the mock's destructor can join
  // it.
  release.Open();
  ASSERT_FALSE(r.ok());
  // A timeout is a plain error, not a provider Error with a status.
  EXPECT_EQ(AsError(r.error()), nullptr);
  EXPECT_NE(r.error().text().find("timeout awaiting response headers"), std::string::npos)
      << r.error().text();
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 3s);
}

TEST_F(ExecutorTest, StreamIsReadPieceByPiece) {
  Latch second;
  MockUpstream mock([&](int fd, const Received&) {
    WriteAll(fd,
             "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
             "Transfer-Encoding: chunked\r\n\r\n" +
                 Chunk("data: one\n\n"));
    // If the test never opens the latch, the connection is closed after 5 s instead of hanging.
    if (!second.Wait()) return false;
    WriteAll(fd, Chunk("data: two\n\n") + "0\r\n\r\n");
    return true;
  });
  Executor exec(&keys_, &dialer_);
  auto r = exec.Send(ctx_, MakeHop("openai", "openai-chat", mock.Base("/v1")), "{}", true);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->Header.Get("content-type"), "text/event-stream");
  // The first piece arrives while the upstream still holds back the second.
  auto one = r->Body->Read(ctx_);
  ASSERT_TRUE(one.ok()) << one.error().text();
  EXPECT_EQ(*one, "data: one\n\n");
  second.Open();
  std::string rest;
  // Bounded so a broken stream cannot loop forever; an empty piece marks the clean end.
  for (int i = 0; i < 100; ++i) {
    auto piece = r->Body->Read(ctx_);
    ASSERT_TRUE(piece.ok()) << piece.error().text();
    if (piece->empty()) break;
    rest += *piece;
  }
  EXPECT_EQ(rest, "data: two\n\n");
  auto end = r->Body->Read(ctx_);
  ASSERT_TRUE(end.ok());
  EXPECT_TRUE(end->empty());
}

TEST_F(ExecutorTest, CancelStopsStreamPromptly) {
  Latch done;
  MockUpstream mock([&](int fd, const Received&) {
    WriteAll(fd,
             "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
             "Transfer-Encoding: chunked\r\n\r\n" +
                 Chunk("data: one\n\n"));
    done.Wait();  // holds the stream open without data
    return false;
  });
  Executor exec(&keys_, &dialer_);
  auto call = base::Context::WithCancel(ctx_);
  auto r = exec.Send(call, MakeHop("openai", "openai-chat", mock.Base("/v1")), "{}", true);
  ASSERT_TRUE(r.ok()) << r.error().text();
  auto one = r->Body->Read(call);
  ASSERT_TRUE(one.ok());
  // Cancels from another thread while Read below is blocked with no data arriving.
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    call.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto next = r->Body->Read(call);
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(next.ok());
  EXPECT_TRUE(next.error().Is(base::kCanceled)) << next.error().text();
  // With the cancel sent at 100 ms, a Read that waited for more data would run far past this
  // bound.
  EXPECT_LT(took, 900ms);
  // The transfer is over: later reads keep failing and the connection is dropped.
  EXPECT_FALSE(r->Body->Read(ctx_).ok());
  // The body is dropped before the latch opens, so the handler returns after the client side has
  // gone.
  r->Body.reset();
  done.Open();
}

TEST_F(ExecutorTest, BrokenStreamIsAnErrorNotAnEnd) {
  MockUpstream mock([&](int fd, const Received&) {
    WriteAll(fd,
             "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
             "Transfer-Encoding: chunked\r\n\r\n" +
                 Chunk("data: one\n\n"));
    return false;  // closes without the last chunk
  });
  Executor exec(&keys_, &dialer_);
  auto r = exec.Send(ctx_, MakeHop("openai", "openai-chat", mock.Base("/v1")), "{}", true);
  ASSERT_TRUE(r.ok()) << r.error().text();
  std::string got;
  base::Error failure;
  for (int i = 0; i < 100; ++i) {
    auto piece = r->Body->Read(ctx_);
    if (!piece.ok()) {
      failure = piece.error();
      break;
    }
    // Each successful piece must carry data until the read fails.
    ASSERT_FALSE(piece->empty()) << "a cut stream must not end cleanly";
    got += *piece;
  }
  EXPECT_EQ(got, "data: one\n\n");
  EXPECT_FALSE(failure.ok());
}

TEST_F(ExecutorTest, IgnoresProxyEnvironment) {
  MockUpstream mock([](int fd, const Received&) { return Reply(fd, 200, "OK", "{}"); });
  // Both variables point at loopback port 1. The send below must succeed and reach the mock,
  // showing that neither variable was used.
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  Executor exec(&keys_, &dialer_);
  auto r = exec.Send(ctx_, MakeHop("openai", "openai-chat", mock.Base("/v1")), "{}", false);
  // Unset before the assertions, because a failed ASSERT returns early and would leave them set
  // for later tests.
  unsetenv("http_proxy");
  unsetenv("ALL_PROXY");
  ASSERT_TRUE(r.ok()) << r.error().text();
  r->Body.reset();
  ASSERT_EQ(mock.Requests().size(), 1u);
  EXPECT_EQ(mock.Requests()[0].path, "/v1/chat/completions");
}

TEST_F(ExecutorTest, CancelledBeforeHeadEnds) {
  Latch release;
  MockUpstream mock([&](int, const Received&) {
    release.Wait();
    return false;
  });
  Executor exec(&keys_, &dialer_);
  // The deadline is on the context rather than in ClientOptions, so the error must be the
  // context's deadline kind.
  auto call = base::Context::WithTimeout(ctx_, 150ms);
  auto r = exec.Send(call, MakeHop("openai", "openai-chat", mock.Base("/v1")), "{}", false);
  release.Open();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::kDeadlineExceeded)) << r.error().text();
}

TEST_F(ExecutorTest, DialMapSendsTLSAddressesToPlainLoopback) {
  MockUpstream mock([](int fd, const Received&) { return Reply(fd, 200, "OK", "{}"); });
  struct Dial {
    std::string addr, via;
  };
  std::vector<Dial> dials;
  dialer_.Map = {{"api.openai.test:443", mock.Address()}};
  dialer_.OnDial = [&](std::string_view addr, std::string_view via) {
    dials.push_back({std::string(addr), std::string(via)});
  };
  Executor exec(&keys_, &dialer_);

  auto mapped =
      exec.Send(ctx_, MakeHop("openai", "openai-chat", "https://API.openai.test/v1"), "{}", false);
  ASSERT_TRUE(mapped.ok()) << mapped.error().text();
  mapped->Body.reset();
  ASSERT_EQ(mock.Requests().size(), 1u);
  EXPECT_EQ(mock.Requests()[0].path, "/v1/chat/completions");
  EXPECT_EQ(mock.Requests()[0].headers["host"], "API.openai.test");
  ASSERT_EQ(dials.size(), 1u);
  EXPECT_EQ(dials[0].addr, "api.openai.test:443");
  EXPECT_EQ(dials[0].via, mock.Address());

  struct Case {
    const char* name;
    const char* base;
    const char* want;  // refusal text inside the error
  };
  const Case refused[] = {
      {"other TLS host", "https://api.other.test/v1",
       "dial api.other.test:443 refused: not in PLEXMOOR_TEST_DIAL_MAP"},
      {"TLS to loopback", "https://127.0.0.1:9/v1",
       "dial 127.0.0.1:9 refused: not in PLEXMOOR_TEST_DIAL_MAP"},
      {"plain http to localhost", "http://localhost:9/v1",
       "dial localhost:9 refused: not in PLEXMOOR_TEST_DIAL_MAP"},
  };
  // Refused dials never reach OnDial, which the unchanged count of one below confirms.
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = exec.Send(ctx_, MakeHop("openai", "openai-chat", c.base), "{}", false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(AsError(r.error()), nullptr);
    EXPECT_NE(r.error().text().find(c.want), std::string::npos) << r.error().text();
  }
  EXPECT_EQ(dials.size(), 1u);

  // Plain http to 127.0.0.1 on any port is allowed.
  auto direct = exec.Send(ctx_, MakeHop("openai", "openai-chat", mock.Base("/v1")), "{}", false);
  ASSERT_TRUE(direct.ok()) << direct.error().text();
  direct->Body.reset();
  ASSERT_EQ(dials.size(), 2u);
  EXPECT_EQ(dials[1].addr, mock.Address());
  // An address sent through without mapping is reported with an empty via.
  EXPECT_EQ(dials[1].via, "");
}

// Records the first bytes a client sends, then hangs up.
class RawListener {
 public:
  RawListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Waits up to 5 s for one connection, reads until at least 64 bytes are in or 50 polls of 100
    // ms pass, then hangs up. A single recv may bring more than 64 bytes.
    thread_ = std::thread([this] {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) return;
      int c = accept(fd_, nullptr, nullptr);
      char buf[4096];
      for (int i = 0; i < 50 && got_.size() < 64; ++i) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 100) <= 0) continue;
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got_.append(buf, static_cast<std::size_t>(n));
      }
      close(c);
    });
  }
  ~RawListener() {
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  std::string Take() {
    // Joining first means got_ is read only after the thread is done with it; the destructor joins
    // only if Take has not.
    thread_.join();
    return got_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string got_;
};

TEST_F(ExecutorTest, TLSIsNegotiatedWithoutDialMapAndOffersHTTP2) {
  RawListener raw;
  Executor exec(&keys_, &dialer_);
  auto r = exec.Send(
      ctx_,
      MakeHop("openai", "openai-chat", "https://127.0.0.1:" + std::to_string(raw.port()) + "/v1"),
      "{}", false);
  // The listener hangs up mid-handshake, so the send fails; only the bytes it captured matter.
  ASSERT_FALSE(r.ok());
  std::string hello = raw.Take();
  ASSERT_FALSE(hello.empty());
  EXPECT_EQ(hello[0], '\x16');  // a TLS handshake record, not plain HTTP
  EXPECT_NE(hello.find(std::string("\x02h2", 3)), std::string::npos);  // ALPN offers h2
}

TEST_F(ExecutorTest, ReusesConnection) {
  MockUpstream mock([](int fd, const Received&) { return Reply(fd, 200, "OK", "{\"n\":1}"); });
  int dials = 0;
  dialer_.OnDial = [&](std::string_view, std::string_view) { ++dials; };
  Executor exec(&keys_, &dialer_);
  Hop hop = MakeHop("openai", "openai-chat", mock.Base("/v1"));
  for (int i = 0; i < 2; ++i) {
    auto r = exec.Send(ctx_, hop, "{}", false);
    ASSERT_TRUE(r.ok()) << r.error().text();
    auto body = ReadAll(ctx_, *r->Body);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(*body, "{\"n\":1}");
  }
  // The second send reuses the kept-alive connection, so there is one dial and one accepted
  // connection.
  EXPECT_EQ(dials, 1);
  EXPECT_EQ(mock.Connections(), 1);
  auto reqs = mock.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].connection, 1);
}

// One handle and its connection carry exchanges of different hops, keys and
// body sizes in turn: each goes out with its own headers, in their order, and
// its own body, with nothing left over from the one before.
TEST_F(ExecutorTest, ReusedHandleSendsEachRequestAsItsOwn) {
  MockUpstream mock([](int fd, const Received&) { return Reply(fd, 200, "OK", "{}"); });
  Executor exec(&keys_, &dialer_);
  const std::string host = "Host: " + mock.Address();
  const std::string small = R"({"model":"m","temperature":1})";
  const std::string large = "{\"pad\":\"" + std::string(100 * 1024, 'x') + "\"}";
  struct Case {
    const char* name;
    Hop hop;
    bool stream;
    const std::string* body;
    const char* push_key;  // pushed for the hop's provider before the send, or null
    std::vector<std::string> want_lines;
    std::string want_body;
  };
  const Case cases[] = {
      {"anthropic stream, small body",
       MakeHop("anthropic", "anthropic-messages", mock.Base("/v1")),
       true,
       &small,
       nullptr,
       {host, "Content-Type: application/json", "User-Agent: Plexmoor/0.1",
        "Accept: text/event-stream", "Authorization: Bearer ant-key",
        "anthropic-version: 2026-10-21", "Content-Length: 13"},
       R"({"model":"m"})"},
      {"openai, large body",
       MakeHop("openai", "openai-chat", mock.Base("/v1")),
       false,
       &large,
       nullptr,
       {host, "Content-Type: application/json", "User-Agent: Plexmoor/0.1",
        "Accept: application/json", "Authorization: Bearer sk-test-openai",
        "Content-Length: " + std::to_string(large.size())},
       large},
      {"openai, small body, key pushed again",
       MakeHop("openai", "openai-chat", mock.Base("/v1")),
       false,
       &small,
       "sk-rotated",
       {host, "Content-Type: application/json", "User-Agent: Plexmoor/0.1",
        "Accept: application/json", "Authorization: Bearer sk-rotated",
        "Content-Length: " + std::to_string(small.size())},
       small},
      {"gemini, small body",
       MakeHop("gemini", "gemini", mock.Base(), "g"),
       false,
       &small,
       nullptr,
       {host, "Content-Type: application/json", "User-Agent: Plexmoor/0.1",
        "Accept: application/json", "x-goog-api-key: gem-key",
        "Content-Length: " + std::to_string(small.size())},
       small},
      {"openai, large body again",
       MakeHop("openai", "openai-chat", mock.Base("/v1")),
       true,
       &large,
       nullptr,
       {host, "Content-Type: application/json", "User-Agent: Plexmoor/0.1",
        "Accept: text/event-stream", "Authorization: Bearer sk-rotated",
        "Content-Length: " + std::to_string(large.size())},
       large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A key pushed between sends takes effect on the next send through the same executor; the last
    // case still expects the rotated key.
    if (c.push_key != nullptr) keys_.Set(c.hop.Provider, c.push_key);
    std::size_t before = mock.Requests().size();
    auto r = exec.Send(ctx_, c.hop, *c.body, c.stream);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_TRUE(ReadAll(ctx_, *r->Body).ok());
    auto reqs = mock.Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs.back().lines, c.want_lines);
    // Compared whole but not printed: the large body would flood the log.
    EXPECT_TRUE(reqs.back().body == c.want_body)
        << "body of " << reqs.back().body.size() << " bytes, want " << c.want_body.size();
    // Every case rides the one connection, so nothing may leak from one exchange into the next.
    EXPECT_EQ(reqs.back().connection, 1);
  }
}

// An upstream that took a request on a kept-alive connection and closed it
// without answering may have acted on it: the request is not sent again, on
// that connection or a new one, whatever the size of its body.
TEST_F(ExecutorTest, RequestOnAReusedConnectionClosedUnansweredIsNotSentAgain) {
  const std::string small = R"({"model":"m"})";
  const std::string large = "{\"pad\":\"" + std::string(100 * 1024, 'x') + "\"}";
  for (const std::string* body : {&small, &large}) {
    SCOPED_TRACE(body->size());
    std::atomic<int> seen{0};
    MockUpstream mock([&](int fd, const Received&) {
      if (++seen == 2) return false;  // the second request: closed unanswered
      return Reply(fd, 200, "OK", "{}");
    });
    Executor exec(&keys_, &dialer_);
    Hop hop = MakeHop("openai", "openai-chat", mock.Base("/v1"));
    auto first = exec.Send(ctx_, hop, *body, false);
    ASSERT_TRUE(first.ok()) << first.error().text();
    ASSERT_TRUE(ReadAll(ctx_, *first->Body).ok());
    first->Body.reset();
    auto second = exec.Send(ctx_, hop, *body, false);
    ASSERT_FALSE(second.ok());
    // Only the small-body case checks the message text; for the large body any failure passes.
    if (body == &small) {
      EXPECT_NE(second.error().text().find("upstream closed the connection before answering"),
                std::string::npos)
          << second.error().text();
    }
    auto reqs = mock.Requests();
    ASSERT_EQ(reqs.size(), 2u) << "the unanswered request was sent again";
    // The unanswered request arrived on the reused first connection, and no second connection
    // carried it again.
    EXPECT_EQ(reqs[1].connection, 1);
    EXPECT_EQ(reqs[1].body, *body);
  }
}

TEST_F(ExecutorTest, IdleConnectionIsClosedAfterTimeout) {
  MockUpstream mock([](int fd, const Received&) { return Reply(fd, 200, "OK", "{}"); });
  int dials = 0;
  dialer_.OnDial = [&](std::string_view, std::string_view) { ++dials; };
  ClientOptions opts;
  opts.IdleConnTimeout = 50ms;
  Executor exec(&keys_, &dialer_, opts);
  Hop hop = MakeHop("openai", "openai-chat", mock.Base("/v1"));
  for (int i = 0; i < 2; ++i) {
    // Sleeping 120 ms against a 50 ms idle timeout means the second send must dial a fresh
    // connection.
    if (i == 1) std::this_thread::sleep_for(120ms);
    auto r = exec.Send(ctx_, hop, "{}", false);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_TRUE(ReadAll(ctx_, *r->Body).ok());
  }
  EXPECT_EQ(dials, 2);
  EXPECT_EQ(mock.Connections(), 2);
}

TEST_F(ExecutorTest, ConcurrentSends) {
  // The handler echoes the request body, so each thread can tell its own answer from another
  // thread's.
  MockUpstream mock([](int fd, const Received& req) { return Reply(fd, 200, "OK", req.body); });
  std::atomic<int> dials{0};
  dialer_.OnDial = [&](std::string_view, std::string_view) { ++dials; };
  Executor exec(&keys_, &dialer_);
  Hop hop = MakeHop("openai", "openai-chat", mock.Base("/v1"));
  constexpr int kThreads = 4, kRounds = 5;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::string body = "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + "}";
        auto r = exec.Send(ctx_, hop, body, false);
        if (!r.ok()) {
          failures[t] = r.error().text();
          return;
        }
        auto got = ReadAll(ctx_, *r->Body);
        if (!got.ok() || *got != body) {
          failures[t] = "wrong answer";
          return;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(mock.Requests().size(), static_cast<std::size_t>(kThreads * kRounds));
  // Idle connections are reused, so far fewer dials than requests.
  EXPECT_LE(dials.load(), kThreads);
  // Every dial must show up as exactly one accepted connection at the mock.
  EXPECT_EQ(dials.load(), mock.Connections());
}

TEST_F(ExecutorTest, DialOverrideOpensTheConnection) {
  MockUpstream mock([](int fd, const Received&) { return Reply(fd, 200, "OK", "{}"); });
  std::vector<std::string> dialled;
  // The override receives the network name and target address; DialTCP opens the socket, so the
  // request still reaches the mock.
  dialer_.Dial = [&](const base::Context& ctx, std::string_view network, std::string_view address) {
    dialled.push_back(std::string(network) + " " + std::string(address));
    return DialTCP(ctx, address);
  };
  Executor exec(&keys_, &dialer_);
  auto r = exec.Send(ctx_, MakeHop("openai", "openai-chat", mock.Base("/v1")), "{}", false);
  ASSERT_TRUE(r.ok()) << r.error().text();
  r->Body.reset();
  EXPECT_EQ(dialled, std::vector<std::string>{"tcp " + mock.Address()});
  EXPECT_EQ(mock.Requests().size(), 1u);
}

TEST_F(ExecutorTest, RefusedConnectionIsAPlainError) {
  std::string base;
  {
    // The mock's listener is closed at the end of this block, leaving a base that points at a
    // loopback port nothing serves.
    MockUpstream gone([](int, const Received&) { return false; });
    base = gone.Base("/v1");
  }
  Executor exec(&keys_, &dialer_);
  auto r = exec.Send(ctx_, MakeHop("openai", "openai-chat", base), "{}", false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(AsError(r.error()), nullptr);
  EXPECT_EQ(r.error().text().rfind("Post \"" + base + "/chat/completions\": ", 0), 0u)
      << r.error().text();
}

TEST(EndpointTest, URL) {
  struct Case {
    const char* name;
    const char* format;
    const char* base;
    const char* model;
    bool stream;
    const char* want;
  };
  // Extra trailing slashes collapse to one. A model that is only "models/" keeps the text and is
  // escaped whole. Space, slash and question mark in a model become %20, %2F and %3F.
  const Case cases[] = {
      {"chat", "openai-chat", "https://h/v1///", "m", false, "https://h/v1/chat/completions"},
      {"responses", "openai-responses", "https://h/v1", "m", true, "https://h/v1/responses"},
      {"anthropic v1", "anthropic-messages", "https://h/v1/", "m", false, "https://h/v1/messages"},
      {"anthropic root", "anthropic-messages", "https://h", "m", false, "https://h/v1/messages"},
      {"gemini stream", "gemini", "https://h", "models/gemini-2", true,
       "https://h/v1beta/models/gemini-2:streamGenerateContent"},
      {"gemini v1beta slash", "gemini", "https://h/v1beta/", "g", false,
       "https://h/v1beta/models/g:generateContent"},
      {"gemini bare prefix kept", "gemini", "https://h", "models/", false,
       "https://h/v1beta/models/models%2F:generateContent"},
      {"gemini escaped segment", "gemini", "https://h", "a b/c?d", false,
       "https://h/v1beta/models/a%20b%2Fc%3Fd:generateContent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = URL(MakeHop("p", c.format, c.base, c.model), c.stream);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
  auto none = URL(MakeHop("p", "bogus", "https://h"), false);
  ASSERT_FALSE(none.ok());
  // An unknown format produces the same INTERNAL error as an empty one, with the code as the text
  // prefix.
  EXPECT_EQ(none.error().text(), "INTERNAL: hop has no wire format");
}

TEST(EndpointTest, StripFields) {
  const std::vector<std::string_view> names = {"temperature", "top_p", "top_k"};
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"two removed, rest sorted", R"({"top_k":5, "model":"x","temperature":1,"a":{"b" : 1}})",
       R"({"a":{"b":1},"model":"x"})"},
      {"none present kept byte for byte", "{ \"b\":1, \"a\":2 }", "{ \"b\":1, \"a\":2 }"},
      {"not an object", "[1,2]", "[1,2]"},
      {"not JSON", "{nope", "{nope"},
      {"case must match", R"({"Temperature":1})", R"({"Temperature":1})"},
      {"html escaped on rewrite", R"({"top_p":1,"s":"<b>"})", R"({"s":"\u003cb\u003e"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::StripFields(c.in, names), c.want);
  }
}

}  // namespace
}  // namespace provider
