/*
 * Measures throughput of Parse, Valid, Compact and a Writer-based rewrite, all over one synthetic
 * chat request body that is built once and shared. The body is produced with Writer itself, so
 * every benchmark reads exactly what the writer emits: compact JSON with escaped characters,
 * multi-byte text and pre-serialized tool objects. Each benchmark reports bytes processed as
 * iterations times the input body size, so all four results compare as input bytes per second,
 * even the writer's, whose output length may differ.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "base/json.h"

namespace {

// A chat request of about 20 KB: a system prompt, a long conversation with
// non-ASCII text and escapes, tool definitions with schemas, and sampling options.
std::string ChatBody() {
  base::json::Writer w;
  w.BeginObject();
  w.Key("model");
  w.String("gpt-4o-mini");
  w.Key("stream");
  w.Bool(true);
  w.Key("temperature");
  w.Double(0.7);
  w.Key("messages");
  w.BeginArray();
  w.BeginObject();
  w.Key("role");
  w.String("system");
  w.Key("content");
  // The text mixes quotes, newlines, tabs, '<', '&' and multi-byte UTF-8, so String runs its
  // escaping paths rather than only copying plain bytes.
  w.String("You are a careful assistant. Answer briefly, cite sources, and say \"I don't know\" "
           "when unsure.\nRules:\n\t1. <no html>\n\t2. Prices in \xE2\x82\xAC & $.");
  w.EndObject();
  // Forty messages alternate between the two roles, so most of the body's size comes from this
  // conversation.
  for (int i = 0; i < 40; ++i) {
    w.BeginObject();
    w.Key("role");
    w.String(i % 2 == 0 ? "user" : "assistant");
    w.Key("content");
    std::string text = "Message " + std::to_string(i) +
                       ": Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod "
                       "tempor incididunt ut labore et dolore magna aliqua. Caf\xC3\xA9 na\xC3\xAFve "
                       "\xE4\xB8\xAD\xE6\x96\x87 \"quoted\" path\\to\\file.\n";
    // Doubling the text makes every message about twice as long without a second literal.
    text += text;
    w.String(text);
    w.EndObject();
  }
  w.EndArray();
  w.Key("tools");
  w.BeginArray();
  for (int i = 0; i < 6; ++i) {
    w.BeginObject();
    w.Key("type");
    w.String("function");
    w.Key("function");
    // RawTrusted appends these bytes without checking them, so this literal must stay compact
    // valid JSON; a broken edit would only surface when the benchmarks parse the body.
    w.RawTrusted(R"({"name":"tool_)" + std::to_string(i) +
                 R"(","description":"Looks up a record by id and returns its fields.",)"
                 R"("parameters":{"type":"object","properties":{"id":{"type":"string"},)"
                 R"("limit":{"type":"integer","minimum":1,"maximum":1000},)"
                 R"("score":{"type":"number","default":0.25}},"required":["id"]}})");
    w.EndObject();
  }
  w.EndArray();
  w.Key("max_tokens");
  w.Int(1024);
  w.EndObject();
  return w.Take();
}

const std::string& Body() {
  // The function-local static builds the body once, on first use, so building it is not timed
  // inside any benchmark loop.
  static const std::string body = ChatBody();
  return body;
}

void BM_Parse(benchmark::State& state) {
  const std::string& body = Body();
  for (auto _ : state) {
    // The Result is kept and passed to DoNotOptimize so the parse cannot be dropped as unused
    // work.
    auto v = base::json::Parse(body);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Parse);

void BM_Valid(benchmark::State& state) {
  const std::string& body = Body();
  // Valid runs over the same bytes as BM_Parse, so the two results show what building the tree
  // costs over checking alone.
  for (auto _ : state) benchmark::DoNotOptimize(base::json::Valid(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Valid);

// Writes the parsed request back member by member, as a translator does.
void WriteValue(base::json::Writer* w, const base::json::Value& v) {
  using base::json::Kind;
  switch (v.kind()) {
    case Kind::kNull:
      w->Null();
      break;
    case Kind::kBool:
      w->Bool(v.boolean());
      break;
    case Kind::kNumber:
      // Numbers are copied as their source text, so a form such as 0.7 is kept exactly rather than
      // being re-formatted through a double.
      w->RawTrusted(v.number_text());
      break;
    case Kind::kString:
      // str() holds the decoded text, so String escapes it again, and the output can differ from
      // the input wherever escapes were written differently.
      w->String(v.str());
      break;
    case Kind::kArray:
      w->BeginArray();
      for (const auto& item : v.items()) WriteValue(w, item);
      w->EndArray();
      break;
    case Kind::kObject:
      w->BeginObject();
      for (const auto& [k, m] : v.members()) {
        // Members go out in source order with duplicates kept, as members() holds them.
        w->Key(k);
        WriteValue(w, m);
      }
      w->EndObject();
      break;
  }
}

void BM_Writer(benchmark::State& state) {
  const std::string& body = Body();
  // The body is parsed once, outside the loop, so only writing is timed; the tree borrows from the
  // static body, which outlives it.
  auto v = base::json::Parse(body);
  std::string buf;
  // The reserved buffer is passed into each Writer and taken back through Take, so every iteration
  // writes into the same storage.
  buf.reserve(body.size() * 2);
  for (auto _ : state) {
    base::json::Writer w(std::move(buf));
    WriteValue(&w, *v);
    buf = w.Take();
    benchmark::DoNotOptimize(buf.data());
    // Clearing empties the buffer so the next Writer starts with no text but with the storage it
    // already has.
    buf.clear();
  }
  // The byte count is the input size, not the output size, so the writer's figure compares with
  // the parse figures.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Writer);

void BM_Compact(benchmark::State& state) {
  const std::string& body = Body();
  for (auto _ : state) {
    // Compact checks the body and writes its compact form in one call, so the timing covers both.
    auto out = base::json::Compact(body);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Compact);

}  // namespace
