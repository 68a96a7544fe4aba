// The HTTP/1.1 server both APIs run on: one listener (TCP or unix-domain), one thread
// per accepted connection that runs the handler synchronously, keep-alive, a header
// read limit, per-request cancellation and graceful then forced shutdown.
//
// Handlers see a Request and a ResponseWriter, in the manner of Go's net/http:
//
//   void Hello(httpapi::ResponseWriter& w, httpapi::Request& r) {
//     auto body = r.ReadBody(64 << 10);
//     if (!body.ok()) { ... 400 ... }
//     w.header().Set("Content-Type", "text/plain");
//     w.WriteHeader(201);
//     w.Write("hello\n");
//   }
#ifndef PLEXMOOR_HTTPAPI_SERVER_H_
#define PLEXMOOR_HTTPAPI_SERVER_H_

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace httpapi {

class Logger;

// The canonical form of a header name: the first letter and every letter after a
// hyphen in upper case, the others in lower case ("x-plexmoor-receipt-id" gives
// "X-Plexmoor-Receipt-Id"). A name holding a space or a character that is not
// allowed in a header name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// A header map. Names are stored in canonical form and looked up without regard to
// letter case; entries keep their order.
class Header {
 public:
  // Replaces every value of name with this one.
  void Set(std::string_view name, std::string_view value);
  // Adds one more value.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first value of name, or "" when there is none.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;

  // (name, value) pairs in insertion order, names canonical.
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  void Append(std::string_view name, std::string_view value);
  std::vector<std::pair<std::string, std::string>> entries_;
};

// Body reading failed because the body is longer than the limit given.
extern const base::Error kErrBodyTooLarge;  // "http: request body too large"
// Returned by Write once the client is gone or the connection broke.
extern const base::Error kErrConnectionGone;  // "http: connection gone"
// Returned by Write for a response that may carry no body (204, 304).
extern const base::Error
    kErrBodyNotAllowed;  // "http: request method or response status code does not allow body"
// Flush on a writer that cannot flush.
extern const base::Error kErrNotSupported;  // "feature not supported"
// What Serve returns after Shutdown or Close.
extern const base::Error kErrServerClosed;  // "http: Server closed"

// One request, owned by the connection's thread for the time of the handler call.
class Request {
 public:
  // Where the headers and body of a served request come from (the connection).
  class Source {
   public:
    virtual ~Source() = default;
    virtual std::string_view HeaderValue(std::string_view name) const = 0;
    virtual void HeaderValues(std::string_view name, std::vector<std::string_view>* out) const = 0;
    // Reads up to n body bytes; 0 at the end of the body.
    virtual base::Result<std::size_t> ReadBody(char* buf, std::size_t n) = 0;
    // Body length when the client declared one.
    virtual std::optional<std::uint64_t> ContentLength() const = 0;
    // Marks the connection to close after this response (a refused body).
    virtual void CloseAfterReply() = 0;
  };

  // A request for tests and benchmarks: the target is parsed as a served one is;
  // headers and body are given here. `ok()` is false for a target that does not
  // parse (an invalid escape), which a server answers with 400 before any handler.
  Request(std::string method, std::string target, Header header = {}, std::string body = {});
  // A served request; `source` outlives it.
  Request(std::string method, std::string target, Source* source, std::string remote_addr,
          base::Context ctx);
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request();

  bool ok() const { return ok_; }
  const std::string& method() const { return method_; }
  // The decoded URL path: escapes resolved, so an encoded slash is a slash.
  const std::string& path() const { return path_; }
  // The path as the client sent it (escaped), without the query.
  std::string_view raw_path() const { return raw_path_; }
  std::string_view raw_query() const { return raw_query_; }
  // The request target as sent (path and query).
  const std::string& target() const { return target_; }
  // The first value of the query parameter key, decoded ("+" is a space), or ""
  // when absent. HasQuery tells an empty value from an absent one.
  std::string Query(std::string_view key) const;
  bool HasQuery(std::string_view key) const;

  // The first value of a request header, name matched without regard to case.
  std::string_view Header(std::string_view name) const;
  std::vector<std::string_view> HeaderValues(std::string_view name) const;
  std::optional<std::uint64_t> content_length() const;

  // The peer: "ip:port" for TCP, the peer's socket name (or "@") for unix sockets.
  const std::string& remote_addr() const { return remote_addr_; }

  // Cancelled when the client goes away, when the handler returns, and at a forced
  // shutdown. A handler may replace it with a child (Go's WithContext).
  const base::Context& context() const { return ctx_; }
  void set_context(base::Context ctx) { ctx_ = std::move(ctx); }

  // Placeholder values bound by the router ("id", "slug"); "" when unbound.
  std::string_view PathValue(std::string_view name) const;
  // Both views must outlive the request (the router binds views of its pattern and
  // of path()).
  void SetPathValue(std::string_view name, std::string_view value);

  // Request-scoped values handlers attach for later handlers (the caller's key).
  void SetValue(std::string_view key, std::any value);
  const std::any* Value(std::string_view key) const;

  // Reads the whole remaining body, at most `limit` bytes. A longer body fails with
  // kErrBodyTooLarge (and the connection closes after the reply); a broken or
  // truncated body fails with the read error. "Expect: 100-continue" is answered on
  // the first read.
  base::Result<std::string> ReadBody(std::size_t limit);
  // Reads up to n bytes of the body; 0 at its end.
  base::Result<std::size_t> Read(char* buf, std::size_t n);

 private:
  class OwnSource;
  void ParseTarget();

  std::string method_;
  std::string target_;
  std::string path_;
  std::string_view raw_path_;
  std::string_view raw_query_;
  bool ok_ = true;
  Source* source_ = nullptr;
  std::unique_ptr<OwnSource> own_;
  std::string remote_addr_;
  base::Context ctx_;
  std::vector<std::pair<std::string_view, std::string_view>> path_values_;
  std::vector<std::pair<std::string, std::any>> values_;
};

// The reply side of one request. Only the first status counts; the headers are
// sent with the first Write or Flush (or when the handler returns), so they can
// be changed until then. A handler that never sets a status answers 200.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& header() = 0;
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes (status 200 first when none was set). Fails once the client
  // is gone; for HEAD requests the bytes are counted but not sent.
  virtual base::Error Write(std::string_view data) = 0;
  // Sends everything written so far to the client (chunked framing when the length
  // is not known). kErrNotSupported when this writer cannot flush.
  virtual base::Error Flush() { return kErrNotSupported; }
  // The wrapped writer of a wrapping writer, or null.
  virtual ResponseWriter* Unwrap() { return nullptr; }
};

// Flushes w, or the first writer under it (through Unwrap) that can flush; the
// result of that flush, or kErrNotSupported when none can (Go's ResponseController).
base::Error FlushResponse(ResponseWriter& w);

using Handler = std::function<void(ResponseWriter&, Request&)>;

// A listening socket the server accepts on. Move-only; closes its descriptor.
class Listener {
 public:
  Listener() = default;
  // Adopts a listening descriptor; `addr` is its address as text ("127.0.0.1:8420"
  // or the socket path).
  Listener(int fd, std::string addr) : fd_(fd), addr_(std::move(addr)) {}
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // The bound address: "host:port" for TCP (the real port when 0 was asked for), the
  // path for unix sockets.
  const std::string& Addr() const { return addr_; }
  // Gives up the descriptor without closing it.
  int Release();
  void Close();

 private:
  int fd_ = -1;
  std::string addr_;
};

struct ServerOptions {
  // Longest time to read one request's header, from the connection's start or, on a
  // kept-alive connection, from the next request's first byte.
  std::chrono::milliseconds read_header_timeout{10000};
  // Longest wait for a request body to make progress (a few hundred bytes or its
  // end); past it the body read fails and the connection closes. Only time spent
  // waiting for the client counts, not the handler's own work between reads.
  std::chrono::milliseconds body_read_timeout{10000};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{std::chrono::minutes(2)};
  // Longest time a reply's send may make no progress (the client reads nothing);
  // past it the write fails, the request's context ends and the connection closes.
  std::chrono::milliseconds send_timeout{std::chrono::seconds(60)};
  // Where the server's own errors go as WARN lines (accept failures, a handler that
  // threw, a status written twice). Null: standard error.
  Logger* error_log = nullptr;
  // Runs on the serving thread for every accepted connection before it is served; a
  // false answer closes the connection at once without a byte written.
  std::function<bool(int fd)> accept_check;
};

// Serves one handler. Safe to Shutdown or Close from any thread. The destructor
// closes the server and waits for the connection threads to end, so the handler's
// references must outlive the server; handlers should respect their context.
class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts on `listener` until Shutdown or Close (then kErrServerClosed) or until
  // accepting fails for good (that error). Blocks the calling thread.
  base::Error Serve(Listener listener);

  // Serves one connection already accepted (a socket pair's end, for fuzzing) on
  // the calling thread until it closes; takes ownership of fd.
  void ServeConnection(int fd);

  // Stops accepting, closes idle connections and waits until every running request
  // has finished and its connection closed, or until ctx ends (then ctx's error; the
  // caller follows with Close). Connections finish their current request and close.
  base::Error Shutdown(const base::Context& ctx);
  // Closes the listener and idle connections now and cancels running requests;
  // their connections close as the requests end, and are cut after a short
  // moment at most.
  void Close();

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace httpapi

#endif  // PLEXMOOR_HTTPAPI_SERVER_H_
