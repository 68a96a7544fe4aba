/*
 * Checks the messages dialect in both directions through the translate entry points. ParseRequest
 * and RenderRequest handle requests, ParseResponse and RenderResponse handle whole answers, and
 * decodeAll and encodeAll run server-sent event streams through a decoder and an encoder. Most
 * tests compare the describe text of a parsed value, or the exact rendered JSON, so member order
 * and escaping are checked too. Usage is carried as input, output and cached counts; inside the
 * gateway input includes cached tokens, while on the wire it excludes them. With FixedSources in
 * scope, generated ids come out as the first numbered id.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "translate/dialects_test_util.h"
#include "translate/test_util.h"
#include "translate/translate.h"

namespace translate {
namespace {

using testing::decodeAll;
using testing::describe;
using testing::encodeAll;
using testing::errorText;
using testing::FixedSources;
using testing::ReadTestdata;

// Parses with the messages dialect and records a test failure on error. On failure it returns an
// empty Request, so the caller's comparison still runs and shows the difference.
Request parseOK(std::string_view body) {
  auto r = ParseRequest(kAnthropicMessages, body);
  EXPECT_TRUE(r.ok()) << errorText(r.error());
  return r.ok() ? *r : Request{};
}

// The expected description has a header of sampling settings, then one line per message. The tool
// result surfaces as its own tool message ahead of the user's last text, and the schema and call
// arguments appear as compact JSON.
TEST(MessagesRequest, ReadsSDKBody) {
  Request r = parseOK(ReadTestdata("messages/sdk_request.json"));
  EXPECT_EQ(
      describe(r),
      "model=claude-sonnet-4-5 max=1024 temp=0.5 stop=[\n\nHuman:] stream\n"
      "system: You are terse.\nAnswer in English.\n"
      "user: text(What is the weather in Paris?)\n"
      "assistant: text(Let me check.) "
      "call(toolu_01A09q90qw90lq917835lq9,get_weather,{\"city\":\"Paris\",\"unit\":\"celsius\"})\n"
      "tool: result(toolu_01A09q90qw90lq917835lq9,18C, cloudy)\n"
      "user: text(And tomorrow?)\n"
      "tool get_weather | Get the current weather in a given location | "
      "{\"type\":\"object\",\"properties\":{\"city\":{\"type\":\"string\"},\"unit\":{"
      "\"type\":\"string\",\"enum\":[\"celsius\",\"fahrenheit\"]}},\"required\":[\"city\"]}\n"
      "choice auto \n");
}

// A body with no model or max_tokens still parses, reading as model= max=0, so each case shows
// only what its members add.
TEST(MessagesRequest, ReadsShapes) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  // Adjacent user messages merge. A tool_result is lifted into a tool message placed before the
  // user's text, or joins an earlier tool message. Result content given as an array joins its
  // texts with a newline. Images, empty texts and empty or null content add nothing. Absent or
  // null tool_use input becomes {}, and other input is compacted. "any" maps to required, and an
  // unknown type leaves no choice at all. Custom or untyped tools are kept; other typed tools are
  // dropped. Member names match in any case, and null counts as absent.
  const Case cases[] = {
      {"string system and content", R"({"system":"s","messages":[{"role":"user","content":"hi"}]})",
       "model= max=0\nsystem: s\nuser: text(hi)\n"},
      {"consecutive user messages merge",
       R"({"messages":[{"role":"user","content":"a"},{"role":"user","content":[{"type":"text","text":"b"}]}]})",
       "model= max=0\nuser: text(a) text(b)\n"},
      {"tool result and text in one user message",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"first"},{"type":"tool_result","tool_use_id":"t1","content":"42","is_error":true}]}]})",
       "model= max=0\ntool: result(t1,42,error)\nuser: text(first)\n"},
      {"tool results merge with a preceding tool message",
       R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"a"}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"b","content":[{"type":"text","text":"x"},{"type":"text","text":"y"}]}]}]})",
       "model= max=0\ntool: result(a,) result(b,x\ny)\n"},
      {"empty content, images and empty texts add nothing",
       R"({"messages":[{"role":"user","content":""},{"role":"user","content":null},{"role":"user","content":[]},{"role":"user","content":[{"type":"image"},{"type":"text","text":""}]}]})",
       "model= max=0\n"},
      {"tool_use input absent, null or compacted",
       R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"1","name":"a"},{"type":"tool_use","id":"2","name":"b","input":null},{"type":"tool_use","id":"3","name":"c","input":{ "k" : [1, 2] }},{"type":"redacted_thinking","data":"x"}]}]})",
       "model= max=0\nassistant: call(1,a,{}) call(2,b,{}) call(3,c,{\"k\":[1,2]})\n"},
      {"tool choice any", R"({"tool_choice":{"type":"any"}})", "model= max=0\nchoice required \n"},
      {"tool choice none", R"({"tool_choice":{"type":"none"}})", "model= max=0\nchoice none \n"},
      {"tool choice tool", R"({"tool_choice":{"type":"tool","name":"f"}})",
       "model= max=0\nchoice tool f\n"},
      {"unknown tool choice is none", R"({"tool_choice":{"type":"other"}})", "model= max=0\n"},
      {"custom tools kept, server tools skipped",
       R"({"tools":[{"type":"custom","name":"a"},{"type":"bash_20250124","name":"bash"},{"name":"b","description":"d","input_schema":{"type":"object"}}]})",
       "model= max=0\ntool a |  | \ntool b | d | {\"type\":\"object\"}\n"},
      {"member names ignore case, null is absent",
       R"({"MODEL":"m","Max_Tokens":7,"stream":null,"system":null,"top_p":0.25,"stop_sequences":null})",
       "model=m max=7 top_p=0.25\n"},
      {"null body", "null", "model= max=0\n"},
  };
  for (const Case& c : cases) {
    // All cases share one loop, so the trace names the case behind any failure.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(parseOK(c.body)), c.want);
  }
}

// A wrong type in a top-level member gives the one generic message, while system, message content,
// role and tool result content each have their own text.
TEST(MessagesRequest, Errors) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  // A role is quoted with its escapes written back, so a quote and a newline in it reappear as \"
  // and \n; a system role inside messages is refused.
  const Case cases[] = {
      {"not JSON", "{", "body is not a valid messages request"},
      {"array body", "[]", "body is not a valid messages request"},
      {"model a number", R"({"model":5})", "body is not a valid messages request"},
      {"fractional max_tokens", R"({"max_tokens":1.5})", "body is not a valid messages request"},
      {"messages not an array", R"({"messages":{}})", "body is not a valid messages request"},
      {"role not a string", R"({"messages":[{"role":1}]})", "body is not a valid messages request"},
      {"stop_sequences not strings", R"({"stop_sequences":[1]})",
       "body is not a valid messages request"},
      {"tool_choice a string", R"({"tool_choice":"auto"})", "body is not a valid messages request"},
      {"system a number", R"({"system":3})", "system must be a string or an array of text blocks"},
      {"system blocks malformed", R"({"system":[{"text":1}]})",
       "system must be a string or an array of text blocks"},
      {"content a number", R"({"messages":[{"role":"user","content":5}]})",
       "message content must be a string or an array of blocks"},
      {"content block with a wrong member",
       R"({"messages":[{"role":"user","content":[{"type":5}]}]})",
       "message content must be a string or an array of blocks"},
      {"system role", R"({"messages":[{"role":"system","content":"x"}]})",
       "unsupported message role \"system\""},
      {"role quoted with escapes", R"({"messages":[{"role":"a\"b\n"}]})",
       "unsupported message role \"a\\\"b\\n\""},
      {"tool result content malformed",
       R"({"messages":[{"role":"user","content":[{"type":"tool_result","content":5}]}]})",
       "content must be a string or an array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseRequest(kAnthropicMessages, c.body);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.want);
    // Besides the text, the error must be the translate Error type; base::As gives null for any
    // other kind.
    ASSERT_NE(base::As<Error>(r.error()), nullptr);
  }
}

// Builders for Part, which holds text, an optional tool call and an optional tool result; each
// builder fills exactly one of the three.
Part text(std::string t) { return Part{std::move(t), std::nullopt, std::nullopt}; }
Part call(std::string id, std::string name, std::string args) {
  return Part{{}, ToolCall{std::move(id), std::move(name), std::move(args)}, std::nullopt};
}
Part result(std::string id, std::string content, bool is_error = false) {
  return Part{{}, std::nullopt, ToolResult{std::move(id), std::move(content), is_error}};
}

TEST(MessagesRequest, Writes) {
  struct Case {
    const char* name;
    Request req;
    RenderOptions opts;
    std::string want;
  };
  // full exercises every member: an empty text that must vanish, call arguments with spaces that
  // come out compacted, and a result with angle brackets. It also has a tool message followed by a
  // user message, which render as one user message with the results first.
  Request full;
  full.Model = "m";
  full.System = "be brief";
  full.Messages = {
      {"user", {text("hi"), text("")}},
      {"assistant", {text("sure"), call("t1", "f", " {\"a\": 1} ")}},
      {"tool", {result("t1", "done"), result("t2", "bad <x>", true)}},
      {"user", {text("next")}},
  };
  // f has no schema, so it is written as an empty object schema with empty properties; g has no
  // description, which is left out.
  full.Tools = {{"f", "does f", ""}, {"g", "", R"({"type": "object"})"}};
  full.ToolChoice = ToolChoice{"tool", "f"};
  full.MaxTokens = 100;
  // Temperature 0 is still written, so a zero that was set is not dropped as absent.
  full.Temperature = 0;
  full.TopP = 0.9;
  full.Stop = {"x"};
  full.Stream = true;

  Request system_only;
  system_only.System = "sys";
  // MaxTokens 0 renders as max_tokens 4096, the same as an untouched Request.
  system_only.MaxTokens = 0;

  Request empty_args;
  // Blank arguments become {}, and an empty result content is written as an empty string.
  empty_args.Messages = {{"assistant", {call("t", "f", "  ")}}, {"tool", {result("t", "")}}};

  const auto choice = [](std::string mode) {
    Request r;
    r.ToolChoice = ToolChoice{std::move(mode), "n"};
    return r;
  };
  // The first member of the options replaces the request's model in the output. Choice modes auto
  // and none keep their names, required becomes any, and any other mode is dropped.
  const Case cases[] = {
      {"every member",
       full,
       {"upstream-model", "max_completion_tokens"},
       R"({"model":"upstream-model","system":"be brief","messages":[)"
       R"({"role":"user","content":[{"type":"text","text":"hi"}]},)"
       R"({"role":"assistant","content":[{"type":"text","text":"sure"},{"type":"tool_use","id":"t1","name":"f","input":{"a":1}}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"done"},)"
       R"({"type":"tool_result","tool_use_id":"t2","content":"bad \u003cx\u003e","is_error":true},{"type":"text","text":"next"}]}],)"
       R"("tools":[{"name":"f","description":"does f","input_schema":{"type":"object","properties":{}}},{"name":"g","input_schema":{"type":"object"}}],)"
       R"("tool_choice":{"type":"tool","name":"f"},"max_tokens":100,"temperature":0,"top_p":0.9,"stop_sequences":["x"],"stream":true})"},
      {"nothing given", Request{}, {}, R"({"model":"","messages":[],"max_tokens":4096})"},
      {"system without a limit",
       system_only,
       {},
       R"({"model":"","system":"sys","messages":[],"max_tokens":4096})"},
      {"blank arguments become an object",
       empty_args,
       {},
       R"({"model":"","messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"f","input":{}}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":""}]}],"max_tokens":4096})"},
      {"choice auto",
       choice("auto"),
       {},
       R"({"model":"","messages":[],"tool_choice":{"type":"auto"},"max_tokens":4096})"},
      {"choice none",
       choice("none"),
       {},
       R"({"model":"","messages":[],"tool_choice":{"type":"none"},"max_tokens":4096})"},
      {"choice required",
       choice("required"),
       {},
       R"({"model":"","messages":[],"tool_choice":{"type":"any"},"max_tokens":4096})"},
      {"unknown choice dropped",
       choice("sometimes"),
       {},
       R"({"model":"","messages":[],"max_tokens":4096})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = RenderRequest(kAnthropicMessages, c.req, c.opts);
    ASSERT_TRUE(body.ok()) << errorText(body.error());
    EXPECT_EQ(*body, c.want);
  }
}

// Arguments must parse as a JSON object; an array, a string, a number or an unfinished object
// fails the whole render with this message.
TEST(MessagesRequest, NonObjectArgumentsFail) {
  for (const char* args : {"[1]", "\"s\"", "{", "3"}) {
    SCOPED_TRACE(args);
    Request r;
    r.Messages = {{"assistant", {call("t", "f", args)}}};
    auto body = RenderRequest(kAnthropicMessages, r, {});
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error().text(), "tool call arguments are not a JSON object");
  }
}

TEST(MessagesRequest, RoundTripKeepsToolResultFirst) {
  // A tool result and the user's next words come back as one user message.
  Request r = parseOK(ReadTestdata("messages/sdk_request.json"));
  auto body = RenderRequest(kAnthropicMessages, r, {});
  ASSERT_TRUE(body.ok());
  EXPECT_NE(body->find(R"({"role":"user","content":[{"type":"tool_result","tool_use_id":)"
                       R"("toolu_01A09q90qw90lq917835lq9","content":"18C, cloudy"},)"
                       R"({"type":"text","text":"And tomorrow?"}]})"),
            std::string::npos)
      << *body;
}

// The header reads id, model, mapped stop reason and usage as input/output/cached; tool_use comes
// back as tool_calls, and the second call's arguments read as {}.
TEST(MessagesResponse, Reads) {
  auto r = ParseResponse(kAnthropicMessages, ReadTestdata("messages/answer_tool.json"));
  ASSERT_TRUE(r.ok()) << errorText(r.error());
  EXPECT_EQ(
      describe(*r),
      "id=msg_01Aq9w938a90dw8q model=claude-sonnet-4-5-20250929 stop=tool_calls usage=17/30/5\n"
      "text(Checking.)\ncall(toolu_01,get_weather,{\"city\":\"Paris\"})\ncall(toolu_02,get_time,{})"
      "\n");
}

TEST(MessagesResponse, StopReasonsAndErrors) {
  struct Case {
    const char* stop;
    const char* want;
  };
  // end_turn, pause_turn and a null stop all read as stop; max_tokens and
  // model_context_window_exceeded both read as length; refusal reads as content_filter.
  const Case cases[] = {
      {"\"end_turn\"", "stop"},
      {"\"refusal\"", "content_filter"},
      {"\"tool_use\"", "tool_calls"},
      {"\"max_tokens\"", "length"},
      {"\"model_context_window_exceeded\"", "length"},
      {"\"pause_turn\"", "stop"},
      {"null", "stop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stop);
    auto r = ParseResponse(
        kAnthropicMessages,
        std::string(R"({"content":[{"type":"text","text":"x"}],"stop_reason":)") + c.stop + "}");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->StopReason, c.want);
  }
  // An empty body, a non-object, content that is not an array, a usage count given as a string,
  // and a numeric text all give the one malformed message.
  for (const char* bad : {"", "[]", R"({"content":{}})", R"({"usage":{"input_tokens":"1"}})",
                          R"({"content":[{"text":3}]})"}) {
    SCOPED_TRACE(bad);
    auto r = ParseResponse(kAnthropicMessages, bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "upstream messages response is malformed");
  }
}

TEST(MessagesResponse, Writes) {
  FixedSources fixed;
  Response r;
  r.Model = "m";
  // Texts a and b merge into one block, and the empty text adds nothing. [1] is not an object, so
  // it is wrapped as {"_raw":"[1]"}. The call with no id leaves id out, and its blank arguments
  // become {}.
  r.Parts = {text("a"), text("b"), call("t1", "f", "[1]"), text(""), text("c"), call("", "g", "")};
  r.StopReason = "tool_calls";
  // Usage is input, output, cached, so input_tokens on the wire is 17 - 5 = 12, with the 5
  // reported in cache_read_input_tokens.
  r.Usage = Usage{17, 30, 5};
  auto body = RenderResponse(kAnthropicMessages, r);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(
      *body,
      R"({"id":"msg_000000000000000000000001","type":"message","role":"assistant","model":"m",)"
      R"("content":[{"type":"text","text":"ab"},{"type":"tool_use","id":"t1","name":"f","input":{"_raw":"[1]"}},)"
      R"({"type":"text","text":"c"},{"type":"tool_use","name":"g","input":{}}],)"
      R"("stop_reason":"tool_use","stop_sequence":null,)"
      R"("usage":{"input_tokens":12,"output_tokens":30,"cache_read_input_tokens":5}})");

  struct Case {
    const char* stop;
    const char* want;
  };
  // Stop reasons map back: length to max_tokens, content_filter to refusal, and stop or an empty
  // reason to end_turn; a given ID is kept as is.
  for (const Case& c : {Case{"length", "max_tokens"}, Case{"content_filter", "refusal"},
                        Case{"stop", "end_turn"}, Case{"", "end_turn"}}) {
    SCOPED_TRACE(c.stop);
    Response s;
    s.ID = "given";
    s.StopReason = c.stop;
    s.Usage = Usage{1, 2, 3};  // more cached than input: never negative
    auto b = RenderResponse(kAnthropicMessages, s);
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(
        *b,
        std::string(
            R"({"id":"given","type":"message","role":"assistant","model":"","content":[],"stop_reason":")") +
            c.want +
            R"(","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":2,"cache_read_input_tokens":3}})");
  }
}

// Each text delta yields one text event, and the tool call yields one tool event with its
// arguments. Usage is counted as input including cache reads and writes, and the finish repeats
// the start's input and cached counts with the final output.
TEST(MessagesDecoder, RecordedStream) {
  base::Error err;
  auto evs = decodeAll(kAnthropicMessages, ReadTestdata("messages/sdk_stream.sse"), &err);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(describe(evs),
            "start msg_01XFDUDYJgAACzvnptvVoYEL claude-sonnet-4-5-20250929 150/1/40\n"
            "text Let me \n"
            "text check.\n"
            "tool toolu_01T1x1fJ34qAmk2tNTrN7Up6 get_weather {\"city\":\"Paris\"}\n"
            "finish tool_calls 150/89/40\n");
}

// Each case is a list of data payloads (the event name comes from "type").
TEST(MessagesDecoder, Cases) {
  struct Case {
    const char* name;
    std::vector<std::string> data;
    std::string want;
  };
  // The start's 100 input, 40 cache reads and 10 cache writes read as 150 input with 40 cached. In
  // the cases below, a message_delta input of 5 gives 5 + 40 = 45, adding 3 cache writes gives 48,
  // and its own 2 cache reads give 5 + 2 = 7 with 2 cached. Without an input count the start's 150
  // stands.
  const std::string start =
      R"({"type":"message_start","message":{"id":"m1","model":"c","usage":{"input_tokens":100,"cache_read_input_tokens":40,"cache_creation_input_tokens":10}}})";
  // Ping and error frames do not start the message, so an error is reported before a bare start. A
  // tool block's initial input is used only when no fragment adds to it, and fragments are kept
  // even when not JSON. Fragments for an unknown index are dropped. Tool blocks still open at
  // message_stop come out in index order before the finish, and anything after message_stop is
  // ignored.
  const Case cases[] = {
      {"message_delta input without cache members",
       {start, R"({"type":"message_delta","usage":{"input_tokens":5,"output_tokens":7}})"},
       "start m1 c 150/0/40\nfinish stop 45/7/40\n"},
      {"message_delta cache writes count as input",
       {start,
        R"({"type":"message_delta","usage":{"input_tokens":5,"cache_creation_input_tokens":3}})"},
       "start m1 c 150/0/40\nfinish stop 48/0/40\n"},
      {"message_delta cache reads replace the cached count",
       {start,
        R"({"type":"message_delta","usage":{"input_tokens":5,"cache_read_input_tokens":2}})"},
       "start m1 c 150/0/40\nfinish stop 7/0/2\n"},
      {"message_delta without input keeps the input",
       {start,
        R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"},"usage":{"output_tokens":9}})"},
       "start m1 c 150/0/40\nfinish length 150/9/40\n"},
      {"ping first does not start",
       {R"({"type":"ping"})", start},
       "start m1 c 150/0/40\nfinish stop 150/0/40\n"},
      {"error does not start and the stream goes on",
       {R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}})"},
       "error upstream reported an error\nstart   0/0/0\ntext x\nfinish stop 0/0/0\n"},
      {"text in a block start",
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":"hi"}})"},
       "start   0/0/0\ntext hi\nfinish stop 0/0/0\n"},
      {"tool block with initial input and no fragments",
       {R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"t","name":"f","input":{"a": 1}}})",
        R"({"type":"content_block_stop","index":3})"},
       "start   0/0/0\ntool t f {\"a\":1}\nfinish stop 0/0/0\n"},
      {"tool block without input or fragments",
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"f"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":""}})",
        R"({"type":"content_block_stop","index":0})"},
       "start   0/0/0\ntool t f {}\nfinish stop 0/0/0\n"},
      {"fragments that are not JSON are kept",
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"f","input":{}}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"a\": "}})",
        R"({"type":"content_block_stop","index":0})"},
       "start   0/0/0\ntool t f {\"a\": \nfinish stop 0/0/0\n"},
      {"fragments for an unknown block are ignored",
       {R"({"type":"content_block_delta","index":4,"delta":{"type":"input_json_delta","partial_json":"{}"}})",
        R"({"type":"content_block_stop","index":4})"},
       "start   0/0/0\nfinish stop 0/0/0\n"},
      {"unstopped tool blocks come before the finish",
       {R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"b","name":"g"}})",
        R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"a","name":"f"}})",
        R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})",
        R"({"type":"message_stop"})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"late"}})"},
       "start   0/0/0\ntool a f {}\ntool b g {}\nfinish tool_calls 0/0/0\n"},
      {"refusal",
       {start, R"({"type":"message_delta","delta":{"stop_reason":"refusal"}})",
        R"({"type":"message_stop"})"},
       "start m1 c 150/0/40\nfinish content_filter 150/0/40\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stream;
    // Each payload becomes a data line ended by a blank line, with no event line, so the decoder
    // names each event from the data's type member.
    for (const std::string& d : c.data) stream += "data: " + d + "\n\n";
    base::Error err;
    auto evs = decodeAll(kAnthropicMessages, stream, &err);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(describe(evs), c.want);
  }
}

TEST(MessagesDecoder, FrameNameWinsAndMalformedEvents) {
  auto dec = NewDecoder(kAnthropicMessages);
  ASSERT_TRUE(dec.ok());
  // The frame's event name decides, whatever the data's type says.
  auto evs = (*dec)->Decode(Frame{"message_stop", R"({"type":"ping"})"});
  ASSERT_TRUE(evs.ok());
  EXPECT_EQ(describe(*evs), "start   0/0/0\nfinish stop 0/0/0\n");
  // Once the finish has been given, Close has nothing left to return.
  EXPECT_TRUE((*dec)->Close().empty());
  auto after = (*dec)->Decode(Frame{"", "not json"});
  ASSERT_TRUE(after.ok());  // finished: nothing more is read
  EXPECT_TRUE(after->empty());

  // Each payload goes to a fresh decoder, so the failure comes from the event itself. The payloads
  // are empty or unfinished JSON, a string index, a numeric text delta and a fractional token
  // count.
  for (const char* bad : {"", "{", R"({"index":"0"})", R"({"delta":{"text":1}})",
                          R"({"message":{"usage":{"output_tokens":1.5}}})"}) {
    SCOPED_TRACE(bad);
    auto d = NewDecoder(kAnthropicMessages);
    auto r = (*d)->Decode(Frame{"", bad});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "upstream messages stream event is malformed");
  }
}

// UsageSoFar reports what message_start gave before any finish: 3 input, 1 output and nothing
// cached.
TEST(MessagesDecoder, UsageSoFar) {
  auto dec = NewDecoder(kAnthropicMessages);
  ASSERT_TRUE(dec.ok());
  ASSERT_TRUE(
      (*dec)
          ->Decode(Frame{
              "",
              R"({"type":"message_start","message":{"usage":{"input_tokens":3,"output_tokens":1}}})"})
          .ok());
  EXPECT_EQ((*dec)->UsageSoFar(), (Usage{3, 1, 0}));
}

TEST(MessagesEncoder, TextsToolAndFinish) {
  FixedSources fixed;
  auto frames = encodeAll(
      kAnthropicMessages,
      {testing::startEvent("msg_up", "claude", Usage{150, 0, 40}), testing::textEvent("Hel"),
       testing::textEvent("lo <b>"), testing::toolEvent("call_1", "f", "{\"a\":1}"),
       testing::toolEvent("call_2", "g", " "), testing::textEvent("bye"),
       testing::finishEvent("tool_calls", Usage{150, 20, 40})});
  // Members are sorted by name. The two texts share block 0 until the tool call closes it. Each
  // tool call gets its own block, started with input {} and given its arguments in one
  // input_json_delta, and call_2's blank arguments are sent as {}. The later text opens block 3.
  // message_start reports 150 - 40 = 110 input tokens; message_delta repeats 110 with output 20
  // and 40 cached, and < and > are escaped.
  EXPECT_EQ(
      describe(frames),
      "message_start "
      "{\"message\":{\"content\":[],\"id\":\"msg_up\",\"model\":\"claude\",\"role\":\"assistant\","
      "\"stop_reason\":null,\"stop_sequence\":null,\"type\":\"message\",\"usage\":{\"input_"
      "tokens\":110,\"output_tokens\":0}},\"type\":\"message_start\"}\n"
      "content_block_start "
      "{\"content_block\":{\"text\":\"\",\"type\":\"text\"},\"index\":0,\"type\":\"content_block_"
      "start\"}\n"
      "content_block_delta "
      "{\"delta\":{\"text\":\"Hel\",\"type\":\"text_delta\"},\"index\":0,\"type\":\"content_block_"
      "delta\"}\n"
      "content_block_delta {\"delta\":{\"text\":\"lo "
      "\\u003cb\\u003e\",\"type\":\"text_delta\"},\"index\":0,\"type\":\"content_block_delta\"}\n"
      "content_block_stop {\"index\":0,\"type\":\"content_block_stop\"}\n"
      "content_block_start "
      "{\"content_block\":{\"id\":\"call_1\",\"input\":{},\"name\":\"f\",\"type\":\"tool_use\"},"
      "\"index\":1,\"type\":\"content_block_start\"}\n"
      "content_block_delta "
      "{\"delta\":{\"partial_json\":\"{\\\"a\\\":1}\",\"type\":\"input_json_delta\"},\"index\":1,"
      "\"type\":\"content_block_delta\"}\n"
      "content_block_stop {\"index\":1,\"type\":\"content_block_stop\"}\n"
      "content_block_start "
      "{\"content_block\":{\"id\":\"call_2\",\"input\":{},\"name\":\"g\",\"type\":\"tool_use\"},"
      "\"index\":2,\"type\":\"content_block_start\"}\n"
      "content_block_delta "
      "{\"delta\":{\"partial_json\":\"{}\",\"type\":\"input_json_delta\"},\"index\":2,\"type\":"
      "\"content_block_delta\"}\n"
      "content_block_stop {\"index\":2,\"type\":\"content_block_stop\"}\n"
      "content_block_start "
      "{\"content_block\":{\"text\":\"\",\"type\":\"text\"},\"index\":3,\"type\":\"content_block_"
      "start\"}\n"
      "content_block_delta "
      "{\"delta\":{\"text\":\"bye\",\"type\":\"text_delta\"},\"index\":3,\"type\":\"content_block_"
      "delta\"}\n"
      "content_block_stop {\"index\":3,\"type\":\"content_block_stop\"}\n"
      "message_delta "
      "{\"delta\":{\"stop_reason\":\"tool_use\",\"stop_sequence\":null},\"type\":\"message_delta\","
      "\"usage\":{\"cache_read_input_tokens\":40,\"input_tokens\":110,\"output_tokens\":20}}\n"
      "message_stop {\"type\":\"message_stop\"}\n");
}

TEST(MessagesEncoder, StartsWithoutStartEvent) {
  FixedSources fixed;
  StreamOptions opts;
  opts.Model = "hop-model";
  auto frames = encodeAll(kAnthropicMessages,
                          {testing::errorEvent("upstream stream failed"),
                           testing::startEvent("late", "x"), testing::finishEvent("length")},
                          opts);
  // The error comes first, so a message_start is made with the first generated id and the options'
  // model. The later start event is then ignored, the error goes out as api_error, and finish
  // length maps to max_tokens with zero usage.
  EXPECT_EQ(
      describe(frames),
      "message_start "
      "{\"message\":{\"content\":[],\"id\":\"msg_000000000000000000000001\",\"model\":\"hop-"
      "model\",\"role\":\"assistant\",\"stop_reason\":null,\"stop_sequence\":null,\"type\":"
      "\"message\",\"usage\":{\"input_tokens\":0,\"output_tokens\":0}},\"type\":\"message_start\"}"
      "\n"
      "error {\"error\":{\"message\":\"upstream stream "
      "failed\",\"type\":\"api_error\"},\"type\":\"error\"}\n"
      "message_delta "
      "{\"delta\":{\"stop_reason\":\"max_tokens\",\"stop_sequence\":null},\"type\":\"message_"
      "delta\",\"usage\":{\"cache_read_input_tokens\":0,\"input_tokens\":0,\"output_tokens\":0}}\n"
      "message_stop {\"type\":\"message_stop\"}\n");
}

}  // namespace
}  // namespace translate
