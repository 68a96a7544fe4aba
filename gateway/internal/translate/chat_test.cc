/*
 * Tests the OpenAI chat completions dialect. It covers parsing request bodies into Request and
 * rendering them back, parsing and rendering whole responses, the stream decoder that turns chunk
 * frames into Events, and the encoder that turns Events into chunk frames. Golden inputs and
 * outputs come from testdata files. While a FixedSources object is in scope, the "created" time
 * and generated ids come out as the fixed values the expected strings hold.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "translate/dialects.h"
#include "translate/test_util.h"
#include "translate/translate.h"

namespace translate {
namespace {

using testing::FixedSources;
using testing::ReadTestdata;

// Golden files are compared after trimming surrounding whitespace, such as a final newline.
std::string Trimmed(const std::string& s) { return std::string(base::TrimSpace(s)); }

// Part holds text, an optional tool call and an optional tool result; each helper fills exactly
// one of these.
Part Text(std::string t) { return Part{std::move(t), std::nullopt, std::nullopt}; }
Part Call(std::string id, std::string name, std::string args) {
  return Part{{}, ToolCall{std::move(id), std::move(name), std::move(args)}, std::nullopt};
}
Part Result(std::string call_id, std::string content, bool is_error = false) {
  return Part{{}, std::nullopt, ToolResult{std::move(call_id), std::move(content), is_error}};
}

// Compared as a whole, so any field parsed from the recorded body but left out of want fails the
// test.
TEST(ChatRequest, ParsesRecordedBody) {
  auto req = ParseRequest(kOpenAIChat, ReadTestdata("chat/request.json"));
  ASSERT_TRUE(req.ok()) << req.error().text();
  Request want;
  want.Model = "gpt-4.1";
  want.System = "a\n\nb\n\nc";
  // Two separate text parts stay two Parts in one user message rather than being joined.
  want.Messages = {
      {"user", {Text("hello"), Text("hi")}},
      {"assistant", {Call("call_1", "get_weather", "{\"city\": \"Oslo\"}")}},
      {"tool", {Result("call_1", "x\ny")}},
  };
  want.Tools = {{"get_weather", "Weather now",
                 R"({"type": "object", "properties": {"city": {"type": "string"}}})"}};
  // A named tool choice parses to kind "tool" plus the tool name.
  want.ToolChoice = ToolChoice{"tool", "get_weather"};
  want.MaxTokens = 50;
  want.Temperature = 0.2;
  want.TopP = 0.9;
  want.Stop = {"END"};
  want.Stream = true;
  want.IncludeUsage = true;
  EXPECT_EQ(*req, want);
}

// Two paths with the same options: TranslateRequest from chat to chat is held to a passthrough
// golden file, while parse-then-RenderRequest is held to a separate rendered file, so the two
// outputs may differ.
TEST(ChatRequest, RendersRecordedBody) {
  auto body = TranslateRequest(kOpenAIChat, kOpenAIChat, ReadTestdata("chat/request.json"),
                               RenderOptions{"m2", "max_completion_tokens"});
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, Trimmed(ReadTestdata("chat/request_passthrough.json")));

  auto req = ParseRequest(kOpenAIChat, ReadTestdata("chat/request.json"));
  ASSERT_TRUE(req.ok());
  auto rendered = RenderRequest(kOpenAIChat, *req, RenderOptions{"m2", "max_completion_tokens"});
  ASSERT_TRUE(rendered.ok());
  EXPECT_EQ(*rendered, Trimmed(ReadTestdata("chat/request_rendered.json")));
}

// Each case runs its own check on the parsed Request, and every body here must parse without
// error.
TEST(ChatRequest, ParseCases) {
  struct Case {
    const char* name;
    std::string body;
    std::function<void(const Request&)> check;
  } cases[] = {
      {"max_tokens alone", R"({"max_tokens":100,"max_completion_tokens":null})",
       [](const Request& r) { EXPECT_EQ(r.MaxTokens, 100); }},
      {"null body", "null", [](const Request& r) { EXPECT_EQ(r, Request{}); }},
      {"tool_choice string kept as sent", R"({"tool_choice":"whatever"})",
       [](const Request& r) {
         // An unrecognised tool_choice string is stored as the kind, with an empty name, not
         // rejected.
         EXPECT_EQ(r.ToolChoice, (ToolChoice{"whatever", ""}));
       }},
      {"tool_choice object with own name", R"({"tool_choice":{"name":"f"}})",
       [](const Request& r) {
         // A name at the top level of the object, without a function wrapper, still gives kind
         // "tool".
         EXPECT_EQ(r.ToolChoice, (ToolChoice{"tool", "f"}));
       }},
      {"tool_choice null", R"({"tool_choice":null})",
       [](const Request& r) { EXPECT_FALSE(r.ToolChoice.has_value()); }},
      {"stop string", R"({"stop":""})",
       [](const Request& r) { EXPECT_EQ(r.Stop, std::vector<std::string>{""}); }},
      {"tool without type", R"({"tools":[{"function":{"name":"f"}}]})",
       [](const Request& r) {
         // A tool without "type" is accepted; its description and parameters stay empty.
         EXPECT_EQ(r.Tools, (std::vector<Tool>{{"f", "", ""}}));
       }},
      {"tool results merge", R"({"messages":[{"role":"tool","tool_call_id":"a","content":"1"},
          {"role":"tool","tool_call_id":"b","content":"2"}]})",
       [](const Request& r) {
         // Consecutive tool messages merge into one Message holding both results in order.
         EXPECT_EQ(r.Messages,
                   (std::vector<Message>{{"tool", {Result("a", "1"), Result("b", "2")}}}));
       }},
      {"assistant text then calls, arguments as sent",
       R"({"messages":[{"role":"assistant","content":"t","tool_calls":[{"id":"c","function":{"name":"f","arguments":" {\"a\" : 1} "}}]}]})",
       [](const Request& r) {
         // Text comes before calls, and arguments keep their exact bytes, spaces included.
         EXPECT_EQ(
             r.Messages,
             (std::vector<Message>{{"assistant", {Text("t"), Call("c", "f", " {\"a\" : 1} ")}}}));
       }},
      {"empty assistant and user messages vanish",
       R"({"messages":[{"role":"user","content":""},{"role":"assistant","content":null}]})",
       [](const Request& r) { EXPECT_TRUE(r.Messages.empty()); }},
      {"member names without regard to case", R"({"MODEL":"m","Stream":true})",
       [](const Request& r) {
         // Member names match regardless of case, so "MODEL" fills Model; roles do not, as
         // ParseErrors shows.
         EXPECT_EQ(r.Model, "m");
         EXPECT_TRUE(r.Stream);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = ParseRequest(kOpenAIChat, c.body);
    ASSERT_TRUE(req.ok()) << req.error().text();
    c.check(*req);
  }
}

// Most shape errors share one generic message; content, role, tool_choice and stop get their own,
// and the role message quotes the value with JSON escapes.
TEST(ChatRequest, ParseErrors) {
  struct Case {
    const char* name;
    std::string body;
    std::string err;
  } cases[] = {
      {"not an object", "[1]", "body is not a valid chat completions request"},
      {"not JSON", "{", "body is not a valid chat completions request"},
      {"trailing data", "{} {}", "body is not a valid chat completions request"},
      {"model a number", R"({"model":5})", "body is not a valid chat completions request"},
      {"fractional max_tokens", R"({"max_tokens":1.5})",
       "body is not a valid chat completions request"},
      {"include_usage not bool", R"({"stream_options":{"include_usage":"yes"}})",
       "body is not a valid chat completions request"},
      {"arguments not a string",
       R"({"messages":[{"role":"assistant","tool_calls":[{"function":{"arguments":{}}}]}]})",
       "body is not a valid chat completions request"},
      {"message not an object", R"({"messages":["hi"]})",
       "body is not a valid chat completions request"},
      {"tool function not an object", R"({"tools":[{"function":"f"}]})",
       "body is not a valid chat completions request"},
      {"content a number", R"({"messages":[{"role":"user","content":5}]})",
       "content must be a string or an array"},
      {"content array malformed",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":5}]}]})",
       "content array is malformed"},
      {"content array of strings", R"({"messages":[{"role":"user","content":["x"]}]})",
       "content array is malformed"},
      {"unknown role", R"({"messages":[{"role":"wizard","content":"x"}]})",
       "unsupported message role \"wizard\""},
      {"role quoted with escapes", R"({"messages":[{"role":"a\"b\n"}]})",
       "unsupported message role \"a\\\"b\\n\""},
      {"role compared exactly", R"({"messages":[{"role":"User","content":"x"}]})",
       "unsupported message role \"User\""},
      {"tool_choice a number", R"({"tool_choice":5})", "tool_choice is malformed"},
      {"tool_choice function name a number", R"({"tool_choice":{"function":{"name":1}}})",
       "tool_choice is malformed"},
      {"stop a number", R"({"stop":5})", "stop must be a string or an array of strings"},
      {"stop array of numbers", R"({"stop":[1]})", "stop must be a string or an array of strings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = ParseRequest(kOpenAIChat, c.body);
    ASSERT_FALSE(req.ok());
    // The error must be a translate Error, and its text must equal Msg, so no prefix is added on
    // the way out.
    const Error* e = base::As<Error>(req.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Msg, c.err);
    EXPECT_EQ(req.error().text(), c.err);
  }
}

// The expected bodies show the rules. Blank arguments become "{}", others stay as sent. Assistant
// texts are concatenated, with content null when there are only calls. A tool message gives one
// message per result, dropping texts and the is_error flag, and omits an empty tool_call_id. A
// user message without text is dropped. Tools with empty or "null" parameters get an empty object
// schema.
TEST(ChatRequest, RenderCases) {
  struct Case {
    const char* name;
    Request req;
    RenderOptions opts;
    std::string want;
  } cases[] = {
      {"empty", {}, {}, R"({"model":"","messages":[]})"},
      {"max_tokens by default",
       Request{.Model = "m", .MaxTokens = 50},
       {},
       R"({"model":"m","messages":[],"max_tokens":50})"},
      {"max_completion_tokens for openai",
       Request{.Model = "m", .MaxTokens = 50},
       {"", "max_completion_tokens"},
       R"({"model":"m","messages":[],"max_completion_tokens":50})"},
      {"assistant null content and blank arguments",
       Request{
           .Messages = {{"assistant", {Call("c1", "f", "  "), Call("c2", "g", " {\"a\": 1} ")}}}},
       {},
       R"({"model":"","messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}},{"id":"c2","type":"function","function":{"name":"g","arguments":" {\"a\": 1} "}}]}]})"},
      {"assistant texts concatenated",
       Request{.Messages = {{"assistant", {Text("a"), Text("b")}}}},
       {},
       R"({"model":"","messages":[{"role":"assistant","content":"ab"}]})"},
      {"tool messages one per result, texts dropped",
       Request{.Messages = {{"tool", {Result("a", "1", true), Text("x"), Result("", "2")}}}},
       {},
       R"({"model":"","messages":[{"role":"tool","content":"1","tool_call_id":"a"},{"role":"tool","content":"2"}]})"},
      {"user without text",
       Request{.Messages = {{"user", {}}}},
       {},
       R"({"model":"","messages":[]})"},
      {"tool defaults and choices",
       Request{.Tools = {{"f", "", ""}, {"g", "d", "null"}},
               .ToolChoice = ToolChoice{"required", ""}},
       {},
       R"({"model":"","messages":[],"tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object","properties":{}}}},{"type":"function","function":{"name":"g","description":"d","parameters":{"type":"object","properties":{}}}}],"tool_choice":"required"})"},
      {"unknown tool choice dropped",
       Request{.ToolChoice = ToolChoice{"any", ""}},
       {},
       R"({"model":"","messages":[]})"},
      {"escapes html",
       Request{.Messages = {{"user", {Text("<a&b>")}}}},
       {},
       R"({"model":"","messages":[{"role":"user","content":"\u003ca\u0026b\u003e"}]})"},
      {"stream asks for usage",
       Request{.Stream = true, .IncludeUsage = false},
       {},
       R"({"model":"","messages":[],"stream":true,"stream_options":{"include_usage":true}})"},
      {"sampling",
       Request{.Temperature = 0, .TopP = 1.5, .Stop = {"a", ""}},
       {},
       R"({"model":"","messages":[],"temperature":0,"top_p":1.5,"stop":["a",""]})"},
  };
  // Each request renders without error to exactly the expected compact JSON, member order
  // included.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = RenderRequest(kOpenAIChat, c.req, c.opts);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(*body, c.want);
  }
}

TEST(ChatResponse, ParsesRecordedAnswer) {
  auto resp = ParseResponse(kOpenAIChat, ReadTestdata("chat/response.json"));
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  Response want;
  want.ID = "chatcmpl-abc";
  want.Model = "gpt-4.1-2025-04-14";
  want.Parts = {Text("Let me check."), Call("call_9", "get_weather", "{\"city\":\"Oslo\"}")};
  want.StopReason = "tool_calls";  // a tool call wins over "stop"
  // Prompt 120, completion 30, 100 of them cached.
  want.Usage = {120, 30, 100};
  EXPECT_EQ(*resp, want);
}

// Maps finish_reason to a stop reason: "function_call" becomes "tool_calls", while unknown values
// and null become "stop"; a body without usage gives zero Usage.
TEST(ChatResponse, StopReasonsAndErrors) {
  struct Case {
    const char* finish;
    const char* want;
  } reasons[] = {{R"("length")", "length"},
                 {R"("tool_calls")", "tool_calls"},
                 {R"("function_call")", "tool_calls"},
                 {R"("content_filter")", "content_filter"},
                 {R"("stop")", "stop"},
                 {R"("other")", "stop"},
                 {"null", "stop"}};
  for (const Case& c : reasons) {
    SCOPED_TRACE(c.finish);
    // The finish value is spliced in raw, so "null" tests a JSON null, not a string.
    auto resp = ParseResponse(
        kOpenAIChat, std::string(R"({"choices":[{"message":{"content":"x"},"finish_reason":)") +
                         c.finish + "}]}");
    ASSERT_TRUE(resp.ok());
    EXPECT_EQ(resp->StopReason, c.want);
    EXPECT_EQ(resp->Usage, Usage{});
  }
  // Every failure here gives the generic malformed message, except a non-string content, which
  // keeps its own.
  struct ErrCase {
    const char* name;
    const char* body;
    const char* err;
  } errs[] = {
      {"not JSON", "<html>", "upstream chat response is malformed"},
      {"choices not an array", R"({"choices":{}})", "upstream chat response is malformed"},
      {"usage wrong type", R"({"usage":{"prompt_tokens":"1"}})",
       "upstream chat response is malformed"},
      {"content a number", R"({"choices":[{"message":{"content":1}}]})",
       "content must be a string or an array"},
  };
  for (const ErrCase& c : errs) {
    SCOPED_TRACE(c.name);
    auto resp = ParseResponse(kOpenAIChat, c.body);
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().text(), c.err);
  }
}

// total_tokens is derived as prompt plus completion (10 + 5 = 15), and cached goes under
// prompt_tokens_details. An empty ID is replaced by a generated chatcmpl- id. Calls without text
// give content null, and no parts at all give content "".
TEST(ChatResponse, RenderCases) {
  FixedSources fixed;
  struct Case {
    const char* name;
    Response resp;
    std::string want;
  } cases[] = {
      {"text and usage", Response{"id1", "m", {Text("a"), Text("b")}, "stop", {10, 5, 4}},
       R"({"id":"id1","object":"chat.completion","created":1767323045,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"ab"},"finish_reason":"stop"}],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"prompt_tokens_details":{"cached_tokens":4}}})"},
      {"tool calls only, new id", Response{"", "m", {Call("c", "f", "")}, "tool_calls", {}},
       R"({"id":"chatcmpl-000000000000000000000001","object":"chat.completion","created":1767323045,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":""}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0,"prompt_tokens_details":{"cached_tokens":0}}})"},
      {"nothing at all", Response{"x", "m", {}, "length", {}},
       R"({"id":"x","object":"chat.completion","created":1767323045,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":""},"finish_reason":"length"}],"usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0,"prompt_tokens_details":{"cached_tokens":0}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = RenderResponse(kOpenAIChat, c.resp);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(*body, c.want);
  }
}

// Splits recorded SSE text into frames and fails the test if the split reports an error.
std::vector<Frame> SSEFrames(const std::string& data) {
  base::Error err;
  std::vector<Frame> frames = testing::CollectFrames(kOpenAIChat, data, 0, &err);
  EXPECT_TRUE(err.ok());
  return frames;
}

// Event builders for the expectations below; fields left out keep their defaults.
Event Start(std::string id, std::string model, Usage u = {}) {
  return Event{.Kind = EventStart, .ID = std::move(id), .Model = std::move(model), .Usage = u};
}
Event TextEv(std::string t) { return Event{.Kind = EventText, .Text = std::move(t)}; }
Event CallEv(std::string id, std::string name, std::string args) {
  return Event{.Kind = EventToolCall,
               .ToolCall = ToolCall{std::move(id), std::move(name), std::move(args)}};
}
Event Finish(std::string stop, Usage u = {}) {
  return Event{.Kind = EventFinish, .StopReason = std::move(stop), .Usage = u};
}
Event ErrorEv(std::string m) { return Event{.Kind = EventError, .Message = std::move(m)}; }

// Tool call pieces are held back and emitted together, ordered by index, at the frame with the
// finish reason. The finish itself comes on the last frame, with the usage from the frame before
// it.
TEST(ChatDecoder, AssemblesToolCallsFrameByFrame) {
  FixedSources fixed;
  std::vector<Frame> frames = SSEFrames(ReadTestdata("chat/stream_tools.sse"));
  ASSERT_EQ(frames.size(), 9u);
  const std::vector<std::vector<Event>> want = {
      {Start("chatcmpl-s1", "gpt-4.1")},
      {TextEv("Checking")},
      {},
      {},
      {},
      {},
      // At the finish reason, by index: 0 (no id: a new one), 1 (name joined,
      // arguments compacted), 2 (arguments kept as they are).
      {CallEv("call_000000000000000000000001", "first", "{}"),
       CallEv("call_b", "get_weather", "{\"city\":\"Oslo\"}"), CallEv("call_c", "noop", "")},
      {},  // usage after the finish reason still counts
      {Finish("tool_calls", {40, 12, 8})},
  };
  // FixedSources is in scope, so the call without an id gets the fixed generated "call_…1" id.
  auto dec = NewDecoder(kOpenAIChat);
  ASSERT_TRUE(dec.ok());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    auto evs = (*dec)->Decode(frames[i]);
    ASSERT_TRUE(evs.ok()) << evs.error().text();
    EXPECT_EQ(*evs, want[i]);
  }
  // Once the finish is out, Close adds nothing, and a later content chunk yields no events.
  EXPECT_TRUE((*dec)->Close().empty());
  EXPECT_TRUE(
      (*dec)->Decode(Frame{"", "{\"choices\":[{\"delta\":{\"content\":\"late\"}}]}"})->empty());
}

TEST(ChatDecoder, ErrorsCloseAndMalformedChunks) {
  auto dec = std::move(NewDecoder(kOpenAIChat)).value();
  // Returns an empty list on a failed decode, after marking the test failed, so later expectations
  // still run.
  auto decode = [&](std::string data) {
    auto evs = dec->Decode(Frame{"", std::move(data)});
    EXPECT_TRUE(evs.ok()) << evs.error().text();
    return evs.ok() ? *evs : std::vector<Event>{};
  };
  // The upstream message is not passed on; the event carries a fixed text, and the chunk's id does
  // not start the stream.
  EXPECT_EQ(decode(R"({"error":{"message":"overloaded"},"id":"x"})"),
            std::vector<Event>{ErrorEv("upstream reported an error")});
  // Start comes from the first chunk with content; choice index 1 is ignored.
  EXPECT_EQ(
      decode(
          R"({"id":"a","model":"m","choices":[{"delta":{"content":"hi"}},{"index":1,"delta":{"content":"no"}}]})"),
      (std::vector<Event>{Start("a", "m"), TextEv("hi")}));
  // No second Start. Each content part becomes its own text event, while finish_reason "length" is
  // kept for later rather than emitted.
  EXPECT_EQ(
      decode(
          R"({"error":null,"choices":[{"delta":{"content":[{"type":"text","text":"x"},{"type":"text","text":"y"}]},"finish_reason":"length"}],"usage":{"prompt_tokens":3,"completion_tokens":4}})"),
      (std::vector<Event>{TextEv("x"), TextEv("y")}));
  EXPECT_EQ(dec->UsageSoFar(), (Usage{3, 4, 0}));

  // A malformed chunk fails only that call; the decoder keeps its remembered reason and usage for
  // Close.
  auto bad = dec->Decode(Frame{"", "{\"choices\":5}"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "upstream chat stream chunk is malformed");
  bad = dec->Decode(Frame{"", "not json"});
  EXPECT_EQ(bad.error().text(), "upstream chat stream chunk is malformed");
  bad = dec->Decode(Frame{"", R"({"choices":[{"delta":{"content":7}}]})"});
  EXPECT_EQ(bad.error().text(), "content must be a string or an array");

  // No "[DONE]": the finish comes from Close, once.
  EXPECT_EQ(dec->Close(), std::vector<Event>{Finish("length", {3, 4, 0})});
  // A second Close emits nothing; the finish comes only once.
  EXPECT_TRUE(dec->Close().empty());
}

// "[DONE]" with surrounding whitespace is accepted and finishes with the remembered reason and
// zero usage; a second "[DONE]" yields nothing.
TEST(ChatDecoder, DoneFinishesWithRememberedReason) {
  auto dec = std::move(NewDecoder(kOpenAIChat)).value();
  ASSERT_TRUE(dec->Decode(Frame{"", R"({"choices":[{"finish_reason":"content_filter"}]})"}).ok());
  auto evs = dec->Decode(Frame{"", " [DONE]\n"});
  ASSERT_TRUE(evs.ok());
  EXPECT_EQ(*evs, std::vector<Event>{Finish("content_filter")});
  EXPECT_TRUE(dec->Decode(Frame{"", "[DONE]"})->empty());
}

// The first text opens with a role chunk. Each tool call takes two frames: a header with id, type,
// name and empty arguments, then its arguments, with the index counting up per call. An error
// frame has no head and carries code UPSTREAM_ERROR.
TEST(ChatEncoder, WritesChunksPerEvent) {
  const std::string head =
      R"({"id":"chatcmpl-000000000000000000000001","object":"chat.completion.chunk","created":1767323045,"model":"opt-model",)";
  // Each event paired with the data of every frame it must produce, in order.
  struct Step {
    Event ev;
    std::vector<std::string> want;  // data of each frame
  };
  for (bool include_usage : {false, true}) {
    SCOPED_TRACE(include_usage);
    std::vector<Step> steps = {
        {TextEv("Hi"),
         {head +
              R"("choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})",
          head + R"("choices":[{"index":0,"delta":{"content":"Hi"},"finish_reason":null}]})"}},
        {TextEv(""),
         {head + R"("choices":[{"index":0,"delta":{"content":""},"finish_reason":null}]})"}},
        {CallEv("call_1", "f", "{\"a\":1}"),
         {head +
              R"("choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"f","arguments":""}}]},"finish_reason":null}]})",
          head +
              R"("choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"a\":1}"}}]},"finish_reason":null}]})"}},
        {CallEv("call_2", "g", ""),
         {head +
              R"("choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"id":"call_2","type":"function","function":{"name":"g","arguments":""}}]},"finish_reason":null}]})",
          head +
              R"("choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"function":{"arguments":""}}]},"finish_reason":null}]})"}},
        {ErrorEv("boom"), {R"({"error":{"code":"UPSTREAM_ERROR","message":"boom"}})"}},
        {Finish("tool_calls", {5, 3, 1}),
         {head + R"("choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"}},
    };
    // With include_usage, the finish is followed by a usage chunk with empty choices; total_tokens
    // is 5 + 3 = 8.
    if (include_usage) {
      steps.back().want.push_back(
          head +
          R"("choices":[],"usage":{"prompt_tokens":5,"completion_tokens":3,"total_tokens":8,"prompt_tokens_details":{"cached_tokens":1}}})");
    }
    // A new FixedSources in each pass, and both passes expect the same first generated id.
    FixedSources fixed;
    // StreamOptions supplies the model "opt-model", which appears in every chunk head because no
    // Start event sets one.
    auto enc =
        std::move(NewEncoder(kOpenAIChat, StreamOptions{"opt-model", include_usage, {}})).value();
    for (std::size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(i);
      std::vector<std::string> got;
      for (const Frame& f : enc->Encode(steps[i].ev)) {
        // Chat chunks are written with no SSE event name.
        EXPECT_EQ(f.Event, "");
        got.push_back(f.Data);
      }
      EXPECT_EQ(got, steps[i].want);
    }
  }
}

// Start's id replaces the generated one, an empty model falls back to the option's model, and only
// the first Start writes a frame.
TEST(ChatEncoder, StartSetsIdAndModel) {
  FixedSources fixed;
  auto enc = std::move(NewEncoder(kOpenAIChat, StreamOptions{"fallback", false, {}})).value();
  auto frames = enc->Encode(Start("up-id", ""));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(
      frames[0].Data,
      R"({"id":"up-id","object":"chat.completion.chunk","created":1767323045,"model":"fallback","choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})");
  EXPECT_TRUE(enc->Encode(Start("other", "m")).empty());
}

}  // namespace
}  // namespace translate
