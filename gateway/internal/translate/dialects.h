// Internal to package translate: the per-dialect conversions the entry points
// dispatch to, and the rules every dialect shares.
#ifndef PLEXMOOR_TRANSLATE_DIALECTS_H_
#define PLEXMOOR_TRANSLATE_DIALECTS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "translate/translate.h"

namespace translate {

using base::json::Value;

// ---- a request's messages, one at a time ----

// A body above this size is translated message by message: it is never held as
// one JSON tree or one intermediate form, only its small members are. Smaller
// bodies are read whole, which is faster.
inline constexpr std::size_t kLargeBodyBytes = std::size_t{1} << 20;

using MessageFunc = std::function<base::Error(const Message&)>;
// Hands messages to fn one at a time, in order; the first error of fn stops it
// and is returned.
using MessageSource = std::function<base::Error(const MessageFunc&)>;
// TranslateRequest, with the message-by-message reading of large bodies chosen
// by the caller rather than by the body's size (for tests).
base::Result<std::string> translateRequest(std::string_view client_format,
                                           std::string_view upstream_format, std::string_view body,
                                           const RenderOptions& opts, bool by_message);
// The messages of req (which must outlive the source).
MessageSource messagesOf(const Request& req);

// Where a parser puts its messages, merged as appendMessage merges them: into
// *list when `each` is null, else each finished message handed to *each as soon as
// one of another role follows (the last one by Finish), *list left untouched.
class MessageSink {
 public:
  MessageSink(std::vector<Message>* list, const MessageFunc* each) : list_(list), each_(each) {}
  base::Error Append(std::string_view role, std::vector<Part> parts);
  base::Error Finish();

 private:
  std::vector<Message>* list_;
  const MessageFunc* each_;
  std::optional<Message> pending_;
};

// ---- OpenAI Chat Completions (chat.cc) ----
// Request parsers put their messages in req.Messages, or hand them to *each (see
// MessageSink); renderers write the messages `msgs` hands out, with room reserved
// for `reserve` bytes of output.
base::Result<Request> parseChatRequest(std::string_view body, const MessageFunc* each = nullptr);
base::Result<std::string> renderChatRequest(const Request& req, const RenderOptions& opts,
                                            const MessageSource& msgs, std::size_t reserve = 0);
base::Result<Response> parseChatResponse(std::string_view body);
base::Result<std::string> renderChatResponse(const Response& resp);
base::Result<std::unique_ptr<StreamDecoder>> newChatDecoder();
base::Result<std::unique_ptr<StreamEncoder>> newChatEncoder(const StreamOptions& opts);
// Absent or null: none; a string: that mode; an object: mode "tool" with the name
// of its "function" or its own "name"; else "tool_choice is malformed".
base::Result<std::optional<ToolChoice>> parseChatToolChoice(const Value* v);

// What a stream passed through unchanged needs of a chat chunk's data: how the
// chat stream decoder would take it and whether it carries usage alone, read
// by chatChunkReader in one pass over the text, without building a tree.
struct chatChunkFacts {
  enum Verdict {
    kMalformed,      // the decoder fails on it, before taking its usage
    kUpstreamError,  // it reports an upstream error; its usage is not taken
    kFine,           // its usage (when it has one) is taken
    kBadContent,     // its usage is taken, then the decoder fails on its content
  };
  Verdict verdict = kMalformed;
  std::optional<Usage> usage;
  // An object with a non-null "usage" and no (or empty) "choices".
  bool usage_only = false;
};
// A chat chunk read whole for the chat stream decoder: its facts, and for each
// choice of index 0 (up to the first whose content textParts refuses) what the
// decoder turns into events, strings decoded.
struct chatChunkChoice {
  struct Call {
    std::optional<std::int64_t> index;
    std::string id;
    std::string name;
    std::string arguments;
  };
  std::vector<std::string> texts;  // as textParts gives them
  std::string content_error;       // textParts' error; empty when it took the content
  std::vector<Call> calls;
  std::optional<std::string> finish;
};
struct chatChunk {
  chatChunkFacts facts;
  std::string id;  // id and model only when asked for
  std::string model;
  std::vector<chatChunkChoice> choices;
};

class chatChunkReader {
 public:
  chatChunkFacts Read(std::string_view data);
  // The whole reading, valid (and free to move from) until the next call; `ids`
  // asks for id and model.
  chatChunk& ReadWhole(std::string_view data, bool ids);

  // One value of the text read, in document order (see chat_chunk.cc).
  struct Token {
    std::uint32_t start;  // the value's bytes in the text
    std::uint32_t end;
    std::uint32_t next;  // the index of the token after the value, its contents included
    std::uint8_t kind;
    bool plain;  // a string without escapes or non-ASCII bytes: its bytes are its text
  };

 private:
  bool tape(std::string_view text, bool* plain_names);
  chatChunkFacts read(std::string_view data, chatChunk* whole, bool ids);
  chatChunk whole_;
  // Kept from chunk to chunk, so that reading one allocates nothing.
  std::vector<Token> tape_;
  std::vector<std::uint32_t> open_;
};

// ---- Anthropic Messages (messages.cc) ----
base::Result<Request> parseMessagesRequest(std::string_view body,
                                           const MessageFunc* each = nullptr);
base::Result<std::string> renderMessagesRequest(const Request& req, const RenderOptions& opts,
                                                const MessageSource& msgs, std::size_t reserve = 0);
base::Result<Response> parseMessagesResponse(std::string_view body);
base::Result<std::string> renderMessagesResponse(const Response& resp);
base::Result<std::unique_ptr<StreamDecoder>> newMessagesDecoder();
base::Result<std::unique_ptr<StreamEncoder>> newMessagesEncoder(const StreamOptions& opts);

// ---- OpenAI Responses (responses.cc), client side only ----
base::Result<Request> parseResponsesRequest(std::string_view body,
                                            const MessageFunc* each = nullptr);
base::Result<std::string> renderResponsesResponse(const Response& resp);
base::Result<std::unique_ptr<StreamEncoder>> newResponsesEncoder(const StreamOptions& opts);
// The error event of a Responses stream for `message`, numbered `seq`.
Frame responsesErrorFrame(std::string_view message, std::int64_t seq);

// ---- Gemini (gemini.cc), upstream side only ----
base::Result<std::string> renderGeminiRequest(const Request& req, const RenderOptions& opts,
                                              const MessageSource& msgs, std::size_t reserve = 0);
base::Result<Response> parseGeminiResponse(std::string_view body);
base::Result<std::unique_ptr<StreamDecoder>> newGeminiDecoder();

// ---- JSON white space, for the readers that scan raw text ----

inline bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The first index at or after i that is not JSON white space.
inline std::size_t skipJSONSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && isJSONSpace(s[i])) ++i;
  return i;
}

// ---- Shared rules (shared.cc) ----

// The package clock (see SetClock).
base::Time now();
// Whole seconds since 1970-01-01 UTC from the package clock.
std::int64_t nowUnix();

// prefix + 24 lower-case hex digits of 12 random bytes.
std::string newID(std::string_view prefix);

// A dialect content value (a string or an array of content parts). v may be null
// (absent). Errors: "content is not a valid string", "content array is malformed",
// "content must be a string or an array".
base::Result<std::vector<std::string>> textParts(const Value* v);
// textParts joined with one line feed.
base::Result<std::string> joinText(const Value* v);
std::string joinLines(const std::vector<std::string>& texts);
// System texts as every client dialect gathers them: joined with two line feeds.
std::string joinSystem(const std::vector<std::string>& texts);

// raw compacted; `fallback` when raw is empty, white space, null or invalid.
std::string compactJSON(std::string_view raw, std::string_view fallback);
// Tool-call arguments as a compact JSON object: blank or null gives "{}"; other
// non-objects fail with "tool call arguments are not a JSON object".
base::Result<std::string> argsObject(std::string_view args);
// As argsObject, but non-objects become {"_raw": args}.
std::string argsObjectLenient(std::string_view args);
// Empty or null: none; a string: that one; an array of strings: those; else
// "stop must be a string or an array of strings".
base::Result<std::vector<std::string>> stopStrings(const Value* v);
// A blank or null schema becomes {"type":"object","properties":{}}; any other is
// returned unchanged.
std::string defaultSchema(std::string_view schema);

// Appends parts as a message of `role`, merged into the last message when that
// has the same role; nothing when parts is empty.
void appendMessage(std::vector<Message>* msgs, std::string_view role, std::vector<Part> parts);

// Parts with one text each.
std::vector<Part> textPartsOf(std::vector<std::string> texts);

// Typed member reading with the package's JSON rules: names matched without regard
// to case (last match wins), null treated as absent, a member of the wrong JSON
// type (a fraction for an integer included) makes ok() false for good. A reader over
// null or absent (nullptr) reads every member as absent; over a non-object it fails.
//
//   FieldReader r(&root);
//   std::string model = r.String("model");
//   const Value* msgs = r.Array("messages");
//   if (!r.ok()) return NewError("body is not a valid ... request");
class FieldReader {
 public:
  explicit FieldReader(const Value* obj);

  bool ok() const { return ok_; }
  void fail() { ok_ = false; }

  // The member as it is, null included; nullptr when absent.
  const Value* Any(std::string_view name) const;
  // Typed readers; absent or null gives the zero value (or nullopt / nullptr).
  std::string String(std::string_view name);
  std::optional<std::string> OptString(std::string_view name);
  bool Bool(std::string_view name);
  std::optional<bool> OptBool(std::string_view name);
  std::int64_t Int(std::string_view name);
  std::optional<std::int64_t> OptInt(std::string_view name);
  std::optional<double> OptDouble(std::string_view name);
  // Non-null object or array members; nullptr when absent or null.
  const Value* Object(std::string_view name);
  const Value* Array(std::string_view name);

 private:
  const Value* obj_;
  bool ok_;
};

// Parses a whole body (exactly one JSON value). nullopt when it does not read.
std::optional<Value> parseBody(std::string_view body);

// A body read one level deep: the arrays and objects of its members keep only
// their kind and raw text, so a large body is never held as one tree (read those
// with deepen or eachItem). nullopt when it does not read.
std::optional<Value> parseShallowBody(std::string_view body);
// A request body: read whole up to kLargeBodyBytes, one level deep above.
std::optional<Value> parseRequestBody(std::string_view body);
// The full tree of a member: `v` itself when it is null, not a container or
// already built, else its raw text parsed into *holder.
const Value* deepen(const Value* v, std::optional<Value>* holder);
// Calls fn for each element of the array `arr`: its items when built, else read
// one at a time from its raw text. The first error of fn is returned.
base::Error eachItem(const Value& arr, const std::function<base::Error(const Value&)>& fn);

// Writes messages as an array of {"role", parts_key: [parts]}, a part joining
// the open message when its role is the same, as appendWire merges them.
class WireWriter {
 public:
  WireWriter(base::json::Writer& w, std::string_view parts_key) : w_(w), key_(parts_key) {
    w_.BeginArray();
  }
  // Call before writing a part of `role`.
  void Part(std::string_view role);
  // Closes the array.
  void Finish();

 private:
  base::json::Writer& w_;
  std::string_view key_;
  std::string_view role_;
  bool open_ = false;
};

// Writes a raw JSON value compacted, or null when it is empty or invalid.
void writeRaw(base::json::Writer& w, std::string_view raw);

// The sampling members every upstream body shares, in this order, each only when
// given: "temperature", then TopP and Stop under the dialect's own names.
void writeSampling(base::json::Writer& w, const Request& req, std::string_view top_p_key,
                   std::string_view stop_key);

// A tool declaration {"name", "description" (left out when empty), schema_key}, its
// schema from defaultSchema.
void writeToolDecl(base::json::Writer& w, const Tool& tool, std::string_view schema_key);

}  // namespace translate

#endif  // PLEXMOOR_TRANSLATE_DIALECTS_H_
