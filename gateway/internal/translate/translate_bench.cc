// Costs on every proxied request: head reading, request translation and stream
// relaying, on a realistic ~20 KB chat body and a 200-chunk stream; and the heap
// a very large translated body needs.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "base/json.h"
#include "translate/translate.h"

namespace {

// Heap bytes in use and their high-water mark, counted by the replaced global
// allocation functions below, for the memory figures of large translations.
std::atomic<std::int64_t> g_heap_now{0};
std::atomic<std::int64_t> g_heap_peak{0};

// Allocates with malloc and adds the block's usable size, not the requested n, to the in-use
// count, so that the count matches what countedFree later subtracts for the same pointer. A
// zero-byte request is raised to one byte so that a distinct non-null pointer comes back. A null
// from malloc becomes std::bad_alloc, as operator new requires.
void* countedAlloc(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  // fetch_add returns the total before the add, so adding the size again gives the total after
  // this allocation; e.g. 1000 bytes in use plus a 48-byte block gives now = 1048.
  std::int64_t now = g_heap_now.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)),
                                          std::memory_order_relaxed) +
                     static_cast<std::int64_t>(malloc_usable_size(p));
  std::int64_t peak = g_heap_peak.load(std::memory_order_relaxed);
  // Raises the peak only while now is above it. On failure compare_exchange_weak reloads peak, so
  // if another thread has stored a higher peak the loop ends, and a spurious failure just retries.
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}

// Subtracts the same usable size that countedAlloc added, read while the block is still allocated.
// Null is ignored, as delete requires.
void countedFree(void* p) noexcept {
  if (p == nullptr) return;
  g_heap_now.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

// Replacing these global functions sends every plain new and delete in the program, including
// those made by the translate code and by standard containers, through the counters. The sized
// forms ignore the size and use malloc_usable_size, so they agree with the unsized ones.
void* operator new(std::size_t n) { return countedAlloc(n); }
void* operator new[](std::size_t n) { return countedAlloc(n); }
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
void operator delete(void* p, std::size_t) noexcept { countedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { countedFree(p); }

namespace {

// Builds the chat request that most benchmarks share. It holds a system prompt of at least 4000
// characters and 12 turns, each a user message, an assistant tool call and the tool's result. It
// also holds four tool definitions, streaming on, a temperature, and a scope object holding
// run_id, role and project.
std::string ChatBody() {
  base::json::Writer w;
  w.BeginObject();
  w.Key("model");
  w.String("gpt-4.1");
  w.Key("messages");
  w.BeginArray();
  w.BeginObject();
  w.Key("role");
  w.String("system");
  w.Key("content");
  std::string system;
  // Appends whole copies of the sentence until the prompt reaches 4000 characters, so it ends
  // somewhat above that length.
  while (system.size() < 4000) {
    system +=
        "You are a careful coding agent. Follow the repository conventions, "
        "explain briefly, and prefer small reviewed changes. ";
  }
  w.String(system);
  w.EndObject();
  for (int turn = 0; turn < 12; ++turn) {
    w.BeginObject();
    w.Key("role");
    w.String("user");
    w.Key("content");
    w.String("Please look at src/module_" + std::to_string(turn) +
             ".cc and tell me why the test \"ParsesHeaders\" fails on an empty line. "
             "Here is the failing output:\n  Expected: 3\n  Actual: 2\n  at line 118 <frames>");
    w.EndObject();
    w.BeginObject();
    w.Key("role");
    w.String("assistant");
    w.Key("content");
    // Content is null on this turn, so the turn carries only its tool call.
    w.Null();
    w.Key("tool_calls");
    w.BeginArray();
    w.BeginObject();
    w.Key("id");
    w.String("call_" + std::to_string(turn));
    w.Key("type");
    w.String("function");
    w.Key("function");
    w.BeginObject();
    w.Key("name");
    w.String("read_file");
    w.Key("arguments");
    // The arguments are written as a string that holds JSON text, not as a nested object.
    w.String("{\"path\":\"src/module_" + std::to_string(turn) + ".cc\",\"start\":1,\"end\":200}");
    w.EndObject();
    w.EndObject();
    w.EndArray();
    w.EndObject();
    w.BeginObject();
    w.Key("role");
    w.String("tool");
    w.Key("tool_call_id");
    // The tool result names the same call_<turn> id as the assistant's call just before it.
    w.String("call_" + std::to_string(turn));
    w.Key("content");
    std::string file;
    for (int line = 0; line < 12; ++line) {
      file += "  if (line.empty()) { return Status::Invalid(\"empty line\"); }  // " +
              std::to_string(line) + "\n";
    }
    w.String(file);
    w.EndObject();
  }
  w.EndArray();
  w.Key("tools");
  w.BeginArray();
  for (const char* name : {"read_file", "write_file", "run_tests", "search"}) {
    w.BeginObject();
    w.Key("type");
    w.String("function");
    w.Key("function");
    w.BeginObject();
    w.Key("name");
    w.String(name);
    w.Key("description");
    w.String("Operate on the workspace.");
    w.Key("parameters");
    // The schema is given as ready JSON text instead of being built key by key.
    w.RawTrusted(
        R"({"type":"object","properties":{"path":{"type":"string"},"start":{"type":"integer"},"end":{"type":"integer"}},"required":["path"]})");
    w.EndObject();
    w.EndObject();
  }
  w.EndArray();
  w.Key("stream");
  w.Bool(true);
  w.Key("temperature");
  w.Double(0.2);
  w.Key("plexmoor");
  w.RawTrusted(R"({"run_id":"run_0123456789abcdef","role":"coder","project":"plexmoor"})");
  w.EndObject();
  return w.Take();
}

// Builds a 200-event chat stream in data-line framing. It has one role event, 197 content events,
// a finish event with reason stop, a usage event with an empty choices array, and then the [DONE]
// marker. Each event is followed by a blank line.
std::string ChatStream() {
  std::string s;
  // Every chunk shares this prefix up to the delta value, so each event below appends only its
  // delta and the closing brackets.
  const std::string head =
      R"(data: {"id":"chatcmpl-b1","object":"chat.completion.chunk","created":1767323000,"model":"gpt-4.1","choices":[{"index":0,"delta":)";
  s += head + R"({"role":"assistant","content":""},"finish_reason":null}]})" + "\n\n";
  for (int i = 0; i < 197; ++i) {
    s += head + R"({"content":"token )" + std::to_string(i) +
         R"( of the answer "},"finish_reason":null}]})" + "\n\n";
  }
  s += head + R"({},"finish_reason":"stop"}]})" + "\n\n";
  // This chunk carries no choices, only token counts, whose totals agree (5000 + 600 = 5600).
  s +=
      R"(data: {"id":"chatcmpl-b1","object":"chat.completion.chunk","created":1767323000,"model":"gpt-4.1","choices":[],"usage":{"prompt_tokens":5000,"completion_tokens":600,"total_tokens":5600,"prompt_tokens_details":{"cached_tokens":4096}}})";
  s += "\n\ndata: [DONE]\n\n";
  return s;
}

// Built once on first use and then shared by every iteration and benchmark, so the building cost
// stays out of the timings.
const std::string& Body() {
  static const std::string b = ChatBody();
  return b;
}

const std::string& Stream() {
  static const std::string s = ChatStream();
  return s;
}

// Times only the head read. Bytes processed counts the whole body on each iteration, so the rate
// compares directly with the translation benchmarks.
void BM_ReadHead(benchmark::State& state) {
  for (auto _ : state) {
    auto h = translate::ReadHead(Body());
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(Body().size()));
  state.counters["body_bytes"] = static_cast<double>(Body().size());
}
BENCHMARK(BM_ReadHead);

// upstream picks the target format while the client format is always chat, so the passthrough case
// has the same format on both sides. A failed translation stops the benchmark with its error text,
// so failures are not timed as results.
void BM_TranslateRequest(benchmark::State& state, std::string_view upstream) {
  const translate::RenderOptions opts{"hop-model", "max_completion_tokens"};
  for (auto _ : state) {
    auto out = translate::TranslateRequest(translate::kOpenAIChat, upstream, Body(), opts);
    if (!out.ok()) state.SkipWithError(out.error().text().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(Body().size()));
}
BENCHMARK_CAPTURE(BM_TranslateRequest, passthrough, translate::kOpenAIChat);
BENCHMARK_CAPTURE(BM_TranslateRequest, to_messages, translate::kAnthropicMessages);
BENCHMARK_CAPTURE(BM_TranslateRequest, to_gemini, translate::kGemini);

// What the proxy reads of a same-format request: its head, then the body for the
// hop, from the text each time or from one split.
void BM_HeadAndPassthrough(benchmark::State& state, bool split) {
  const translate::RenderOptions opts{"hop-model", "max_completion_tokens"};
  for (auto _ : state) {
    if (split) {
      // Built inside the loop so that its construction is part of the measured cost.
      const translate::ClientBody body(Body());
      auto h = translate::ReadHead(body);
      auto out =
          translate::TranslateRequest(translate::kOpenAIChat, translate::kOpenAIChat, body, opts);
      benchmark::DoNotOptimize(h);
      benchmark::DoNotOptimize(out);
    } else {
      auto h = translate::ReadHead(Body());
      auto out =
          translate::TranslateRequest(translate::kOpenAIChat, translate::kOpenAIChat, Body(), opts);
      benchmark::DoNotOptimize(h);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(Body().size()));
}
BENCHMARK_CAPTURE(BM_HeadAndPassthrough, from_text, false);
BENCHMARK_CAPTURE(BM_HeadAndPassthrough, one_split, true);

// frames counts the callbacks that carry non-empty data. It is kept live by DoNotOptimize after
// the loop so that the callback work is not dropped.
void BM_TranslateStream(benchmark::State& state, std::string_view client) {
  std::size_t frames = 0;
  translate::StreamOptions opts{"gpt-4.1", true, [](const translate::Usage&) {}};
  for (auto _ : state) {
    // The reader is rebuilt on each iteration so that every pass starts from the first byte.
    // Events therefore straddle read boundaries at 1400, 2800 and so on.
    translate::StringReader r(Stream(), 1400);  // about one network segment at a time
    base::Error err = translate::TranslateStream(translate::kOpenAIChat, client, r, opts,
                                                 [&](const translate::Frame& f) {
                                                   frames += f.Data.size() > 0;
                                                   return base::Error();
                                                 });
    if (!err.ok()) state.SkipWithError(err.text().c_str());
  }
  benchmark::DoNotOptimize(frames);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(Stream().size()));
}
BENCHMARK_CAPTURE(BM_TranslateStream, same_format, translate::kOpenAIChat);
BENCHMARK_CAPTURE(BM_TranslateStream, to_messages, translate::kAnthropicMessages);
BENCHMARK_CAPTURE(BM_TranslateStream, to_responses, translate::kOpenAIResponses);

// A body of 600,000 short alternating turns, about 26 MB, in the client format:
// the shape that costs the most memory per byte, since every few bytes start a
// new node.
std::string ManyMessagesBody(std::string_view client) {
  std::string b = client == translate::kOpenAIResponses
                      ? R"({"model":"claude-x","max_output_tokens":100,"input":[)"
                      : R"({"model":"claude-x","max_tokens":100,"messages":[)";
  for (int i = 0; i < 600000; ++i) {
    if (i > 0) b += ',';
    b += i % 2 == 0 ? R"({"role":"user","content":"question )"
                    : R"({"role":"assistant","content":"answer )";
    b += std::to_string(i);
    b += R"("})";
  }
  b += "]}";
  return b;
}

// Peak heap in use while one large body is translated, above what was in use
// before, as a multiple of the body's size (the body itself not counted).
void BM_TranslateLargeBodyMemory(benchmark::State& state, std::string_view client,
                                 std::string_view upstream) {
  // Built before the loop, so its bytes are already in the baseline read into before and never
  // count toward the growth.
  const std::string body = ManyMessagesBody(client);
  const translate::RenderOptions opts{"hop-model", "max_completion_tokens"};
  double ratio = 0;
  std::size_t out_bytes = 0;
  for (auto _ : state) {
    // Resetting the peak to the current use makes peak minus before the growth of this translation
    // alone. E.g. with 30 MB in use before and a peak of 108 MB, a 26 MB body gives (108 − 30) /
    // 26 = 3.
    const std::int64_t before = g_heap_now.load();
    g_heap_peak.store(before);
    auto out = translate::TranslateRequest(client, upstream, body, opts);
    if (!out.ok()) state.SkipWithError(out.error().text().c_str());
    // out is still alive when the ratio is taken, so the translated body counts in the peak.
    out_bytes = out.ok() ? out->size() : 0;
    ratio = static_cast<double>(g_heap_peak.load() - before) / static_cast<double>(body.size());
    benchmark::DoNotOptimize(out);
  }
  // These counters report the values of the last iteration.
  state.counters["body_bytes"] = static_cast<double>(body.size());
  state.counters["out_bytes"] = static_cast<double>(out_bytes);
  state.counters["peak_over_body"] = ratio;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
// Each case pairs a client format with an upstream format. Milliseconds suit passes over tens of
// megabytes. The last case keeps the same format on both sides.
BENCHMARK_CAPTURE(BM_TranslateLargeBodyMemory, messages_to_chat, translate::kAnthropicMessages,
                  translate::kOpenAIChat)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TranslateLargeBodyMemory, messages_to_gemini, translate::kAnthropicMessages,
                  translate::kGemini)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TranslateLargeBodyMemory, chat_to_messages, translate::kOpenAIChat,
                  translate::kAnthropicMessages)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TranslateLargeBodyMemory, chat_to_gemini, translate::kOpenAIChat,
                  translate::kGemini)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TranslateLargeBodyMemory, responses_to_chat, translate::kOpenAIResponses,
                  translate::kOpenAIChat)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TranslateLargeBodyMemory, responses_to_messages, translate::kOpenAIResponses,
                  translate::kAnthropicMessages)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TranslateLargeBodyMemory, responses_to_gemini, translate::kOpenAIResponses,
                  translate::kGemini)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TranslateLargeBodyMemory, passthrough, translate::kAnthropicMessages,
                  translate::kAnthropicMessages)
    ->Unit(benchmark::kMillisecond);

}  // namespace
