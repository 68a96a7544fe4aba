// Translations between different client and upstream dialects, end to end
// through the entry points: requests, whole answers and streams frame by frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "translate/dialects.h"
#include "translate/dialects_test_util.h"
#include "translate/test_util.h"
#include "translate/translate.h"

namespace translate {
namespace {

using testing::describe;
using testing::errorText;
using testing::FixedSources;
using testing::ReadTestdata;

// Everything one TranslateStream call produced: the frames passed to the emit callback in order,
// the usage reports and the returned error, so a test can check all three after the call.
struct Relayed {
  // Frames are copied as they arrive; describe() turns them into the text compared with the golden
  // files.
  std::vector<Frame> frames;
  std::vector<Usage> usage;  // every OnUsage call
  // The error TranslateStream returned; tests check it with Is() or by its text, and an ok error
  // means the stream ended normally.
  base::Error err;
};

// Runs one stream translation and records its output. The model passed here is what the client
// sees when the upstream stream names none: the gemini cases below expect "hop-model", while the
// anthropic upstream's own "claude" from message_start is kept.
Relayed relay(std::string_view upstream, std::string_view client, Reader& stream,
              std::string model = "hop-model", bool include_usage = false) {
  Relayed out;
  StreamOptions opts;
  opts.Model = std::move(model);
  opts.IncludeUsage = include_usage;
  // Both lambdas capture out by reference, so they must not be kept past this call; out is
  // returned only after TranslateStream has returned.
  opts.OnUsage = [&](const Usage& u) { out.usage.push_back(u); };
  // The emitter always returns an ok error, so the relay never asks the translator to stop early;
  // any error in out.err comes from reading or translating the upstream.
  out.err = TranslateStream(upstream, client, stream, opts, [&](const Frame& f) {
    out.frames.push_back(f);
    return base::Error();
  });
  return out;
}

Relayed relay(std::string_view upstream, std::string_view client, std::string_view data,
              bool include_usage = false) {
  // With 7-byte pieces a line such as `event: message_start` is cut right after `event: `, so the
  // translator has to carry partial lines across reads.
  StringReader r(data, 7);  // small pieces: frames must not depend on read sizes
  return relay(upstream, client, r, "hop-model", include_usage);
}

// An OpenAI chat stream is rendered as Anthropic messages events, with exactly one usage report
// for the whole stream.
TEST(CrossDialectStream, AnthropicClientThroughChatUpstream) {
  FixedSources fixed;
  Relayed got =
      relay(kOpenAIChat, kAnthropicMessages, ReadTestdata("messages/chat_upstream_stream.sse"));
  ASSERT_TRUE(got.err.ok()) << got.err.text();
  EXPECT_EQ(describe(got.frames), ReadTestdata("messages/from_chat.golden"));
  EXPECT_EQ(got.usage, (std::vector<Usage>{{82, 18, 64}}));
}

// The other direction: Anthropic SSE events become responses-API events.
TEST(CrossDialectStream, ResponsesClientThroughAnthropicUpstream) {
  FixedSources fixed;
  Relayed got =
      relay(kAnthropicMessages, kOpenAIResponses, ReadTestdata("messages/sdk_stream.sse"));
  ASSERT_TRUE(got.err.ok()) << got.err.text();
  EXPECT_EQ(describe(got.frames), ReadTestdata("responses/from_messages.golden"));
  EXPECT_EQ(got.usage, (std::vector<Usage>{{150, 89, 40}}));
}

TEST(CrossDialectStream, ChatClientThroughGeminiUpstream) {
  struct Case {
    const char* stream;
    bool include_usage;
    const char* golden;
    Usage usage;
  };
  // Covers a JSON-array stream file and an SSE file. The second case sets include_usage to false
  // yet still expects one usage entry, so OnUsage fires whether or not usage goes into the client
  // frames.
  const Case cases[] = {
      {"gemini/stream.json", true, "gemini/to_chat.golden", {8, 12, 0}},
      {"gemini/stream.sse", false, "gemini/tool_to_chat.golden", {50, 10, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream);
    // Built inside the loop, so each case starts from its own fixed sources instead of continuing
    // the previous case's.
    FixedSources fixed;
    Relayed got = relay(kGemini, kOpenAIChat, ReadTestdata(c.stream), c.include_usage);
    ASSERT_TRUE(got.err.ok()) << got.err.text();
    EXPECT_EQ(describe(got.frames), ReadTestdata(c.golden));
    EXPECT_EQ(got.usage, (std::vector<Usage>{c.usage}));
  }
}

// An upstream whose connection breaks after `data` was read.
class BrokenReader final : public Reader {
 public:
  // Holds the bytes handed out on the first read.
  explicit BrokenReader(std::string data) : data_(std::move(data)) {}
  // The first call returns all of data_ at once; every later call fails with kBroken, so the break
  // comes right after the data.
  base::Result<std::string_view> Next() override {
    if (!sent_) {
      sent_ = true;
      return std::string_view(data_);
    }
    return kBroken;
  }
  // One shared error object; tests use Is() against it to prove the reader's own error is what
  // TranslateStream returns, not a replacement.
  inline static const base::Error kBroken = base::Error::New("connection reset by peer");

 private:
  std::string data_;
  // Set on the first Next so data_ is delivered only once.
  bool sent_ = false;
};

// Both upstream texts stop in the middle of a third event, so only the first two texts can reach
// the client before the failure.
TEST(CrossDialectStream, BreakAfterTwoTexts) {
  struct Case {
    const char* name;
    std::string_view upstream;
    std::string_view client;
    std::string data;
    std::string want;
    Usage usage;
  };
  // One message_start and two complete text deltas, then a cut-off delta with no blank line after
  // it.
  const std::string anthropic =
      "event: message_start\n"
      R"(data: {"type":"message_start","message":{"id":"msg_up","model":"claude","usage":{"input_tokens":12,"cache_read_input_tokens":3,"output_tokens":1}}})"
      "\n\n"
      "event: content_block_delta\n"
      R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"one"}})"
      "\n\n"
      "event: content_block_delta\n"
      R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"two"}})"
      "\n\n"
      "event: content_block_delta\n"
      R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_del)";
  // A Gemini JSON array with two complete elements and a truncated third; the array is never
  // closed.
  const std::string gemini =
      R"([{"candidates":[{"content":{"parts":[{"text":"one"}]}}],"usageMetadata":{"promptTokenCount":9,"candidatesTokenCount":1},"responseId":"g1"},)"
      R"({"candidates":[{"content":{"parts":[{"text":"two"}]}}]},{"candid)";
  // For each pair the client gets frames for "one" and "two", then one error frame in its own
  // dialect with a generic message. Usage is still reported: anthropic gives {15, 1, 3}, where 15
  // = 12 input + 3 cache read, 1 output and 3 cached; gemini gives {9, 1, 0} from promptTokenCount
  // 9 and candidatesTokenCount 1. The chat chunks keep the upstream id msg_up and model claude,
  // while the anthropic client gets the gemini responseId g1 and the relay's hop-model.
  const Case cases[] = {
      {"anthropic upstream, chat client",
       kAnthropicMessages,
       kOpenAIChat,
       anthropic,
       R"(- {"id":"msg_up","object":"chat.completion.chunk","created":1767323045,"model":"claude","choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})"
       "\n"
       R"(- {"id":"msg_up","object":"chat.completion.chunk","created":1767323045,"model":"claude","choices":[{"index":0,"delta":{"content":"one"},"finish_reason":null}]})"
       "\n"
       R"(- {"id":"msg_up","object":"chat.completion.chunk","created":1767323045,"model":"claude","choices":[{"index":0,"delta":{"content":"two"},"finish_reason":null}]})"
       "\n"
       R"(- {"error":{"code":"UPSTREAM_ERROR","message":"upstream stream failed"}})"
       "\n",
       {15, 1, 3}},
      {"gemini upstream, anthropic client",
       kGemini,
       kAnthropicMessages,
       gemini,
       R"(message_start {"message":{"content":[],"id":"g1","model":"hop-model","role":"assistant","stop_reason":null,"stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}},"type":"message_start"})"
       "\n"
       R"(content_block_start {"content_block":{"text":"","type":"text"},"index":0,"type":"content_block_start"})"
       "\n"
       R"(content_block_delta {"delta":{"text":"one","type":"text_delta"},"index":0,"type":"content_block_delta"})"
       "\n"
       R"(content_block_delta {"delta":{"text":"two","type":"text_delta"},"index":0,"type":"content_block_delta"})"
       "\n"
       R"(error {"error":{"message":"upstream stream failed","type":"api_error"},"type":"error"})"
       "\n",
       {9, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixedSources fixed;
    BrokenReader r(c.data);
    Relayed got = relay(c.upstream, c.client, r);
    EXPECT_TRUE(got.err.Is(BrokenReader::kBroken)) << errorText(got.err);
    EXPECT_EQ(describe(got.frames), c.want);
    // Usage seen before the break is reported once even though the stream never finished.
    EXPECT_EQ(got.usage, (std::vector<Usage>{c.usage}));
  }
}

// A second event that is not valid JSON ends the stream with an error.
TEST(CrossDialectStream, MalformedUpstreamEventEndsTheStream) {
  FixedSources fixed;
  // The first event parses; the second, `{nope`, does not.
  Relayed got = relay(kAnthropicMessages, kOpenAIResponses,
                      "data: {\"type\":\"message_start\"}\n\ndata: {nope\n\n");
  ASSERT_FALSE(got.err.ok());
  // The returned error names the malformed upstream event, while the client frame below carries
  // only the generic "upstream stream failed" text.
  EXPECT_EQ(got.err.text(), "upstream messages stream event is malformed");
  ASSERT_FALSE(got.frames.empty());
  // The client still gets a closing responses-API error event; its sequence_number follows on from
  // the frames sent before it.
  EXPECT_EQ(got.frames.back().Event, "error");
  EXPECT_EQ(
      got.frames.back().Data,
      R"({"code":"upstream_error","message":"upstream stream failed","sequence_number":2,"type":"error"})");
}

// An error object inside a Gemini stream reaches the client as an error event, but the stream goes
// on and ends normally.
TEST(CrossDialectStream, UpstreamErrorEventsAreRelayed) {
  FixedSources fixed;
  // The two Gemini objects are separated by a space and not wrapped in an array; the error object
  // comes first, then a normal candidate with finishReason STOP.
  Relayed got = relay(
      kGemini, kAnthropicMessages,
      R"({"error":{"code":503,"message":"overloaded"}} {"candidates":[{"content":{"parts":[{"text":"ok"}]},"finishReason":"STOP"}]})");
  ASSERT_TRUE(got.err.ok()) << got.err.text();
  std::vector<std::string> names;
  for (const Frame& f : got.frames) names.push_back(f.Event);
  // The error frame sits right after message_start, and the "ok" text still gets its full block
  // and message ending.
  EXPECT_EQ(names, (std::vector<std::string>{"message_start", "error", "content_block_start",
                                             "content_block_delta", "content_block_stop",
                                             "message_delta", "message_stop"}));
  // The upstream code 503 and message "overloaded" are not forwarded; the client sees a fixed
  // message with type api_error.
  EXPECT_EQ(
      got.frames[1].Data,
      R"({"error":{"message":"upstream reported an error","type":"api_error"},"type":"error"})");
}

// Pairs the stream translator refuses: a responses-API stream as upstream, and Gemini as client.
TEST(CrossDialectStream, RefusedPairs) {
  struct Case {
    std::string_view upstream;
    std::string_view client;
    const char* want;
  };
  const Case cases[] = {
      {kOpenAIResponses, kAnthropicMessages, "cannot decode a openai-responses stream"},
      {kAnthropicMessages, kGemini, "gemini is not a client format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // Records whether OnUsage ran; a refused pair must report no usage.
    bool called = false;
    StreamOptions opts;
    opts.OnUsage = [&](const Usage&) { called = true; };
    StringReader r("data: {}\n\n");
    // The emitter fails the test if called, so the refusal has to come before any frame, even
    // though the reader holds a complete event.
    base::Error err = TranslateStream(c.upstream, c.client, r, opts, [](const Frame&) {
      ADD_FAILURE() << "nothing may be emitted";
      return base::Error();
    });
    EXPECT_EQ(errorText(err), c.want);
    EXPECT_FALSE(called);
  }
}

// Request bodies turned from a client dialect into a different upstream dialect, compared byte for
// byte.
TEST(CrossDialectRequest, Translations) {
  struct Case {
    const char* name;
    std::string_view client;
    std::string_view upstream;
    std::string body;
    // The first value replaces the body's model ("claude-x", "gemini-2.5-pro"); when empty, as in
    // the default-limit case, the body's "m" is kept. The second names the token-limit field: with
    // "max_completion_tokens" the chat output uses that key.
    RenderOptions opts;
    std::string want;
  };
  // The same chat SDK body feeds both the anthropic and the gemini cases.
  const std::string chat_sdk = ReadTestdata("messages/chat_sdk_request.json");
  const std::string schema =
      R"({"type":"object","properties":{"location":{"type":"string"}},"required":["location"]})";
  // In the expected bodies a chat tool message becomes a tool_result inside a user turn for
  // anthropic and a functionResponse for gemini; the assistant role becomes "model" for gemini;
  // system text moves to "system" or systemInstruction; tool_choice "auto" becomes {"type":"auto"}
  // or mode AUTO. Gemini bodies carry no "stream" field, a chat body without a limit gets
  // max_tokens 4096 for anthropic, and the anthropic-to-chat output adds stream_options with
  // include_usage true.
  const Case cases[] = {
      {"chat SDK body to anthropic",
       kOpenAIChat,
       kAnthropicMessages,
       chat_sdk,
       {"claude-x", ""},
       R"({"model":"claude-x","system":"You are helpful.","messages":[)"
       R"({"role":"user","content":[{"type":"text","text":"Weather in Paris?"}]},)"
       R"({"role":"assistant","content":[{"type":"tool_use","id":"call_DdmO9pD3xa9XTPNJ32zg2hcA","name":"get_weather","input":{"location":"Paris"}}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"call_DdmO9pD3xa9XTPNJ32zg2hcA","content":"18C and cloudy"}]}],)"
       R"("tools":[{"name":"get_weather","description":"Get the weather","input_schema":)" +
           schema + "}]," +
           R"("tool_choice":{"type":"auto"},"max_tokens":500,"temperature":0.2,"stream":true})"},
      {"chat SDK body to gemini",
       kOpenAIChat,
       kGemini,
       chat_sdk,
       {"gemini-2.5-pro", ""},
       R"({"contents":[{"role":"user","parts":[{"text":"Weather in Paris?"}]},)"
       R"({"role":"model","parts":[{"functionCall":{"id":"call_DdmO9pD3xa9XTPNJ32zg2hcA","name":"get_weather","args":{"location":"Paris"}}}]},)"
       R"({"role":"user","parts":[{"functionResponse":{"id":"call_DdmO9pD3xa9XTPNJ32zg2hcA","name":"get_weather","response":{"result":"18C and cloudy"}}}]}],)"
       R"("systemInstruction":{"parts":[{"text":"You are helpful."}]},)"
       R"("tools":[{"functionDeclarations":[{"name":"get_weather","description":"Get the weather","parametersJsonSchema":)" +
           schema + "}]}]," +
           R"("toolConfig":{"functionCallingConfig":{"mode":"AUTO"}},"generationConfig":{"maxOutputTokens":500,"temperature":0.2}})"},
      {"chat body without a limit gets the default",
       kOpenAIChat,
       kAnthropicMessages,
       R"({"model":"m","messages":[{"role":"user","content":"hi"}]})",
       {},
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],"max_tokens":4096})"},
      {"responses SDK body to anthropic",
       kOpenAIResponses,
       kAnthropicMessages,
       ReadTestdata("responses/sdk_request.json"),
       {"claude-y", ""},
       R"({"model":"claude-y","system":"You are a coding assistant.\n\nPrefer short answers.","messages":[)"
       R"({"role":"user","content":[{"type":"text","text":"List the files"}]},)"
       R"({"role":"assistant","content":[{"type":"tool_use","id":"call_abc123","name":"list_dir","input":{"path":"."}}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"call_abc123","content":"a.txt\nb.txt"}]},)"
       R"({"role":"assistant","content":[{"type":"text","text":"Two files."}]},)"
       R"({"role":"user","content":[{"type":"text","text":"Thanks"}]}],)"
       R"("tools":[{"name":"list_dir","description":"List a directory","input_schema":{"type":"object","properties":{"path":{"type":"string"}},"required":["path"],"additionalProperties":false}}],)"
       R"("tool_choice":{"type":"auto"},"max_tokens":2048,"temperature":1,"top_p":1,"stream":true})"},
      {"anthropic SDK body to chat",
       kAnthropicMessages,
       kOpenAIChat,
       ReadTestdata("messages/sdk_request.json"),
       {"gpt-4o", "max_completion_tokens"},
       R"({"model":"gpt-4o","messages":[{"role":"system","content":"You are terse.\nAnswer in English."},)"
       R"({"role":"user","content":"What is the weather in Paris?"},)"
       R"({"role":"assistant","content":"Let me check.","tool_calls":[{"id":"toolu_01A09q90qw90lq917835lq9","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Paris\",\"unit\":\"celsius\"}"}}]},)"
       R"({"role":"tool","content":"18C, cloudy","tool_call_id":"toolu_01A09q90qw90lq917835lq9"},)"
       R"({"role":"user","content":"And tomorrow?"}],)"
       R"("tools":[{"type":"function","function":{"name":"get_weather","description":"Get the current weather in a given location",)"
       R"("parameters":{"type":"object","properties":{"city":{"type":"string"},"unit":{"type":"string","enum":["celsius","fahrenheit"]}},"required":["city"]}}}],)"
       R"("tool_choice":"auto","max_completion_tokens":1024,"temperature":0.5,"stop":["\n\nHuman:"],"stream":true,"stream_options":{"include_usage":true}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // TranslateRequest takes the client first, then the upstream: the reverse of TranslateStream
    // and TranslateResponse, which take the upstream first.
    auto body = TranslateRequest(c.client, c.upstream, c.body, c.opts);
    ASSERT_TRUE(body.ok()) << errorText(body.error());
    EXPECT_EQ(*body, c.want);
  }
}

// When client and upstream are both Anthropic messages, the body is filtered instead of being
// rebuilt.
TEST(CrossDialectRequest, MessagesPassthroughKeepsTheBody) {
  // The plexmoor member is dropped, top_k is kept, and model is replaced by "b".
  auto body = TranslateRequest(
      kAnthropicMessages, kAnthropicMessages,
      R"({"top_k":5,"model":"a","plexmoor":{"run_id":"r"},"max_tokens":10})", {"b", ""});
  ASSERT_TRUE(body.ok());
  // Output members come out in sorted order (max_tokens, model, top_k), not in input order.
  EXPECT_EQ(*body, R"({"max_tokens":10,"model":"b","top_k":5})");
}

// Each failure comes back as an error whose text is checked exactly.
TEST(CrossDialectRequest, Errors) {
  struct Case {
    std::string_view client;
    std::string_view upstream;
    std::string body;
    const char* want;
  };
  // Covers unparseable JSON, a wrongly typed input, tool call arguments that parse but are an
  // array, a responses-API upstream, and Gemini as client.
  const Case cases[] = {
      {kAnthropicMessages, kOpenAIChat, "[", "body is not a valid messages request"},
      {kOpenAIResponses, kAnthropicMessages, R"({"input":3})",
       "input must be a string or an array of items"},
      {kOpenAIChat, kGemini,
       R"({"messages":[{"role":"assistant","tool_calls":[{"id":"c","function":{"name":"f","arguments":"[]"}}]}]})",
       "tool call arguments are not a JSON object"},
      {kOpenAIChat, kOpenAIResponses, R"({"messages":[]})",
       "cannot translate a request into openai-responses"},
      {kGemini, kOpenAIChat, "{}", "gemini is not a client format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto body = TranslateRequest(c.client, c.upstream, c.body, {});
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error().text(), c.want);
  }
}

// Whole non-streamed answers translated from an upstream dialect to the client dialect, with
// "hop-model" passed as the model.
TEST(CrossDialectResponse, Translations) {
  struct Case {
    const char* name;
    std::string_view upstream;
    std::string_view client;
    std::string body;
    std::string want;
  };
  // Gemini MAX_TOKENS becomes finish_reason "length" and total_tokens 6 = 4 + 2; anthropic to
  // responses gives total_tokens 47 = 17 + 30. For the anthropic client, input_tokens 6 =
  // promptTokenCount 10 minus 4 cached, the text parts "a" and "b" merge into one "ab" block, and
  // a functionCall gives stop_reason "tool_use". The gemini answers name no model and get
  // "hop-model"; the anthropic answer keeps its own.
  const Case cases[] = {
      {"gemini answer to chat client", kGemini, kOpenAIChat,
       R"({"candidates":[{"content":{"parts":[{"text":"Hi"}]},"finishReason":"MAX_TOKENS"}],"usageMetadata":{"promptTokenCount":4,"candidatesTokenCount":2,"cachedContentTokenCount":1}})",
       R"({"id":"chatcmpl-000000000000000000000001","object":"chat.completion","created":1767323045,"model":"hop-model","choices":[{"index":0,"message":{"role":"assistant","content":"Hi"},"finish_reason":"length"}],"usage":{"prompt_tokens":4,"completion_tokens":2,"total_tokens":6,"prompt_tokens_details":{"cached_tokens":1}}})"},
      {"anthropic answer to responses client", kAnthropicMessages, kOpenAIResponses,
       ReadTestdata("messages/answer_tool.json"),
       R"({"id":"msg_01Aq9w938a90dw8q","object":"response","created_at":1767323045,"status":"completed","model":"claude-sonnet-4-5-20250929","output":[)"
       R"({"id":"msg_000000000000000000000001","type":"message","status":"completed","role":"assistant","content":[{"type":"output_text","text":"Checking.","annotations":[]}]},)"
       R"({"id":"fc_000000000000000000000002","type":"function_call","status":"completed","call_id":"toolu_01","name":"get_weather","arguments":"{\"city\":\"Paris\"}"},)"
       R"({"id":"fc_000000000000000000000003","type":"function_call","status":"completed","call_id":"toolu_02","name":"get_time","arguments":"{}"}],)"
       R"("usage":{"input_tokens":17,"input_tokens_details":{"cached_tokens":5},"output_tokens":30,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":47},"incomplete_details":null,"error":null})"},
      {"gemini answer to anthropic client", kGemini, kAnthropicMessages,
       R"({"candidates":[{"content":{"parts":[{"text":"a"},{"text":"b"},{"functionCall":{"id":"x","name":"f","args":{"k":1}}}]}}],"usageMetadata":{"promptTokenCount":10,"candidatesTokenCount":3,"cachedContentTokenCount":4},"responseId":"g"})",
       R"({"id":"g","type":"message","role":"assistant","model":"hop-model","content":[{"type":"text","text":"ab"},{"type":"tool_use","id":"x","name":"f","input":{"k":1}}],"stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":6,"output_tokens":3,"cache_read_input_tokens":4}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The created time and the counter ids (...001, ...002, ...003) in the expected bodies depend
    // on this; each case builds its own, so the second case's ids start again at 001.
    FixedSources fixed;
    auto body = TranslateResponse(c.upstream, c.client, c.body, "hop-model");
    ASSERT_TRUE(body.ok()) << errorText(body.error());
    EXPECT_EQ(*body, c.want);
  }
}

// ResponseUsage reads usage from an upstream answer body without translating it.
TEST(CrossDialectResponse, Usage) {
  auto u = ResponseUsage(kAnthropicMessages, ReadTestdata("messages/answer_tool.json"));
  ASSERT_TRUE(u.has_value());
  // The same answer file as above: 17 input, 30 output and 5 cached, matching the usage in the
  // responses translation.
  EXPECT_EQ(*u, (Usage{17, 30, 5}));
  auto g = ResponseUsage(kGemini, ReadTestdata("gemini/answer.json"));
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(*g, (Usage{120, 50, 100}));
}

// Large bodies are read and written message by message; every body must translate
// to the same bytes, or fail with the same error, either way.
TEST(CrossDialectRequest, MessageByMessageMatchesWholeBody) {
  struct Body {
    const char* name;
    std::string_view client;
    std::string text;
  };
  // Valid SDK requests plus broken ones; names such as "bad member type after bad content" hold
  // two faults, so both paths must report the same first one.
  const Body bodies[] = {
      {"chat SDK", kOpenAIChat, ReadTestdata("messages/chat_sdk_request.json")},
      {"chat bench-like", kOpenAIChat, ReadTestdata("chat/request.json")},
      {"responses SDK", kOpenAIResponses, ReadTestdata("responses/sdk_request.json")},
      {"messages SDK", kAnthropicMessages, ReadTestdata("messages/sdk_request.json")},
      {"chat: system anywhere, same roles merged", kOpenAIChat,
       R"({"model":"m","messages":[{"role":"user","content":"a"},{"role":"system","content":"s1"},)"
       R"({"role":"user","content":[{"type":"text","text":"b"}]},{"role":"assistant","content":null,)"
       R"("tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}]},)"
       R"({"role":"tool","tool_call_id":"c1","content":"r1"},{"role":"tool","tool_call_id":"c2",)"
       R"("content":"r2"},{"role":"developer","content":"s2"},{"role":"user","content":"c"}],)"
       R"("stop":["x"],"stream":true,"stream_options":{"include_usage":true},"tool_choice":"auto"})"},
      {"messages: results then text, stops", kAnthropicMessages,
       R"({"model":"m","max_tokens":9,"system":[{"type":"text","text":"sys"}],"messages":[)"
       R"({"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"f","input":{"a":1}}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"},)"
       R"({"type":"text","text":"next"}]},{"role":"user","content":"more"}],"stop_sequences":["z"],)"
       R"("tool_choice":{"type":"tool","name":"f"},"tools":[{"name":"f","input_schema":{}}]})"},
      {"responses: string input", kOpenAIResponses,
       R"({"model":"m","input":"hello","instructions":"be brief","tool_choice":"required"})"},
      {"responses: items", kOpenAIResponses,
       R"({"model":"m","input":[{"role":"user","content":"q"},{"type":"function_call","call_id":"c",)"
       R"("name":"f","arguments":"{\"x\":1}"},{"type":"function_call_output","call_id":"c",)"
       R"("output":"r"},{"type":"reasoning"},{"role":"developer","content":"d"}]})"},
      {"chat: bad member type after bad content", kOpenAIChat,
       R"({"model":"m","messages":[{"role":"user","content":7},{"role":5}]})"},
      {"chat: bad content", kOpenAIChat,
       R"({"model":"m","messages":[{"role":"user","content":7}]})"},
      {"chat: bad role before bad tool_choice", kOpenAIChat,
       R"({"model":"m","messages":[{"role":"x","content":"a"}],"tool_choice":5})"},
      {"chat: arguments not an object", kOpenAIChat,
       R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"id":"c","function":)"
       R"({"name":"f","arguments":"[1]"}}]},{"role":"user","content":7}]})"},
      {"chat: arguments not an object, body valid", kOpenAIChat,
       R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"id":"c","function":)"
       R"({"name":"f","arguments":"[1]"}}]}]})"},
      {"messages: bad member type after bad content", kAnthropicMessages,
       R"({"model":"m","messages":[{"role":"user","content":7},{"role":[]}]})"},
      {"messages: bad system", kAnthropicMessages,
       R"({"model":"m","system":5,"messages":[{"role":"user","content":7}]})"},
      {"responses: bad item type after bad role", kOpenAIResponses,
       R"({"model":"m","input":[{"role":"nobody","content":"a"},{"type":1}]})"},
      {"responses: bad input", kOpenAIResponses, R"({"model":"m","input":5})"},
      {"null body", kOpenAIChat, "null"},
  };
  // Gemini appears only as an upstream, since it is refused as a client.
  const std::string_view upstreams[] = {kOpenAIChat, kAnthropicMessages, kGemini};
  for (const Body& b : bodies) {
    for (std::string_view up : upstreams) {
      // Same-dialect pairs are skipped, so each chat or messages body runs against two upstreams
      // and each responses body against three.
      if (up == b.client) continue;
      SCOPED_TRACE(std::string(b.name) + " to " + std::string(up));
      // Both paths share these options, so only the reading mode differs.
      const RenderOptions opts{"hop", "max_completion_tokens"};
      // The last argument selects the message-by-message path when true.
      auto whole = translateRequest(b.client, up, b.text, opts, false);
      auto by_message = translateRequest(b.client, up, b.text, opts, true);
      // Both must succeed or both fail before their values or errors are compared.
      ASSERT_EQ(whole.ok(), by_message.ok());
      if (whole.ok()) {
        EXPECT_EQ(*whole, *by_message);
      } else {
        // A failing body must give the same error text on both paths.
        EXPECT_EQ(whole.error().text(), by_message.error().text());
      }
    }
  }
}

}  // namespace
}  // namespace translate
