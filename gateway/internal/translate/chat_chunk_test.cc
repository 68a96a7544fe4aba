/*
 * Checks that chatChunkReader, which sorts one chat stream chunk into a verdict, an optional usage
 * and a usage-only flag, agrees with the tree-reading chat decoder on the same data. It also
 * checks that the one-pass decoder from newChatDecoder emits the same events and usage as the tree
 * decoder, frame by frame. The first test feeds a table of chunks to one shared reader and to a
 * fresh tree decoder per chunk. The second replays recorded SSE streams and a stream of odd chunks
 * through both decoders in step, then compares their Close output.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "translate/dialects.h"
#include "translate/test_util.h"
#include "translate/translate.h"
#include "translate/tree_decoder_test_util.h"

namespace translate {
namespace {

// How a fresh tree-reading chat decoder takes one chunk: the reference
// chatChunkReader follows.
struct Decoded {
  // Set when the decoder returns an error instead of events, which happens for both malformed
  // chunks and bad content.
  bool failed = false;
  // Set when any event of the chunk is EventError.
  bool upstream_error = false;
  // Usage the decoder reports after the chunk; it stays the default Usage when nothing was
  // counted.
  Usage usage;
};

// A new treeChatDecoder per call, so no state from earlier chunks affects the result; the frame
// carries no SSE event name.
Decoded Decode(const std::string& data) {
  testing::treeChatDecoder dec;
  Decoded out;
  auto evs = dec.Decode(Frame{"", data});
  out.failed = !evs.ok();
  if (evs.ok()) {
    // The |= lets one error event among several mark the chunk.
    for (const Event& ev : *evs) out.upstream_error |= ev.Kind == EventError;
  }
  // Read even after a failure: in the "bad content after the usage" case the decoder fails, yet
  // the table still expects it to report 5/1.
  out.usage = dec.UsageSoFar();
  return out;
}

TEST(ReadChatChunk, AgreesWithTheDecoder) {
  using V = chatChunkFacts::Verdict;
  constexpr V kFine = chatChunkFacts::kFine;
  constexpr V kMalformed = chatChunkFacts::kMalformed;
  constexpr V kUpstreamError = chatChunkFacts::kUpstreamError;
  constexpr V kBadContent = chatChunkFacts::kBadContent;
  // Prompt 5, completion 1, cached 0: the usage most cases carry.
  const Usage u51{5, 1, 0};
  struct Case {
    const char* name;
    std::string data;
    V verdict;
    std::optional<Usage> usage;
    // In this table, true appears only on chunks that have a usage or error member and no choice
    // entries; "trailing bytes" still expects false.
    bool usage_only;
  };
  // More values than the reader keeps room for between chunks.
  std::string many = R"({"choices":[{"index":1,"delta":{"x":[0)";
  // Each pass appends one more element to x, 5001 in all; the chunk is choice 1, and the usage
  // after it must still read as 5/1.
  for (int i = 0; i < 5000; ++i) many += ",[1]";
  many += R"(]}}],"usage":{"prompt_tokens":5,"completion_tokens":1}})";
  // Grouped roughly as fine chunks, malformed ones, upstream errors, then bad content; a "many
  // values" chunk sits among the fine ones.
  const Case cases[] = {
      {"text delta",
       R"({"id":"c","object":"chat.completion.chunk","model":"m","choices":[{"index":0,)"
       R"("delta":{"content":"Hi"},"finish_reason":null}]})",
       kFine, std::nullopt, false},
      {"finish with usage",
       R"({"id":"c","choices":[{"index":0,"delta":{},"finish_reason":"stop"}],)"
       R"("usage":{"prompt_tokens":12,"completion_tokens":9,"total_tokens":21}})",
       kFine, Usage{12, 9, 0}, false},
      {"usage only, empty choices",
       R"({"id":"c","choices":[ ],"usage":{"prompt_tokens":5,"completion_tokens":1,)"
       R"("prompt_tokens_details":{"cached_tokens":3}}})",
       kFine, Usage{5, 1, 3}, true},
      {"usage only, no choices, spaced",
       " {\n \"usage\" : {\"prompt_tokens\": 5, \"completion_tokens\": 1} } ", kFine, u51, true},
      {"null choices and null usage", R"({"choices":null,"usage":null})", kFine, std::nullopt,
       false},
      {"JSON null", "null", kFine, std::nullopt, false},
      {"names without regard to case, last one wins",
       R"({"USAGE":{"prompt_tokens":1},"Usage":{"Prompt_Tokens":5,"completion_tokens":1}})", kFine,
       u51, true},
      {"escaped name", R"({"us\u0061ge":{"prompt_tokens":5,"completion_tokens":1}})", kFine, u51,
       true},
      {"name folding beyond ASCII",
       "{\"u\xC5\xBF"
       "age\":{\"prompt_tokens\":5,"
       "\"completion_tokens\":1}}",
       kFine, u51, true},
      {"look-alike names do not match",
       R"({"usage_":{"prompt_tokens":5},"choices":[{"index":0,"delta":{"content":"a"}}]})", kFine,
       std::nullopt, false},
      {"strings holding brackets and quotes",
       R"({"id":"c]}\"{","choices":[{"index":0,"delta":{"content":"}\"],"}}],)"
       R"("usage":{"prompt_tokens":5,"completion_tokens":1}})",
       kFine, u51, false},
      {"many values", many, kFine, u51, false},
      {"not JSON", "{not json", kMalformed, std::nullopt, false},
      {"trailing bytes", R"({"usage":{"prompt_tokens":5}} x)", kMalformed, std::nullopt, false},
      {"array at the top", "[1]", kMalformed, std::nullopt, false},
      {"id of the wrong type", R"({"id":3,"usage":{"prompt_tokens":5}})", kMalformed, std::nullopt,
       true},
      {"usage not an object", R"({"usage":5})", kMalformed, std::nullopt, true},
      {"choices not an array", R"({"choices":{},"usage":{"prompt_tokens":5}})", kMalformed,
       std::nullopt, false},
      {"fractional token count", R"({"usage":{"prompt_tokens":5.0}})", kMalformed, std::nullopt,
       true},
      {"exponent token count", R"({"usage":{"completion_tokens":1e2}})", kMalformed, std::nullopt,
       true},
      {"token count out of range", R"({"usage":{"prompt_tokens":9223372036854775808}})", kMalformed,
       std::nullopt, true},
      {"negative token count", R"({"usage":{"prompt_tokens":-5}})", kFine, Usage{-5, 0, 0}, true},
      {"total of the wrong type", R"({"usage":{"total_tokens":"21"}})", kMalformed, std::nullopt,
       true},
      {"details not an object", R"({"usage":{"prompt_tokens_details":[]}})", kMalformed,
       std::nullopt, true},
      {"choice not an object", R"({"choices":[3]})", kMalformed, std::nullopt, false},
      {"null choice", R"({"choices":[null],"usage":{"prompt_tokens":5,"completion_tokens":1}})",
       kFine, u51, false},
      {"delta not an object", R"({"choices":[{"delta":"x"}]})", kMalformed, std::nullopt, false},
      {"finish reason of the wrong type", R"({"choices":[{"finish_reason":1}]})", kMalformed,
       std::nullopt, false},
      {"index of the wrong type", R"({"choices":[{"index":"0"}]})", kMalformed, std::nullopt,
       false},
      {"tool call arguments of the wrong type",
       R"({"choices":[{"index":0,"delta":{"tool_calls":[{"function":{"arguments":{}}}]}}]})",
       kMalformed, std::nullopt, false},
      {"tool call well formed",
       R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"t","type":"function",)"
       R"("function":{"name":"f","arguments":"{\"a\":1}"}}]}}],"usage":{"prompt_tokens":5,)"
       R"("completion_tokens":1}})",
       kFine, u51, false},
      {"upstream error keeps its usage out",
       R"({"error":{"message":"x"},"usage":{"prompt_tokens":5,"completion_tokens":1}})",
       kUpstreamError, std::nullopt, true},
      {"null error is no error",
       R"({"error":null,"usage":{"prompt_tokens":5,"completion_tokens":1}})", kFine, u51, true},
      {"malformed beats the upstream error", R"({"error":1,"model":[]})", kMalformed, std::nullopt,
       false},
      {"bad content after the usage",
       R"({"choices":[{"index":0,"delta":{"content":5}}],"usage":{"prompt_tokens":5,)"
       R"("completion_tokens":1}})",
       kBadContent, u51, false},
      {"bad content part",
       R"({"choices":[{"index":0,"delta":{"content":[{"type":"text","text":1}]}}]})", kBadContent,
       std::nullopt, false},
      {"content parts well formed",
       R"({"choices":[{"index":0,"delta":{"content":[{"type":"text","text":"a"},null]}}]})", kFine,
       std::nullopt, false},
      {"bad content outside choice 0 is not read",
       R"({"choices":[{"index":1,"delta":{"content":5}}],"usage":{"prompt_tokens":5,)"
       R"("completion_tokens":1}})",
       kFine, u51, false},
      {"bad content of a later choice 0",
       R"({"choices":[{"index":0,"delta":{"content":"a"}},{"delta":{"content":true}}]})",
       kBadContent, std::nullopt, false},
  };
  chatChunkReader reader;  // one for all, as a stream keeps one
  // With one reader for every case, each row also checks that what earlier chunks left in the
  // reader, such as the long "many" chunk, does not change the next verdict.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const chatChunkFacts got = reader.Read(c.data);
    EXPECT_EQ(got.verdict, c.verdict);
    EXPECT_EQ(got.usage, c.usage);
    EXPECT_EQ(got.usage_only, c.usage_only);

    const Decoded d = Decode(c.data);
    // The decoder fails on both kMalformed and kBadContent, while the reader tells them apart.
    EXPECT_EQ(d.failed, c.verdict == kMalformed || c.verdict == kBadContent);
    EXPECT_EQ(d.upstream_error, c.verdict == kUpstreamError);
    // A reader usage of nullopt maps to Usage{}; for "upstream error keeps its usage out" the
    // decoder must likewise report zero, though the chunk holds 5/1.
    EXPECT_EQ(d.usage, c.usage.value_or(Usage{}));
  }
}

// The chat decoder reads chunks in one pass; its events must be the tree
// reader's, frame by frame, on recorded streams and on odd chunks.
TEST(ChatDecoder, EventsMatchTheTreeReader) {
  // Each entry pairs a stream name with the data of its frames, in order.
  std::vector<std::pair<std::string, std::vector<std::string>>> streams;
  for (const char* file : {"chat/stream_text.sse", "chat/stream_tools.sse"}) {
    base::Error err;
    std::vector<std::string> datas;
    for (const Frame& f :
         testing::CollectFrames(kOpenAIChat, testing::ReadTestdata(file), 0, &err)) {
      datas.push_back(f.Data);
    }
    // Checked after the loop because CollectFrames reports problems through err, not through its
    // return value.
    ASSERT_TRUE(err.ok()) << file;
    streams.emplace_back(file, std::move(datas));
  }
  // Covers escapes and a surrogate pair, choice 1 before choice 0, mixed and null content parts,
  // upper-case names, tool call pieces joined by index across chunks, an error chunk, a byte that
  // is not valid UTF-8, text that is not JSON, "[DONE]" and a chunk after it.
  streams.push_back(
      {"odd chunks",
       {
           R"({"id":"c\u00e9","model":"m\ud83d\ude00","choices":[{"delta":{"content":"a\nb"}}]})",
           R"({"choices":[{"index":1,"delta":{"content":"other"}},{"index":0,"delta":)"
           R"({"content":[{"type":"text","text":"x"},{"type":"image","text":"y"},null,)"
           R"({"type":"output_text","text":"\u00fc"}]}}]})",
           R"({"CHOICES":[{"Delta":{"Tool_Calls":[{"index":1,"function":{"name":"f",)"
           R"("arguments":"{\"a\""}},{"id":"t0","function":{"name":"g"}}]}}]})",
           R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":":1}"}}]}}],)"
           R"("usage":{"prompt_tokens":3,"completion_tokens":4}})",
           R"({"error":{"message":"slow down"}})",
           R"({"choices":[{"delta":{"content":"fine"}},{"delta":{"content":7}}]})",
           R"({"choices":[{"delta":{"content":[{"text":1}]}}]})",
           "{\"choices\":[{\"delta\":{\"content\":\"bad \xff byte\"}}]}",
           R"({"choices":[{"delta":{},"finish_reason":"length"}]})",
           "not json",
           "[DONE]",
           R"({"choices":[{"delta":{"content":"after the end"}}]})",
       }});
  for (const auto& [name, datas] : streams) {
    SCOPED_TRACE(name);
    // newChatDecoder returns a result; value() takes the decoder out of it.
    auto dec = std::move(newChatDecoder()).value();
    testing::treeChatDecoder want;
    for (const std::string& d : datas) {
      SCOPED_TRACE(d);
      // decodedText gives a comparable form, so a failure in one decoder and events in the other
      // count as a mismatch.
      EXPECT_EQ(testing::decodedText(dec->Decode(Frame{"", d})),
                testing::decodedText(want.Decode(Frame{"", d})));
      EXPECT_EQ(dec->UsageSoFar(), want.UsageSoFar());
    }
    // Close must agree too, so finishes emitted at the end of a stream are also compared.
    EXPECT_EQ(testing::decodedText(dec->Close()), testing::decodedText(want.Close()));
  }
}

}  // namespace
}  // namespace translate
