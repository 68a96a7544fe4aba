/*
 * Checks StudioRedaction::clean against a table of texts, covering line flattening, ill-formed
 * UTF-8, each secret pattern and how the word boundary treats Unicode letters, marks and format
 * characters. It then checks the 160-cluster cap, that each pattern compiles once and is shared,
 * and the grapheme helpers the cap relies on.
 */
#include "PlexmoorCore/studio_redaction.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>

#include "PlexmoorCore/graphemes.h"

namespace PlexmoorCore {
namespace {

std::string repeated(const std::string& piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Forty-three characters that use every class a key may hold: lower and upper case letters,
// digits, underscore and hyphen.
const std::string kKey43 = "abcdefghijABCDEFGHIJ0123456789_-abcdefghijk";
const std::string kEllipsis = "\xE2\x80\xA6";
const std::string kNBSP = "\xC2\xA0";

// Worked cases: "a\r\nb" gives two spaces because CR and LF are replaced one by one. In "token:
// Bearer abc" the bearer pattern runs first, and the assignment pattern then takes "token:
// [redacted]" whole. In the JSON case the value runs to the next white space, so the closing quote
// and comma go too.
TEST(StudioRedactionTest, Cleans) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"empty", "", ""},
      {"line breaks", "a\r\nb\nc\rd", "a  b c d"},
      {"authorization header", "Authorization: Bearer abc.DEF-123 sent",
       "Authorization: [redacted] sent"},
      {"bearer in any case", "BEARER\ttok", "[redacted]"},
      {"bearer alone at the end", "the scheme is bearer", "the scheme is bearer"},
      {"bearer and a trailing space", "the scheme is bearer ", "the scheme is bearer "},
      {"bearer over a no-break space", "Bearer" + kNBSP + "tok", "[redacted]"},
      {"bearer token ends at Unicode white space", "Bearer tok\xE3\x80\x80next",
       "[redacted]\xE3\x80\x80next"},
      {"client key in a sentence", "the key pmr-" + kKey43 + " failed",
       "the key [redacted] failed"},
      {"client key too short", "pmr-abcde is short", "pmr-abcde is short"},
      {"OpenAI-style key", "(sk-abcdef)", "([redacted])"},
      {"OpenAI-style key too short", "sk-abcde", "sk-abcde"},
      {"xAI key", "xai-0123456789", "[redacted]"},
      {"xAI key too short", "xai-012345678", "xai-012345678"},
      {"Google key", "key=AIza0123456789 x", "key=[redacted] x"},
      {"Google key alone", "AIza0123456789_-", "[redacted]"},
      {"Google key too short", "AIza012345678", "AIza012345678"},
      {"keys run together with letters",
       "xsk-abcdefgh apmr-abcdefgh bxai-0123456789 cAIza0123456789",
       "xsk-abcdefgh apmr-abcdefgh bxai-0123456789 cAIza0123456789"},
      {"key after a letter with an accent", "\xC3\xA9sk-abcdefgh", "\xC3\xA9sk-abcdefgh"},
      {"key after a digit", "9pmr-abcdefgh", "9pmr-abcdefgh"},
      {"key after a letter and a combining accent", "e\xCC\x81sk-abcdefgh", "e\xCC\x81sk-abcdefgh"},
      {"key after punctuation and a combining mark", "-\xCC\x81sk-abcdefgh", "-\xCC\x81[redacted]"},
      {"key after a letter and a zero-width space", "a\xE2\x80\x8Bsk-abcdefgh",
       "a\xE2\x80\x8Bsk-abcdefgh"},
      {"key after a zero-width space at the start", "\xE2\x80\x8Bpmr-abcdefgh",
       "\xE2\x80\x8B[redacted]"},
      {"key after punctuation", "\xE2\x80\x94sk-abcdefgh,", "\xE2\x80\x94[redacted],"},
      {"two keys", "sk-aaaaaa.sk-bbbbbb", "[redacted].[redacted]"},
      {"password assignment", "password=hunter2 next", "[redacted] next"},
      {"api key in capitals", "API-KEY: value", "[redacted]"},
      {"api key spaced", "api_key = v", "[redacted]"},
      {"secret with Unicode white space", "secret\xE3\x80\x80:" + kNBSP + "v", "[redacted]"},
      {"token then bearer token", "token: Bearer abc", "[redacted]"},
      {"name without separator", "token count is 5", "token count is 5"},
      {"longer word after the name", "tokenizer: bpe", "tokenizer: bpe"},
      {"name inside a longer word", "broken_token_count: 5", "broken_token_count: 5"},
      {"name ending an identifier", "access_token=abc client_secret: s3 db_password=x",
       "[redacted] [redacted] [redacted]"},
      {"hyphenated identifier", "x-api-key: abc", "[redacted]"},
      {"quoted as JSON", R"({"password": "x", "user": "u"})", R"({[redacted] "user": "u"})"},
      {"single-quoted", "{'token': 'x'}", "{[redacted]"},
      {"ill-formed UTF-8",
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
  };
  // SCOPED_TRACE names the failing case, since every case runs in one test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StudioRedaction::clean(c.text), c.want);
  }
}

// At exactly 160 clusters the text is kept whole; at 161 it becomes 159 clusters and an ellipsis,
// 160 in all.
TEST(StudioRedactionTest, CapsAtOneHundredSixtyCharacters) {
  EXPECT_EQ(StudioRedaction::clean(repeated("a", 160)), repeated("a", 160));
  EXPECT_EQ(StudioRedaction::clean(repeated("a", 161)), repeated("a", 159) + kEllipsis);
  // Characters are grapheme clusters: an e with a combining accent counts once.
  const std::string accented = "e\xCC\x81";
  EXPECT_EQ(StudioRedaction::clean(repeated(accented, 160)), repeated(accented, 160));
  const std::string cut = StudioRedaction::clean(repeated(accented, 200));
  EXPECT_EQ(cut, repeated(accented, 159) + kEllipsis);
  EXPECT_EQ(graphemeCount(cut), 160u);
  // The cap applies after redaction.
  const std::string longKey = "sk-" + repeated("a", 300);
  // A 303-character key shrinks to "[redacted]" before the length is measured, so no ellipsis
  // appears.
  EXPECT_EQ(StudioRedaction::clean(longKey), "[redacted]");
}

// Equal addresses show that each call returns the same shared compiled object, not a new one.
TEST(StudioRedactionTest, PatternsAreCompiledOnce) {
  for (std::size_t i = 0; i < StudioRedaction::patternCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(StudioRedaction::pattern(i).ok());
    EXPECT_EQ(&StudioRedaction::pattern(i), &StudioRedaction::pattern(i));
  }
}

// The joined family sequence counts as one cluster, so the total is 3. A prefix longer than the
// text returns it whole, and CR LF forms a single cluster.
TEST(GraphemesTest, CountsAndCutsClusters) {
  const std::string family =
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  EXPECT_EQ(graphemeCount("e\xCC\x81" + family + "x"), 3u);
  EXPECT_EQ(graphemePrefix("e\xCC\x81" + family + "x", 2), "e\xCC\x81" + family);
  EXPECT_EQ(graphemePrefix("ab", 5), "ab");
  std::vector<std::string> pieces;
  forEachGrapheme("a\r\nb", [&](std::string_view g) { pieces.emplace_back(g); });
  EXPECT_EQ(pieces, (std::vector<std::string>{"a", "\r\n", "b"}));
}

}  // namespace
}  // namespace PlexmoorCore
