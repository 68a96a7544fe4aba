// Dialect translation: model requests, whole answers and answer streams converted
// between the wire formats through one intermediate form.
//
// Everything here is pure and synchronous: no threads, no locks, no logging, no I/O
// except reading the upstream stream handed to TranslateStream / ReadFrames. Every
// call works on its own values; decoders and encoders serve one stream each and are
// not shared between threads.
//
// Failures of this package are base::Error values whose node is a translate::Error
// (find it with base::As<translate::Error>); its Msg is the text a client gets with
// status 400 when its request cannot be translated. Read errors of the upstream
// stream and errors of the emit callback are passed on unchanged.
#ifndef PLEXMOOR_TRANSLATE_TRANSLATE_H_
#define PLEXMOOR_TRANSLATE_TRANSLATE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace translate {

// A wire format name. Exactly four exist; the first three are client dialects,
// "gemini" is upstream only and "openai-responses" is upstream only as a
// same-format passthrough.
using Format = std::string;
inline constexpr std::string_view kOpenAIChat = "openai-chat";
inline constexpr std::string_view kOpenAIResponses = "openai-responses";
inline constexpr std::string_view kAnthropicMessages = "anthropic-messages";
inline constexpr std::string_view kGemini = "gemini";

// The package's error value: one message text, which is also the error's text.
struct Error : base::ErrorNode {
  std::string Msg{};
};
// A base::Error carrying a translate::Error with this message.
base::Error NewError(std::string msg);

// Author of an intermediate message: "user", "assistant" or "tool". System and
// developer text never becomes a message; it is gathered into Request::System.
using Role = std::string;

struct ToolCall {
  std::string ID{};
  std::string Name{};
  std::string Arguments{};  // JSON text, normally an object
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

struct ToolResult {
  std::string CallID{};  // the id of the call answered
  std::string Content{};
  bool IsError = false;
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

// An optional value kept on the heap, used like std::optional: most parts are
// text, and an inline tool call and result would make each one several times the
// size of its text, which counts for bodies of many short messages.
template <class T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(std::nullopt_t) {}                               // NOLINT: as std::optional
  Boxed(T v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT: as std::optional
  Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  Boxed& operator=(std::nullopt_t) {
    p_.reset();
    return *this;
  }
  ~Boxed() = default;

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

  friend bool operator==(const Boxed& a, const Boxed& b) {
    return a.has_value() == b.has_value() && (!a.has_value() || *a == *b);
  }

 private:
  std::unique_ptr<T> p_;
};

// A text part when it holds neither a tool call nor a tool result; never both.
struct Part {
  std::string Text{};
  Boxed<translate::ToolCall> ToolCall{};
  Boxed<translate::ToolResult> ToolResult{};
  friend bool operator==(const Part&, const Part&) = default;
};

struct Message {
  translate::Role Role{};
  std::vector<translate::Part> Parts{};
  friend bool operator==(const Message&, const Message&) = default;
};

struct Tool {
  std::string Name{};
  std::string Description{};
  std::string Parameters{};  // raw JSON schema text; may be empty
  friend bool operator==(const Tool&, const Tool&) = default;
};

// Mode "auto", "none", "required", "tool" (Name is the tool to force), or another
// string a client sent, which renderers drop.
struct ToolChoice {
  std::string Mode{};
  std::string Name{};
  friend bool operator==(const ToolChoice&, const ToolChoice&) = default;
};

// Intermediate form of a request.
struct Request {
  std::string Model{};
  std::string System{};
  std::vector<Message> Messages{};
  std::vector<Tool> Tools{};
  std::optional<translate::ToolChoice> ToolChoice{};  // absent when the client sent none
  std::int64_t MaxTokens = 0;                         // 0 or less: not given
  std::optional<double> Temperature{};
  std::optional<double> TopP{};
  std::vector<std::string> Stop{};
  bool Stream = false;
  bool IncludeUsage = false;  // the client asked for usage in the stream
  std::string PreviousResponseID{};
  friend bool operator==(const Request&, const Request&) = default;
};

// Token counts of one answer; all 0 when not reported.
struct Usage {
  std::int64_t InputTokens = 0;  // cached input tokens included
  std::int64_t OutputTokens = 0;
  std::int64_t CachedTokens = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};

// Intermediate form of a whole answer. StopReason is "stop", "length",
// "tool_calls" or "content_filter".
struct Response {
  std::string ID{};
  std::string Model{};
  std::vector<Part> Parts{};  // text parts and tool-call parts
  std::string StopReason{};
  translate::Usage Usage{};
  friend bool operator==(const Response&, const Response&) = default;
};

enum EventKind : int {
  EventStart = 1,     // ID, Model (each may be empty), Usage known at the start
  EventText = 2,      // Text
  EventToolCall = 3,  // ToolCall, complete
  EventFinish = 4,    // StopReason, Usage (final)
  EventError = 5,     // Message
};

// One decoded stream event.
struct Event {
  EventKind Kind = EventStart;
  std::string ID{};
  std::string Model{};
  std::string Text{};
  translate::ToolCall ToolCall{};
  std::string StopReason{};
  translate::Usage Usage{};
  std::string Message{};
  friend bool operator==(const Event&, const Event&) = default;
};

// One stream frame in either direction: the server-sent event name (empty where
// the dialect has none) and the payload, normally one JSON value.
struct Frame {
  std::string Event{};
  std::string Data{};
  friend bool operator==(const Frame&, const Frame&) = default;
};

struct StreamOptions {
  std::string Model{};                          // shown when the upstream names none
  bool IncludeUsage = false;                    // the client asked for a usage chunk
  std::function<void(const Usage&)> OnUsage{};  // optional
};

struct RenderOptions {
  std::string Model{};  // replaces the request's model upstream when not empty
  // "max_completion_tokens" makes the Chat Completions renderer send the token
  // limit under that name; any other value keeps "max_tokens".
  std::string MaxTokensField{};
};

// Attribution of a request to studio work, read from the body member "plexmoor".
struct Scope {
  std::string RunID{};     // "run_id"
  std::string Project{};   // "project"
  std::string Workflow{};  // "workflow"
  std::string Role{};      // "role"
  std::string Request{};   // "request"
  friend bool operator==(const Scope&, const Scope&) = default;
};

// What the gateway reads from a client body before routing.
struct Head {
  std::string Model{};
  bool Stream = false;
  bool HasTools = false;
  bool IncludeUsage = false;
  std::string PreviousResponseID{};
  translate::Scope Scope{};
  friend bool operator==(const Head&, const Head&) = default;
};

// Turns upstream frames into events. One instance per stream.
class StreamDecoder {
 public:
  virtual ~StreamDecoder() = default;
  // The events that end the stream (pending tool calls, the finish), each at most once.
  virtual std::vector<Event> Close() = 0;
  virtual base::Result<std::vector<Event>> Decode(const Frame& frame) = 0;
  // The usage the upstream reported so far (zero when none), so that a stream that
  // breaks before its finish still bills what was seen.
  virtual Usage UsageSoFar() const = 0;
  // Whether the dialect's own closing event is still to come, so that a stream
  // ending here was cut, however cleanly its connection closed. False for a
  // dialect whose streams may end without one.
  virtual bool AwaitsEnd() const { return false; }
};

// Turns events into client frames. One instance per stream.
class StreamEncoder {
 public:
  virtual ~StreamEncoder() = default;
  virtual std::vector<Frame> Encode(const Event& event) = 0;
};

// An upstream byte stream read piece by piece as it arrives (for the proxy, the
// body of an upstream HTTP answer).
class Reader {
 public:
  virtual ~Reader() = default;
  // The next bytes: at least one byte, an empty view at the clean end of the
  // stream, or the read error. The view stays valid until the next call.
  virtual base::Result<std::string_view> Next() = 0;
};

// A Reader over bytes in memory (which must outlive it), handed out `piece` bytes
// at a time, or all at once when piece is 0.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string_view data, std::size_t piece = 0)
      : data_(data), piece_(piece) {}
  base::Result<std::string_view> Next() override;

 private:
  std::string_view data_;
  std::size_t piece_;
};

// A Reader that pulls each piece from a function with the contract of Next().
class FuncReader final : public Reader {
 public:
  using PullFunc = std::function<base::Result<std::string_view>()>;
  explicit FuncReader(PullFunc pull) : pull_(std::move(pull)) {}
  base::Result<std::string_view> Next() override { return pull_(); }

 private:
  PullFunc pull_;
};

using FrameFunc = std::function<base::Error(const Frame&)>;

// A single stream line (or JSON value, or event payload) longer than this ends
// the stream with ErrFrameTooLarge: the same bound the proxy puts on a whole answer.
inline constexpr std::size_t kMaxFrameBytes = std::size_t{64} << 20;
// "upstream stream frame exceeds 64 MiB"
extern const base::Error ErrFrameTooLarge;

// Reads the upstream stream of `format` ("gemini": a JSON array or a run of JSON
// values, or server-sent events; every other format: server-sent events) and
// hands each frame to `fn` as soon as it is complete. The first error of fn stops
// the reading and is returned as it is; read errors are returned unchanged.
// `max_frame` exists for tests.
base::Error ReadFrames(std::string_view format, Reader& stream, const FrameFunc& fn,
                       std::size_t max_frame = kMaxFrameBytes);

// The event name a frame is written under: its Event, else the data's "type"
// member, else empty.
std::string EventName(const Frame& frame);

// A client body checked whole and split into its top-level members once, so that
// its head and every same-format hop read the split instead of the body again.
// The body must outlive it.
class ClientBody {
 public:
  explicit ClientBody(std::string_view body);
  explicit ClientBody(std::string&&) = delete;  // would outlive its text
  std::string_view text() const { return text_; }

  struct Member {
    std::string name;      // decoded
    std::string_view raw;  // the value as written
  };
  // The top-level members in source order; null when the body is not valid JSON
  // or not an object.
  const std::vector<Member>* members() const { return members_ ? &*members_ : nullptr; }
  bool null() const { return null_; }  // the body is JSON null

 private:
  std::string_view text_;
  std::optional<std::vector<Member>> members_;
  bool null_ = false;
};

// Reads the head of a client body. JSON null gives an empty head.
base::Result<Head> ReadHead(std::string_view body);
base::Result<Head> ReadHead(const ClientBody& body);

base::Result<Request> ParseRequest(std::string_view client_format, std::string_view body);
base::Result<std::string> RenderRequest(std::string_view upstream_format, const Request& req,
                                        const RenderOptions& opts);
// Equal formats run the same-format passthrough: "plexmoor" removed, "model" set
// from opts.Model, chat streams asked for usage; members sorted, compact.
base::Result<std::string> TranslateRequest(std::string_view client_format,
                                           std::string_view upstream_format, std::string_view body,
                                           const RenderOptions& opts);
base::Result<std::string> TranslateRequest(std::string_view client_format,
                                           std::string_view upstream_format, const ClientBody& body,
                                           const RenderOptions& opts);

base::Result<Response> ParseResponse(std::string_view upstream_format, std::string_view body);
base::Result<std::string> RenderResponse(std::string_view client_format, const Response& resp);
// Equal formats return the body unchanged; otherwise `model` (the hop's model)
// stands in when the answer names none.
base::Result<std::string> TranslateResponse(std::string_view upstream_format,
                                            std::string_view client_format, std::string_view body,
                                            std::string_view model);

// The usage of a whole answer; nullopt when the body does not read, has no usage
// member, or the format is unknown. Never fails.
std::optional<Usage> ResponseUsage(std::string_view format, std::string_view body);

base::Result<std::unique_ptr<StreamDecoder>> NewDecoder(std::string_view upstream_format);
base::Result<std::unique_ptr<StreamEncoder>> NewEncoder(std::string_view client_format,
                                                        const StreamOptions& opts);

using EmitFunc = std::function<base::Error(const Frame&)>;

// Relays an upstream stream to the client as frames through emit, translating
// between the formats (or passing frames through when they are equal). OnUsage,
// when given, is called exactly once with the usage seen, on every path once the
// decoder and encoder exist. A stream that fails after frames were emitted ends
// with the client dialect's rendering of "upstream stream failed"; so does, with
// an error returned, a Messages or Responses stream that ends before its
// dialect's closing event.
base::Error TranslateStream(std::string_view upstream_format, std::string_view client_format,
                            Reader& upstream, const StreamOptions& opts, const EmitFunc& emit);

// Replaceable sources of time (the "created" timestamps) and of random bytes (the
// generated ids), for tests. An empty function restores the default. Not safe to
// change while translations run on other threads.
void SetClock(base::NowFunc now);
using RandomFunc = std::function<std::string(std::size_t n)>;
void SetRandomSource(RandomFunc random);

}  // namespace translate

#endif  // PLEXMOOR_TRANSLATE_TRANSLATE_H_
