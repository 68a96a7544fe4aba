// The HTTP toolkit both APIs share: the path router, the JSON and error writers,
// the handler for unconfigured routes, the health handler, the loopback listener,
// the access log and the per-dialect stream event writers. The server itself is in
// httpapi/server.h, the logger in httpapi/log.h.
#ifndef PLEXMOOR_HTTPAPI_HTTPAPI_H_
#define PLEXMOOR_HTTPAPI_HTTPAPI_H_

#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "httpapi/log.h"
#include "httpapi/server.h"
#include "translate/translate.h"

namespace httpapi {

// ---- Router ----

// Path segments: one leading "/" removed, the rest split at every "/". "" and "/"
// give one empty segment; a trailing slash gives a last empty segment.
std::vector<std::string_view> splitPath(std::string_view path);

// Whether path segments match pattern segments: same count, each literal equal
// (case counts), each placeholder "{name}" matching a non-empty segment. Bound
// values are appended to *bound as (name, value) views.
bool match(const std::vector<std::string>& pattern, const std::vector<std::string_view>& path,
           std::vector<std::pair<std::string_view, std::string_view>>* bound);

// Routes in registration order, matched on the decoded path. A GET route also
// answers HEAD. No match: 404 "NOT_FOUND" "no such route"; a matching path with
// other methods only: 405 "METHOD_NOT_ALLOWED" with "Allow" listing them. Fill it
// before serving; afterwards it is read-only and safe from any thread.
class Router {
 public:
  void Handle(std::string method, std::string_view pattern, Handler handler);
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  void operator()(ResponseWriter& w, Request& r) const { ServeHTTP(w, r); }

 private:
  struct route {
    std::string method;
    std::vector<std::string> segs;
    Handler h;
  };
  std::vector<route> routes_;
};

// ---- JSON and error replies ----

// Sets "Content-Type: application/json" and "X-Content-Type-Options: nosniff",
// writes the status, then `json` (one compact JSON text) and a line feed.
void WriteJSONText(ResponseWriter& w, int status, std::string json);

// Writes a value as JSON. The value is either a callable that fills a
// base::json::Writer, or a type with a ToJSON(base::json::Writer&, const T&) that
// argument-dependent lookup finds (records write their members in declared order).
template <class F>
requires std::invocable<F&, base::json::Writer&>
void WriteJSON(ResponseWriter& w, int status, F&& fill) {
  base::json::Writer jw;
  fill(jw);
  WriteJSONText(w, status, jw.Take());
}
template <class T>
requires(!std::invocable<const T&, base::json::Writer&>) &&
    requires(base::json::Writer& jw, const T& v) {
  ToJSON(jw, v);
}
void WriteJSON(ResponseWriter& w, int status, const T& value) {
  base::json::Writer jw;
  ToJSON(jw, value);
  WriteJSONText(w, status, jw.Take());
}

// The one error body of both APIs: {"error":{"code":...,"message":...,"provider":...}}
// with message and provider left out when empty.
struct ErrorDetail {
  std::string code;
  std::string message;
  std::string provider;
};
struct ErrorBody {
  ErrorDetail error;
};
void ToJSON(base::json::Writer& w, const ErrorDetail& d);
void ToJSON(base::json::Writer& w, const ErrorBody& b);

// Writes ErrorBody with the message passed through the secret redactor.
void WriteErrorFor(ResponseWriter& w, int status, std::string_view code, std::string_view message,
                   std::string_view provider);
void WriteError(ResponseWriter& w, int status, std::string_view code, std::string_view message);

// 501 "NOT_IMPLEMENTED": stands in for a route whose store or option is not set.
void NotImplemented(ResponseWriter& w, Request& r);
// 200 {"ok":true}.
void Health(ResponseWriter& w, Request& r);

// ---- Listening ----

// Listens for TCP over IPv4 on "127.0.0.1:port" only. Errors: "listen %q: %w" when
// the address does not split into host and port, "listen %q: host must be
// 127.0.0.1" for any other host, else the listen failure itself.
base::Result<Listener> ListenLoopback(std::string_view address);

// Go's net.SplitHostPort: "host:port" or "[host]:port".
base::Error SplitHostPort(std::string_view hostport, std::string* host, std::string* port);

// ---- Access log ----

// Wraps one response writer for the access log: remembers the first status set
// before any body was written (200 when none), forwards everything.
class statusWriter final : public ResponseWriter {
 public:
  explicit statusWriter(ResponseWriter& w) : w_(w) {}
  Header& header() override { return w_.header(); }
  void WriteHeader(int status) override;
  base::Error Write(std::string_view data) override;
  base::Error Flush() override { return FlushResponse(w_); }
  ResponseWriter* Unwrap() override { return &w_; }

  int status() const { return status_; }
  bool wroteHeader() const { return wroteHeader_; }

 private:
  ResponseWriter& w_;
  int status_ = 200;
  bool wroteHeader_ = false;
};

// Logs INFO "request" with surface, method, path (redacted, no query), status and
// ms once the next handler has returned. `logger` outlives the handler.
Handler AccessLog(Logger& logger, std::string surface, Handler next);

// ---- Stream event writers ----

// Puts translated stream frames on the wire as server-sent events. The first
// event is written and flushed at once; later ones wait for Flush or Close, so
// that events that arrived together leave together. Belongs to one request's
// thread.
class SSEWriter {
 public:
  virtual ~SSEWriter() = default;
  // Ends the stream as the dialect expects (the chat "[DONE]" event; nothing
  // else) and flushes what is left.
  virtual base::Error Close() = 0;
  virtual base::Error WriteFrame(const translate::Frame& frame) = 0;
  // Writes and flushes the events held so far.
  virtual base::Error Flush() = 0;
};

// Sets the event-stream headers, writes status 200 and returns the writer of the
// client format: "openai-chat", "openai-responses", or Messages for any other.
// `w` outlives the writer.
std::unique_ptr<SSEWriter> NewSSEWriter(ResponseWriter& w, std::string_view client_format);

}  // namespace httpapi

#include "httpapi/client.h"

#endif  // PLEXMOOR_HTTPAPI_HTTPAPI_H_
