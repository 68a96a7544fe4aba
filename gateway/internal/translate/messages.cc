// Anthropic Messages: client requests and answers, the upstream of the provider
// "anthropic", and its event streams in both directions.
#include <algorithm>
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

// Upstream requests need a token limit; this one stands in when the client gave none.
constexpr std::int64_t defaultMaxTokens = 4096;

// One content block as read; raw members stay views into the parsed body.
struct Block {
  std::string type;
  std::string text;
  std::string id;
  std::string name;
  // Points into the parsed body rather than holding a copy, so a Block is usable only while the
  // tree it was read from is alive; it is null when the member is absent.
  const Value* input = nullptr;
  std::string tool_use_id;
  const Value* content = nullptr;
  bool is_error = false;
};

// Reads every member that a block of any type may carry; members a given type lacks come back
// empty, and the result is false when the reader reports a problem with any of them.
bool readBlock(const Value& v, Block* b) {
  FieldReader r(&v);
  b->type = r.String("type");
  b->text = r.String("text");
  b->id = r.String("id");
  b->name = r.String("name");
  b->input = r.Any("input");
  b->tool_use_id = r.String("tool_use_id");
  b->content = r.Any("content");
  b->is_error = r.Bool("is_error");
  return r.ok();
}

// A null array counts as no blocks and succeeds. Otherwise one bad element fails the whole list,
// and the blocks before it stay appended to out.
bool readBlocks(const Value* arr, std::vector<Block>* out) {
  if (arr == nullptr) return true;
  out->reserve(arr->items().size());
  for (const Value& el : arr->items()) {
    Block b;
    if (!readBlock(el, &b)) return false;
    out->push_back(std::move(b));
  }
  return true;
}

// A message's content as blocks: nothing when absent, null or empty, one text
// block for a string; false for any other shape.
bool msgBlocks(const Value* c, std::vector<Block>* out) {
  if (c == nullptr || c->is_null()) return true;
  if (c->is_string()) {
    if (!c->str().empty()) {
      Block b;
      b.type = "text";
      b.text = c->str();
      out->push_back(std::move(b));
    }
    return true;
  }
  // An array is read through readBlocks, so one malformed block fails the whole message.
  return c->is_array() && readBlocks(c, out);
}

// Returns the member's raw source text, or an empty string for a missing member, so callers such
// as inputArgs and the tool schema copy can treat absence as empty.
std::string rawOf(const Value* v) { return v == nullptr ? std::string() : std::string(v->raw()); }

// The arguments of a tool_use block: the compacted input, "{}" when unusable.
std::string inputArgs(const Block& b) { return compactJSON(rawOf(b.input), "{}"); }

// Usage as an answer reports it: cached reads and cache writes count as input.
struct WireUsage {
  // Each count is unset when its member is absent; the stream decoder relies on this to update
  // only the counts that a message_delta actually carries.
  std::optional<std::int64_t> input;
  std::optional<std::int64_t> output;
  std::optional<std::int64_t> cache_read;
  std::optional<std::int64_t> cache_creation;
};

bool readWireUsage(const Value* v, WireUsage* u) {
  FieldReader r(v);
  u->input = r.OptInt("input_tokens");
  u->output = r.OptInt("output_tokens");
  u->cache_read = r.OptInt("cache_read_input_tokens");
  u->cache_creation = r.OptInt("cache_creation_input_tokens");
  return r.ok();
}

Usage usageOf(const WireUsage& u) {
  Usage out;
  // Example: input 100, cache_read 40, cache_creation 10 and output 7 give InputTokens 150,
  // CachedTokens 40 and OutputTokens 7.
  out.InputTokens = u.input.value_or(0) + u.cache_read.value_or(0) + u.cache_creation.value_or(0);
  out.OutputTokens = u.output.value_or(0);
  out.CachedTokens = u.cache_read.value_or(0);
  return out;
}

// Input not served from cache, clamped at zero. For the usage above this is 150 - 40 = 110, so
// cache writes stay inside the figure written back as input_tokens.
std::int64_t uncachedInput(const Usage& u) {
  return std::max<std::int64_t>(u.InputTokens - u.CachedTokens, 0);
}

// Maps an upstream stop reason onto the shared names; anything unlisted here, including "end_turn"
// and "stop_sequence", becomes "stop".
std::string readStop(std::string_view reason) {
  if (reason == "refusal") return "content_filter";
  if (reason == "tool_use") return "tool_calls";
  if (reason == "max_tokens" || reason == "model_context_window_exceeded") return "length";
  return "stop";
}

// The reverse mapping for client answers, though not an exact inverse:
// "model_context_window_exceeded" is read as "length" and is written back as "max_tokens", and
// every unlisted reason becomes "end_turn".
std::string_view writeStop(std::string_view reason) {
  if (reason == "length") return "max_tokens";
  if (reason == "tool_calls") return "tool_use";
  if (reason == "content_filter") return "refusal";
  return "end_turn";
}

// An answer object, whole or inside "message_start".
struct Answer {
  std::string id;
  std::string model;
  std::vector<Block> content;
  std::optional<std::string> stop_reason;
  WireUsage usage;
};

// "type" and "role" are read only so that a value of the wrong kind fails the answer; their values
// are dropped. Content and usage are read after the top-level check, so a bad block or a bad usage
// count also marks the whole answer malformed.
bool readAnswer(const Value* v, Answer* a) {
  FieldReader r(v);
  a->id = r.String("id");
  r.String("type");
  r.String("role");
  a->model = r.String("model");
  const Value* content = r.Array("content");
  a->stop_reason = r.OptString("stop_reason");
  const Value* usage = r.Object("usage");
  if (!r.ok()) return false;
  return readBlocks(content, &a->content) && readWireUsage(usage, &a->usage);
}

// Blocks in the order the dialect lists their members, empty ones left out.
struct OutBlock {
  // These are views only, so every member must point at storage that outlives the writeBlock call.
  // For that reason callers keep quoted or converted JSON in a local string first.
  std::string_view type{};
  std::string_view text{};
  std::string_view id{};
  std::string_view name{};
  std::string_view input{};  // compact JSON
  std::string_view tool_use_id{};
  std::string_view content{};  // compact JSON
  bool is_error = false;
};

// input and content go through RawTrusted instead of String, so they must already be JSON text,
// such as argsObject results or quoted() output. type is written even when it is empty.
void writeBlock(Writer& w, const OutBlock& b) {
  w.BeginObject();
  w.Key("type");
  w.String(b.type);
  if (!b.text.empty()) {
    w.Key("text");
    w.String(b.text);
  }
  if (!b.id.empty()) {
    w.Key("id");
    w.String(b.id);
  }
  if (!b.name.empty()) {
    w.Key("name");
    w.String(b.name);
  }
  if (!b.input.empty()) {
    w.Key("input");
    w.RawTrusted(b.input);
  }
  if (!b.tool_use_id.empty()) {
    w.Key("tool_use_id");
    w.String(b.tool_use_id);
  }
  if (!b.content.empty()) {
    w.Key("content");
    w.RawTrusted(b.content);
  }
  if (b.is_error) {
    w.Key("is_error");
    w.Bool(true);
  }
  w.EndObject();
}

Event textEvent(std::string text) {
  Event e;
  e.Kind = EventText;
  e.Text = std::move(text);
  return e;
}

// The upstream's own error text is not carried over; each upstream error frame becomes this fixed
// message.
Event errorEvent() {
  Event e;
  e.Kind = EventError;
  e.Message = "upstream reported an error";
  return e;
}

// Returns s as a JSON string literal, quotes included, so tool result text can be passed to
// writeBlock as raw content.
std::string quoted(std::string_view s) {
  std::string out;
  base::json::AppendQuoted(&out, s);
  return out;
}

}  // namespace

base::Result<Request> parseMessagesRequest(std::string_view body, const MessageFunc* each) {
  // Any member of the wrong kind gets this generic error. Bad system or message content and
  // unsupported roles get specific errors, and these are judged only after all kind checks pass.
  const auto invalid = [] { return NewError("body is not a valid messages request"); };
  // A large body's messages are read one at a time, so a body of many small ones
  // never becomes one large tree; every other member is small and read whole.
  std::optional<Value> root = parseRequestBody(body);
  if (!root) return invalid();
  FieldReader r(&*root);
  Request req;
  req.Model = r.String("model");
  // These optionals own the deepened subtrees that the pointers below point into, so they must
  // stay alive until the tools and tool choice are copied out at the end of the function.
  std::optional<Value> system_tree, tools_tree, choice_tree, stops_tree;
  const Value* system = deepen(r.Any("system"), &system_tree);
  const Value* messages = r.Array("messages");
  const Value* tools = deepen(r.Array("tools"), &tools_tree);
  const Value* tool_choice = deepen(r.Object("tool_choice"), &choice_tree);
  req.MaxTokens = r.Int("max_tokens");
  req.Temperature = r.OptDouble("temperature");
  req.TopP = r.OptDouble("top_p");
  const Value* stops = deepen(r.Array("stop_sequences"), &stops_tree);
  req.Stream = r.Bool("stream");
  if (!r.ok()) return invalid();

  // A null entry is kept as an empty stop string, so positions still match the client's list; any
  // other non-string value rejects the body.
  if (stops != nullptr) {
    for (const Value& s : stops->items()) {
      if (!s.is_null() && !s.is_string()) return invalid();
      req.Stop.push_back(s.is_string() ? s.str() : std::string());
    }
  }

  // Member types are checked for the whole body before any content is judged.
  if (messages != nullptr) {
    // This first pass only checks that role and content have acceptable kinds. Content is judged
    // in the second pass, so a kind error late in the body wins over a content error earlier in
    // it.
    base::Error bad = eachItem(*messages, [&](const Value& m) -> base::Error {
      FieldReader mr(&m);
      (void)mr.String("role");
      (void)mr.Any("content");
      return mr.ok() ? base::Error() : invalid();
    });
    if (!bad.ok()) return bad;
  }
  // schema points into tools_tree and is copied out with rawOf only after the messages have been
  // converted.
  struct RawTool {
    std::string type, name, description;
    const Value* schema;
  };
  std::vector<RawTool> raw_tools;
  if (tools != nullptr) {
    for (const Value& t : tools->items()) {
      FieldReader tr(&t);
      RawTool rt{tr.String("type"), tr.String("name"), tr.String("description"),
                 tr.Any("input_schema")};
      if (!tr.ok()) return invalid();
      raw_tools.push_back(std::move(rt));
    }
  }
  // Both stay empty when tool_choice is absent, which leaves req.ToolChoice unset below.
  std::string choice_type, choice_name;
  if (tool_choice != nullptr) {
    FieldReader cr(tool_choice);
    choice_type = cr.String("type");
    choice_name = cr.String("name");
    if (!cr.ok()) return invalid();
  }

  auto sys = joinText(system);
  if (!sys.ok()) return NewError("system must be a string or an array of text blocks");
  req.System = std::move(sys).value();

  MessageSink sink(&req.Messages, each);
  // Converts one message. Empty text blocks and block types other than those tested here are
  // dropped without error.
  auto message = [&](const Value& m) -> base::Error {
    FieldReader mr(&m);
    const std::string role = mr.String("role");
    std::vector<Block> blocks;
    if (!msgBlocks(mr.Any("content"), &blocks)) {
      return NewError("message content must be a string or an array of blocks");
    }

    // A user message becomes two entries: its tool results first, under role "tool", then its
    // text. Example: blocks [text "ok", tool_result for c1] append a tool entry for c1 followed by
    // a user entry "ok", so the text ends up after the results wherever it stood.
    if (role == "user") {
      std::vector<Part> results;
      std::vector<Part> texts;
      for (Block& b : blocks) {
        if (b.type == "text" && !b.text.empty()) {
          texts.push_back(Part{std::move(b.text), std::nullopt, std::nullopt});
        } else if (b.type == "tool_result") {
          // Any error from joinText is returned as it is and stops the whole parse.
          auto content = joinText(b.content);
          if (!content.ok()) return content.error();
          results.push_back(
              Part{{},
                   std::nullopt,
                   ToolResult{std::move(b.tool_use_id), std::move(content).value(), b.is_error}});
        }
      }
      if (base::Error err = sink.Append("tool", std::move(results)); !err.ok()) return err;
      return sink.Append("user", std::move(texts));
    } else if (role == "assistant") {
      std::vector<Part> parts;
      for (Block& b : blocks) {
        if (b.type == "text" && !b.text.empty()) {
          parts.push_back(Part{std::move(b.text), std::nullopt, std::nullopt});
        } else if (b.type == "tool_use") {
          std::string args = inputArgs(b);
          parts.push_back(Part{
              {}, ToolCall{std::move(b.id), std::move(b.name), std::move(args)}, std::nullopt});
        }
      }
      return sink.Append("assistant", std::move(parts));
    }
    // Any other role, including "system" inside messages, fails the request, with the role quoted
    // in the error.
    return NewError("unsupported message role " + base::Quote(role));
  };
  if (messages != nullptr) {
    if (base::Error err = eachItem(*messages, message); !err.ok()) return err;
  }
  // Finish runs after the last message, and its error ends the parse before any tools are copied.
  if (base::Error err = sink.Finish(); !err.ok()) return err;

  // A tool with an empty type counts as custom, so tools declared without a type are kept.
  for (RawTool& t : raw_tools) {
    if (!t.type.empty() && t.type != "custom") continue;  // server tools
    req.Tools.push_back(Tool{std::move(t.name), std::move(t.description), rawOf(t.schema)});
  }

  // Only "any" is renamed. An unknown type leaves ToolChoice unset. Example:
  // {"type":"tool","name":"f"} becomes mode "tool" with name f.
  if (choice_type == "any") {
    req.ToolChoice = ToolChoice{"required", ""};
  } else if (choice_type == "auto" || choice_type == "none") {
    req.ToolChoice = ToolChoice{choice_type, ""};
  } else if (choice_type == "tool") {
    req.ToolChoice = ToolChoice{"tool", choice_name};
  }
  return req;
}

// opts.Model, when set, replaces the client's model; reserve only sizes the writer's buffer up
// front.
base::Result<std::string> renderMessagesRequest(const Request& req, const RenderOptions& opts,
                                                const MessageSource& msgs, std::size_t reserve) {
  Writer w;
  w.Reserve(reserve);
  w.BeginObject();
  w.Key("model");
  w.String(opts.Model.empty() ? req.Model : opts.Model);
  if (!req.System.empty()) {
    w.Key("system");
    w.String(req.System);
  }
  w.Key("messages");
  WireWriter wire(w, "content");
  base::Error err = msgs([&](const Message& m) -> base::Error {
    // Tool results and the user's next words travel in one user message.
    std::string_view role = m.Role == "assistant" ? "assistant" : "user";
    // Parts are written in their stored order, and wire.Part is called with the role before each
    // block. A part with no call, no result and empty text writes nothing.
    for (const Part& p : m.Parts) {
      if (p.ToolCall) {
        // A call whose arguments argsObject rejects fails the whole render, unlike the lenient
        // conversion used for answers.
        auto input = argsObject(p.ToolCall->Arguments);
        if (!input.ok()) return input.error();
        wire.Part(role);
        writeBlock(w, OutBlock{.type = "tool_use",
                               .id = p.ToolCall->ID,
                               .name = p.ToolCall->Name,
                               .input = *input});
      } else if (p.ToolResult) {
        // The result text is sent as a JSON string and kept in a local because OutBlock holds only
        // a view of it.
        std::string content = quoted(p.ToolResult->Content);
        wire.Part(role);
        writeBlock(w, OutBlock{.type = "tool_result",
                               .tool_use_id = p.ToolResult->CallID,
                               .content = content,
                               .is_error = p.ToolResult->IsError});
      } else if (!p.Text.empty()) {
        wire.Part(role);
        writeBlock(w, OutBlock{.type = "text", .text = p.Text});
      }
    }
    return {};
  });
  // On error the half-written body is dropped and the error is returned; wire.Finish runs only
  // after every message succeeds.
  if (!err.ok()) return err;
  wire.Finish();
  if (!req.Tools.empty()) {
    w.Key("tools");
    w.BeginArray();
    for (const Tool& t : req.Tools) writeToolDecl(w, t, "input_schema");
    w.EndArray();
  }
  if (req.ToolChoice) {
    const std::string& mode = req.ToolChoice->Mode;
    // A mode outside these four writes no tool_choice at all. "required" goes out as "any", and
    // only "tool" carries a name.
    if (mode == "auto" || mode == "none" || mode == "required" || mode == "tool") {
      w.Key("tool_choice");
      w.BeginObject();
      w.Key("type");
      w.String(mode == "required" ? "any" : mode);
      if (mode == "tool") {
        w.Key("name");
        w.String(req.ToolChoice->Name);
      }
      w.EndObject();
    }
  }
  w.Key("max_tokens");
  // A zero or negative limit is replaced by defaultMaxTokens.
  w.Int(req.MaxTokens > 0 ? req.MaxTokens : defaultMaxTokens);
  writeSampling(w, req, "top_p", "stop_sequences");
  if (req.Stream) {
    w.Key("stream");
    w.Bool(true);
  }
  w.EndObject();
  return w.Take();
}

// Non-empty text blocks and tool_use blocks become parts in order; other blocks are dropped, and a
// missing stop_reason reads as "stop".
base::Result<Response> parseMessagesResponse(std::string_view body) {
  std::optional<Value> root = parseBody(body);
  Answer a;
  if (!root || !readAnswer(&*root, &a)) {
    return NewError("upstream messages response is malformed");
  }
  Response resp;
  resp.ID = std::move(a.id);
  resp.Model = std::move(a.model);
  resp.Usage = usageOf(a.usage);
  resp.StopReason = a.stop_reason ? readStop(*a.stop_reason) : "stop";
  for (Block& b : a.content) {
    if (b.type == "text" && !b.text.empty()) {
      resp.Parts.push_back(Part{std::move(b.text), std::nullopt, std::nullopt});
    } else if (b.type == "tool_use") {
      std::string args = inputArgs(b);
      resp.Parts.push_back(
          Part{{}, ToolCall{std::move(b.id), std::move(b.name), std::move(args)}, std::nullopt});
    }
  }
  return resp;
}

base::Result<std::string> renderMessagesResponse(const Response& resp) {
  Writer w;
  w.BeginObject();
  w.Key("id");
  // An empty ID is replaced by a fresh one with prefix "msg_", so the answer always has an id.
  w.String(resp.ID.empty() ? newID("msg_") : resp.ID);
  w.Key("type");
  w.String("message");
  w.Key("role");
  w.String("assistant");
  w.Key("model");
  w.String(resp.Model);
  w.Key("content");
  w.BeginArray();
  // Adjacent texts share one block, so a text block is written only once the
  // next block (or the end) is known.
  std::string pending_text;
  bool text_open = false;
  const auto flush_text = [&] {
    if (!text_open) return;
    writeBlock(w, OutBlock{.type = "text", .text = pending_text});
    pending_text.clear();
    text_open = false;
  };
  // Example: parts text "Hel", text "lo", a call, then text "!" write the blocks text "Hello",
  // tool_use, text "!". Tool results and empty texts never appear in an answer.
  for (const Part& p : resp.Parts) {
    if (p.ToolCall) {
      flush_text();
      // The lenient conversion is used here, so a call with bad arguments still renders instead of
      // failing the answer.
      std::string input = argsObjectLenient(p.ToolCall->Arguments);
      writeBlock(
          w,
          OutBlock{
              .type = "tool_use", .id = p.ToolCall->ID, .name = p.ToolCall->Name, .input = input});
    } else if (!p.ToolResult && !p.Text.empty()) {
      pending_text += p.Text;
      text_open = true;
    }
  }
  flush_text();
  w.EndArray();
  w.Key("stop_reason");
  w.String(writeStop(resp.StopReason));
  // stop_sequence is always null, since Response carries no matched sequence.
  w.Key("stop_sequence");
  w.Null();
  w.Key("usage");
  w.BeginObject();
  w.Key("input_tokens");
  w.Int(uncachedInput(resp.Usage));
  w.Key("output_tokens");
  w.Int(resp.Usage.OutputTokens);
  // Cache reads are listed only when nonzero. Reading this back through usageOf restores the same
  // InputTokens, for example 110 uncached + 40 read = 150.
  if (resp.Usage.CachedTokens != 0) {
    w.Key("cache_read_input_tokens");
    w.Int(resp.Usage.CachedTokens);
  }
  w.EndObject();
  w.EndObject();
  return w.Take();
}

namespace {

// Reads an Anthropic event stream into events.
class messagesDecoder final : public StreamDecoder {
 public:
  // Each frame holds one JSON event. Once message_stop or Close has finished the stream, later
  // frames yield nothing.
  base::Result<std::vector<Event>> Decode(const Frame& frame) override {
    std::vector<Event> out;
    if (finished_) return out;
    std::optional<Value> root = parseBody(frame.Data);
    StreamEvent ev;
    if (!root || !readEvent(&*root, &ev)) {
      return NewError("upstream messages stream event is malformed");
    }
    // The frame's event name takes priority over the JSON "type".
    const std::string& name = frame.Event.empty() ? ev.type : frame.Event;

    // The first event other than ping or error emits EventStart. The id, model and usage come only
    // from a message_start, so a stream that opens with another event starts with them empty.
    if (!started_ && name != "ping" && name != "error") {
      started_ = true;
      Event start;
      start.Kind = EventStart;
      if (ev.message) {
        start.ID = ev.message->id;
        start.Model = ev.message->model;
        usage_ = usageOf(ev.message->usage);
        start.Usage = usage_;
      }
      out.push_back(std::move(start));
    }

    if (name == "error") {
      out.push_back(errorEvent());
    } else if (name == "message_stop") {
      finish(&out);
    } else if (name == "message_delta") {
      // Counts missing from the delta keep their earlier values. Example: after message_start with
      // input 100 and cache_read 40, a delta with input 12 and no cache counts gives CachedTokens
      // 40 and InputTokens 12 + 40 + 0 = 52.
      if (ev.delta.stop_reason) stop_ = readStop(*ev.delta.stop_reason);
      if (ev.usage.output) usage_.OutputTokens = *ev.usage.output;
      if (ev.usage.input) {
        std::int64_t cached = ev.usage.cache_read.value_or(usage_.CachedTokens);
        usage_.CachedTokens = cached;
        // Cache writes are billed as input, as in a whole answer.
        usage_.InputTokens = *ev.usage.input + cached + ev.usage.cache_creation.value_or(0);
      }
    } else if (name == "content_block_start") {
      const Block& b = ev.block;
      if (b.type == "text" && !b.text.empty()) {
        out.push_back(textEvent(b.text));
      } else if (b.type == "tool_use") {
        // Tool calls are held by block index until their stop event. The start's input is
        // compacted with "" as the fallback, so toolEvent can tell unusable input from usable
        // input.
        pending_[ev.index] = blockState{b.id, b.name, compactJSON(rawOf(b.input), ""), {}};
      }
    } else if (name == "content_block_delta") {
      if (ev.delta.type == "text_delta" && !ev.delta.text.empty()) {
        out.push_back(textEvent(ev.delta.text));
      } else if (ev.delta.type == "input_json_delta") {
        auto it = pending_.find(ev.index);
        // Deltas for an index that has no pending tool_use block are dropped.
        if (it != pending_.end()) it->second.fragments += ev.delta.partial_json;
      }
    } else if (name == "content_block_stop") {
      auto it = pending_.find(ev.index);
      if (it != pending_.end()) {
        // A stop for a text block finds nothing pending and emits nothing.
        out.push_back(toolEvent(it->second));
        pending_.erase(it);
      }
    }
    return out;
  }

  // Handles a stream cut off before message_stop: pending tool calls and a finish event are still
  // emitted, and only once, because finish sets finished_.
  std::vector<Event> Close() override {
    std::vector<Event> out;
    if (!finished_) finish(&out);
    return out;
  }

  Usage UsageSoFar() const override { return usage_; }

  // Only message_stop ends a Messages stream.
  bool AwaitsEnd() const override { return !finished_; }

 private:
  // Gathers one tool_use block between its start and stop events.
  struct blockState {
    std::string id;
    std::string name;
    std::string initial;    // compacted "input" of the block start
    std::string fragments;  // partial_json pieces, joined
  };

  struct Delta {
    std::string type;
    std::string text;
    std::string partial_json;
    std::optional<std::string> stop_reason;
  };

  // One event of any of the stream's kinds; members the event lacks stay empty or unset.
  struct StreamEvent {
    std::string type;
    std::optional<Answer> message;
    std::int64_t index = 0;
    Block block;
    Delta delta;
    WireUsage usage;
  };

  // A malformed nested message, block or delta fails the whole frame, as does a bad usage object.
  static bool readEvent(const Value* v, StreamEvent* ev) {
    FieldReader r(v);
    ev->type = r.String("type");
    const Value* message = r.Object("message");
    ev->index = r.Int("index");
    const Value* block = r.Object("content_block");
    const Value* delta = r.Object("delta");
    const Value* usage = r.Object("usage");
    if (!r.ok()) return false;
    if (message != nullptr) {
      ev->message.emplace();
      if (!readAnswer(message, &*ev->message)) return false;
    }
    if (block != nullptr && !readBlock(*block, &ev->block)) return false;
    if (delta != nullptr) {
      FieldReader dr(delta);
      ev->delta.type = dr.String("type");
      ev->delta.text = dr.String("text");
      ev->delta.partial_json = dr.String("partial_json");
      ev->delta.stop_reason = dr.OptString("stop_reason");
      if (!dr.ok()) return false;
    }
    return readWireUsage(usage, &ev->usage);
  }

  // Streamed fragments take priority over the start's input, and joined fragments that fail to
  // compact are passed on as they are. Example: a start with input {"q":"x"} and no deltas yields
  // the start's compacted input, and with neither it yields "{}".
  static Event toolEvent(const blockState& b) {
    std::string args;
    if (!b.fragments.empty()) {
      args = compactJSON(b.fragments, b.fragments);
    } else if (!b.initial.empty()) {
      args = b.initial;
    } else {
      args = "{}";
    }
    Event e;
    e.Kind = EventToolCall;
    e.ToolCall = ToolCall{b.id, b.name, std::move(args)};
    return e;
  }

  // Pending calls are flushed in ascending index order, since pending_ is a std::map, ahead of the
  // single EventFinish; an unset stop reason becomes "stop".
  void finish(std::vector<Event>* out) {
    finished_ = true;
    for (const auto& [index, b] : pending_) out->push_back(toolEvent(b));
    pending_.clear();
    Event e;
    e.Kind = EventFinish;
    e.StopReason = stop_.empty() ? "stop" : stop_;
    e.Usage = usage_;
    out->push_back(std::move(e));
  }

  bool started_ = false;
  bool finished_ = false;
  std::map<std::int64_t, blockState> pending_;
  std::string stop_;
  Usage usage_;
};

// Writes events as an Anthropic event stream. Frame objects list their members
// sorted by name.
class messagesEncoder final : public StreamEncoder {
 public:
  // opts_.Model names the model when the first event carries none.
  explicit messagesEncoder(StreamOptions opts) : opts_(std::move(opts)) {}

  // Any event before EventStart first produces a message_start with a fresh id; an EventStart that
  // arrives later writes nothing.
  std::vector<Frame> Encode(const Event& event) override {
    std::vector<Frame> out;
    if (!started_) {
      if (event.Kind == EventStart) {
        start(&out, event.ID, event.Model, event.Usage);
        return out;
      }
      start(&out, "", "", Usage{});
    }
    switch (event.Kind) {
      case EventStart:
        break;
      case EventText:
        // Consecutive text events share one open text block. Its start frame carries empty text,
        // and the block stays open until a tool call or a finish closes it.
        if (!text_open_) {
          Writer w = open();
          w.Key("content_block");
          w.BeginObject();
          w.Key("text");
          w.String("");
          w.Key("type");
          w.String("text");
          w.EndObject();
          w.Key("index");
          w.Int(index_);
          push(&out, "content_block_start", std::move(w));
          text_open_ = true;
        }
        {
          Writer w = open();
          w.Key("delta");
          w.BeginObject();
          w.Key("text");
          w.String(event.Text);
          w.Key("type");
          w.String("text_delta");
          w.EndObject();
          w.Key("index");
          w.Int(index_);
          push(&out, "content_block_delta", std::move(w));
        }
        break;
      // A tool call is sent whole as one block: a start with empty input, one input_json_delta
      // holding all of the arguments, and a stop, after which the index moves on. Blank arguments
      // go out as "{}".
      case EventToolCall: {
        closeText(&out);
        const ToolCall& c = event.ToolCall;
        Writer ws = open();
        ws.Key("content_block");
        ws.BeginObject();
        ws.Key("id");
        ws.String(c.ID);
        ws.Key("input");
        ws.BeginObject();
        ws.EndObject();
        ws.Key("name");
        ws.String(c.Name);
        ws.Key("type");
        ws.String("tool_use");
        ws.EndObject();
        ws.Key("index");
        ws.Int(index_);
        push(&out, "content_block_start", std::move(ws));

        Writer wd = open();
        wd.Key("delta");
        wd.BeginObject();
        wd.Key("partial_json");
        wd.String(base::TrimSpace(c.Arguments).empty() ? std::string_view("{}")
                                                       : std::string_view(c.Arguments));
        wd.Key("type");
        wd.String("input_json_delta");
        wd.EndObject();
        wd.Key("index");
        wd.Int(index_);
        push(&out, "content_block_delta", std::move(wd));

        blockStop(&out);
        ++index_;
        break;
      }
      // Closes any open text block, then writes message_delta with the stop reason and the usage,
      // keys in name order and input_tokens uncached, followed by message_stop.
      case EventFinish: {
        closeText(&out);
        Writer w = open();
        w.Key("delta");
        w.BeginObject();
        w.Key("stop_reason");
        w.String(writeStop(event.StopReason));
        w.Key("stop_sequence");
        w.Null();
        w.EndObject();
        w.Key("type");
        w.String("message_delta");
        w.Key("usage");
        w.BeginObject();
        w.Key("cache_read_input_tokens");
        w.Int(event.Usage.CachedTokens);
        w.Key("input_tokens");
        w.Int(uncachedInput(event.Usage));
        w.Key("output_tokens");
        w.Int(event.Usage.OutputTokens);
        w.EndObject();
        w.EndObject();
        out.push_back(Frame{"message_delta", w.Take()});
        out.push_back(Frame{"message_stop", R"({"type":"message_stop"})"});
        break;
      }
      // Written in full here with the fixed type "api_error" and the event's message; no block is
      // closed and the index stays unchanged.
      case EventError: {
        Writer w;
        w.BeginObject();
        w.Key("error");
        w.BeginObject();
        w.Key("message");
        w.String(event.Message);
        w.Key("type");
        w.String("api_error");
        w.EndObject();
        w.Key("type");
        w.String("error");
        w.EndObject();
        out.push_back(Frame{"error", w.Take()});
        break;
      }
    }
    return out;
  }

 private:
  // message_start reports uncached input and zero output; the output count arrives only in the
  // final message_delta.
  void start(std::vector<Frame>* out, std::string_view id, std::string_view model,
             const Usage& usage) {
    started_ = true;
    Writer w;
    w.BeginObject();
    w.Key("message");
    w.BeginObject();
    w.Key("content");
    w.BeginArray();
    w.EndArray();
    w.Key("id");
    w.String(id.empty() ? newID("msg_") : std::string(id));
    w.Key("model");
    w.String(model.empty() ? std::string_view(opts_.Model) : model);
    w.Key("role");
    w.String("assistant");
    w.Key("stop_reason");
    w.Null();
    w.Key("stop_sequence");
    w.Null();
    w.Key("type");
    w.String("message");
    w.Key("usage");
    w.BeginObject();
    w.Key("input_tokens");
    w.Int(uncachedInput(usage));
    w.Key("output_tokens");
    w.Int(0);
    w.EndObject();
    w.EndObject();
    w.Key("type");
    w.String("message_start");
    w.EndObject();
    out->push_back(Frame{"message_start", w.Take()});
  }

  // A frame object whose members up to "type" the caller writes; push() adds
  // "type", the last member in name order for every frame that uses it.
  static Writer open() {
    Writer w;
    w.BeginObject();
    return w;
  }

  static void push(std::vector<Frame>* out, std::string_view name, Writer w) {
    w.Key("type");
    w.String(name);
    w.EndObject();
    out->push_back(Frame{std::string(name), w.Take()});
  }

  // blockStop leaves index_ unchanged, so each caller advances it after the stop frame.
  void blockStop(std::vector<Frame>* out) {
    Writer w = open();
    w.Key("index");
    w.Int(index_);
    push(out, "content_block_stop", std::move(w));
  }

  void closeText(std::vector<Frame>* out) {
    if (!text_open_) return;
    blockStop(out);
    ++index_;
    text_open_ = false;
  }

  StreamOptions opts_;
  bool started_ = false;
  // The index of the block being written or next to be opened; it rises by one after each closed
  // text block or tool call.
  std::int64_t index_ = 0;
  bool text_open_ = false;
};

}  // namespace

base::Result<std::unique_ptr<StreamDecoder>> newMessagesDecoder() {
  return std::unique_ptr<StreamDecoder>(std::make_unique<messagesDecoder>());
}

base::Result<std::unique_ptr<StreamEncoder>> newMessagesEncoder(const StreamOptions& opts) {
  return std::unique_ptr<StreamEncoder>(std::make_unique<messagesEncoder>(opts));
}

}  // namespace translate
