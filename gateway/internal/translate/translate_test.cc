/*
 * Tests the translate layer, which reads a client body's head, rewrites request bodies between the
 * Chat, Messages, Responses and Gemini formats, converts whole responses, pulls usage out of
 * response bodies, and relays or converts server-sent event streams. Most tests are tables of
 * cases that pin exact output text and exact error messages. The stream tests feed TranslateStream
 * from PieceReader or StringReader and record every emitted frame and every OnUsage call in a
 * StreamRun, so one run shows both what the client would receive and what would be billed. Several
 * tests build the expected frames from a separate decoder and encoder and compare them with the
 * combined call.
 */
#include "translate/translate.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "translate/test_util.h"

namespace translate {
namespace {

using testing::FixedSources;
using testing::ReadTestdata;

// Returns the translate Error's Msg. Any other error comes back as a marked string that carries
// its text, so an unexpected error kind fails the comparison and still shows what went wrong.
std::string Msg(const base::Error& err) {
  const Error* e = base::As<Error>(err);
  return e == nullptr ? "<not a translate error: " + err.text() + ">" : e->Msg;
}

// The cases pin how the head is read. Member names match without regard to case, and escapes in
// names are decoded. The last duplicate wins. Null counts as absent. Only top-level members count.
// An empty or blank tools array counts as no tools. A top-level include_usage is ignored, because
// only stream_options sets that flag.
TEST(ReadHead, Cases) {
  struct Case {
    const char* name;
    std::string body;
    Head want;
  } cases[] = {
      {"full",
       R"({"model":"gpt-4.1","stream":true,"tools":[{}],"stream_options":{"include_usage":true},
           "previous_response_id":"resp_1","plexmoor":{"run_id":"r","project":"p","workflow":"w","role":"coder","request":"q"},
           "messages":[]})",
       Head{"gpt-4.1", true, true, true, "resp_1", Scope{"r", "p", "w", "coder", "q"}}},
      {"null body", "null", Head{}},
      {"empty object", " {} ", Head{}},
      {"no model", R"({"stream":false})", Head{}},
      {"scope with run id and role only", R"({"plexmoor":{"run_id":"r1","role":"qa"}})",
       Head{.Scope = Scope{.RunID = "r1", .Role = "qa"}}},
      {"empty tools", R"({"tools":[]})", Head{}},
      {"nulls are absent",
       R"({"model":null,"stream":null,"tools":null,"plexmoor":null,"stream_options":null})",
       Head{}},
      {"include usage only from stream_options", R"({"include_usage":true,"stream":true})",
       Head{.Stream = true}},
      {"names without regard to case", R"({"MODEL":"m","Stream":true,"PlexMoor":{"Run_ID":"r"}})",
       Head{.Model = "m", .Stream = true, .Scope = Scope{.RunID = "r"}}},
      {"last of duplicate members", R"({"model":"a","model":"b"})", Head{.Model = "b"}},
      {"escaped member name", R"({"mod\u0065l":"x","x":{"model":"inner"}})", Head{.Model = "x"}},
      {"tools holding brackets in strings", R"({"tools":[{"d":"]["}] ,"model":"m"})",
       Head{.Model = "m", .HasTools = true}},
      {"blank tools", "{\"tools\":[ \n ]}", Head{}},
      {"nested members are not the head's", R"({"a":{"stream":"x","model":1},"b":["model"]})",
       Head{}},
  };
  // SCOPED_TRACE tags any failure with the case name, since all cases run in one test body.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = ReadHead(c.body);
    ASSERT_TRUE(h.ok()) << h.error().text();
    EXPECT_EQ(*h, c.want);
  }
}

// Every failure gives the same single message. That includes a head member of the wrong type,
// tools as an object, stream_options that is not an object, a non-object body, an empty body, a
// truncated body, and trailing text after the object.
TEST(ReadHead, Errors) {
  const char* bodies[] = {
      R"({"model":5})",
      R"({"stream":"yes"})",
      R"({"tools":{}})",
      R"({"previous_response_id":1})",
      R"({"plexmoor":"run"})",
      R"({"plexmoor":{"run_id":7}})",
      R"({"stream_options":{"include_usage":1}})",
      R"({"stream_options":true})",
      "[1]",
      "\"text\"",
      "",
      "{",
      "{} x",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    auto h = ReadHead(body);
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(Msg(h.error()), "body must be a JSON object with string model and boolean stream");
  }
}

// When the source and target formats match, the body is compacted and its members sorted. Every
// scope member is dropped whatever its case, and the last duplicate wins. A non-empty model option
// is written under the exact name "model", so a differently cased "Model" is kept beside it. Only
// Chat with a boolean true stream gets stream_options.include_usage forced to true. An existing
// object is merged into, a non-object is replaced, and a differently cased Stream_Options is
// replaced by the lower-case member.
TEST(TranslateRequest, SameFormatPassthrough) {
  struct Case {
    const char* name;
    std::string_view format;
    std::string body;
    std::string model;
    std::string want;
  } cases[] = {
      {"scope removed, members sorted", kOpenAIChat,
       R"({"model":"m1","plexmoor":{"run_id":"r","role":"x"},"b":1,"a":[1, 2]})", "",
       R"({"a":[1,2],"b":1,"model":"m1"})"},
      {"scope removed without regard to case", kOpenAIChat,
       R"({"PlexMoor":{"run_id":"r"},"PLEXMOOR":1,"plexmoor":null,"x":1})", "", R"({"x":1})"},
      {"stream asks for usage", kOpenAIChat, R"({"stream":true})", "",
       R"({"stream":true,"stream_options":{"include_usage":true}})"},
      {"stream not a boolean", kOpenAIChat, R"({"stream":"yes"})", "", R"({"stream":"yes"})"},
      {"stream false", kOpenAIChat, R"({"stream":false})", "", R"({"stream":false})"},
      {"stream options kept and set", kOpenAIChat,
       R"({"stream":true,"stream_options":{"x":1,"include_usage":false}})", "",
       R"({"stream":true,"stream_options":{"include_usage":true,"x":1}})"},
      {"stream options not an object", kOpenAIChat, R"({"stream":true,"stream_options":3})", "",
       R"({"stream":true,"stream_options":{"include_usage":true}})"},
      {"stream member as the head reads it", kOpenAIChat,
       R"({"Stream":true,"Stream_Options":{"include_usage":false}})", "",
       R"({"Stream":true,"stream_options":{"include_usage":true}})"},
      {"model replaced", kOpenAIChat, R"({"model":"m1"})", "m2", R"({"model":"m2"})"},
      {"model added", kOpenAIChat, R"({})", "m2", R"({"model":"m2"})"},
      {"model set by its exact name", kOpenAIChat, R"({"Model":"m1"})", "m2",
       R"({"Model":"m1","model":"m2"})"},
      {"no usage rule for other formats", kAnthropicMessages,
       R"({"stream":true,"plexmoor":{},"model":"claude","max_tokens":10})", "claude-x",
       R"({"max_tokens":10,"model":"claude-x","stream":true})"},
      {"responses", kOpenAIResponses, R"({"input":"hi","stream":true,"plexmoor":{"run_id":"r"}})",
       "", R"({"input":"hi","stream":true})"},
      {"last duplicate wins", kOpenAIChat, R"({"a":1,"a":2})", "", R"({"a":2})"},
      {"compact, escapes kept, html escaped", kOpenAIChat,
       "{ \"a\" : \"\\u00e9 <b>\" ,\n \"c\" : { } }", "", R"({"a":"\u00e9 \u003cb\u003e","c":{}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same format is passed as both source and target, so only the passthrough rules apply.
    auto out = TranslateRequest(c.format, c.format, c.body, RenderOptions{c.model, ""});
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_EQ(*out, c.want);
    // What goes upstream never carries the scope, in any letter case.
    auto parsed = base::json::Parse(*out);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->Find("plexmoor"), nullptr);
  }
  // Non-object bodies fail here with a shorter message than ReadHead's, because no head members
  // are checked on this path.
  for (const char* body : {"null", "[]", "\"x\"", "{", ""}) {
    SCOPED_TRACE(body);
    auto out = TranslateRequest(kOpenAIChat, kOpenAIChat, body, {});
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(Msg(out.error()), "body must be a JSON object");
  }
}

// The proxy checks and splits a body once and hands the split to the head reader
// and to every hop: each reads it as it would read the text.
TEST(TranslateRequest, OneClientBodyServesTheHeadAndEveryHop) {
  // The bodies cover a valid request, duplicate model names in different case, and several invalid
  // bodies. The invalid ones make the error text, not just the success values, part of the
  // comparison.
  const std::string bodies[] = {
      R"({"model":"gpt","stream":true,"messages":[{"role":"user","content":"hi"}],"plexmoor":{"run_id":"r"}})",
      R"({ "Model" : "a", "model":"b", "messages" : [ ] })",
      "null",
      "[1]",
      "{",
      R"({"model":5})",
  };
  // The second option is passed through unchanged. It is set here so that the cross-format hops
  // render with it.
  const RenderOptions opts{"hop-model", "max_completion_tokens"};
  // Two results are equal when both fail with the same text, or both succeed with equal values.
  auto same = [](const auto& a, const auto& b) {
    if (a.ok() != b.ok()) return false;
    return a.ok() ? *a == *b : a.error().text() == b.error().text();
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    // The split is built once and is const. Reusing it across both hop passes and all three
    // upstream formats shows that translating from it neither changes it nor depends on an earlier
    // use.
    const ClientBody split(body);
    EXPECT_TRUE(same(ReadHead(split), ReadHead(body)));
    // Running the upstream loop twice repeats every translation on the same split. A second read
    // that differed from the first would be caught here.
    for (int hop = 0; hop < 2; ++hop) {
      for (std::string_view upstream : {kOpenAIChat, kAnthropicMessages, kGemini}) {
        SCOPED_TRACE(upstream);
        EXPECT_TRUE(same(TranslateRequest(kOpenAIChat, upstream, split, opts),
                         TranslateRequest(kOpenAIChat, upstream, body, opts)));
      }
    }
  }
}

TEST(TranslateRequest, CrossFormat) {
  // Chat to Messages: the model comes from the options, string content becomes a single text
  // block, the scope is dropped, and max_tokens 4096 is added when the request has none.
  auto body = TranslateRequest(
      kOpenAIChat, kAnthropicMessages,
      R"({"model":"gpt","messages":[{"role":"user","content":"hi"}],"plexmoor":{"run_id":"r"}})",
      RenderOptions{"claude-x", "max_completion_tokens"});
  ASSERT_TRUE(body.ok()) << body.error().text();
  EXPECT_EQ(
      *body,
      R"({"model":"claude-x","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],"max_tokens":4096})");

  // A role the Messages renderer does not know fails the whole translation. The role is quoted in
  // the message.
  auto bad =
      TranslateRequest(kOpenAIChat, kAnthropicMessages, R"({"messages":[{"role":"x"}]})", {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(Msg(bad.error()), "unsupported message role \"x\"");
}

// Each entry point names the format it cannot handle. Gemini can be an upstream but never a
// client. Responses can be a client, but no request is rendered into it, no response is read from
// it, and no stream is decoded from it. An empty format name leaves a trailing space in the
// message.
TEST(Dispatch, FormatErrors) {
  // Default-constructed request and response values are enough, because the format check fails
  // before their contents matter.
  const Request req;
  const Response resp;
  struct Case {
    const char* name;
    base::Error err;
    std::string want;
  } cases[] = {
      {"parse gemini", ParseRequest(kGemini, "{}").error(), "gemini is not a client format"},
      {"parse unknown", ParseRequest("bogus", "{}").error(), "bogus is not a client format"},
      {"render responses", RenderRequest(kOpenAIResponses, req, {}).error(),
       "cannot translate a request into openai-responses"},
      {"render unknown", RenderRequest("", req, {}).error(), "cannot translate a request into "},
      {"translate into responses",
       TranslateRequest(kOpenAIChat, kOpenAIResponses, "{}", {}).error(),
       "cannot translate a request into openai-responses"},
      {"read responses", ParseResponse(kOpenAIResponses, "{}").error(),
       "cannot read a openai-responses response"},
      {"translate from responses",
       TranslateResponse(kOpenAIResponses, kOpenAIChat, "{}", "m").error(),
       "cannot read a openai-responses response"},
      {"render gemini answer", RenderResponse(kGemini, resp).error(),
       "gemini is not a client format"},
      {"decode responses", NewDecoder(kOpenAIResponses).error(),
       "cannot decode a openai-responses stream"},
      {"decode unknown", NewDecoder("x").error(), "cannot decode a x stream"},
      {"encode gemini", NewEncoder(kGemini, {}).error(), "gemini is not a client format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Msg(c.err), c.want);
  }
}

// The body has odd white space, a trailing newline and a scope member, and all of it survives. The
// model argument is ignored when the formats match.
TEST(TranslateResponse, SameFormatIsByteForByte) {
  const std::string body = "{ \"id\" : \"x\",\n \"choices\": [] , \"plexmoor\": 1 }\n";
  // Gemini is left out, since it is not a client format and so cannot be both ends.
  for (std::string_view f : {kOpenAIChat, kAnthropicMessages, kOpenAIResponses}) {
    auto out = TranslateResponse(f, f, body, "other");
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, body);
  }
}

TEST(TranslateResponse, HopModelStandsInForAMissingOne) {
  // Held for the test, so the created value in the expected text is the same on every run.
  FixedSources fixed;
  // The Messages response has no model, so the hop model fills it. end_turn maps to stop,
  // total_tokens is 3 + 1 = 4, and cached_tokens defaults to 0.
  auto out = TranslateResponse(
      kAnthropicMessages, kOpenAIChat,
      R"({"id":"msg_1","content":[{"type":"text","text":"hi"}],"stop_reason":"end_turn","usage":{"input_tokens":3,"output_tokens":1}})",
      "claude-hop");
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(
      *out,
      R"({"id":"msg_1","object":"chat.completion","created":1767323045,"model":"claude-hop","choices":[{"index":0,"message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4,"prompt_tokens_details":{"cached_tokens":0}}})");

  // A body that is not JSON fails with a message naming the source format.
  auto bad = TranslateResponse(kOpenAIChat, kAnthropicMessages, "oops", "m");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(Msg(bad.error()), "upstream chat response is malformed");
}

// Usage is read as {prompt, completion, cached}. Messages adds cache reads and cache writes to the
// input, so 10 + 5 + 2 = 17 prompt tokens with 5 cached. Gemini adds thoughts to candidates, so 3
// + 4 = 7 completion tokens. A missing or null usage, any non-integer count, any parse error
// anywhere in the body, usage only in nested members, or an unknown format gives nullopt. An empty
// usage object gives zeros. Duplicate usage names follow last-wins without regard to case.
TEST(ResponseUsage, Cases) {
  struct Case {
    const char* name;
    std::string_view format;
    std::string body;
    std::optional<Usage> want;
  } cases[] = {
      {"chat", kOpenAIChat,
       R"({"usage":{"prompt_tokens":10,"completion_tokens":4,"prompt_tokens_details":{"cached_tokens":3}}})",
       Usage{10, 4, 3}},
      {"chat without details", kOpenAIChat, R"({"usage":{"prompt_tokens":10}})", Usage{10, 0, 0}},
      {"chat empty usage", kOpenAIChat, R"({"usage":{}})", Usage{}},
      {"chat usage null", kOpenAIChat, R"({"usage":null})", std::nullopt},
      {"chat no usage", kOpenAIChat, R"({"id":"x"})", std::nullopt},
      {"chat wrong type", kOpenAIChat, R"({"usage":{"prompt_tokens":"10"}})", std::nullopt},
      {"chat fraction", kOpenAIChat, R"({"usage":{"prompt_tokens":1.5}})", std::nullopt},
      {"not JSON", kOpenAIChat, "<html>", std::nullopt},
      {"not an object", kOpenAIChat, R"([{"usage":{"prompt_tokens":1}}])", std::nullopt},
      {"broken after the usage", kOpenAIChat, R"({"usage":{"prompt_tokens":1},"x":tru})",
       std::nullopt},
      {"usage only inside the choices", kOpenAIChat,
       R"({"choices":[{"usage":{"prompt_tokens":1}}]})", std::nullopt},
      {"last of duplicate usage members, without regard to case", kOpenAIChat,
       R"({"usage":{"prompt_tokens":1},"Usage":{"prompt_tokens":2}})", Usage{2, 0, 0}},
      {"escaped member name", kOpenAIChat, R"({"usage":{"completion_tokens":3}})", Usage{0, 3, 0}},
      {"usage not an object", kOpenAIChat, R"({"usage":[1]})", std::nullopt},
      {"broken deep inside the choices", kOpenAIChat,
       R"({"choices":[{"message":{"content":"x",}}],"usage":{"prompt_tokens":1}})", std::nullopt},
      {"details beside other nested members", kOpenAIChat,
       R"({"choices":[{"message":{"content":"x"}}],"usage":{"completion_tokens_details":{"a":[1]},)"
       R"("prompt_tokens":2,"prompt_tokens_details":{"audio_tokens":0,"cached_tokens":1}}})",
       Usage{2, 0, 1}},
      {"responses", kOpenAIResponses,
       R"({"usage":{"input_tokens":7,"output_tokens":2,"input_tokens_details":{"cached_tokens":1}}})",
       Usage{7, 2, 1}},
      {"messages", kAnthropicMessages,
       R"({"usage":{"input_tokens":10,"cache_read_input_tokens":5,"cache_creation_input_tokens":2,"output_tokens":9}})",
       Usage{17, 9, 5}},
      {"gemini", kGemini,
       R"({"usageMetadata":{"promptTokenCount":8,"candidatesTokenCount":3,"thoughtsTokenCount":4,"cachedContentTokenCount":2}})",
       Usage{8, 7, 2}},
      {"gemini reads only usageMetadata", kGemini, R"({"usage":{"promptTokenCount":8}})",
       std::nullopt},
      {"unknown format", "x", R"({"usage":{}})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // std::optional equality also checks the nullopt cases, where reading usage must give nothing
    // at all rather than zeros.
    EXPECT_EQ(ResponseUsage(c.format, c.body), c.want);
  }
}

// ---- streams ----

// Hands out the pieces, then ends or fails with `fail`.
class PieceReader : public Reader {
 public:
  // A default fail_ is an ok Error, which makes the reader end cleanly after the last piece.
  PieceReader(std::vector<std::string> pieces, base::Error fail = {})
      : pieces_(std::move(pieces)), fail_(std::move(fail)) {}
  // Pieces come out in order. After the last one, every further call returns fail_ if it is set,
  // otherwise an empty view that marks the end.
  base::Result<std::string_view> Next() override {
    // The view points into pieces_, so it stays valid for the reader's lifetime.
    if (next_ < pieces_.size()) return std::string_view(pieces_[next_++]);
    if (!fail_.ok()) return fail_;
    return std::string_view();
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
  base::Error fail_;
};

// Wraps each payload as one SSE event: a data line followed by the blank line that ends the event.
std::vector<std::string> SSEPieces(const std::vector<std::string>& datas) {
  std::vector<std::string> out;
  for (const std::string& d : datas) out.push_back("data: " + d + "\n\n");
  return out;
}

// Collects everything one TranslateStream call produces: the returned error, each frame the emit
// callback accepted, and each usage report.
struct StreamRun {
  base::Error err;
  std::vector<Frame> frames;
  std::vector<Usage> usages;  // each OnUsage call
};

// opts is taken by value, so replacing OnUsage with the recorder does not touch the caller's
// options. With emit_err set, the callback accepts fail_after frames and then returns emit_err on
// the next call. fail_after 1 records one frame and fails the second emission. A rejected frame is
// not recorded.
StreamRun RunStream(std::string_view up, std::string_view client, Reader& r, StreamOptions opts,
                    base::Error emit_err = {}, std::size_t fail_after = 0) {
  StreamRun run;
  opts.OnUsage = [&](const Usage& u) { run.usages.push_back(u); };
  run.err = TranslateStream(up, client, r, opts, [&](const Frame& f) {
    if (!emit_err.ok() && run.frames.size() >= fail_after) return emit_err;
    run.frames.push_back(f);
    return base::Error();
  });
  return run;
}

// Keeps only each frame's data text, for comparisons where event names do not matter.
std::vector<std::string> Datas(const std::vector<Frame>& frames) {
  std::vector<std::string> out;
  for (const Frame& f : frames) out.push_back(f.Data);
  return out;
}

TEST(TranslateStream, SameFormatChat) {
  const std::string data = ReadTestdata("chat/stream_text.sse");
  base::Error err;
  // The upstream frames, read without translation, are the reference for what a passthrough may
  // relay.
  std::vector<Frame> upstream = testing::CollectFrames(kOpenAIChat, data, 0, &err);
  ASSERT_EQ(upstream.size(), 6u);  // five chunks and [DONE]
  for (bool include_usage : {false, true}) {
    SCOPED_TRACE(include_usage);
    // The text is fed to the reader in 17-byte pieces.
    StringReader r(data, 17);
    StreamRun run = RunStream(kOpenAIChat, kOpenAIChat, r, StreamOptions{"m", include_usage, {}});
    EXPECT_TRUE(run.err.ok());
    // Frames pass unchanged; [DONE] never, the usage chunk only when asked for.
    std::vector<Frame> want(upstream.begin(), upstream.begin() + (include_usage ? 5 : 4));
    EXPECT_EQ(run.frames, want);
    EXPECT_EQ(run.usages, std::vector<Usage>{(Usage{9, 2, 0})});
  }
}

// Without include_usage, a chunk is held back only when it carries usage and no
// choice.
TEST(TranslateStream, SameFormatChatHoldsBackOnlyUsageOnlyChunks) {
  // relayed says whether the single chunk reaches the client when include_usage is off.
  struct Case {
    const char* name;
    std::string chunk;
    bool relayed;
  };
  // A chunk is held back only if it parses far enough to show a usage value that is present and
  // not null, and its choices are missing, null or an empty array. A non-empty choices array,
  // choices that are not an array, "usage" appearing only as a string value, or a chunk broken
  // before the check can finish all lead to relaying. Name matching follows the head's rules:
  // case-folded, and decoded when escaped. The case named for a long s is held back as well.
  const Case cases[] = {
      {"empty choices", R"({"choices":[],"usage":{"prompt_tokens":1}})", false},
      {"empty choices with white space", R"({"choices":[ ],"usage":{"prompt_tokens":1}})", false},
      {"no choices", R"({"usage":{"prompt_tokens":1}})", false},
      {"null choices", R"({"choices":null,"usage":{"prompt_tokens":1}})", false},
      {"names in capitals", R"({"CHOICES":[],"Usage":{"prompt_tokens":1}})", false},
      {"name spelt with an escape", R"({"choices":[],"us\u0061ge":{"prompt_tokens":1}})", false},
      {"name with a long s",
       "{\"choices\":[],\"u\xC5\xBF"
       "age\":{\"prompt_tokens\":1}}",
       false},
      {"usage only inside a value", R"({"choices":[],"note":"usage"})", true},
      {"a choice", R"({"choices":[{"index":0,"delta":{}}],"usage":{"prompt_tokens":1}})", true},
      {"a choice after white space", R"({"choices":[ 0 ],"usage":{}})", true},
      {"null usage", R"({"choices":[],"usage":null})", true},
      {"no usage", R"({"choices":[]})", true},
      {"choices not an array", R"({"choices":{},"usage":{"prompt_tokens":1}})", true},
      {"broken deep inside", R"({"choices":[{"delta":{,}}],"usage":{}})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One chunk and then a clean end, so the frame count shows directly whether that chunk was
    // relayed.
    PieceReader r(SSEPieces({c.chunk}));
    StreamRun run = RunStream(kOpenAIChat, kOpenAIChat, r, {});
    EXPECT_EQ(run.frames.size(), c.relayed ? 1u : 0u);
  }
}

// When a passthrough stream fails, whether on read, on emit or on a malformed chunk, the usage
// seen so far is still reported exactly once.
TEST(TranslateStream, SameFormatFailuresStillReportUsage) {
  const base::Error reset = base::Error::New("connection reset");
  const std::vector<std::string> chunks = {
      R"({"id":"c","choices":[{"index":0,"delta":{"content":"a"}}]})",
      R"({"id":"c","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})",
      R"({"id":"c","choices":[],"usage":{"prompt_tokens":5,"completion_tokens":1}})",
  };
  {
    SCOPED_TRACE("read error after the usage chunk");
    // The third chunk carries only usage, so it is held back. The frames are then the first two
    // chunks and the Chat error event.
    PieceReader r(SSEPieces(chunks), reset);
    StreamRun run = RunStream(kOpenAIChat, kOpenAIChat, r, {});
    // The read error itself is returned, not the error event that was sent in its place.
    EXPECT_TRUE(run.err.Is(reset));
    ASSERT_EQ(run.frames.size(), 3u);  // the two chunks, then the error event
    EXPECT_EQ(run.frames[2].Data,
              R"({"error":{"code":"UPSTREAM_ERROR","message":"upstream stream failed"}})");
    EXPECT_EQ(run.usages, std::vector<Usage>{(Usage{5, 1, 0})});
  }
  {
    SCOPED_TRACE("emit error");
    const base::Error gone = base::Error::New("client gone");
    PieceReader r(SSEPieces(chunks));
    // fail_after 1: the first chunk goes out, the second emission fails, and reading stops there.
    // OnUsage is still called once.
    StreamRun run = RunStream(kOpenAIChat, kOpenAIChat, r, {}, gone, 1);
    EXPECT_TRUE(run.err.Is(gone));
    EXPECT_EQ(run.frames.size(), 1u);
    EXPECT_EQ(run.usages.size(), 1u);
  }
  {
    SCOPED_TRACE("malformed chunk: usage seen before it is kept");
    std::vector<std::string> bad = chunks;
    // A chunk that is not JSON is not an error in passthrough. It is relayed as it came, and the
    // stream ends cleanly after it.
    bad.push_back("{not json");
    PieceReader r(SSEPieces(bad));
    StreamRun run = RunStream(kOpenAIChat, kOpenAIChat, r, {});
    EXPECT_TRUE(run.err.ok());
    EXPECT_EQ(run.frames.size(), 3u);  // the malformed frame is relayed as it came
    EXPECT_EQ(run.usages, std::vector<Usage>{(Usage{5, 1, 0})});
  }
}

// A passed-through stream cut by a read error ends with the dialect's error
// event alone; a Responses one goes on numbering from the upstream's last frame.
TEST(TranslateStream, SameFormatReadErrorEndsWithErrorEvent) {
  // Each format gets its own error event. A Responses error takes the next sequence number after
  // the last one seen: 8 gives 9, and a stream with no numbers starts at 0. A Messages error uses
  // api_error.
  const base::Error reset = base::Error::New("connection reset");
  struct Case {
    const char* name;
    std::string_view format;
    std::string stream;
    Frame want;
  };
  const Case cases[] = {
      {"responses",
       kOpenAIResponses,
       "event: response.created\n"
       R"(data: {"type":"response.created","sequence_number":7,"response":{"id":"r"}})"
       "\n\nevent: response.output_text.delta\n"
       R"(data: {"type":"response.output_text.delta","sequence_number":8,"delta":"a"})"
       "\n\n",
       {"error",
        R"({"code":"upstream_error","message":"upstream stream failed","sequence_number":9,)"
        R"("type":"error"})"}},
      {"responses without numbers",
       kOpenAIResponses,
       "event: response.created\ndata: {\"type\":\"response.created\"}\n\n",
       {"error",
        R"({"code":"upstream_error","message":"upstream stream failed","sequence_number":0,)"
        R"("type":"error"})"}},
      {"messages",
       kAnthropicMessages,
       "event: message_start\n"
       R"(data: {"type":"message_start","message":{"id":"m","usage":{"input_tokens":1}}})"
       "\n\n",
       {"error",
        R"({"error":{"message":"upstream stream failed","type":"api_error"},"type":"error"})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole stream is one piece followed by the read error, so the cut falls after every
    // upstream frame.
    PieceReader r({c.stream}, reset);
    StreamRun run = RunStream(c.format, c.format, r, {});
    EXPECT_TRUE(run.err.Is(reset));
    ASSERT_GE(run.frames.size(), 2u);
    EXPECT_EQ(run.frames.back(), c.want);
    // The frame before the last must not be an error, so exactly one error event is appended.
    EXPECT_NE(run.frames[run.frames.size() - 2].Event, "error");
  }
}

// A stream that ends cleanly is cut when its dialect has a closing event that
// did not come; a Chat stream may end without its [DONE].
TEST(TranslateStream, CleanEndBeforeTheClosingEventIsACut) {
  // Two Messages events with no message_stop. The cases add to it or leave it cut.
  const std::string start =
      "event: message_start\n"
      R"(data: {"type":"message_start","message":{"id":"m","usage":{"input_tokens":3}}})"
      "\n\nevent: content_block_delta\n"
      R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}})"
      "\n\n";
  const std::string created =
      "event: response.created\n"
      R"(data: {"type":"response.created","sequence_number":0,"response":{"id":"r"}})"
      "\n\n";
  // Builds a closing Responses event of the given type, numbered 1 to follow created's 0.
  auto responsesEnd = [](const char* type) {
    return "event: " + std::string(type) + "\ndata: {\"type\":\"" + type +
           R"(","sequence_number":1,"response":{"id":"r"}})" + "\n\n";
  };
  struct Case {
    const char* name;
    std::string_view up;
    std::string_view client;
    std::string stream;
    bool whole;
  };
  // whole says whether the stream counts as complete. message_stop counts even when only its data
  // names it. An upstream error event without message_stop is still a cut. completed, incomplete
  // and failed all close a Responses stream. Chat needs no [DONE], whether relayed or converted.
  const Case cases[] = {
      {"messages relayed, no message_stop", kAnthropicMessages, kAnthropicMessages, start, false},
      {"messages relayed, message_stop named by its data", kAnthropicMessages, kAnthropicMessages,
       start + "data: {\"type\":\"message_stop\"}\n\n", true},
      {"messages relayed, an error event and no message_stop", kAnthropicMessages,
       kAnthropicMessages,
       start + "event: error\n" + R"(data: {"type":"error","error":{"message":"overloaded"}})" +
           "\n\n",
       false},
      {"messages to chat, no message_stop", kAnthropicMessages, kOpenAIChat, start, false},
      {"messages to responses, message_stop", kAnthropicMessages, kOpenAIResponses,
       start + "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n", true},
      {"responses relayed, no closing event", kOpenAIResponses, kOpenAIResponses, created, false},
      {"responses relayed, completed", kOpenAIResponses, kOpenAIResponses,
       created + responsesEnd("response.completed"), true},
      {"responses relayed, incomplete", kOpenAIResponses, kOpenAIResponses,
       created + responsesEnd("response.incomplete"), true},
      {"responses relayed, failed", kOpenAIResponses, kOpenAIResponses,
       created + responsesEnd("response.failed"), true},
      {"chat relayed, no [DONE]", kOpenAIChat, kOpenAIChat,
       SSEPieces({R"({"id":"c","choices":[{"index":0,"delta":{"content":"a"}}]})"})[0], true},
      {"chat to messages, no [DONE]", kOpenAIChat, kAnthropicMessages,
       SSEPieces({R"({"id":"c","choices":[{"index":0,"delta":{"content":"a"}}]})"})[0], true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The text is fed to the reader in 7-byte pieces.
    StringReader r(c.stream, 7);
    StreamRun run = RunStream(c.up, c.client, r, {});
    EXPECT_EQ(run.err.ok(), c.whole) << run.err.text();
    ASSERT_FALSE(run.frames.empty());
    std::size_t failed = 0;
    for (const Frame& f : run.frames) {
      // Counts frames that carry the failure message, to show a cut adds exactly one and a whole
      // stream adds none.
      failed += f.Data.find("upstream stream failed") != std::string::npos ? 1 : 0;
    }
    // A cut stream ends with the error rendering, once.
    EXPECT_EQ(failed, c.whole ? 0u : 1u);
    if (!c.whole) {
      EXPECT_NE(run.frames.back().Data.find("upstream stream failed"), std::string::npos);
    }
    // Usage is reported once, whether the stream was whole or cut.
    EXPECT_EQ(run.usages.size(), 1u);
  }
}

TEST(TranslateStream, SameFormatResponsesTapsUsage) {
  // The usage in response.created is null, so the report comes only from response.completed: {11,
  // 3, 2}.
  const std::vector<std::string> pieces = {
      "event: response.created\ndata: "
      "{\"type\":\"response.created\",\"response\":{\"usage\":null}}\n\n",
      "event: response.completed\ndata: "
      "{\"type\":\"response.completed\",\"response\":{\"usage\":{\"input_tokens\":11,\"output_"
      "tokens\":3,\"input_tokens_details\":{\"cached_tokens\":2}}}}\n\n",
      "data: [DONE]\n\n",
  };
  PieceReader r(pieces);
  StreamRun run = RunStream(kOpenAIResponses, kOpenAIResponses, r, {});
  EXPECT_TRUE(run.err.ok());
  // The [DONE] line is relayed too: passthrough drops frames only for Chat.
  ASSERT_EQ(run.frames.size(), 3u);  // nothing is dropped outside chat
  EXPECT_EQ(run.frames[1].Event, "response.completed");
  EXPECT_EQ(run.usages, std::vector<Usage>{(Usage{11, 3, 2})});
}

TEST(TranslateStream, SameFormatMessagesTapsUsage) {
  // message_start gives 10 input plus 4 cache reads = 14 prompt tokens with 4 cached.
  // message_delta's output_tokens of 6 replaces the 1 from the start. The result is {14, 6, 4}.
  const std::string stream =
      "event: message_start\ndata: "
      "{\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"model\":\"c\",\"usage\":{"
      "\"input_tokens\":10,\"cache_read_input_tokens\":4,\"output_tokens\":1}}}\n\n"
      "event: content_block_delta\ndata: "
      "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":"
      "\"hi\"}}\n\n"
      "event: message_delta\ndata: "
      "{\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_"
      "tokens\":6}}\n\n"
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  StringReader r(stream, 5);
  StreamRun run = RunStream(kAnthropicMessages, kAnthropicMessages, r, {});
  EXPECT_TRUE(run.err.ok());
  EXPECT_EQ(run.frames.size(), 4u);
  EXPECT_EQ(run.usages, std::vector<Usage>{(Usage{14, 6, 4})});
}

// The frames a fresh encoder writes for these events: what the client must see.
std::vector<Frame> Encoded(std::string_view client, const StreamOptions& opts,
                           const std::vector<Event>& evs) {
  // The encoder is fresh for each call, so its frames depend only on these events. value() fails
  // the test if the format has no encoder.
  auto enc = std::move(NewEncoder(client, opts)).value();
  std::vector<Frame> out;
  for (const Event& ev : evs) {
    for (Frame& f : enc->Encode(ev)) out.push_back(std::move(f));
  }
  return out;
}

// The expected frames come from decoding the upstream frames with a standalone decoder and
// encoding the resulting events with a fresh encoder. TranslateStream must produce exactly those
// frames.
TEST(TranslateStream, CrossFormatWholeStream) {
  const std::string data = ReadTestdata("chat/stream_tools.sse");
  const StreamOptions opts{"shown", true, {}};
  std::vector<Event> evs;
  {
    // Each stage runs under its own FixedSources, so the decode-only pass, the encode-only pass
    // and the combined run all draw the same values.
    FixedSources fixed;
    auto dec = std::move(NewDecoder(kOpenAIChat)).value();
    base::Error err;
    for (const Frame& f : testing::CollectFrames(kOpenAIChat, data, 0, &err)) {
      auto got = dec->Decode(f);
      ASSERT_TRUE(got.ok());
      evs.insert(evs.end(), got->begin(), got->end());
    }
  }
  std::vector<Frame> want;
  {
    FixedSources fixed;
    want = Encoded(kAnthropicMessages, opts, evs);
  }
  FixedSources fixed;
  StringReader r(data, 64);
  StreamRun run = RunStream(kOpenAIChat, kAnthropicMessages, r, opts);
  EXPECT_TRUE(run.err.ok()) << run.err.text();
  EXPECT_EQ(run.frames, want);
  // The usage report comes from the upstream's own usage chunk: {40, 12, 8}.
  EXPECT_EQ(run.usages, std::vector<Usage>{(Usage{40, 12, 8})});
}

TEST(TranslateStream, CrossFormatBrokenAfterTwoTextEvents) {
  FixedSources fixed;
  const base::Error reset = base::Error::New("connection reset");
  {
    // No usage reached the stream before the break, so OnUsage is called once with zeros.
    SCOPED_TRACE("no usage reported: zeros");
    PieceReader r(
        SSEPieces({
            R"({"id":"c1","model":"up","choices":[{"index":0,"delta":{"content":"one"}}]})",
            R"({"id":"c1","choices":[{"index":0,"delta":{"content":"two"}}]})",
        }),
        reset);
    StreamRun run = RunStream(kOpenAIChat, kAnthropicMessages, r, StreamOptions{"m", false, {}});
    EXPECT_TRUE(run.err.Is(reset));
    // The start event keeps the upstream id and model, and the cut becomes an error event after
    // the text. These frames are what the Messages encoder writes for that sequence.
    std::vector<Frame> want =
        Encoded(kAnthropicMessages, StreamOptions{"m", false, {}},
                {Event{.Kind = EventStart, .ID = "c1", .Model = "up"},
                 Event{.Kind = EventText, .Text = "one"}, Event{.Kind = EventText, .Text = "two"},
                 Event{.Kind = EventError, .Message = "upstream stream failed"}});
    EXPECT_EQ(run.frames, want);
    ASSERT_FALSE(run.frames.empty());
    EXPECT_EQ(EventName(run.frames.back()), "error");
    EXPECT_EQ(run.usages, std::vector<Usage>{Usage{}});
  }
  {
    // The usage chunk arrives before the read error, so its counts are billed: {12, 2, 4}.
    SCOPED_TRACE("usage reported before the break is billed");
    PieceReader r(
        SSEPieces({
            R"({"id":"c1","choices":[{"index":0,"delta":{"content":"one"}}]})",
            R"({"id":"c1","choices":[{"index":0,"delta":{"content":"two"},"finish_reason":"stop"}]})",
            R"({"id":"c1","choices":[],"usage":{"prompt_tokens":12,"completion_tokens":2,"prompt_tokens_details":{"cached_tokens":4}}})",
        }),
        reset);
    StreamRun run = RunStream(kOpenAIChat, kAnthropicMessages, r, StreamOptions{"m", false, {}});
    EXPECT_TRUE(run.err.Is(reset));
    EXPECT_EQ(run.usages, std::vector<Usage>{(Usage{12, 2, 4})});
  }
  {
    SCOPED_TRACE("into chat: the exact frames");
    // Three Messages events and then a read error, converted to Chat.
    const std::string events =
        "event: message_start\ndata: "
        "{\"type\":\"message_start\",\"message\":{\"id\":\"msg_9\",\"model\":\"claude\",\"usage\":{"
        "\"input_tokens\":20,\"output_tokens\":1}}}\n\n"
        "event: content_block_delta\ndata: "
        "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":"
        "\"one\"}}\n\n"
        "event: content_block_delta\ndata: "
        "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":"
        "\"two\"}}\n\n";
    PieceReader r({events}, reset);
    StreamRun run = RunStream(kAnthropicMessages, kOpenAIChat, r, StreamOptions{"m", true, {}});
    EXPECT_TRUE(run.err.Is(reset));
    // Every chunk shares this prefix. The first delta carries the assistant role with empty
    // content, and each text event becomes its own content delta.
    const std::string head =
        R"({"id":"msg_9","object":"chat.completion.chunk","created":1767323045,"model":"claude","choices":[{"index":0,"delta":)";
    // The last frame is the Chat error event. No finish or usage chunk is written, although
    // include_usage is set.
    EXPECT_EQ(Datas(run.frames),
              (std::vector<std::string>{
                  head + R"({"role":"assistant","content":""},"finish_reason":null}]})",
                  head + R"({"content":"one"},"finish_reason":null}]})",
                  head + R"({"content":"two"},"finish_reason":null}]})",
                  R"({"error":{"code":"UPSTREAM_ERROR","message":"upstream stream failed"}})",
              }));
    // The usage reported at the start is billed.
    EXPECT_EQ(run.usages, std::vector<Usage>{(Usage{20, 1, 0})});
  }
}

// Decode and emit failures end a converted stream. The error is returned, and usage is reported
// once. A missing decoder or encoder fails before anything is emitted and before any usage call.
TEST(TranslateStream, CrossFormatDecodeAndEmitErrors) {
  FixedSources fixed;
  {
    SCOPED_TRACE("malformed chunk ends the stream");
    // The first chunk decodes. The second is not JSON, so it ends the stream with the decoder's
    // message and a final error event, unlike passthrough, which relays such a chunk.
    PieceReader r(SSEPieces({R"({"choices":[{"delta":{"content":"a"}}]})", "{oops"}));
    StreamRun run = RunStream(kOpenAIChat, kAnthropicMessages, r, {});
    EXPECT_EQ(Msg(run.err), "upstream chat stream chunk is malformed");
    ASSERT_FALSE(run.frames.empty());
    EXPECT_EQ(EventName(run.frames.back()), "error");
    EXPECT_EQ(run.usages.size(), 1u);
  }
  {
    SCOPED_TRACE("emit error stops reading and is returned");
    const base::Error gone = base::Error::New("client gone");
    PieceReader r(SSEPieces({R"({"choices":[{"delta":{"content":"a"}}]})",
                             R"({"choices":[{"delta":{"content":"b"}}]})"}));
    // fail_after 2: two frames are accepted, and the third emission returns the emit error, which
    // stops the stream.
    StreamRun run = RunStream(kOpenAIChat, kAnthropicMessages, r, {}, gone, 2);
    EXPECT_TRUE(run.err.Is(gone));
    EXPECT_EQ(run.frames.size(), 2u);
    EXPECT_EQ(run.usages.size(), 1u);
  }
  {
    SCOPED_TRACE("no decoder: nothing emitted, no usage call");
    StringReader r("data: {}\n\n");
    // Responses has no decoder, so the stream fails at setup.
    StreamRun run = RunStream(kOpenAIResponses, kOpenAIChat, r, {});
    EXPECT_EQ(Msg(run.err), "cannot decode a openai-responses stream");
    EXPECT_TRUE(run.frames.empty());
    EXPECT_TRUE(run.usages.empty());
  }
  {
    SCOPED_TRACE("no encoder");
    StringReader r("data: {}\n\n");
    // Gemini has no encoder, so the stream fails at setup without a usage report.
    StreamRun run = RunStream(kOpenAIChat, kGemini, r, {});
    EXPECT_EQ(Msg(run.err), "gemini is not a client format");
    EXPECT_TRUE(run.usages.empty());
  }
}

}  // namespace
}  // namespace translate
