/*
 * Tests the openai-responses dialect in both directions it supports. Client request bodies are
 * parsed into a Request and checked through describe's text form, and bad bodies must map to fixed
 * error texts. In the other direction, a Response is rendered as a whole body, and stream events
 * are encoded into frames that are compared with golden files. Tests whose output holds generated
 * ids or times create a FixedSources first, so that ids and created_at repeat from run to run.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "translate/dialects_test_util.h"
#include "translate/test_util.h"
#include "translate/translate.h"

namespace translate {
namespace {

using testing::describe;
using testing::encodeAll;
using testing::errorText;
using testing::FixedSources;
using testing::ReadTestdata;

// Records a parse failure but still returns a default Request, so the caller's comparison also
// fails and prints what was read, instead of stopping the test.
Request parseOK(std::string_view body) {
  auto r = ParseRequest(kOpenAIResponses, body);
  EXPECT_TRUE(r.ok()) << errorText(r.error());
  return r.ok() ? *r : Request{};
}

// The golden text shows how an SDK body is read: instructions and system items join with a blank
// line, a function call becomes an assistant call part, its output becomes a tool result, and the
// tool keeps its schema compacted.
TEST(ResponsesRequest, ReadsSDKBody) {
  Request r = parseOK(ReadTestdata("responses/sdk_request.json"));
  EXPECT_EQ(
      describe(r),
      "model=gpt-5 max=2048 temp=1 top_p=1 stream prev=resp_prev_1\n"
      "system: You are a coding assistant.\n\nPrefer short answers.\n"
      "user: text(List the files)\n"
      "assistant: call(call_abc123,list_dir,{\"path\":\".\"})\n"
      "tool: result(call_abc123,a.txt\nb.txt)\n"
      "assistant: text(Two files.)\n"
      "user: text(Thanks)\n"
      "tool list_dir | List a directory | {\"type\":\"object\",\"properties\":{\"path\":{\"type\":"
      "\"string\"}},\"required\":[\"path\"],\"additionalProperties\":false}\n"
      "choice auto \n");
}

// Each case is named in SCOPED_TRACE so a failure shows which body broke. An empty model and max=0
// are what describe prints when the body sets neither.
TEST(ResponsesRequest, ReadsShapes) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  // Cases worth tracing: "I", "S" and "D" from instructions, a system item and a developer item
  // join with blank lines into one system text. Two calls in a row merge into one assistant
  // message. An output array of two texts joins with "\n" as "r1\nr2", and a missing output gives
  // an empty result. Items with neither type nor role, and item_reference items, are dropped,
  // which lets "a" and "b" merge into one user message. Only tools of type function are kept.
  const Case cases[] = {
      {"plain string input", R"({"input":"hello"})", "model= max=0\nuser: text(hello)\n"},
      {"empty string input", R"({"input":""})", "model= max=0\n"},
      {"role and content only is a message", R"({"input":[{"role":"user","content":"x"}]})",
       "model= max=0\nuser: text(x)\n"},
      {"instructions then developer and system items",
       R"({"instructions":"I","input":[{"type":"message","role":"system","content":"S"},{"role":"developer","content":[{"type":"input_text","text":"D"}]}]})",
       "model= max=0\nsystem: I\n\nS\n\nD\n"},
      {"empty instructions are skipped",
       R"({"instructions":"","input":[{"role":"developer","content":"D"}]})",
       "model= max=0\nsystem: D\n"},
      {"function call then its output",
       R"({"input":[{"type":"function_call","call_id":"c1","name":"f","arguments":"{}"},{"type":"function_call","call_id":"c2","name":"g","arguments":"[1]"},{"type":"function_call_output","call_id":"c1","output":[{"type":"input_text","text":"r1"},{"type":"input_text","text":"r2"}]},{"type":"function_call_output","call_id":"c2"}]})",
       "model= max=0\nassistant: call(c1,f,{}) call(c2,g,[1])\ntool: result(c1,r1\nr2) "
       "result(c2,)\n"},
      {"adjacent user items merge, untyped items without role skipped",
       R"({"input":[{"role":"user","content":"a"},{"content":"lost"},{"type":"item_reference","id":"x"},{"role":"user","content":"b"}]})",
       "model= max=0\nuser: text(a) text(b)\n"},
      {"only function tools",
       R"({"tools":[{"type":"function","name":"f"},{"name":"untyped"},{"type":"file_search"}]})",
       "model= max=0\ntool f |  | \n"},
      {"tool choice object", R"({"tool_choice":{"type":"function","name":"f"}})",
       "model= max=0\nchoice tool f\n"},
      {"tool choice required", R"({"tool_choice":"required"})", "model= max=0\nchoice required \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(parseOK(c.body)), c.want);
  }
}

// Wrong member types at the top level give one general message, while a badly shaped input, role,
// content or tool_choice gives its own text.
TEST(ResponsesRequest, Errors) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"not JSON", "{x", "body is not a valid responses request"},
      {"instructions not a string", R"({"instructions":["a"]})",
       "body is not a valid responses request"},
      {"stream not a boolean", R"({"stream":"yes"})", "body is not a valid responses request"},
      {"tools not objects", R"({"tools":[1]})", "body is not a valid responses request"},
      {"input a number", R"({"input":5})", "input must be a string or an array of items"},
      {"input an object", R"({"input":{"role":"user"}})",
       "input must be a string or an array of items"},
      {"item with a wrong member", R"({"input":[{"type":"function_call","arguments":{}}]})",
       "input must be a string or an array of items"},
      {"tool role", R"({"input":[{"role":"tool","content":"x"}]})",
       "unsupported input role \"tool\""},
      {"content malformed", R"({"input":[{"role":"user","content":7}]})",
       "content must be a string or an array"},
      {"content array malformed", R"({"input":[{"role":"user","content":[{"type":1}]}]})",
       "content array is malformed"},
      {"output malformed", R"({"input":[{"type":"function_call_output","output":{}}]})",
       "content must be a string or an array"},
      {"tool choice malformed", R"({"tool_choice":3})", "tool_choice is malformed"},
  };
  // ASSERT_FALSE stops only the current case, so a body that parses does not go on to read an
  // error from a successful result.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseRequest(kOpenAIResponses, c.body);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.want);
  }
}

// The dialect only reads client requests and writes client responses. Rendering an upstream
// request, reading an upstream response and decoding an upstream stream must each fail with their
// own text.
TEST(ResponsesRequest, NoUpstreamSide) {
  auto body = RenderRequest(kOpenAIResponses, Request{}, {});
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().text(), "cannot translate a request into openai-responses");
  auto resp = ParseResponse(kOpenAIResponses, "{}");
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().text(), "cannot read a openai-responses response");
  auto dec = NewDecoder(kOpenAIResponses);
  ASSERT_FALSE(dec.ok());
  EXPECT_EQ(dec.error().text(), "cannot decode a openai-responses stream");
}

// Builds a text-only Part: the tool call and the third member are left empty.
Part text(std::string t) { return Part{std::move(t), std::nullopt, std::nullopt}; }
// Builds a Part that holds only a tool call, with empty text.
Part call(std::string id, std::string name, std::string args) {
  return Part{{}, ToolCall{std::move(id), std::move(name), std::move(args)}, std::nullopt};
}

// The expected body shows the rendering rules. Adjacent texts "a" and "1" merge into one message
// "a1". Arguments of a single space become "{}". A text after the call opens a new message. Item
// ids come from the fixed source in order 1, 2, 3. Usage{10, 5, 4} appears as input 10, output 5
// and cached 4, and the total is 10 + 5 = 15.
TEST(ResponsesResponse, Writes) {
  FixedSources fixed;
  Response r;
  r.ID = "chatcmpl-9";
  r.Model = "gpt";
  r.Parts = {text("a"), text("1"), call("call_1", "f", " "), text("b")};
  r.StopReason = "tool_calls";
  r.Usage = Usage{10, 5, 4};
  auto body = RenderResponse(kOpenAIResponses, r);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(
      *body,
      R"({"id":"chatcmpl-9","object":"response","created_at":1767323045,"status":"completed","model":"gpt","output":[)"
      R"({"id":"msg_000000000000000000000001","type":"message","status":"completed","role":"assistant","content":[{"type":"output_text","text":"a1","annotations":[]}]},)"
      R"({"id":"fc_000000000000000000000002","type":"function_call","status":"completed","call_id":"call_1","name":"f","arguments":"{}"},)"
      R"({"id":"msg_000000000000000000000003","type":"message","status":"completed","role":"assistant","content":[{"type":"output_text","text":"b","annotations":[]}]}],)"
      R"("usage":{"input_tokens":10,"input_tokens_details":{"cached_tokens":4},"output_tokens":5,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":15},)"
      R"("incomplete_details":null,"error":null})");
}

// A "length" stop yields status incomplete with reason max_output_tokens. An empty ID gets a
// generated resp_ id, and empty parts give an empty output array.
TEST(ResponsesResponse, LengthIsIncomplete) {
  FixedSources fixed;
  Response r;
  r.StopReason = "length";
  auto body = RenderResponse(kOpenAIResponses, r);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(
      *body,
      R"({"id":"resp_000000000000000000000001","object":"response","created_at":1767323045,"status":"incomplete","model":"","output":[],)"
      R"("usage":{"input_tokens":0,"input_tokens_details":{"cached_tokens":0},"output_tokens":0,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":0},)"
      R"("incomplete_details":{"reason":"max_output_tokens"},"error":null})");
}

// Keeps only the event names, so a test can check the order of frames without their payloads.
std::vector<std::string> names(const std::vector<Frame>& frames) {
  std::vector<std::string> out;
  for (const Frame& f : frames) out.push_back(f.Event);
  return out;
}

// Sequence numbers count every frame from 0, and each frame's "type" repeats its name.
void expectNumbered(const std::vector<Frame>& frames) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    auto v = base::json::Parse(frames[i].Data);
    ASSERT_TRUE(v.ok());
    // An ASSERT inside this void helper returns from the helper only, so the calling test goes on
    // with its other checks.
    const base::json::Value* seq = v->FindExact("sequence_number");
    ASSERT_NE(seq, nullptr);
    EXPECT_EQ(seq->AsInt64(), static_cast<std::int64_t>(i));
    EXPECT_EQ(v->FindExact("type")->str(), frames[i].Event);
  }
}

// Two text deltas after a start event, then a finish with usage; the full frame text must match
// the golden file byte for byte.
TEST(ResponsesEncoder, TwoTextsAndFinish) {
  FixedSources fixed;
  auto frames = encodeAll(
      kOpenAIResponses, {testing::startEvent("chatcmpl-1", "gpt"), testing::textEvent("Hel"),
                         testing::textEvent("lo"), testing::finishEvent("stop", Usage{10, 5, 4})});
  expectNumbered(frames);
  EXPECT_EQ(describe(frames), ReadTestdata("responses/two_texts.golden"));
}

// Covers no start event (the model comes from opts instead), a call with empty arguments next to
// one with an object, a length finish, and an error event after the finish. The golden file fixes
// how each is written.
TEST(ResponsesEncoder, ToolCallWithEmptyArguments) {
  FixedSources fixed;
  StreamOptions opts;
  opts.Model = "hop";
  auto frames = encodeAll(kOpenAIResponses,
                          {testing::textEvent("x"), testing::toolEvent("call_1", "f", ""),
                           testing::toolEvent("call_2", "g", "{\"a\":1}"),
                           testing::finishEvent("length", Usage{1, 2, 0}),
                           testing::errorEvent("upstream stream failed")},
                          opts);
  expectNumbered(frames);
  EXPECT_EQ(describe(frames), ReadTestdata("responses/tool_calls.golden"));
}

// Fixes the order of frames for one text message. There is one added/done pair per item and per
// content part around the deltas, one delta per text event, and response.completed last.
TEST(ResponsesEncoder, EventSequence) {
  FixedSources fixed;
  auto frames =
      encodeAll(kOpenAIResponses, {testing::startEvent("", ""), testing::textEvent("a"),
                                   testing::textEvent("b"), testing::finishEvent("stop")});
  EXPECT_EQ(names(frames),
            (std::vector<std::string>{"response.created", "response.in_progress",
                                      "response.output_item.added", "response.content_part.added",
                                      "response.output_text.delta", "response.output_text.delta",
                                      "response.output_text.done", "response.content_part.done",
                                      "response.output_item.done", "response.completed"}));
  expectNumbered(frames);
}

}  // namespace
}  // namespace translate
