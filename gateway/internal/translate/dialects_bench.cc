// Costs of the Anthropic and Responses paths: an Anthropic stream of 200 events
// relayed to a Chat Completions client and that relayed stream read back into an
// Anthropic client, and a Responses client body translated for each upstream.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json.h"
#include "translate/translate.h"

namespace {

// Builds one SSE stream of 200 events, each an "event:" line, a "data:" line and a blank line:
// message_start with input and cache usage, a text block of 190 deltas, a tool_use block whose
// input comes in three input_json_delta pieces, then message_delta with the stop reason and output
// usage, and message_stop. The count is 2 + 190 + 1 + 1 + 3 + 1 + 1 + 1 = 200.
std::string MessagesStream() {
  std::string s =
      "event: message_start\n"
      R"(data: {"type":"message_start","message":{"id":"msg_bench","type":"message","role":"assistant","content":[],"model":"claude-sonnet-4-5","stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":900,"cache_read_input_tokens":4096,"cache_creation_input_tokens":0,"output_tokens":1}}})"
      "\n\nevent: content_block_start\n"
      R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
      "\n\n";
  // Each delta's text is "token i of the answer ", so the events differ and grow by a byte when i
  // gains a digit (i = 9 to 10).
  for (int i = 0; i < 190; ++i) {
    s += "event: content_block_delta\n";
    s +=
        R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"token )" +
        std::to_string(i) + R"( of the answer "}})" + "\n\n";
  }
  s +=
      "event: content_block_stop\n"
      R"(data: {"type":"content_block_stop","index":0})"
      "\n\nevent: content_block_start\n"
      R"(data: {"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_bench","name":"read_file","input":{}}})"
      "\n\n";
  // The pieces hold backslash-quote pairs, so inside the data JSON they are escaped quotes of the
  // partial_json string. The three pieces only make a whole arguments object together, split in
  // the middle of a member, so the decoder must join partial JSON across events.
  for (const char* piece : {R"({\"path\": )", R"(\"src/main.cc\", )", R"(\"start\": 1})"}) {
    s += "event: content_block_delta\n";
    s +=
        std::string(
            R"(data: {"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":")") +
        piece + "\"}}\n\n";
  }
  // The stream ends with stop_reason "tool_use" and an output_tokens count of 600, after the tool
  // block is closed.
  s +=
      "event: content_block_stop\n"
      R"(data: {"type":"content_block_stop","index":1})"
      "\n\nevent: message_delta\n"
      R"(data: {"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":600}})"
      "\n\nevent: message_stop\n"
      R"(data: {"type":"message_stop"})"
      "\n\n";
  return s;
}

// Built once on first use by a function-local static and shared by every benchmark run and by
// RelayedChat.
const std::string& Messages() {
  static const std::string s = MessagesStream();
  return s;
}

// The Chat Completions stream a client received for Messages(), as it went out.
const std::string& RelayedChat() {
  // Runs once: Messages() goes through TranslateStream from kAnthropicMessages to kOpenAIChat, and
  // each frame is written as a data-only SSE event. The result of TranslateStream is ignored, so
  // whatever frames came out before an error are kept.
  static const std::string s = [] {
    std::string out;
    translate::StringReader r(Messages());
    // The third field is the usage callback (a lambda in BM_DialectStream) and is left empty here.
    translate::StreamOptions opts{"claude", true, {}};
    (void)translate::TranslateStream(translate::kAnthropicMessages, translate::kOpenAIChat, r, opts,
                                     [&](const translate::Frame& f) {
                                       // Only the frame data is written; the frame's event name is
                                       // dropped.
                                       out += "data: " + f.Data + "\n\n";
                                       return base::Error();
                                     });
    // The "[DONE]" line goes after all the translated frames, as the last event of the stream.
    out += "data: [DONE]\n\n";
    return out;
  }();
  return s;
}

// kAnthropicMessages as upstream reads the raw Messages() stream; any other upstream reads
// RelayedChat(), which is a chat stream, so the cases registered below pair it only with
// kOpenAIChat.
void BM_DialectStream(benchmark::State& state, std::string_view upstream, std::string_view client) {
  const std::string& in = upstream == translate::kAnthropicMessages ? Messages() : RelayedChat();
  // Counts frames with data across all iterations; DoNotOptimize below keeps the callback's work
  // from being dropped.
  std::size_t frames = 0;
  // A non-empty usage callback that discards whatever usage it is given.
  translate::StreamOptions opts{"hop-model", true, [](const translate::Usage&) {}};
  for (auto _ : state) {
    // A fresh reader each iteration, because reading consumes its view. Next hands out at most
    // 1400 bytes a call, so events are split across pieces and the framer must buffer them.
    translate::StringReader r(in, 1400);  // about one network segment at a time
    base::Error err =
        translate::TranslateStream(upstream, client, r, opts, [&](const translate::Frame& f) {
          // The bool adds 0 or 1: frames with empty data are not counted.
          frames += f.Data.size() > 0;
          return base::Error();
        });
    if (!err.ok()) state.SkipWithError(err.text().c_str());
  }
  benchmark::DoNotOptimize(frames);
  // Throughput is measured over the upstream bytes read: iterations times the size of the input
  // stream.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
}
BENCHMARK_CAPTURE(BM_DialectStream, messages_to_chat, translate::kAnthropicMessages,
                  translate::kOpenAIChat);
BENCHMARK_CAPTURE(BM_DialectStream, chat_back_to_messages, translate::kOpenAIChat,
                  translate::kAnthropicMessages);
BENCHMARK_CAPTURE(BM_DialectStream, messages_to_responses, translate::kAnthropicMessages,
                  translate::kOpenAIResponses);

// The body has a long "instructions" string, 12 turns of a user message, a function_call and its
// function_call_output (paired by call_id), four tools with one shared schema, and stream and
// max_output_tokens.
std::string ResponsesBody() {
  base::json::Writer w;
  w.BeginObject();
  w.Key("model");
  w.String("gpt-5");
  w.Key("instructions");
  std::string instructions;
  // The sentence repeats until the text is at least 4000 bytes, so the last append may pass that
  // size.
  while (instructions.size() < 4000) {
    instructions +=
        "You are a careful coding agent. Follow the repository conventions, "
        "explain briefly, and prefer small reviewed changes. ";
  }
  w.String(instructions);
  w.Key("input");
  w.BeginArray();
  for (int turn = 0; turn < 12; ++turn) {
    const std::string id = "call_" + std::to_string(turn);
    w.BeginObject();
    w.Key("role");
    w.String("user");
    w.Key("content");
    w.BeginArray();
    w.BeginObject();
    w.Key("type");
    w.String("input_text");
    w.Key("text");
    w.String("Please look at src/module_" + std::to_string(turn) +
             ".cc and tell me why the test \"ParsesHeaders\" fails on an empty line.");
    w.EndObject();
    w.EndArray();
    w.EndObject();
    w.BeginObject();
    w.Key("type");
    w.String("function_call");
    w.Key("call_id");
    w.String(id);
    w.Key("name");
    w.String("read_file");
    w.Key("arguments");
    // The arguments are a JSON string that holds object text, so they are escaped once more inside
    // the body.
    w.String("{\"path\":\"src/module_" + std::to_string(turn) + ".cc\",\"start\":1,\"end\":200}");
    w.EndObject();
    w.BeginObject();
    w.Key("type");
    w.String("function_call_output");
    w.Key("call_id");
    w.String(id);
    w.Key("output");
    std::string file;
    // Twelve lines, each with escaped quotes and a line feed, so the tool output exercises string
    // escaping in every upstream renderer.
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
    w.Key("name");
    w.String(name);
    w.Key("description");
    w.String("Operate on the workspace.");
    w.Key("parameters");
    // The schema text is written as given, as one raw value, not built member by member.
    w.RawTrusted(
        R"({"type":"object","properties":{"path":{"type":"string"},"start":{"type":"integer"},"end":{"type":"integer"}},"required":["path"]})");
    w.EndObject();
  }
  w.EndArray();
  w.Key("stream");
  w.Bool(true);
  w.Key("max_output_tokens");
  w.Int(4096);
  w.EndObject();
  return w.Take();
}

// The body is built once and shared across all four cases. The passthrough case translates a
// kOpenAIResponses body for the same format.
void BM_ResponsesClientBody(benchmark::State& state, std::string_view upstream) {
  static const std::string body = ResponsesBody();
  const translate::RenderOptions opts{"hop-model", ""};
  for (auto _ : state) {
    auto out = translate::TranslateRequest(translate::kOpenAIResponses, upstream, body, opts);
    if (!out.ok()) state.SkipWithError(out.error().text().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
  // body_bytes reports the size of the input body next to the throughput.
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK_CAPTURE(BM_ResponsesClientBody, passthrough, translate::kOpenAIResponses);
BENCHMARK_CAPTURE(BM_ResponsesClientBody, to_messages, translate::kAnthropicMessages);
BENCHMARK_CAPTURE(BM_ResponsesClientBody, to_chat, translate::kOpenAIChat);
BENCHMARK_CAPTURE(BM_ResponsesClientBody, to_gemini, translate::kGemini);

// A text block of 200 "token i of the answer " repeats, then a tool_use block. This benchmark sets
// no byte count, so it reports time per call only.
void BM_ResponsesAnswer(benchmark::State& state) {
  // A whole Anthropic answer rendered for a Responses client.
  std::string answer =
      R"({"id":"msg_b","type":"message","role":"assistant","model":"claude","content":[{"type":"text","text":")";
  for (int i = 0; i < 200; ++i) answer += "token " + std::to_string(i) + " of the answer ";
  answer +=
      R"("},{"type":"tool_use","id":"toolu_b","name":"read_file","input":{"path":"src/main.cc"}}],"stop_reason":"tool_use","usage":{"input_tokens":900,"cache_read_input_tokens":4096,"output_tokens":600}})";
  for (auto _ : state) {
    auto out = translate::TranslateResponse(translate::kAnthropicMessages,
                                            translate::kOpenAIResponses, answer, "hop");
    if (!out.ok()) state.SkipWithError(out.error().text().c_str());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ResponsesAnswer);

}  // namespace
