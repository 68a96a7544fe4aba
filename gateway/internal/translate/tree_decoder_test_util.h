// A chat stream decoder that reads each chunk as a whole parsed tree with
// FieldReader: the reference the one-pass chunk reader is checked against.
#ifndef PLEXMOOR_TRANSLATE_TREE_DECODER_TEST_UTIL_H_
#define PLEXMOOR_TRANSLATE_TREE_DECODER_TEST_UTIL_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "translate/dialects.h"
#include "translate/translate.h"

namespace translate::testing {
namespace tree {

struct ToolCallIn {
  std::optional<std::int64_t> index;
  std::string id;
  std::string name;
  std::string arguments;
};

struct UsageIn {
  bool present = false;
  Usage usage;
};

// Returns true for an absent array, and false at the first element whose reads fail; elements
// before that one stay appended to out.
inline bool readToolCalls(const Value* arr, std::vector<ToolCallIn>* out) {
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
    // Both the element reader and its nested "function" reader must be checked, since a failure in
    // either leaves the call unusable.
    if (!r.ok() || !fn.ok()) return false;
    out->push_back(std::move(tc));
  }
  return true;
}

inline bool readUsage(FieldReader& parent, UsageIn* out) {
  const Value* u = parent.Object("usage");
  // An absent "usage" leaves out->present false, and the result is the parent reader's state
  // alone.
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
inline std::optional<Value> parseObject(std::string_view body) {
  auto v = parseBody(body);
  // A null root is accepted here, and any other non-object root is rejected as malformed.
  if (!v || !(v->is_object() || v->is_null())) return std::nullopt;
  return v;
}

// Maps an upstream finish reason to a stop reason, for example "function_call" to "tool_calls",
// with any unlisted value, such as "eos", falling back to "stop".
inline std::string chatStop(std::string_view reason) {
  if (reason == "length") return "length";
  if (reason == "tool_calls" || reason == "function_call") return "tool_calls";
  if (reason == "content_filter") return "content_filter";
  return "stop";
}

// Keeps state across frames: the start event is sent once, tool-call fragments are merged by index
// until a finish reason or the end of the stream, and the last usage seen is reported at the
// finish.
class treeChatDecoder final : public StreamDecoder {
 public:
  base::Result<std::vector<Event>> Decode(const Frame& frame) override {
    std::vector<Event> out;
    // After the stream has finished, every later frame yields no events.
    if (finished_) return out;
    if (base::TrimSpace(frame.Data) == "[DONE]") {
      finish(&out);
      return out;
    }
    // Every field is read before any event is built, so a chunk that fails the check at the end
    // emits nothing and does not mark the stream as started.
    auto root = parseObject(frame.Data);
    if (!root) return NewError("upstream chat stream chunk is malformed");
    FieldReader r(&*root);
    std::string id = r.String("id");
    std::string model = r.String("model");
    const Value* err = r.Any("error");
    const Value* choices = r.Array("choices");
    UsageIn usage;
    bool ok = readUsage(r, &usage);
    struct ChoiceIn {
      std::int64_t index = 0;
      const Value* content = nullptr;
      std::vector<ToolCallIn> calls;
      std::optional<std::string> finish;
    };
    std::vector<ChoiceIn> cs;
    if (choices != nullptr) {
      for (const Value& el : choices->items()) {
        FieldReader c(&el);
        ChoiceIn ch;
        ch.index = c.OptInt("index").value_or(0);
        FieldReader delta(c.Object("delta"));
        ch.content = delta.Any("content");
        ok = ok && readToolCalls(delta.Array("tool_calls"), &ch.calls);
        ch.finish = c.OptString("finish_reason");
        ok = ok && c.ok() && delta.ok();
        cs.push_back(std::move(ch));
      }
    }
    if (!ok || !r.ok()) return NewError("upstream chat stream chunk is malformed");

    // An error chunk emits only the error event and returns before the start event, leaving
    // started_ unchanged.
    if (err != nullptr && !err->is_null()) {
      Event e;
      e.Kind = EventError;
      e.Message = "upstream reported an error";
      out.push_back(std::move(e));
      return out;
    }
    if (!started_) {
      started_ = true;
      Event e;
      e.Kind = EventStart;
      e.ID = std::move(id);
      e.Model = std::move(model);
      out.push_back(std::move(e));
    }
    // A later usage block replaces an earlier one rather than adding to it.
    if (usage.present) usage_ = usage.usage;
    for (ChoiceIn& ch : cs) {
      // Only choice 0 is decoded, and a choice with no "index" counts as 0.
      if (ch.index != 0) continue;
      auto texts = textParts(ch.content);
      if (!texts.ok()) return texts.error();
      for (std::string& t : *texts) {
        Event e;
        e.Kind = EventText;
        e.Text = std::move(t);
        out.push_back(std::move(e));
      }
      for (ToolCallIn& tc : ch.calls) {
        // Fragments merge per stream index: a non-empty id replaces the stored one, while names
        // and arguments concatenate, so the arguments `{"a":` and then `1}` become `{"a":1}`.
        std::int64_t idx = tc.index.value_or(0);
        ToolCall& call = pending_[idx];
        if (!tc.id.empty()) call.ID = std::move(tc.id);
        if (!tc.name.empty()) call.Name += tc.name;
        call.Arguments += tc.arguments;
      }
      // A finish reason records the stop reason and emits the calls gathered so far, so calls that
      // arrive later start a fresh set.
      if (ch.finish) {
        stop_ = chatStop(*ch.finish);
        flush(&out);
      }
    }
    return out;
  }

  // Ends a stream that never got "[DONE]", emitting any pending calls and the finish event once.
  std::vector<Event> Close() override {
    std::vector<Event> out;
    if (!finished_) finish(&out);
    return out;
  }

  Usage UsageSoFar() const override { return usage_; }

 private:
  // Does nothing when no calls are pending, so tools_ is set only once at least one call has been
  // emitted.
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

  void finish(std::vector<Event>* out) {
    finished_ = true;
    flush(out);
    Event e;
    e.Kind = EventFinish;
    // Emitted calls override the upstream reason: a finish_reason of "length" after a flushed call
    // still reports "tool_calls".
    e.StopReason = tools_ ? "tool_calls" : (stop_.empty() ? "stop" : stop_);
    e.Usage = usage_;
    out->push_back(std::move(e));
  }

  bool started_ = false;
  bool finished_ = false;
  std::map<std::int64_t, ToolCall> pending_;  // by stream index, emitted in index order
  bool tools_ = false;
  std::string stop_;
  Usage usage_;
};

}  // namespace tree

using tree::treeChatDecoder;

// What a decoder made of one frame, with generated tool-call ids (which are
// random) replaced by "call_*", so that two decoders' outputs compare.
inline std::string decodedText(const base::Result<std::vector<Event>>& r) {
  // A failed result is rendered as its error text, so two decoders match only when they fail with
  // the same message.
  if (!r.ok()) return "error: " + r.error().text();
  std::string out;
  for (const Event& ev : *r) {
    std::string id = ev.ToolCall.ID;
    // A generated id has 29 characters: "call_" followed by 24 lowercase hex digits, and only ids
    // of that shape are masked.
    if (id.size() == 29 && id.starts_with("call_") &&
        id.find_first_not_of("0123456789abcdef", 5) == std::string::npos) {
      id = "call_*";
    }
    // Writes one line per event, with fields split by "|" and the three usage counts split by
    // commas.
    out += std::to_string(static_cast<int>(ev.Kind)) + "|" + ev.ID + "|" + ev.Model + "|" +
           ev.Text + "|" + id + "|" + ev.ToolCall.Name + "|" + ev.ToolCall.Arguments + "|" +
           ev.StopReason + "|" + std::to_string(ev.Usage.InputTokens) + "," +
           std::to_string(ev.Usage.OutputTokens) + "," + std::to_string(ev.Usage.CachedTokens) +
           "|" + ev.Message + "\n";
  }
  return out;
}

}  // namespace translate::testing

#endif  // PLEXMOOR_TRANSLATE_TREE_DECODER_TEST_UTIL_H_
