/*
 * Tests for the Gemini dialect through the public entry points. RenderRequest output is compared
 * byte for byte, ParseResponse reads a testdata answer and small bodies, and a decoder from
 * NewDecoder is driven over recorded streams and single frames. FixedSources makes generated call
 * ids predictable, so call_000000000000000000000001 appears where the upstream sent no id. The
 * last test checks that every client-side entry point refuses the gemini format.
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
using testing::errorText;
using testing::FixedSources;
using testing::ReadTestdata;

// Builders for a Part holding only text, only a tool call, or only a tool result, with the other
// members left empty.
Part text(std::string t) { return Part{std::move(t), std::nullopt, std::nullopt}; }
Part call(std::string id, std::string name, std::string args) {
  return Part{{}, ToolCall{std::move(id), std::move(name), std::move(args)}, std::nullopt};
}
Part result(std::string id, std::string content, bool is_error = false) {
  return Part{{}, std::nullopt, ToolResult{std::move(id), std::move(content), is_error}};
}

TEST(GeminiRequest, Writes) {
  struct Case {
    const char* name;
    Request req;
    std::string want;
  };
  Request system_only;
  system_only.System = "be kind";
  // The model set here is absent from the expected body.
  system_only.Model = "not in the body";

  Request tools;
  // This conversation covers a skipped empty text, spaced args, empty and null args becoming {},
  // and a call without an id. It also covers results of each content kind, an error result, a
  // result for the unknown id zz, and tool results merged with the following user text into one
  // user entry.
  tools.Messages = {
      {"user", {text("weather?"), text("")}},
      {"assistant",
       {text("checking"), call("c1", "get_weather", "{ \"city\": \"Paris\" }"),
        call("c2", "get_time", ""), call("", "anon", "null")}},
      {"tool",
       {result("c1", "{\"temp\": 18}"), result("c2", "noon"), result("c1", "boom", true),
        result("zz", "null"), result("c2", "[1,2]"), result("c2", "")}},
      {"user", {text("thanks")}},
  };
  tools.Tools = {{"get_weather", "Weather now",
                  R"({"type":"object","properties":{"city":{"type":"string"}}})"},
                 {"get_time", "", "null"}};
  tools.ToolChoice = ToolChoice{"tool", "get_weather"};

  Request gen;
  gen.MaxTokens = 256;
  // Temperature 0 is still written, because what counts is that it is set, not its value.
  gen.Temperature = 0;
  gen.TopP = 0.5;
  // An empty stop string is passed through as is.
  gen.Stop = {"END", ""};

  const auto choice = [](std::string mode) {
    Request r;
    r.ToolChoice = ToolChoice{std::move(mode), ""};
    return r;
  };
  Request only_temp;
  only_temp.Temperature = 1.25;

  const Case cases[] = {
      {"system only", system_only,
       R"({"contents":[],"systemInstruction":{"parts":[{"text":"be kind"}]}})"},
      {"tools, calls and results", tools,
       R"({"contents":[{"role":"user","parts":[{"text":"weather?"}]},)"
       R"({"role":"model","parts":[{"text":"checking"},{"functionCall":{"id":"c1","name":"get_weather","args":{"city":"Paris"}}},)"
       R"({"functionCall":{"id":"c2","name":"get_time","args":{}}},{"functionCall":{"name":"anon","args":{}}}]},)"
       R"({"role":"user","parts":[{"functionResponse":{"id":"c1","name":"get_weather","response":{"temp":18}}},)"
       R"({"functionResponse":{"id":"c2","name":"get_time","response":{"result":"noon"}}},)"
       R"({"functionResponse":{"id":"c1","name":"get_weather","response":{"error":"boom"}}},)"
       R"({"functionResponse":{"id":"zz","name":"","response":{}}},)"
       R"({"functionResponse":{"id":"c2","name":"get_time","response":{"result":"[1,2]"}}},)"
       R"({"functionResponse":{"id":"c2","name":"get_time","response":{"result":""}}},{"text":"thanks"}]}],)"
       R"("tools":[{"functionDeclarations":[{"name":"get_weather","description":"Weather now","parametersJsonSchema":{"type":"object","properties":{"city":{"type":"string"}}}},)"
       R"({"name":"get_time","parametersJsonSchema":{"type":"object","properties":{}}}]}],)"
       R"("toolConfig":{"functionCallingConfig":{"mode":"ANY","allowedFunctionNames":["get_weather"]}}})"},
      {"generation settings", gen,
       R"({"contents":[],"generationConfig":{"maxOutputTokens":256,"temperature":0,"topP":0.5,"stopSequences":["END",""]}})"},
      {"temperature alone", only_temp,
       R"({"contents":[],"generationConfig":{"temperature":1.25}})"},
      {"choice auto", choice("auto"),
       R"({"contents":[],"toolConfig":{"functionCallingConfig":{"mode":"AUTO"}}})"},
      {"choice none", choice("none"),
       R"({"contents":[],"toolConfig":{"functionCallingConfig":{"mode":"NONE"}}})"},
      {"choice required", choice("required"),
       R"({"contents":[],"toolConfig":{"functionCallingConfig":{"mode":"ANY"}}})"},
      {"unknown choice dropped", choice("validated"), R"({"contents":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // renderGeminiRequest leaves its options parameter unnamed, so these options have no effect on
    // the body.
    auto body = RenderRequest(kGemini, c.req, {"hop-model", ""});
    ASSERT_TRUE(body.ok()) << errorText(body.error());
    EXPECT_EQ(*body, c.want);
  }
}

TEST(GeminiRequest, NonObjectArgumentsFail) {
  Request r;
  r.Messages = {{"assistant", {call("c", "f", "[1]")}}};
  auto body = RenderRequest(kGemini, r, {});
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().text(), "tool call arguments are not a JSON object");
}

TEST(GeminiResponse, Reads) {
  FixedSources fixed;
  auto r = ParseResponse(kGemini, ReadTestdata("gemini/answer.json"));
  ASSERT_TRUE(r.ok()) << errorText(r.error());
  // The first call had no upstream id, so it carries the fixed generated id, and the presence of
  // calls makes the stop tool_calls.
  EXPECT_EQ(describe(*r),
            "id=mAitaJ3XHp2bz7IP1P2N8Qs model=gemini-2.5-flash stop=tool_calls usage=120/50/100\n"
            "text(Let me look.)\n"
            "call(call_000000000000000000000001,get_weather,{\"city\":\"Paris\",\"days\":2})\n"
            "call(fc-7,get_time,{})\n");
}

TEST(GeminiResponse, StopReasons) {
  struct Case {
    const char* name;
    std::string body;
    const char* want;
  };
  const Case cases[] = {
      {"stop", R"({"candidates":[{"finishReason":"STOP"}]})", "stop"},
      {"max tokens", R"({"candidates":[{"finishReason":"MAX_TOKENS"}]})", "length"},
      {"safety", R"({"candidates":[{"finishReason":"SAFETY"}]})", "content_filter"},
      {"recitation", R"({"candidates":[{"finishReason":"RECITATION"}]})", "content_filter"},
      {"blocklist", R"({"candidates":[{"finishReason":"BLOCKLIST"}]})", "content_filter"},
      {"prohibited", R"({"candidates":[{"finishReason":"PROHIBITED_CONTENT"}]})", "content_filter"},
      {"spii", R"({"candidates":[{"finishReason":"SPII"}]})", "content_filter"},
      {"image safety", R"({"candidates":[{"finishReason":"IMAGE_SAFETY"}]})", "content_filter"},
      {"other", R"({"candidates":[{"finishReason":"MALFORMED_FUNCTION_CALL"}]})", "stop"},
      {"unset", R"({"candidates":[{"content":{"parts":[{"text":"x"}]}}]})", "stop"},
      {"blocked prompt", R"({"promptFeedback":{"blockReason":"SAFETY"}})", "content_filter"},
      {"block reason ignored with candidates",
       R"({"candidates":[{"finishReason":"MAX_TOKENS"}],"promptFeedback":{"blockReason":"OTHER"}})",
       "length"},
      {"empty", "{}", "stop"},
      {"function call wins",
       R"({"candidates":[{"content":{"parts":[{"functionCall":{"id":"a","name":"f"}}]},"finishReason":"MAX_TOKENS"}]})",
       "tool_calls"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseResponse(kGemini, c.body);
    ASSERT_TRUE(r.ok()) << errorText(r.error());
    EXPECT_EQ(r->StopReason, c.want);
  }
  // Each bad body fails as a whole: empty text, a top-level array, candidates given as an object,
  // a token count given as a string, or a part text given as a number.
  for (const char* bad :
       {"", "[{}]", R"({"candidates":{}})", R"({"usageMetadata":{"promptTokenCount":"1"}})",
        R"({"candidates":[{"content":{"parts":[{"text":1}]}}]})"}) {
    SCOPED_TRACE(bad);
    auto r = ParseResponse(kGemini, bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "upstream gemini response is malformed");
  }
}

TEST(GeminiDecoder, RecordedStreams) {
  struct Case {
    const char* file;
    std::string want;
  };
  const Case cases[] = {
      {"gemini/stream.json",
       "start r-1 gemini-2.5-flash 0/0/0\ntext The sky\ntext  is blue.\nfinish stop 8/12/0\n"},
      {"gemini/stream.sse",
       "start r-2 gemini-2.5-pro 0/0/0\ntool call_000000000000000000000001 get_weather "
       "{\"city\":\"Paris\"}\n"
       "text Done\nfinish tool_calls 50/10/30\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    FixedSources fixed;
    base::Error err;
    // The tool call in the event-stream recording has no upstream id, so it takes the fixed
    // generated id and turns the finish into tool_calls.
    auto evs = decodeAll(kGemini, ReadTestdata(c.file), &err);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(describe(evs), c.want);
  }
}

// One decoder is driven through its whole life: a blank frame, an error chunk, a first chunk, a
// chunk without a finish reason, Close twice, and a late chunk.
TEST(GeminiDecoder, Frames) {
  auto dec = NewDecoder(kGemini);
  ASSERT_TRUE(dec.ok());
  StreamDecoder& d = **dec;
  const auto decode = [&](std::string data) {
    auto evs = d.Decode(Frame{"", std::move(data)});
    EXPECT_TRUE(evs.ok()) << errorText(evs.error());
    return evs.ok() ? describe(*evs) : std::string();
  };
  EXPECT_EQ(decode(" \n\t"), "");  // a blank frame
  EXPECT_EQ(
      decode(
          R"({"error":{"code":429,"message":"Resource exhausted","status":"RESOURCE_EXHAUSTED"}})"),
      "error upstream reported an error\n");
  // The thought part is dropped, and the start shows an empty id and model because the chunk
  // carries neither.
  EXPECT_EQ(
      decode(
          R"({"candidates":[{"content":{"parts":[{"text":"a","thought":true},{"text":"b"}]},"finishReason":"MAX_TOKENS"}],"usageMetadata":{"promptTokenCount":3}})"),
      "start   0/0/0\ntext b\n");
  EXPECT_EQ(d.UsageSoFar(), (Usage{3, 0, 0}));
  // A chunk without a finish reason keeps the one seen before; no finish until Close.
  EXPECT_EQ(decode(R"({"candidates":[{"content":{"parts":[{"text":"c"}]}}]})"), "text c\n");
  // MAX_TOKENS from the earlier chunk survives the chunk without a reason and maps to length.
  EXPECT_EQ(describe(d.Close()), "finish length 3/0/0\n");
  EXPECT_TRUE(d.Close().empty());
  EXPECT_EQ(decode(R"({"candidates":[{"content":{"parts":[{"text":"late"}]}}]})"), "");

  // Each bad frame goes to a fresh decoder so earlier state cannot hide the error; a responseId
  // that is not a string fails the chunk.
  for (const char* bad : {"{", "[1]", R"({"responseId":5})"}) {
    SCOPED_TRACE(bad);
    auto fresh = NewDecoder(kGemini);
    auto r = (*fresh)->Decode(Frame{"", bad});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "upstream gemini stream chunk is malformed");
  }
}

// Gemini is only an upstream dialect, so parsing a client request, rendering a client response and
// making an encoder all fail with the same message.
TEST(GeminiDialect, NotAClientFormat) {
  auto req = ParseRequest(kGemini, "{}");
  ASSERT_FALSE(req.ok());
  EXPECT_EQ(req.error().text(), "gemini is not a client format");
  auto body = RenderResponse(kGemini, Response{});
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().text(), "gemini is not a client format");
  auto enc = NewEncoder(kGemini, {});
  ASSERT_FALSE(enc.ok());
  EXPECT_EQ(enc.error().text(), "gemini is not a client format");
}

}  // namespace
}  // namespace translate
