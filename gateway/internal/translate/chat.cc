// The OpenAI Chat Completions dialect: client requests and answers, upstream
// requests and answers, and both directions of the chunk stream.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "translate/dialects.h"
#include "translate/translate.h"

namespace translate {
namespace {

using base::json::Writer;

// ---- reading: the body shapes, checked whole before anything is interpreted ----

struct ToolCallIn {
  // The members of one entry in a message's "tool_calls" array. The arguments stay the string the
  // client sent and are not parsed as JSON here.
  std::optional<std::int64_t> index;
  std::string id;
  std::string name;
  std::string arguments;
};

// content points into the parsed tree, so a MessageIn must not outlive the Value it was read from.
// Its type is judged later by textParts, not here.
struct MessageIn {
  std::string role;
  const Value* content = nullptr;
  std::vector<ToolCallIn> tool_calls;
  std::string tool_call_id;
};

// present tells a "usage" object that was sent apart from an absent one, which zero counts alone
// cannot do.
struct UsageIn {
  bool present = false;
  Usage usage;
};

// A null array, meaning the member was absent, is accepted with nothing added. The first entry
// whose members have the wrong types returns false, and the entries read before it stay in *out.
// "type" is read only so its type gets checked.
bool readToolCalls(const Value* arr, std::vector<ToolCallIn>* out) {
  if (arr == nullptr) return true;
  for (const Value& el : arr->items()) {
    FieldReader r(&el);
    ToolCallIn tc;
    tc.index = r.OptInt("index");
    tc.id = r.String("id");
    r.String("type");
    FieldReader fn(r.Object("function"));
    tc.name = fn.String("name");
    tc.arguments = fn.String("arguments");
    if (!r.ok() || !fn.ok()) return false;
    out->push_back(std::move(tc));
  }
  return true;
}

// Every member is read before r.ok() is tested. The tool calls are read only when the message's
// own members passed. content is taken with Any, so any JSON type passes this check.
bool readMessage(const Value* v, MessageIn* out) {
  FieldReader r(v);
  out->role = r.String("role");
  out->content = r.Any("content");
  const Value* calls = r.Array("tool_calls");
  out->tool_call_id = r.String("tool_call_id");
  return r.ok() && readToolCalls(calls, &out->tool_calls);
}

// When "usage" is absent or not an object, the parent's state decides, so a wrong-typed usage
// fails through the parent reader. total_tokens is read only for its type check, because
// writeUsage recomputes the total.
bool readUsage(FieldReader& parent, UsageIn* out) {
  const Value* u = parent.Object("usage");
  if (u == nullptr) return parent.ok();
  FieldReader r(u);
  out->present = true;
  out->usage.InputTokens = r.Int("prompt_tokens");
  out->usage.OutputTokens = r.Int("completion_tokens");
  r.Int("total_tokens");
  FieldReader details(r.Object("prompt_tokens_details"));
  out->usage.CachedTokens = details.Int("cached_tokens");
  return r.ok() && details.ok();
}

// The root of a body that must be an object (JSON null reads as an empty one).
std::optional<Value> parseObject(std::string_view body) {
  // A root that is a number, string, array or unparsable text yields nullopt.
  auto v = parseBody(body);
  if (!v || !(v->is_object() || v->is_null())) return std::nullopt;
  return v;
}

// Known reasons map by name, with "function_call" folded into "tool_calls". Any other value,
// including an unknown one, becomes "stop".
std::string chatStop(std::string_view reason) {
  if (reason == "length") return "length";
  if (reason == "tool_calls" || reason == "function_call") return "tool_calls";
  if (reason == "content_filter") return "content_filter";
  return "stop";
}

// A part with empty text, the given call and no tool result.
Part toolCallPart(std::string id, std::string name, std::string args) {
  return Part{{}, ToolCall{std::move(id), std::move(name), std::move(args)}, std::nullopt};
}

// A part counts as text when it carries neither a tool call nor a tool result.
bool isTextPart(const Part& p) { return !p.ToolCall && !p.ToolResult; }

// ---- writing ----

void writeUsage(Writer& w, const Usage& u) {
  // total_tokens is always written as the sum of input and output tokens, never taken from
  // upstream. For example, 12 in and 5 out write 17.
  w.BeginObject();
  w.Key("prompt_tokens");
  w.Int(u.InputTokens);
  w.Key("completion_tokens");
  w.Int(u.OutputTokens);
  w.Key("total_tokens");
  w.Int(u.InputTokens + u.OutputTokens);
  w.Key("prompt_tokens_details");
  w.BeginObject();
  w.Key("cached_tokens");
  w.Int(u.CachedTokens);
  w.EndObject();
  w.EndObject();
}

// A tool call entry: "index" (when given), "id" and "type" (when not empty),
// "function" with "name" (when not empty) and "arguments".
void writeToolCall(Writer& w, std::optional<std::int64_t> index, std::string_view id,
                   std::string_view type, std::string_view name, std::string_view args) {
  // The encoder relies on the empty-string omissions to send a call in two pieces: first id, type
  // and name, then only index and arguments. "arguments" is always written, even when empty.
  w.BeginObject();
  if (index) {
    w.Key("index");
    w.Int(*index);
  }
  if (!id.empty()) {
    w.Key("id");
    w.String(id);
  }
  if (!type.empty()) {
    w.Key("type");
    w.String(type);
  }
  w.Key("function");
  w.BeginObject();
  if (!name.empty()) {
    w.Key("name");
    w.String(name);
  }
  w.Key("arguments");
  w.String(args);
  w.EndObject();
  w.EndObject();
}

// An assistant message: text parts concatenated, tool-call parts as "tool_calls".
// An empty text is written as null when empty_text_is_null, otherwise only when
// tool calls stand in for it.
void writeAssistant(Writer& w, const std::vector<Part>& parts, bool blank_args_as_object,
                    bool empty_text_is_null) {
  // Tool-result parts are skipped. Texts join with no separator. Example: one empty text part plus
  // one call gives null content whether or not empty_text_is_null is set; with no calls, a string
  // "" is written unless empty_text_is_null is set.
  std::string text;
  bool has_calls = false;
  for (const Part& p : parts) {
    if (p.ToolCall) {
      has_calls = true;
    } else if (!p.ToolResult) {
      text += p.Text;
    }
  }
  w.BeginObject();
  w.Key("role");
  w.String("assistant");
  w.Key("content");
  if (!text.empty() || (!empty_text_is_null && !has_calls)) {
    w.String(text);
  } else {
    w.Null();
  }
  if (has_calls) {
    w.Key("tool_calls");
    w.BeginArray();
    for (const Part& p : parts) {
      if (!p.ToolCall) continue;
      std::string_view args = p.ToolCall->Arguments;
      // Only whitespace or nothing, such as "  ", becomes "{}" when blank_args_as_object is set.
      if (blank_args_as_object && base::TrimSpace(args).empty()) args = "{}";
      writeToolCall(w, std::nullopt, p.ToolCall->ID, "function", p.ToolCall->Name, args);
    }
    w.EndArray();
  }
  w.EndObject();
}

// tool_call_id is written only when it is not empty, so user and system messages never carry it.
void writeSimpleMessage(Writer& w, std::string_view role, std::string_view content,
                        std::string_view tool_call_id) {
  w.BeginObject();
  w.Key("role");
  w.String(role);
  w.Key("content");
  w.String(content);
  if (!tool_call_id.empty()) {
    w.Key("tool_call_id");
    w.String(tool_call_id);
  }
  w.EndObject();
}

// ---- stream decoder ----

class chatDecoder final : public StreamDecoder {
 public:
  // Once finished, every later frame yields no events. A "[DONE]" frame, spaces allowed around it,
  // ends the stream and flushes any calls still pending.
  base::Result<std::vector<Event>> Decode(const Frame& frame) override {
    std::vector<Event> out;
    if (finished_) return out;
    if (base::TrimSpace(frame.Data) == "[DONE]") {
      finish(&out);
      return out;
    }
    // Read once, in one pass over the text; only the strings events carry are
    // decoded, the first chunk's id and model among them.
    chatChunk& c = chunks_.ReadWhole(frame.Data, !started_);
    // A malformed chunk fails the whole Decode call. An upstream error chunk becomes a single
    // EventError and leaves the decoder neither started nor finished.
    if (c.facts.verdict == chatChunkFacts::kMalformed) {
      return NewError("upstream chat stream chunk is malformed");
    }
    if (c.facts.verdict == chatChunkFacts::kUpstreamError) {
      Event e;
      e.Kind = EventError;
      e.Message = "upstream reported an error";
      out.push_back(std::move(e));
      return out;
    }
    // The first accepted chunk yields EventStart exactly once. ReadWhole decodes id and model only
    // while !started_, so later chunks never pay for them.
    if (!started_) {
      started_ = true;
      Event e;
      e.Kind = EventStart;
      e.ID = std::move(c.id);
      e.Model = std::move(c.model);
      out.push_back(std::move(e));
    }
    // Each chunk that carries usage replaces the usage held before.
    if (c.facts.usage) usage_ = *c.facts.usage;
    for (chatChunkChoice& ch : c.choices) {
      // readChunk keeps no choices after one whose content fails, so the failing choice is the
      // last one kept.
      if (!ch.content_error.empty()) return NewError(ch.content_error);
      for (std::string& t : ch.texts) {
        Event e;
        e.Kind = EventText;
        e.Text = std::move(t);
        out.push_back(std::move(e));
      }
      // Deltas merge by stream index, and a missing index counts as 0. A present id replaces the
      // held one, while name and argument fragments append. Example: {index 0, id "a", name "f",
      // args "{\"x"} then {index 0, args ":1}"} gives call a, name f, args {"x":1}.
      for (chatChunkChoice::Call& tc : ch.calls) {
        std::int64_t idx = tc.index.value_or(0);
        ToolCall& call = pending_[idx];
        if (!tc.id.empty()) call.ID = std::move(tc.id);
        if (!tc.name.empty()) call.Name += tc.name;
        call.Arguments += tc.arguments;
      }
      // A finish_reason emits the pending calls at once. A later [DONE] or Close then emits only
      // EventFinish.
      if (ch.finish) {
        stop_ = chatStop(*ch.finish);
        flush(&out);
      }
    }
    return out;
  }

  // Covers streams that end without "[DONE]", so EventFinish is emitted once on either path.
  std::vector<Event> Close() override {
    std::vector<Event> out;
    if (!finished_) finish(&out);
    return out;
  }

  Usage UsageSoFar() const override { return usage_; }

 private:
  // Calls go out in ascending index order. A call without an id gets a fresh "call_" id. tools_ is
  // set only when at least one call was emitted.
  void flush(std::vector<Event>* out) {
    if (pending_.empty()) return;
    for (auto& [idx, call] : pending_) {
      Event e;
      e.Kind = EventToolCall;
      e.ToolCall.ID = call.ID.empty() ? newID("call_") : std::move(call.ID);
      e.ToolCall.Name = std::move(call.Name);
      e.ToolCall.Arguments = compactJSON(call.Arguments, call.Arguments);
      out->push_back(std::move(e));
    }
    pending_.clear();
    tools_ = true;
  }

  // finished_ is set before flushing. Any emitted tool call forces "tool_calls" even if upstream
  // said "stop"; with no finish_reason seen, the reason is "stop".
  void finish(std::vector<Event>* out) {
    finished_ = true;
    flush(out);
    Event e;
    e.Kind = EventFinish;
    e.StopReason = tools_ ? "tool_calls" : (stop_.empty() ? "stop" : stop_);
    e.Usage = usage_;
    out->push_back(std::move(e));
  }

  chatChunkReader chunks_;
  bool started_ = false;
  bool finished_ = false;
  std::map<std::int64_t, ToolCall> pending_;  // by stream index, emitted in index order
  bool tools_ = false;
  // The last finish_reason seen, mapped by chatStop; empty until one arrives.
  std::string stop_;
  Usage usage_;
};

// ---- stream encoder ----

class chatEncoder final : public StreamEncoder {
 public:
  explicit chatEncoder(StreamOptions opts) : opts_(std::move(opts)) {}

  std::vector<Frame> Encode(const Event& ev) override {
    std::vector<Frame> out;
    // Whatever the first event is, the stream opens with a role chunk. Its id and model come from
    // that event only when it is EventStart with non-empty values; otherwise a fresh "chatcmpl-"
    // id and opts_.Model are used. created_ stays fixed for every chunk.
    if (!started_) {
      started_ = true;
      created_ = nowUnix();
      const bool start = ev.Kind == EventStart;
      id_ = start && !ev.ID.empty() ? ev.ID : newID("chatcmpl-");
      model_ = start && !ev.Model.empty() ? ev.Model : opts_.Model;
      out.push_back(chunk([](Writer& w) {
        w.Key("role");
        w.String("assistant");
        w.Key("content");
        w.String("");
      }));
    }
    switch (ev.Kind) {
      case EventStart:
        break;
      case EventText:
        out.push_back(chunk([&](Writer& w) {
          w.Key("content");
          w.String(ev.Text);
        }));
        break;
      case EventToolCall: {
        // Each call takes the next choice-level index, 0, 1 and so on. It is sent as two chunks:
        // id, type and name with empty arguments, then index and arguments only.
        const std::int64_t k = next_tool_++;
        out.push_back(chunk([&](Writer& w) {
          w.Key("tool_calls");
          w.BeginArray();
          writeToolCall(w, k, ev.ToolCall.ID, "function", ev.ToolCall.Name, "");
          w.EndArray();
        }));
        out.push_back(chunk([&](Writer& w) {
          w.Key("tool_calls");
          w.BeginArray();
          writeToolCall(w, k, "", "", "", ev.ToolCall.Arguments);
          w.EndArray();
        }));
        break;
      }
      case EventFinish:
        // The finish chunk has an empty delta. The usage chunk follows only when IncludeUsage is
        // set, and it carries an empty choices array.
        out.push_back(chunk([](Writer&) {}, ev.StopReason));
        if (opts_.IncludeUsage) out.push_back(usageChunk(ev.Usage));
        break;
      case EventError: {
        // An error frame carries no chunk head (id, model, created); it holds only the error
        // object.
        Writer w;
        w.BeginObject();
        w.Key("error");
        w.BeginObject();
        w.Key("code");
        w.String("UPSTREAM_ERROR");
        w.Key("message");
        w.String(ev.Message);
        w.EndObject();
        w.EndObject();
        out.push_back(Frame{{}, w.Take()});
        break;
      }
    }
    return out;
  }

 private:
  // Leaves the "choices" key open, so every caller must write its value and then close the object.
  void head(Writer& w) {
    w.BeginObject();
    w.Key("id");
    w.String(id_);
    w.Key("object");
    w.String("chat.completion.chunk");
    w.Key("created");
    w.Int(created_);
    w.Key("model");
    w.String(model_);
    w.Key("choices");
  }

  // Every chunk holds exactly one choice with index 0. finish_reason is null unless finish is
  // given.
  template <class DeltaFn>
  Frame chunk(DeltaFn delta, std::optional<std::string_view> finish = std::nullopt) {
    Writer w;
    head(w);
    w.BeginArray();
    w.BeginObject();
    w.Key("index");
    w.Int(0);
    w.Key("delta");
    w.BeginObject();
    delta(w);
    w.EndObject();
    w.Key("finish_reason");
    if (finish) {
      w.String(*finish);
    } else {
      w.Null();
    }
    w.EndObject();
    w.EndArray();
    w.EndObject();
    return Frame{{}, w.Take()};
  }

  // Choices are written as [] so the usage stands alone in its chunk.
  Frame usageChunk(const Usage& u) {
    Writer w;
    head(w);
    w.BeginArray();
    w.EndArray();
    w.Key("usage");
    writeUsage(w, u);
    w.EndObject();
    return Frame{{}, w.Take()};
  }

  StreamOptions opts_;
  bool started_ = false;
  std::string id_;
  std::string model_;
  std::int64_t created_ = 0;
  std::int64_t next_tool_ = 0;
};

}  // namespace

// Absent or null gives no choice. A string is kept verbatim as the mode, for example "auto". An
// object gives mode "tool", named by function.name or, when that is empty, by its own "name",
// possibly empty. Any other type, or wrong member types, is an error.
base::Result<std::optional<ToolChoice>> parseChatToolChoice(const Value* v) {
  if (v == nullptr || v->is_null()) return std::optional<ToolChoice>();
  if (v->is_string()) return std::optional<ToolChoice>(ToolChoice{v->str(), {}});
  if (v->is_object()) {
    FieldReader r(v);
    r.String("type");
    FieldReader fn(r.Object("function"));
    std::string name = fn.String("name");
    std::string own = r.String("name");
    if (r.ok() && fn.ok()) {
      return std::optional<ToolChoice>(ToolChoice{"tool", name.empty() ? own : name});
    }
  }
  return NewError("tool_choice is malformed");
}

// Messages are walked twice: the first pass checks every member type, the second interprets
// content. A type error anywhere in the body therefore reports kBad before any content or role
// error.
base::Result<Request> parseChatRequest(std::string_view body, const MessageFunc* each) {
  static constexpr std::string_view kBad = "body is not a valid chat completions request";
  // A large body's messages are read one at a time (see parseRequestBody).
  std::optional<Value> root = parseRequestBody(body);
  if (!root || !(root->is_object() || root->is_null())) return NewError(std::string(kBad));
  FieldReader r(&*root);
  Request req;
  req.Model = r.String("model");
  std::optional<Value> tools_tree, choice_tree, stop_tree, so_tree;
  const Value* msgs = r.Array("messages");
  const Value* tools = deepen(r.Array("tools"), &tools_tree);
  const Value* tool_choice = deepen(r.Any("tool_choice"), &choice_tree);
  std::optional<std::int64_t> max_tokens = r.OptInt("max_tokens");
  std::optional<std::int64_t> max_completion = r.OptInt("max_completion_tokens");
  req.Temperature = r.OptDouble("temperature");
  req.TopP = r.OptDouble("top_p");
  const Value* stop = deepen(r.Any("stop"), &stop_tree);
  req.Stream = r.Bool("stream");
  FieldReader so(deepen(r.Object("stream_options"), &so_tree));
  req.IncludeUsage = so.Bool("include_usage");
  bool ok = r.ok() && so.ok();

  // Member types are checked for the whole body before any content is judged.
  if (ok && msgs != nullptr) {
    // One MessageIn is reused across items and reset each time, so no tool calls carry over.
    MessageIn m;
    ok = eachItem(*msgs, [&](const Value& v) {
           m = MessageIn{};
           return readMessage(&v, &m) ? base::Error() : NewError(std::string(kBad));
         }).ok();
  }
  std::vector<Tool> tool_list;
  if (ok && tools != nullptr) {
    for (const Value& el : tools->items()) {
      FieldReader t(&el);
      std::string type = t.String("type");
      FieldReader fn(t.Object("function"));
      Tool tool;
      tool.Name = fn.String("name");
      tool.Description = fn.String("description");
      if (const Value* p = fn.Any("parameters")) tool.Parameters = std::string(p->raw());
      if (!(ok = t.ok() && fn.ok())) break;
      // A tool of any other type is checked but dropped.
      if (type == "function" || type.empty()) tool_list.push_back(std::move(tool));
    }
  }
  if (!ok) return NewError(std::string(kBad));

  // max_completion_tokens wins when both fields are sent. Example: max_tokens 100 and
  // max_completion_tokens 200 give 200. With neither sent, the value is 0.
  req.MaxTokens = max_completion ? *max_completion : max_tokens.value_or(0);
  auto stops = stopStrings(stop);
  if (!stops.ok()) return stops.error();
  req.Stop = std::move(stops).value();

  // System and developer messages from any position are gathered into req.System and never reach
  // the sink.
  std::vector<std::string> system;
  MessageSink sink(&req.Messages, each);
  auto message = [&](const Value& v) -> base::Error {
    MessageIn m;
    (void)readMessage(&v, &m);  // read above
    auto texts = textParts(m.content);
    if (!texts.ok()) return texts.error();
    if (m.role == "system" || m.role == "developer") {
      for (std::string& t : *texts) system.push_back(std::move(t));
      return {};
    }
    // A tool message becomes one ToolResult part with its texts joined and the error flag false.
    if (m.role == "tool") {
      std::vector<Part> parts(1);
      parts[0].ToolResult = ToolResult{std::move(m.tool_call_id), joinLines(*texts), false};
      return sink.Append("tool", std::move(parts));
    }
    if (m.role == "user") return sink.Append("user", textPartsOf(std::move(texts).value()));
    if (m.role == "assistant") {
      std::vector<Part> parts = textPartsOf(std::move(texts).value());
      for (ToolCallIn& tc : m.tool_calls) {
        parts.push_back(
            toolCallPart(std::move(tc.id), std::move(tc.name), std::move(tc.arguments)));
      }
      return sink.Append("assistant", std::move(parts));
    }
    // Any other role fails the whole request.
    return NewError("unsupported message role " + base::Quote(m.role));
  };
  if (msgs != nullptr) {
    if (base::Error err = eachItem(*msgs, message); !err.ok()) return err;
  }
  if (base::Error err = sink.Finish(); !err.ok()) return err;
  req.System = joinSystem(system);
  req.Tools = std::move(tool_list);
  // tool_choice is judged only after every message was accepted, so a message error is reported
  // first.
  auto choice = parseChatToolChoice(tool_choice);
  if (!choice.ok()) return choice.error();
  req.ToolChoice = std::move(choice).value();
  return req;
}

// opts.Model overrides the request's model. req.System goes first as a system message. Each tool
// result becomes its own "tool" message. A user message with no text parts is left out entirely.
base::Result<std::string> renderChatRequest(const Request& req, const RenderOptions& opts,
                                            const MessageSource& msgs, std::size_t reserve) {
  Writer w;
  w.Reserve(reserve);
  w.BeginObject();
  w.Key("model");
  w.String(opts.Model.empty() ? req.Model : opts.Model);
  w.Key("messages");
  w.BeginArray();
  if (!req.System.empty()) writeSimpleMessage(w, "system", req.System, "");
  base::Error read = msgs([&](const Message& m) -> base::Error {
    if (m.Role == "tool") {
      for (const Part& p : m.Parts) {
        if (p.ToolResult)
          writeSimpleMessage(w, "tool", p.ToolResult->Content, p.ToolResult->CallID);
      }
    } else if (m.Role == "user") {
      std::vector<const std::string*> texts;
      for (const Part& p : m.Parts) {
        if (isTextPart(p)) texts.push_back(&p.Text);
      }
      // One text is sent as a plain string; two or more become an array of text parts.
      if (texts.size() == 1) {
        writeSimpleMessage(w, "user", *texts[0], "");
      } else if (texts.size() > 1) {
        w.BeginObject();
        w.Key("role");
        w.String("user");
        w.Key("content");
        w.BeginArray();
        for (const std::string* t : texts) {
          w.BeginObject();
          w.Key("type");
          w.String("text");
          w.Key("text");
          w.String(*t);
          w.EndObject();
        }
        w.EndArray();
        w.EndObject();
      }
    } else if (m.Role == "assistant") {
      writeAssistant(w, m.Parts, /*blank_args_as_object=*/true, /*empty_text_is_null=*/true);
    }
    return {};
  });
  // The source was read once already, so this cannot fail unless memory does.
  if (!read.ok()) return read;
  w.EndArray();
  if (!req.Tools.empty()) {
    w.Key("tools");
    w.BeginArray();
    for (const Tool& t : req.Tools) {
      w.BeginObject();
      w.Key("type");
      w.String("function");
      w.Key("function");
      writeToolDecl(w, t, "parameters");
      w.EndObject();
    }
    w.EndArray();
  }
  if (req.ToolChoice) {
    const std::string& mode = req.ToolChoice->Mode;
    // Other modes without a name, "tool" aside, write no tool_choice at all.
    if (mode == "auto" || mode == "none" || mode == "required") {
      w.Key("tool_choice");
      w.String(mode);
    } else if (mode == "tool") {
      w.Key("tool_choice");
      w.BeginObject();
      w.Key("function");
      w.BeginObject();
      w.Key("name");
      w.String(req.ToolChoice->Name);
      w.EndObject();
      w.Key("type");
      w.String("function");
      w.EndObject();
    }
  }
  if (req.MaxTokens > 0) {
    // Any MaxTokensField other than "max_completion_tokens" writes "max_tokens". A zero MaxTokens
    // writes neither field.
    w.Key(opts.MaxTokensField == "max_completion_tokens" ? "max_completion_tokens" : "max_tokens");
    w.Int(req.MaxTokens);
  }
  writeSampling(w, req, "top_p", "stop");
  // include_usage is always requested when streaming, whatever the client asked for, so the
  // decoder can report usage.
  if (req.Stream) {
    w.Key("stream");
    w.Bool(true);
    w.Key("stream_options");
    w.BeginObject();
    w.Key("include_usage");
    w.Bool(true);
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

// The types of every choice are checked first. Only choices with index 0, an absent index
// included, supply parts, so several such choices concatenate and the last finish_reason wins. Any
// tool call forces "tool_calls" over upstream's reason.
base::Result<Response> parseChatResponse(std::string_view body) {
  static constexpr std::string_view kBad = "upstream chat response is malformed";
  auto root = parseObject(body);
  if (!root) return NewError(std::string(kBad));
  FieldReader r(&*root);
  Response resp;
  resp.ID = r.String("id");
  resp.Model = r.String("model");
  const Value* choices = r.Array("choices");
  UsageIn usage;
  bool ok = readUsage(r, &usage);
  struct ChoiceIn {
    std::int64_t index = 0;
    MessageIn message;
    std::optional<std::string> finish;
  };
  std::vector<ChoiceIn> cs;
  if (choices != nullptr) {
    for (const Value& el : choices->items()) {
      FieldReader c(&el);
      ChoiceIn ch;
      ch.index = c.OptInt("index").value_or(0);
      ok = ok && readMessage(c.Object("message"), &ch.message);
      ch.finish = c.OptString("finish_reason");
      ok = ok && c.ok();
      cs.push_back(std::move(ch));
    }
  }
  if (!ok || !r.ok()) return NewError(std::string(kBad));
  resp.Usage = usage.usage;
  // Stays "stop" when no index-0 choice gives a finish_reason.
  resp.StopReason = "stop";
  bool has_calls = false;
  for (ChoiceIn& ch : cs) {
    if (ch.index != 0) continue;
    auto texts = textParts(ch.message.content);
    if (!texts.ok()) return texts.error();
    for (std::string& t : *texts)
      resp.Parts.push_back(Part{std::move(t), std::nullopt, std::nullopt});
    for (ToolCallIn& tc : ch.message.tool_calls) {
      resp.Parts.push_back(
          toolCallPart(std::move(tc.id), std::move(tc.name), std::move(tc.arguments)));
      has_calls = true;
    }
    if (ch.finish) resp.StopReason = chatStop(*ch.finish);
  }
  if (has_calls) resp.StopReason = "tool_calls";
  return resp;
}

// Always writes one choice with index 0. An empty id is replaced by a fresh "chatcmpl-" id, and
// created is the current time.
base::Result<std::string> renderChatResponse(const Response& resp) {
  Writer w;
  w.BeginObject();
  w.Key("id");
  w.String(resp.ID.empty() ? newID("chatcmpl-") : resp.ID);
  w.Key("object");
  w.String("chat.completion");
  w.Key("created");
  w.Int(nowUnix());
  w.Key("model");
  w.String(resp.Model);
  w.Key("choices");
  w.BeginArray();
  w.BeginObject();
  w.Key("index");
  w.Int(0);
  w.Key("message");
  // Here empty text with no tool calls is written as "", not null, and tool-call arguments are
  // passed through unchanged.
  writeAssistant(w, resp.Parts, /*blank_args_as_object=*/false, /*empty_text_is_null=*/false);
  w.Key("finish_reason");
  w.String(resp.StopReason);
  w.EndObject();
  w.EndArray();
  w.Key("usage");
  writeUsage(w, resp.Usage);
  w.EndObject();
  return w.Take();
}

// Each call makes a fresh decoder that holds per-stream state, so one decoder must not serve two
// streams.
base::Result<std::unique_ptr<StreamDecoder>> newChatDecoder() {
  return std::unique_ptr<StreamDecoder>(std::make_unique<chatDecoder>());
}

// The encoder keeps its own copy of opts, and per-stream state such as the id and tool index, so
// use one encoder per stream.
base::Result<std::unique_ptr<StreamEncoder>> newChatEncoder(const StreamOptions& opts) {
  return std::unique_ptr<StreamEncoder>(std::make_unique<chatEncoder>(opts));
}

}  // namespace translate
