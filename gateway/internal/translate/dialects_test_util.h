// Test helpers for the dialect conversions: readable one-line dumps of the
// intermediate values, and whole-stream decoding and encoding.
#ifndef PLEXMOOR_TRANSLATE_DIALECTS_TEST_UTIL_H_
#define PLEXMOOR_TRANSLATE_DIALECTS_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "translate/translate.h"

namespace translate::testing {

// Compacted text when raw is valid JSON, else raw unchanged, so an invalid schema still shows in a
// dump.
inline std::string compactOrRaw(std::string_view raw) {
  auto c = base::json::Compact(raw);
  return c.ok() ? *c : std::string(raw);
}

// The first of ToolCall, ToolResult or plain text wins. For example, a failed result of call "c1"
// with content "oops" shows as result(c1,oops,error).
inline std::string describePart(const Part& p) {
  if (p.ToolCall) {
    return "call(" + p.ToolCall->ID + "," + p.ToolCall->Name + "," + p.ToolCall->Arguments + ")";
  }
  if (p.ToolResult) {
    return "result(" + p.ToolResult->CallID + "," + p.ToolResult->Content +
           (p.ToolResult->IsError ? ",error" : "") + ")";
  }
  return "text(" + p.Text + ")";
}

// Input/output/cached, e.g. 900 input, 600 output and 4096 cached gives "900/600/4096".
inline std::string describeUsage(const Usage& u) {
  return std::to_string(u.InputTokens) + "/" + std::to_string(u.OutputTokens) + "/" +
         std::to_string(u.CachedTokens);
}

// One line per field group and per message, tool and choice.
inline std::string describe(const Request& r) {
  // Temperature and TopP appear only when set, in FormatDouble's form; each flag appears only when
  // true.
  std::string s = "model=" + r.Model + " max=" + std::to_string(r.MaxTokens);
  if (r.Temperature) s += " temp=" + base::json::FormatDouble(*r.Temperature);
  if (r.TopP) s += " top_p=" + base::json::FormatDouble(*r.TopP);
  if (!r.Stop.empty()) {
    s += " stop=[";
    // Stop strings are joined with "|": {"a","b"} gives " stop=[a|b]"; none leaves the field out.
    for (std::size_t i = 0; i < r.Stop.size(); ++i) s += (i ? "|" : "") + r.Stop[i];
    s += "]";
  }
  if (r.Stream) s += " stream";
  if (r.IncludeUsage) s += " include_usage";
  if (!r.PreviousResponseID.empty()) s += " prev=" + r.PreviousResponseID;
  s += "\n";
  // System and each message take a line of their own; a message lists its parts after the role,
  // one space apart.
  if (!r.System.empty()) s += "system: " + r.System + "\n";
  for (const Message& m : r.Messages) {
    s += m.Role + ":";
    for (const Part& p : m.Parts) s += " " + describePart(p);
    s += "\n";
  }
  for (const Tool& t : r.Tools) {
    // Parameters are compacted so schemas that differ only in white space dump alike.
    s += "tool " + t.Name + " | " + t.Description + " | " + compactOrRaw(t.Parameters) + "\n";
  }
  if (r.ToolChoice) s += "choice " + r.ToolChoice->Mode + " " + r.ToolChoice->Name + "\n";
  return s;
}

// A header line with the id, model, stop reason and usage, then one line per part.
inline std::string describe(const Response& r) {
  std::string s = "id=" + r.ID + " model=" + r.Model + " stop=" + r.StopReason +
                  " usage=" + describeUsage(r.Usage) + "\n";
  for (const Part& p : r.Parts) s += describePart(p) + "\n";
  return s;
}

inline std::string describe(const Event& e) {
  switch (e.Kind) {
    case EventStart:
      return "start " + e.ID + " " + e.Model + " " + describeUsage(e.Usage);
    case EventText:
      return "text " + e.Text;
    case EventToolCall:
      return "tool " + e.ToolCall.ID + " " + e.ToolCall.Name + " " + e.ToolCall.Arguments;
    case EventFinish:
      return "finish " + e.StopReason + " " + describeUsage(e.Usage);
    case EventError:
      return "error " + e.Message;
  }
  // Reached only for a Kind outside the five cases.
  return "?";
}

inline std::string describe(const std::vector<Event>& evs) {
  std::string s;
  for (const Event& e : evs) s += describe(e) + "\n";
  return s;
}

// Frames as "name data" lines (name "-" when empty).
inline std::string describe(const std::vector<Frame>& frames) {
  std::string s;
  // A data-only frame shows as "- " followed by its data.
  for (const Frame& f : frames) s += (f.Event.empty() ? "-" : f.Event) + " " + f.Data + "\n";
  return s;
}

// Reads a whole upstream stream through the format's decoder, Close included.
inline std::vector<Event> decodeAll(std::string_view format, std::string_view stream,
                                    base::Error* err) {
  // Builds the decoder; when the format has none, *err takes its error and no events come back.
  std::vector<Event> out;
  auto dec = NewDecoder(format);
  if (!dec.ok()) {
    *err = dec.error();
    return out;
  }
  // No piece size, so the whole stream is handed over in a single Next.
  StringReader r(stream);
  *err = ReadFrames(format, r, [&](const Frame& f) {
    auto evs = (*dec)->Decode(f);
    if (!evs.ok()) return evs.error();
    out.insert(out.end(), evs->begin(), evs->end());
    return base::Error();
  });
  // Close's events are appended only when framing and decoding succeeded. After a failure, *err
  // holds it and the events decoded before it are kept.
  if (err->ok()) {
    auto tail = (*dec)->Close();
    out.insert(out.end(), tail.begin(), tail.end());
  }
  return out;
}

inline std::vector<Frame> encodeAll(std::string_view format, const std::vector<Event>& events,
                                    const StreamOptions& opts = {}) {
  // A missing encoder fails the test through EXPECT_TRUE but does not stop it; the empty result
  // then makes later comparisons fail too.
  std::vector<Frame> out;
  auto enc = NewEncoder(format, opts);
  EXPECT_TRUE(enc.ok()) << enc.error().text();
  if (!enc.ok()) return out;
  // Each event's frames are appended in event order. The encoder gets no further call once the
  // events run out.
  for (const Event& e : events) {
    auto frames = (*enc)->Encode(e);
    out.insert(out.end(), frames.begin(), frames.end());
  }
  return out;
}

// Each builder sets Kind and only the fields describe() prints for that kind.
inline Event startEvent(std::string id, std::string model, Usage u = {}) {
  Event e;
  e.Kind = EventStart;
  e.ID = std::move(id);
  e.Model = std::move(model);
  e.Usage = u;
  return e;
}
inline Event textEvent(std::string text) {
  Event e;
  e.Kind = EventText;
  e.Text = std::move(text);
  return e;
}
inline Event toolEvent(std::string id, std::string name, std::string args) {
  Event e;
  e.Kind = EventToolCall;
  e.ToolCall = ToolCall{std::move(id), std::move(name), std::move(args)};
  return e;
}
inline Event finishEvent(std::string stop, Usage u = {}) {
  Event e;
  e.Kind = EventFinish;
  e.StopReason = std::move(stop);
  e.Usage = u;
  return e;
}
inline Event errorEvent(std::string msg) {
  Event e;
  e.Kind = EventError;
  e.Message = std::move(msg);
  return e;
}

// "<ok>" stands for success, so expectations compare one string whether or not an error occurred.
inline std::string errorText(const base::Error& e) { return e.ok() ? "<ok>" : e.text(); }

}  // namespace translate::testing

#endif  // PLEXMOOR_TRANSLATE_DIALECTS_TEST_UTIL_H_
