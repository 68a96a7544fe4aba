// The HTTP/1.1 server: an accept loop and one thread per connection that reads a
// request, runs the handler, writes the reply and loops while keep-alive holds.
// Requests are parsed by Beast over the raw descriptor; replies are framed here so
// that every Write or Flush is exactly one write on the socket.
#include "httpapi/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <limits>
#include <list>
#include <mutex>
#include <thread>

#include "httpapi/log.h"
#include "httpapi/platform.h"

namespace httpapi {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMaxHeaderBytes = 1 << 20;
// The most a connection buffers: the parser keeps a chunk-size line (with its
// extensions) and the trailer block whole until they end, so without a cap a line
// that never ends would grow without bound.
constexpr std::size_t kMaxBuffered = kMaxHeaderBytes + (64 << 10);
// A reply shorter than this that the handler never flushed goes out with a
// Content-Length; longer ones are sent chunked as they are written.
constexpr std::size_t kBufferBeforeChunking = 8192;
// After the reply, at most this much of a body the handler left unread is read and
// dropped, within kDiscardTime, to keep the connection; past either it closes.
constexpr std::uint64_t kMaxDiscard = 64 << 10;
constexpr auto kDiscardTime = std::chrono::milliseconds(500);
// A body read counts as progress once this many bytes (or the body's end) came, so
// that a trickle of single bytes cannot hold a connection past the body limit.
constexpr std::size_t kBodyProgressBytes = 512;
// A connection that has sent nothing for this long counts as idle at shutdown.
constexpr auto kNewConnIdleAfter = std::chrono::seconds(5);
// At a forced close, how long running requests have to end on their cancelled
// context before their connections are cut.
constexpr auto kCloseNotice = std::chrono::milliseconds(250);
// After refusing a body, how long to keep reading so the reply is not lost to a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

const base::Error kErrContentLength =
    base::Error::New("http: wrote more than the declared Content-Length");
const base::Error kErrUnexpectedEOF = base::Error::New("unexpected EOF");
const base::Error kErrBodyTimeout = base::Error::New("http: request body read timeout");
const base::Error kErrChunkFraming =
    base::Error::New("http: chunk size line or trailers too large");

constexpr std::string_view kBadRequest = "400 Bad Request";
constexpr std::string_view kHeaderTooLarge = "431 Request Header Fields Too Large";
constexpr std::string_view kNotImplemented = "501 Not Implemented";

enum class ConnState { kNew, kActive, kIdle, kClosing };

struct ConnEntry {
  int fd;
  ConnState state;
  Clock::time_point since;
};

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
              (c != 0 && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                             std::string_view::npos);
    if (!ok) return false;
  }
  return true;
}

// Appends a header value with line breaks turned into spaces, so that no value can
// start a header of its own.
void AppendHeaderValue(std::string* out, std::string_view v) {
  for (char c : v) out->push_back(c == '\r' || c == '\n' ? ' ' : c);
}

void AppendUint(std::string* out, std::uint64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out->append(buf, r.ptr);
}

// The Date header's value, formatted once per second per thread.
const std::string& HttpDate() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text.assign(buf, n);
  }
  return text;
}

void AppendStatusLine(std::string* line, int status) {
  *line += "HTTP/1.1 ";
  AppendUint(line, static_cast<std::uint64_t>(status));
  line->push_back(' ');
  auto st = http::int_to_status(static_cast<unsigned>(status));
  if (st == http::status::unknown) {
    *line += "status code ";
    AppendUint(line, static_cast<std::uint64_t>(status));
  } else {
    auto reason = http::obsolete_reason(st);
    line->append(reason.data(), reason.size());
  }
  *line += "\r\n";
}

bool BodyAllowedForStatus(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

// A header line that starts with white space continues the one before (obs-fold);
// such requests are refused rather than joined.
bool HasObsFold(std::string_view head) {
  for (std::size_t i = head.find('\n'); i != std::string_view::npos && i + 1 < head.size();
       i = head.find('\n', i + 1)) {
    if (head[i + 1] == ' ' || head[i + 1] == '\t') return true;
  }
  return false;
}

std::string_view TrimOWS(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// The refusal for a request whose framing or Host cannot be trusted, or "" when it
// may be served. Only a lone "chunked" coding is understood: any other list would
// leave the body's end to a guess, so it is never read by its Content-Length.
template <class Fields>
std::string_view CheckHead(const Fields& req, unsigned version) {
  std::size_t hosts = req.count(http::field::host);
  if (hosts > 1 || (version >= 11 && hosts == 0)) return kBadRequest;
  auto range = req.equal_range(http::field::transfer_encoding);
  if (range.first == range.second) return {};
  int chunked = 0;
  bool unknown = false;
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view list(it->value().data(), it->value().size());
    for (;;) {
      std::size_t comma = list.find(',');
      std::string_view coding = TrimOWS(list.substr(0, comma));
      if (!ValidHeaderName(coding)) return kBadRequest;  // empty, or not a token
      if (EqualFoldASCII(coding, "chunked")) {
        ++chunked;
      } else {
        unknown = true;
      }
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  if (unknown) return kNotImplemented;
  return chunked == 1 ? std::string_view() : kBadRequest;
}

// The connection's bytes for Beast's parser, with an optional read deadline.
class FdStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  void set_deadline(const Clock::time_point* d) {
    has_deadline_ = d != nullptr;
    if (d != nullptr) deadline_ = *d;
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      long n = platform::Recv(fd_, b.data(), b.size(), has_deadline_ ? &deadline_ : nullptr);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        ec = net::error::eof;
      } else if (n == -ETIMEDOUT) {
        ec = beast::error::timeout;
      } else {
        ec = beast::error_code(static_cast<int>(-n), boost::system::system_category());
      }
      return 0;
    }
    return 0;
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int fd_;
  bool has_deadline_ = false;
  Clock::time_point deadline_;
};

}  // namespace

struct Server::State {
  Handler handler;
  ServerOptions opts;
  Logger* log = nullptr;
  base::Context base_ctx = base::Context::WithCancel(base::Context::Background());
  platform::Waker waker;

  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> shutting_down{false};
  bool closed = false;
  bool serving = false;
  std::list<ConnEntry> conns;

  // Shuts down idle connections (and silent new ones); the caller holds mu.
  void CloseIdleLocked(Clock::time_point now) {
    for (auto& c : conns) {
      bool idle = c.state == ConnState::kIdle ||
                  (c.state == ConnState::kNew && now - c.since > kNewConnIdleAfter);
      if (!idle) continue;
      ::shutdown(c.fd, SHUT_RDWR);
      c.state = ConnState::kClosing;
    }
  }
};

namespace {

class Session;

// The ResponseWriter of one request on a connection.
class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(Session* s, bool head_request, unsigned version)
      : s_(s), head_request_(head_request), version_(version) {}

  Header& header() override { return header_; }
  void WriteHeader(int status) override;
  base::Error Write(std::string_view data) override;
  base::Error Flush() override;

  // The handler has returned: send what is left and end the body.
  void Finish();
  bool failed() const { return !err_.ok(); }
  bool committed() const { return committed_; }

 private:
  // Sends the head (when not yet sent) and p1+p2 as body bytes; `final` ends the body.
  void Emit(std::string_view p1, std::string_view p2, bool final);
  void AppendFraming(bool final, std::uint64_t body_len);

  Session* s_;
  bool head_request_;
  unsigned version_;
  Header header_;
  int status_ = 0;
  bool wrote_header_ = false;
  bool body_allowed_ = true;
  bool committed_ = false;
  bool chunked_ = false;
  std::optional<std::uint64_t> declared_;
  std::uint64_t written_ = 0;
  std::string head_;
  std::string pending_;
  base::Error err_;
};

class Session final : public Request::Source {
 public:
  Session(std::shared_ptr<Server::State> s, std::list<ConnEntry>::iterator entry, int fd)
      : s_(std::move(s)), entry_(entry), fd_(fd), stream_(fd) {
    buf_.max_size(kMaxBuffered);
  }

  void Run(Clock::time_point accepted);

  // Request::Source
  std::string_view HeaderValue(std::string_view name) const override {
    auto it = parser_->get().find(beast::string_view(name.data(), name.size()));
    if (it == parser_->get().end()) return {};
    auto v = it->value();
    return {v.data(), v.size()};
  }
  void HeaderValues(std::string_view name, std::vector<std::string_view>* out) const override {
    auto range = parser_->get().equal_range(beast::string_view(name.data(), name.size()));
    for (auto it = range.first; it != range.second; ++it) {
      auto v = it->value();
      out->emplace_back(v.data(), v.size());
    }
  }
  base::Result<std::size_t> ReadBody(char* buf, std::size_t n) override;
  std::optional<std::uint64_t> ContentLength() const override {
    auto cl = parser_->content_length();
    if (cl) return *cl;
    return std::nullopt;
  }
  void CloseAfterReply() override {
    close_ = true;
    linger_ = true;
  }

  // Used by ConnWriter.
  base::Error Send(iovec* iov, int n);
  bool closing() const { return close_; }
  void set_close() { close_ = true; }
  bool keep_alive_header() const { return keep_alive_10_; }
  bool shutting_down() const { return s_->shutting_down.load(); }
  Logger& log() { return *s_->log; }

 private:
  bool SetState(ConnState st);
  // Waits for the next request's first bytes (unless some are buffered already).
  // A kept-alive connection's client usually sends only after it has read the
  // last answer, so there the wait comes before the read.
  bool ReadFirstBytes(const Clock::time_point* deadline, bool kept_alive) {
    if (buf_.size() > 0) return true;
    auto space = buf_.prepare(16384);
    long n = platform::Recv(fd_, space.data(), space.size(), deadline, kept_alive);
    if (n <= 0) return false;
    buf_.commit(static_cast<std::size_t>(n));
    return true;
  }
  // Reads the next request's header into parser_. False when the connection must
  // close; `refusal` then holds the status to answer, or stays empty when there is
  // nobody to answer (the client left, stalled or cut the header short).
  bool ReadHeader(Clock::time_point deadline, std::string_view* refusal);
  void ServeConnection(Clock::time_point accepted);
  // Reads and serves one request; false when the connection must close.
  bool ServeOne();
  void WriteSimpleError(std::string_view status_text);
  // One parse step of the body until deadline: the body bytes it gave (maybe 0).
  base::Result<std::size_t> ReadBodySome(char* buf, std::size_t n, Clock::time_point deadline);
  // Before the reply: whether a body the handler left unread can still be dropped.
  void PrepareUnreadBody();
  // After the reply: drops what is left of the body, or marks the connection to close.
  void DiscardUnreadBody();
  // Watching runs only while the handler does: that is when a gone client matters.
  // The watch stays registered across a kept-alive connection's requests.
  void StartWatch() {
    if (in_handler_ && !watching_) {
      watch_ = platform::GoneWatcher::Get().Arm(watch_, fd_, ctx_);
      watching_ = watch_ != 0;
    }
  }
  void StopWatch() {
    if (watching_) platform::GoneWatcher::Get().Disarm(watch_);
    watching_ = false;
  }
  void Linger();

  std::shared_ptr<Server::State> s_;
  std::list<ConnEntry>::iterator entry_;
  int fd_;
  std::string peer_;
  FdStream stream_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  bool close_ = false;
  bool linger_ = false;
  bool keep_alive_10_ = false;
  bool expect_continue_ = false;
  bool sent_continue_ = false;
  bool body_failed_ = false;
  bool in_handler_ = false;
  // Time spent waiting for body bytes since the body last made progress.
  Clock::duration body_waited_{};
  std::size_t body_progress_ = 0;
  std::uint64_t watch_ = 0;
  bool watching_ = false;
  base::Context ctx_ = base::Context::Background();
  ConnWriter* writer_ = nullptr;
};

void ConnWriter::WriteHeader(int status) {
  if (wrote_header_) {
    s_->log().Warn("http: superfluous response.WriteHeader call");
    return;
  }
  if (status < 100 || status > 999) {
    throw std::invalid_argument("invalid WriteHeader code " + std::to_string(status));
  }
  wrote_header_ = true;
  status_ = status;
  body_allowed_ = BodyAllowedForStatus(status);
  // The head is fixed now: later header changes do not reach the client.
  // Room for a usual head at once instead of growing it line by line.
  head_.clear();
  head_.reserve(256);
  AppendStatusLine(&head_, status);
  for (const auto& [name, value] : header_.entries()) {
    if (!ValidHeaderName(name)) continue;
    if (EqualFoldASCII(name, "Content-Length")) {
      std::uint64_t n = 0;
      auto r = std::from_chars(value.data(), value.data() + value.size(), n);
      if (r.ec == std::errc() && r.ptr == value.data() + value.size() && !value.empty()) {
        declared_ = n;
      }
      continue;
    }
    if (EqualFoldASCII(name, "Transfer-Encoding")) continue;
    if (EqualFoldASCII(name, "Connection")) {
      if (EqualFoldASCII(value, "close")) s_->set_close();
      continue;
    }
    head_ += name;
    head_ += ": ";
    AppendHeaderValue(&head_, value);
    head_ += "\r\n";
  }
  if (!header_.Has("Date")) {
    head_ += "Date: ";
    head_ += HttpDate();
    head_ += "\r\n";
  }
}

void ConnWriter::AppendFraming(bool final, std::uint64_t body_len) {
  if (!body_allowed_) {
    // No body and no length for 1xx, 204 and 304.
  } else if (head_request_) {
    if (declared_ || (final && written_ > 0)) {
      head_ += "Content-Length: ";
      AppendUint(&head_, declared_ ? *declared_ : written_);
      head_ += "\r\n";
    }
  } else if (declared_) {
    head_ += "Content-Length: ";
    AppendUint(&head_, *declared_);
    head_ += "\r\n";
  } else if (final) {
    head_ += "Content-Length: ";
    AppendUint(&head_, body_len);
    head_ += "\r\n";
  } else if (version_ >= 11) {
    chunked_ = true;
    head_ += "Transfer-Encoding: chunked\r\n";
  } else {
    s_->set_close();  // an HTTP/1.0 body of unknown length ends with the connection
  }
  if (s_->shutting_down()) s_->set_close();
  if (s_->closing()) {
    head_ += "Connection: close\r\n";
  } else if (version_ < 11 && s_->keep_alive_header()) {
    head_ += "Connection: keep-alive\r\n";
  }
  head_ += "\r\n";
}

void ConnWriter::Emit(std::string_view p1, std::string_view p2, bool final) {
  iovec iov[6];
  int n = 0;
  auto push = [&](std::string_view v) {
    if (v.empty()) return;
    iov[n].iov_base = const_cast<char*>(v.data());
    iov[n].iov_len = v.size();
    ++n;
  };
  std::uint64_t body_len = p1.size() + p2.size();
  if (!committed_) {
    AppendFraming(final, body_len);
    committed_ = true;
    push(head_);
  }
  char size_line[32];
  if (chunked_ && body_len > 0) {
    auto r = std::to_chars(size_line, size_line + 20, body_len, 16);
    *r.ptr++ = '\r';
    *r.ptr++ = '\n';
    push(std::string_view(size_line, static_cast<std::size_t>(r.ptr - size_line)));
    push(p1);
    push(p2);
    push("\r\n");
  } else {
    push(p1);
    push(p2);
  }
  if (final && chunked_) push("0\r\n\r\n");
  if (n == 0) return;
  base::Error err = s_->Send(iov, n);
  if (!err.ok()) err_ = err;
}

base::Error ConnWriter::Write(std::string_view data) {
  if (!wrote_header_) WriteHeader(200);
  if (!err_.ok()) return err_;
  if (!body_allowed_) return kErrBodyNotAllowed;
  if (data.empty()) return {};
  if (declared_ && written_ + data.size() > *declared_) return kErrContentLength;
  written_ += data.size();
  if (head_request_) return {};
  if (!committed_ && pending_.size() + data.size() <= kBufferBeforeChunking) {
    pending_.append(data);
    return {};
  }
  Emit(pending_, data, false);
  pending_.clear();
  return err_;
}

base::Error ConnWriter::Flush() {
  if (!wrote_header_) WriteHeader(200);
  if (!err_.ok()) return err_;
  if (!committed_) {
    Emit(pending_, {}, false);
    pending_.clear();
  }
  return err_;
}

void ConnWriter::Finish() {
  if (!err_.ok()) return;
  if (!wrote_header_) WriteHeader(200);
  if (!committed_) {
    Emit(pending_, {}, true);
    pending_.clear();
  } else if (chunked_) {
    Emit({}, {}, true);
  }
  if (declared_ && written_ < *declared_ && body_allowed_ && !head_request_) {
    s_->set_close();  // the client waits for bytes that never come
  }
}

base::Error Session::Send(iovec* iov, int n) {
  int err = platform::SendAll(fd_, iov, n, s_->opts.send_timeout);
  if (err == 0) return {};
  close_ = true;
  ctx_.Cancel();
  return base::Error::Wrap("http: connection gone: write: " + platform::ErrnoText(err),
                           kErrConnectionGone);
}

bool Session::SetState(ConnState st) {
  std::lock_guard<std::mutex> lock(s_->mu);
  if (entry_->state == ConnState::kClosing || s_->closed) return false;
  if (st == ConnState::kIdle && s_->shutting_down.load()) return false;
  entry_->state = st;
  entry_->since = Clock::now();
  return true;
}

void Session::Run(Clock::time_point accepted) {
  // Whatever the reading throws ends this connection only, never the process.
  try {
    ServeConnection(accepted);
  } catch (const std::exception& e) {
    close_ = true;
    s_->log->Warn("http: connection from " + peer_ + " ended: " + e.what());
  } catch (...) {
    close_ = true;
    s_->log->Warn("http: connection from " + peer_ + " ended: unknown exception");
  }
  if (linger_) Linger();
  StopWatch();
  platform::GoneWatcher::Get().Unwatch(watch_);
  std::lock_guard<std::mutex> lock(s_->mu);
  ::close(fd_);
  s_->conns.erase(entry_);
  s_->cv.notify_all();
}

void Session::ServeConnection(Clock::time_point accepted) {
  peer_ = platform::PeerName(fd_);
  bool first = true;
  for (;;) {
    Clock::time_point deadline;
    if (first) {
      deadline = accepted + s_->opts.read_header_timeout;
      if (!ReadFirstBytes(&deadline, false)) break;  // nothing came in time
      if (!SetState(ConnState::kActive)) break;
    } else {
      if (!SetState(ConnState::kIdle)) break;
      Clock::time_point idle_until = Clock::now() + s_->opts.idle_timeout;
      if (!ReadFirstBytes(&idle_until, true)) break;  // closed, or idle too long
      if (!SetState(ConnState::kActive)) break;
      deadline = Clock::now() + s_->opts.read_header_timeout;
    }
    first = false;

    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    parser_->eager(false);
    std::string_view refusal;
    if (!ReadHeader(deadline, &refusal)) {
      if (!refusal.empty()) {
        WriteSimpleError(refusal);
        linger_ = true;  // the rest of the header may still be on its way
      }
      break;
    }
    if (!ServeOne()) break;
  }
}

bool Session::ReadHeader(Clock::time_point deadline, std::string_view* refusal) {
  for (;;) {
    beast::error_code ec = http::error::need_more;
    std::size_t used = 0;
    if (buf_.size() > 0) {
      ec = {};
      try {
        used = parser_->put(buf_.data(), ec);
      } catch (const std::length_error&) {
        // A field name or value longer than the header store can hold.
        *refusal = kHeaderTooLarge;
        return false;
      } catch (const std::exception&) {
        *refusal = kBadRequest;
        return false;
      }
    }
    if (!ec && parser_->is_header_done()) {
      bool folded =
          HasObsFold(std::string_view(static_cast<const char*>(buf_.data().data()), used));
      buf_.consume(used);
      if (folded) *refusal = kBadRequest;
      return !folded;
    }
    buf_.consume(used);
    if (ec != http::error::need_more) {
      if (ec == http::error::header_limit) {
        *refusal = kHeaderTooLarge;
      } else if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
        *refusal = kBadRequest;
      }
      return false;
    }
    if (buf_.size() > kMaxHeaderBytes) {
      *refusal = kHeaderTooLarge;
      return false;
    }
    auto space = buf_.prepare(16384);
    long n = platform::Recv(fd_, space.data(), space.size(), &deadline);
    if (n <= 0) return false;  // gone, too slow, or the header was cut short
    buf_.commit(static_cast<std::size_t>(n));
  }
}

// Stops sending, then reads and drops what the client still sends for a short
// while, so that closing does not reset the connection before the reply is read.
void Session::Linger() {
  ::shutdown(fd_, SHUT_WR);
  auto deadline = Clock::now() + kLingerTime;
  char scratch[16384];
  for (;;) {
    long n = platform::Recv(fd_, scratch, sizeof scratch, &deadline);
    if (n <= 0) return;
  }
}

void Session::WriteSimpleError(std::string_view status_text) {
  std::string msg = "HTTP/1.1 ";
  msg += status_text;
  msg += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  msg += status_text;
  iovec iov{msg.data(), msg.size()};
  platform::SendAll(fd_, &iov, 1, s_->opts.send_timeout);
}

bool Session::ServeOne() {
  auto& req = parser_->get();
  unsigned version = req.version();
  close_ = !parser_->keep_alive();
  keep_alive_10_ = version < 11 && !close_;
  expect_continue_ = false;
  sent_continue_ = false;
  body_failed_ = false;
  linger_ = false;
  body_waited_ = {};
  body_progress_ = 0;

  if (std::string_view refusal = CheckHead(req, version); !refusal.empty()) {
    WriteSimpleError(refusal);
    linger_ = true;  // a body may be on its way
    return false;
  }

  auto expect = req[http::field::expect];
  if (!expect.empty()) {
    if (EqualFoldASCII(std::string_view(expect.data(), expect.size()), "100-continue")) {
      expect_continue_ = version >= 11 && !parser_->is_done();
    } else {
      WriteSimpleError("417 Expectation Failed");
      linger_ = true;  // a body may be on its way
      return false;
    }
  }

  auto m = req.method_string();
  auto t = req.target();
  ctx_ = base::Context::WithCancel(s_->base_ctx);
  Request r(std::string(m.data(), m.size()), std::string(t.data(), t.size()), this, peer_, ctx_);
  if (!r.ok()) {
    WriteSimpleError("400 Bad Request");
    linger_ = true;
    return false;
  }
  ConnWriter w(this, r.method() == "HEAD", version);
  writer_ = &w;
  in_handler_ = true;
  if (parser_->is_done()) StartWatch();
  bool threw = false;
  std::string what;
  try {
    s_->handler(w, r);
  } catch (const std::exception& e) {
    threw = true;
    what = e.what();
  } catch (...) {
    threw = true;
    what = "unknown exception";
  }
  in_handler_ = false;
  StopWatch();
  writer_ = nullptr;
  if (threw) {
    ctx_.Cancel();
    s_->log->Warn("http: panic serving " + peer_ + ": " + what);
    return false;
  }
  // The reply goes out before any unread body is dropped: the client may be
  // waiting for it before sending more.
  PrepareUnreadBody();
  w.Finish();
  DiscardUnreadBody();
  ctx_.Cancel();
  return !close_ && !w.failed();
}

void Session::PrepareUnreadBody() {
  if (parser_->is_done()) return;
  if (body_failed_ || (expect_continue_ && !sent_continue_)) {
    close_ = true;
    return;
  }
  auto left = parser_->content_length_remaining();
  if (left && *left > kMaxDiscard) {
    close_ = true;
    linger_ = true;
  }
}

void Session::DiscardUnreadBody() {
  if (parser_->is_done()) return;
  if (close_) {
    // Closing with unread bytes would reset the connection and could lose the
    // reply on its way to the client.
    linger_ = true;
    return;
  }
  auto deadline = Clock::now() + kDiscardTime;
  char scratch[16384];
  std::uint64_t total = 0;
  while (!parser_->is_done()) {
    auto got = ReadBodySome(scratch, sizeof scratch, deadline);
    if (got.ok()) total += *got;
    if (!got.ok() || total > kMaxDiscard) {
      close_ = true;
      linger_ = true;
      return;
    }
  }
}

base::Result<std::size_t> Session::ReadBodySome(char* buf, std::size_t n,
                                                Clock::time_point deadline) {
  auto& body = parser_->get().body();
  body.data = buf;
  body.size = n;
  beast::error_code ec;
  std::string what;
  stream_.set_deadline(&deadline);
  try {
    http::read_some(stream_, buf_, *parser_, ec);
  } catch (const std::exception& e) {
    // A trailer field too long for the header store, or the like.
    what = e.what();
  }
  stream_.set_deadline(nullptr);
  std::size_t got = n - body.size;
  body.data = nullptr;
  body.size = 0;
  if (ec == http::error::need_buffer) ec = {};
  if (!ec && what.empty()) return got;
  body_failed_ = true;
  close_ = true;
  if (!what.empty()) return base::Error::New("read: " + what);
  if (ec == http::error::partial_message || ec == net::error::eof) return kErrUnexpectedEOF;
  if (ec == beast::error::timeout) return kErrBodyTimeout;
  if (ec == http::error::buffer_overflow) return kErrChunkFraming;
  return base::Error::New("read: " + ec.message());
}

base::Result<std::size_t> Session::ReadBody(char* buf, std::size_t n) {
  if (body_failed_) return kErrUnexpectedEOF;
  if (parser_->is_done() || n == 0) return std::size_t{0};
  if (expect_continue_ && !sent_continue_) {
    sent_continue_ = true;
    if (writer_ == nullptr || !writer_->committed()) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      iovec iov{const_cast<char*>(kContinue.data()), kContinue.size()};
      if (platform::SendAll(fd_, &iov, 1, s_->opts.send_timeout) != 0) {
        body_failed_ = true;
        close_ = true;
        return base::Error::Wrap("http: connection gone", kErrConnectionGone);
      }
    }
  }
  for (;;) {
    auto start = Clock::now();
    auto got = ReadBodySome(buf, n, start + (s_->opts.body_read_timeout - body_waited_));
    if (!got.ok()) return got;
    body_waited_ += Clock::now() - start;
    body_progress_ += *got;
    if (body_progress_ >= kBodyProgressBytes || parser_->is_done()) {
      body_waited_ = {};
      body_progress_ = 0;
    }
    if (parser_->is_done()) StartWatch();
    if (*got > 0 || parser_->is_done()) return got;
  }
}

// Registers a new connection; false (fd closed) once the server is shutting down.
bool AddConn(const std::shared_ptr<Server::State>& s, int fd, Clock::time_point now,
             std::list<ConnEntry>::iterator* it) {
  std::lock_guard<std::mutex> lock(s->mu);
  if (s->shutting_down.load()) {
    ::close(fd);
    return false;
  }
  s->conns.push_front(ConnEntry{fd, ConnState::kNew, now});
  *it = s->conns.begin();
  return true;
}

void StartConn(const std::shared_ptr<Server::State>& s, int fd) {
  auto now = Clock::now();
  std::list<ConnEntry>::iterator it;
  if (!AddConn(s, fd, now, &it)) return;
  try {
    std::thread([s, it, fd, now] {
      Session session(s, it, fd);
      session.Run(now);
    }).detach();
  } catch (const std::exception& e) {
    s->log->Warn(std::string("http: cannot start connection thread: ") + e.what());
    std::lock_guard<std::mutex> lock(s->mu);
    ::close(fd);
    s->conns.erase(it);
    s->cv.notify_all();
  }
}

std::string BackoffText(std::chrono::milliseconds d) {
  if (d.count() >= 1000) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

Server::Server(Handler handler, ServerOptions options) : s_(std::make_shared<State>()) {
  platform::IgnoreSigpipe();
  s_->handler = std::move(handler);
  s_->opts = std::move(options);
  s_->log = s_->opts.error_log != nullptr ? s_->opts.error_log : &StderrLogger();
}

Server::~Server() {
  Close();
  std::unique_lock<std::mutex> lock(s_->mu);
  s_->cv.wait(lock, [&] { return !s_->serving && s_->conns.empty(); });
}

base::Error Server::Serve(Listener listener) {
  std::shared_ptr<State> s = s_;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->shutting_down.load()) return kErrServerClosed;
    if (s->serving) return base::Error::New("http: Serve called twice");
    s->serving = true;
  }
  platform::SetNonBlocking(listener.fd());
  base::Error result = kErrServerClosed;
  std::chrono::milliseconds backoff{0};
  while (!s->shutting_down.load()) {
    if (!platform::PollReadableOrWake(listener.fd(), s->waker, -1)) continue;
    int fd = platform::Accept(listener.fd());
    if (fd < 0) {
      int err = -fd;
      if (err == EAGAIN || err == EWOULDBLOCK) continue;
      if (platform::IsTemporaryAcceptError(err)) {
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        s->log->Warn("http: Accept error: accept " + listener.Addr() + ": " +
                     platform::ErrnoText(err) + "; retrying in " + BackoffText(backoff));
        platform::PollReadableOrWake(-1, s->waker, static_cast<int>(backoff.count()));
        continue;
      }
      result = base::Error::New("accept " + listener.Addr() + ": " + platform::ErrnoText(err));
      break;
    }
    backoff = std::chrono::milliseconds(0);
    if (s->opts.accept_check && !s->opts.accept_check(fd)) {
      ::close(fd);
      continue;
    }
    StartConn(s, fd);
  }
  listener.Close();
  std::lock_guard<std::mutex> lock(s->mu);
  s->serving = false;
  s->cv.notify_all();
  return result;
}

void Server::ServeConnection(int fd) {
  auto now = Clock::now();
  std::list<ConnEntry>::iterator it;
  if (!AddConn(s_, fd, now, &it)) return;
  Session session(s_, it, fd);
  session.Run(now);
}

base::Error Server::Shutdown(const base::Context& ctx) {
  std::shared_ptr<State> s = s_;
  s->shutting_down.store(true);
  s->waker.Wake();
  auto reg = ctx.OnDone([s] {
    std::lock_guard<std::mutex> lock(s->mu);
    s->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(s->mu);
  for (;;) {
    s->CloseIdleLocked(Clock::now());
    if (!s->serving && s->conns.empty()) return {};
    if (ctx.Done()) return ctx.Err();
    s->cv.wait_for(lock, std::chrono::milliseconds(500));
  }
}

void Server::Close() {
  std::shared_ptr<State> s = s_;
  auto shut = [&](bool active_too) {
    for (auto& c : s->conns) {
      if (c.state == ConnState::kClosing || (c.state == ConnState::kActive && !active_too)) {
        continue;
      }
      ::shutdown(c.fd, SHUT_RDWR);
      c.state = ConnState::kClosing;
    }
  };
  {
    std::lock_guard<std::mutex> lock(s->mu);
    s->shutting_down.store(true);
    s->closed = true;
    shut(false);
  }
  s->waker.Wake();
  s->base_ctx.Cancel();
  std::unique_lock<std::mutex> lock(s->mu);
  // Running requests end on their cancelled context first, so that a stream's
  // client gets its closing bytes instead of a cut; one that does not is cut.
  s->cv.wait_for(lock, kCloseNotice, [&] {
    for (const auto& c : s->conns) {
      if (c.state == ConnState::kActive) return false;
    }
    return true;
  });
  shut(true);
  s->cv.wait(lock, [&] { return !s->serving; });
}

}  // namespace httpapi
