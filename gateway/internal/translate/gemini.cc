// Gemini, upstream side only: generateContent bodies written, whole answers and
// streamed answer chunks read. The model travels in the URL, not the body.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "translate/dialects.h"
#include "translate/translate.h"

namespace translate {
namespace {

using base::json::Writer;

// The result object Gemini expects: a JSON object result as it is, anything else
// wrapped under "result" (or "error" for a failed call).
std::string functionResponseBody(const ToolResult& r) {
  if (!r.IsError) {
    auto v = base::json::Parse(r.Content);
    // A successful result that parses as JSON null becomes an empty object, and a JSON object is
    // sent compacted. Arrays, numbers, strings and non-JSON text fall through and are wrapped, so
    // "[1,2]" becomes {"result":"[1,2]"} and an error "boom" becomes {"error":"boom"}.
    if (v.ok() && v->is_null()) return "{}";
    if (v.ok() && v->is_object()) {
      // If compaction fails, the content falls through and is wrapped as a string.
      auto c = base::json::Compact(r.Content);
      if (c.ok()) return std::move(c).value();
    }
  }
  Writer w;
  w.BeginObject();
  w.Key(r.IsError ? "error" : "result");
  w.String(r.Content);
  w.EndObject();
  return w.Take();
}

// One function call from a candidate part. The id stays empty when the upstream sent none, and
// parts() later supplies one.
struct GemCall {
  std::string id;
  std::string name;
  std::string args;  // compacted, "{}" when absent, null or invalid
};

// One part of a candidate's content; when thought is set, the part is reasoning text that parts()
// drops.
struct GemPart {
  std::string text;
  bool thought = false;
  std::optional<GemCall> call;
};

// Fields pulled from one generateContent body or one stream chunk. Every candidate is validated,
// but only the first one's parts and finish reason are kept. has_error is set when an "error"
// field is present and not null.
struct GemChunk {
  std::vector<GemPart> parts;  // of the first candidate
  bool has_candidates = false;
  std::string finish_reason;  // of the first candidate
  std::string block_reason;
  std::optional<Usage> usage;
  std::string model_version;
  std::string response_id;
  bool has_error = false;
};

// Each FieldReader read records a wrong type, so a single ok() check after a group of reads
// catches any of them. A functionResponse part is only checked for a string id and name and is
// otherwise ignored.
bool readPart(const Value& v, GemPart* p) {
  FieldReader r(&v);
  p->text = r.String("text");
  p->thought = r.Bool("thought");
  const Value* call = r.Object("functionCall");
  const Value* response = r.Object("functionResponse");
  if (!r.ok()) return false;
  if (call != nullptr) {
    FieldReader cr(call);
    GemCall c;
    c.id = cr.String("id");
    c.name = cr.String("name");
    const Value* args = cr.Any("args");
    // Arguments are kept as compact JSON text rather than parsed into fields.
    c.args = compactJSON(args == nullptr ? std::string_view() : args->raw(), "{}");
    if (!cr.ok()) return false;
    p->call = std::move(c);
  }
  if (response != nullptr) {
    FieldReader rr(response);
    rr.String("id");
    rr.String("name");
    if (!rr.ok()) return false;
  }
  return true;
}

// A wrong type anywhere fails the whole chunk, even in a candidate after the first, so a caller
// gets either a fully read chunk or false.
bool readChunk(const Value* v, GemChunk* c) {
  FieldReader r(v);
  const Value* candidates = r.Array("candidates");
  const Value* feedback = r.Object("promptFeedback");
  const Value* usage = r.Object("usageMetadata");
  c->model_version = r.String("modelVersion");
  c->response_id = r.String("responseId");
  const Value* error = r.Any("error");
  if (!r.ok()) return false;
  // An error field set to null counts as no error.
  c->has_error = error != nullptr && !error->is_null();

  if (candidates != nullptr) {
    // An empty candidates array counts as having no candidates, which lets gemStop fall back to
    // the prompt block reason.
    c->has_candidates = !candidates->items().empty();
    bool first = true;
    for (const Value& cand : candidates->items()) {
      FieldReader cr(&cand);
      const Value* content = cr.Object("content");
      std::string finish = cr.String("finishReason");
      if (!cr.ok()) return false;
      const Value* parts = nullptr;
      if (content != nullptr) {
        FieldReader tr(content);
        tr.String("role");
        parts = tr.Array("parts");
        if (!tr.ok()) return false;
      }
      std::vector<GemPart> read;
      if (parts != nullptr) {
        for (const Value& pv : parts->items()) {
          GemPart p;
          if (!readPart(pv, &p)) return false;
          read.push_back(std::move(p));
        }
      }
      // Only the first candidate supplies parts and finish reason; later candidates are read just
      // to validate them.
      if (first) {
        c->parts = std::move(read);
        c->finish_reason = std::move(finish);
        first = false;
      }
    }
  }
  if (feedback != nullptr) {
    FieldReader fr(feedback);
    c->block_reason = fr.String("blockReason");
    if (!fr.ok()) return false;
  }
  if (usage != nullptr) {
    FieldReader ur(usage);
    Usage u;
    u.InputTokens = ur.Int("promptTokenCount");
    // Thinking tokens count as output: 10 candidate tokens and 5 thought tokens give OutputTokens
    // of 15.
    u.OutputTokens = ur.Int("candidatesTokenCount") + ur.Int("thoughtsTokenCount");
    u.CachedTokens = ur.Int("cachedContentTokenCount");
    if (!ur.ok()) return false;
    c->usage = u;
  }
  return true;
}

// The intermediate stop reason of a chunk, or nullopt when it names none.
std::optional<std::string> gemStop(const GemChunk& c) {
  // Without candidates, only a prompt block reason yields a stop, mapped to content_filter. When
  // candidates exist, the block reason is ignored.
  if (!c.has_candidates) {
    if (!c.block_reason.empty()) return "content_filter";
    return std::nullopt;
  }
  const std::string& f = c.finish_reason;
  if (f.empty()) return std::nullopt;
  if (f == "STOP") return "stop";
  if (f == "MAX_TOKENS") return "length";
  if (f == "SAFETY" || f == "RECITATION" || f == "BLOCKLIST" || f == "PROHIBITED_CONTENT" ||
      f == "SPII" || f == "IMAGE_SAFETY") {
    return "content_filter";
  }
  // Any other named reason, such as MALFORMED_FUNCTION_CALL, maps to stop.
  return "stop";
}

// Answer parts: thoughts skipped, calls given an id when the upstream sent none.
std::vector<Part> parts(GemChunk& c) {
  // Strings are moved out of c, so its parts must not be read again after this call. Text parts
  // with empty text are dropped.
  std::vector<Part> out;
  for (GemPart& p : c.parts) {
    if (p.thought) continue;
    if (p.call) {
      // A call without an id gets one from newID with the call_ prefix, so its later result has an
      // id to match.
      std::string id = p.call->id.empty() ? newID("call_") : std::move(p.call->id);
      out.push_back(Part{{},
                         ToolCall{std::move(id), std::move(p.call->name), std::move(p.call->args)},
                         std::nullopt});
    } else if (!p.text.empty()) {
      out.push_back(Part{std::move(p.text), std::nullopt, std::nullopt});
    }
  }
  return out;
}

// False when parseBody yields nothing or readChunk meets a wrong type, for example a top-level
// array.
bool readBody(std::string_view data, GemChunk* c) {
  std::optional<Value> root = parseBody(data);
  return root && readChunk(&*root, c);
}

}  // namespace

// msgs is called twice, so it must replay the same messages each time. The first pass fills names
// before any result is written.
base::Result<std::string> renderGeminiRequest(const Request& req, const RenderOptions&,
                                              const MessageSource& msgs, std::size_t reserve) {
  // A tool result names the function it answers; only the call carries the name.
  std::map<std::string, std::string, std::less<>> names;
  base::Error read = msgs([&](const Message& m) -> base::Error {
    for (const Part& p : m.Parts) {
      // A repeated call id keeps the name of the last call that used it; calls without an id are
      // not recorded.
      if (p.ToolCall && !p.ToolCall->ID.empty()) names[p.ToolCall->ID] = p.ToolCall->Name;
    }
    return {};
  });
  // The source was read once already, so this cannot fail unless memory does.
  if (!read.ok()) return read;

  Writer w;
  w.Reserve(reserve);
  w.BeginObject();
  w.Key("contents");
  // As the expected bodies in the tests show, consecutive parts with the same role land in one
  // content entry, as tool results and the following user text do.
  WireWriter wire(w, "parts");
  base::Error err = msgs([&](const Message& m) -> base::Error {
    // Every role other than assistant, including tool, is sent as user.
    std::string_view role = m.Role == "assistant" ? "model" : "user";
    for (const Part& p : m.Parts) {
      if (p.ToolCall) {
        // argsObject fails for arguments that are not a JSON object, such as "[1]", and that fails
        // the whole render. Per the tests, empty or null arguments become {}.
        auto args = argsObject(p.ToolCall->Arguments);
        if (!args.ok()) return args.error();
        wire.Part(role);
        w.BeginObject();
        w.Key("functionCall");
        w.BeginObject();
        if (!p.ToolCall->ID.empty()) {
          w.Key("id");
          w.String(p.ToolCall->ID);
        }
        w.Key("name");
        w.String(p.ToolCall->Name);
        w.Key("args");
        // Writes args unescaped, relying on argsObject having produced a JSON object.
        w.RawTrusted(*args);
        w.EndObject();
      } else if (p.ToolResult) {
        auto it = names.find(p.ToolResult->CallID);
        wire.Part(role);
        w.BeginObject();
        w.Key("functionResponse");
        w.BeginObject();
        if (!p.ToolResult->CallID.empty()) {
          w.Key("id");
          w.String(p.ToolResult->CallID);
        }
        w.Key("name");
        // A result whose id matches no earlier call is sent with an empty name, as the zz result
        // in the tests is.
        w.String(it == names.end() ? std::string_view() : std::string_view(it->second));
        w.Key("response");
        w.RawTrusted(functionResponseBody(*p.ToolResult));
        w.EndObject();
      } else if (!p.Text.empty()) {
        wire.Part(role);
        w.BeginObject();
        w.Key("text");
        w.String(p.Text);
      } else {
        // Parts with no call, result or text are skipped before any object is opened, so an empty
        // text part writes nothing.
        continue;
      }
      // Closes the part object opened in whichever branch above ran.
      w.EndObject();
    }
    return {};
  });
  if (!err.ok()) return err;
  // Closes contents after every message is written, giving an empty contents array when no part
  // was written.
  wire.Finish();
  if (!req.System.empty()) {
    w.Key("systemInstruction");
    w.BeginObject();
    w.Key("parts");
    w.BeginArray();
    w.BeginObject();
    w.Key("text");
    w.String(req.System);
    w.EndObject();
    w.EndArray();
    w.EndObject();
  }
  if (!req.Tools.empty()) {
    w.Key("tools");
    w.BeginArray();
    w.BeginObject();
    w.Key("functionDeclarations");
    w.BeginArray();
    for (const Tool& t : req.Tools) writeToolDecl(w, t, "parametersJsonSchema");
    w.EndArray();
    w.EndObject();
    w.EndArray();
  }
  if (req.ToolChoice) {
    const std::string& mode = req.ToolChoice->Mode;
    std::string_view wire;
    if (mode == "auto") wire = "AUTO";
    if (mode == "none") wire = "NONE";
    // Both required and a named tool map to ANY, and a named tool also limits calls to that one
    // function. Any other mode leaves wire empty and writes no toolConfig.
    if (mode == "required" || mode == "tool") wire = "ANY";
    if (!wire.empty()) {
      w.Key("toolConfig");
      w.BeginObject();
      w.Key("functionCallingConfig");
      w.BeginObject();
      w.Key("mode");
      w.String(wire);
      if (mode == "tool") {
        w.Key("allowedFunctionNames");
        w.BeginArray();
        w.String(req.ToolChoice->Name);
        w.EndArray();
      }
      w.EndObject();
      w.EndObject();
    }
  }
  // Temperature and TopP count when they are set, whatever their value, so a temperature of 0
  // still writes generationConfig.
  if (req.MaxTokens > 0 || req.Temperature || req.TopP || !req.Stop.empty()) {
    w.Key("generationConfig");
    w.BeginObject();
    if (req.MaxTokens > 0) {
      w.Key("maxOutputTokens");
      w.Int(req.MaxTokens);
    }
    // Adds the temperature, topP and stopSequences keys, as the expected bodies show.
    writeSampling(w, req, "topP", "stopSequences");
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

// For a whole answer, missing usage becomes zeros and a missing stop reason becomes stop. Any tool
// call among the parts replaces the stop reason with tool_calls, even over MAX_TOKENS.
base::Result<Response> parseGeminiResponse(std::string_view body) {
  GemChunk c;
  if (!readBody(body, &c)) return NewError("upstream gemini response is malformed");
  Response resp;
  resp.ID = std::move(c.response_id);
  resp.Model = std::move(c.model_version);
  resp.Usage = c.usage.value_or(Usage{});
  resp.StopReason = gemStop(c).value_or("stop");
  resp.Parts = parts(c);
  for (const Part& p : resp.Parts) {
    if (p.ToolCall) resp.StopReason = "tool_calls";
  }
  return resp;
}

namespace {

// Reads streamed answer chunks; each chunk is complete in itself, and the finish
// comes only when the stream ends.
class geminiDecoder final : public StreamDecoder {
 public:
  base::Result<std::vector<Event>> Decode(const Frame& frame) override {
    std::vector<Event> out;
    // Blank frames and every frame after Close give no events.
    if (finished_ || base::TrimSpace(frame.Data).empty()) return out;
    GemChunk c;
    if (!readBody(frame.Data, &c)) return NewError("upstream gemini stream chunk is malformed");
    // An error chunk yields one error event and returns before started_ is set, so the next good
    // chunk still emits the start event.
    if (c.has_error) {
      Event e;
      e.Kind = EventError;
      e.Message = "upstream reported an error";
      out.push_back(std::move(e));
      return out;
    }
    // The start event is emitted once, carrying the first good chunk's id and model.
    if (!started_) {
      started_ = true;
      Event e;
      e.Kind = EventStart;
      e.ID = c.response_id;
      e.Model = c.model_version;
      out.push_back(std::move(e));
    }
    for (Part& p : parts(c)) {
      Event e;
      if (p.ToolCall) {
        e.Kind = EventToolCall;
        e.ToolCall = std::move(*p.ToolCall);
        tool_ = true;
      } else {
        e.Kind = EventText;
        e.Text = std::move(p.Text);
      }
      out.push_back(std::move(e));
    }
    // A chunk without a finish reason keeps the last one seen, so the stop reported at Close is
    // the latest one named.
    if (auto stop = gemStop(c)) stop_ = std::move(*stop);
    // Usage is replaced, not summed, so the last chunk carrying usage metadata wins.
    if (c.usage) usage_ = *c.usage;
    return out;
  }

  std::vector<Event> Close() override {
    std::vector<Event> out;
    // Setting finished_ makes every later Close return nothing and every later Decode ignore its
    // frame, so only one finish event is ever produced.
    if (finished_) return out;
    finished_ = true;
    Event e;
    e.Kind = EventFinish;
    // A tool call seen anywhere in the stream overrides the stop reason; if no reason was seen,
    // the finish says stop.
    e.StopReason = tool_ ? "tool_calls" : (stop_.empty() ? "stop" : stop_);
    e.Usage = usage_;
    out.push_back(std::move(e));
    return out;
  }

  // Usage from the last chunk that carried it, or zeros before any chunk did.
  Usage UsageSoFar() const override { return usage_; }

 private:
  bool started_ = false;
  bool finished_ = false;
  bool tool_ = false;
  std::string stop_;
  Usage usage_;
};

}  // namespace

// Each call returns a fresh decoder with its own stream state.
base::Result<std::unique_ptr<StreamDecoder>> newGeminiDecoder() {
  return std::unique_ptr<StreamDecoder>(std::make_unique<geminiDecoder>());
}

}  // namespace translate
