/*
 * Tests Redact's patterns, checks that its literal pre-checks give the same result as running
 * every pass, and covers Store, remembering, MaskRemembered and RedactingWriter. The remembered
 * set is process-wide and never shrinks, so a value remembered in one test stays masked in every
 * later test. Each test therefore uses values of its own, so an earlier test cannot change what a
 * later one expects.
 */
#include "secrets/secrets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <thread>
#include <vector>

namespace secrets {
namespace {

// A four-byte client prefix plus 43 characters, all in the token pattern's class [A-Za-z0-9_.-],
// well past its minimum of six.
const std::string kClientKey = "pmr-" + std::string("abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_Q");

TEST(Redact, Patterns) {
  // Guards the shape that the "client key" cases below depend on.
  ASSERT_EQ(kClientKey.size(), 4u + 43u);
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Some cases hinge on pattern details. A scheme word with nothing after it becomes the value,
  // because the bearer/basic group needs trailing whitespace. A trailing "." is in the token
  // class, so it is masked with the key. A key glued to a letter or digit is kept, because the
  // token must follow the start of the text or a non-alphanumeric byte. An escaped quote inside a
  // JSON string is consumed as a pair and does not end the value.
  const Case cases[] = {
      {"no secret", "upstream answered 500: overloaded", "upstream answered 500: overloaded"},
      {"empty", "", ""},
      {"authorization bearer", "Authorization: Bearer abc.def-123",
       "Authorization: Bearer [REDACTED]"},
      {"upper case, basic and four spaces", "AUTHORIZATION: BASIC    dXNlcjpwYXNz",
       "AUTHORIZATION: BASIC [REDACTED]"},
      {"no scheme word", "authorization=tok123 next", "authorization=[REDACTED] next"},
      {"x-api-key", "x-api-key: abcdef", "x-api-key: [REDACTED]"},
      {"x-goog-api-key with equals and semicolon", "x-goog-api-key=AbC123;rest",
       "x-goog-api-key=[REDACTED];rest"},
      {"quoted header in JSON", R"({"authorization": "Bearer tok"})",
       R"({"authorization": "Bearer [REDACTED]"})"},
      {"value stops at comma", "X-Api-Key:'k1',other", "X-Api-Key:'[REDACTED]',other"},
      {"two headers", "authorization: bearer a1 x-api-key: b2",
       "authorization: bearer [REDACTED] x-api-key: [REDACTED]"},
      {"scheme word alone is the value", "Authorization: Bearer", "Authorization: [REDACTED]"},
      {"json api_key", R"({"model":"m","api_key":"secret-value","n":1})",
       R"({"model":"m","api_key":"[REDACTED]","n":1})"},
      {"json key in capitals", R"({"API_KEY" : "v"})", R"({"API_KEY" : "[REDACTED]"})"},
      {"json key with escaped quote", R"({"apikey":"a\"b\\","x":"y"})",
       R"({"apikey":"[REDACTED]","x":"y"})"},
      {"json plain key member", R"({"key": "abc"})", R"({"key": "[REDACTED]"})"},
      {"json other members untouched", R"({"keys":"a","monkey":"b","key":5})",
       R"({"keys":"a","monkey":"b","key":5})"},
      {"OpenAI key", "using sk-proj_AbC123xyz now", "using [REDACTED] now"},
      {"OpenRouter key", "key=sk-or-v1-0123456789abcdef", "key=[REDACTED]"},
      {"xAI key", "(xai-ABCDEF123)", "([REDACTED])"},
      {"Google key", "AIzaSyA-1234567_89.x", "[REDACTED]"},
      {"client key in a sentence", "the key " + kClientKey + " was revoked",
       "the key [REDACTED] was revoked"},
      {"client key glued to a letter", "x" + kClientKey, "x" + kClientKey},
      {"client key glued to a digit", "7" + kClientKey, "7" + kClientKey},
      {"client key after punctuation", "key:" + kClientKey + ".", "key:[REDACTED]"},
      {"five characters only", "sk-abcde pmr-12345 xai-a_b.c AIza-_-_-",
       "sk-abcde pmr-12345 xai-a_b.c AIza-_-_-"},
      {"six characters", "sk-abcdef", "[REDACTED]"},
      {"prefix is case sensitive", "SK-abcdefgh", "SK-abcdefgh"},
      {"two tokens in a row", "sk-aaaaaa sk-bbbbbb", "[REDACTED] [REDACTED]"},
      {"token after a multibyte character", "\xC3\xA9sk-abcdefg", "\xC3\xA9[REDACTED]"},
      {"header value with invalid UTF-8",
       "Authorization: Bearer ab\xFF\xFE"
       "cd tail",
       "Authorization: Bearer [REDACTED] tail"},
      {"json string with invalid UTF-8",
       "{\"api_key\":\"a\xFF"
       "b\"}",
       R"({"api_key":"[REDACTED]"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Redact runs with its pre-checks: remembered values first, then the header, JSON and token
    // passes, in that order.
    EXPECT_EQ(Redact(c.in), c.want);
  }
}

TEST(Redact, TokenAtStartOfTextOnly) {
  // "^" means the start of the whole text, also after earlier matches.
  EXPECT_EQ(Redact("sk-abcdefgh"), "[REDACTED]");
  // The header pass masks "a". The token then follows a space and is masked by the token pass.
  EXPECT_EQ(Redact("authorization: a sk-abcdefgh"), "authorization: [REDACTED] [REDACTED]");
  // ReplaceAll matches at offsets into the whole text, so "^" holds only at offset 0. Here "sk-"
  // follows the letter "x" and is kept.
  EXPECT_EQ(Redact("asx-y xsk-abcdefgh"), "asx-y xsk-abcdefgh");
}

// Redact skips a pattern's pass when the text lacks a literal all its matches
// hold; that must never change the result. Near-misses of every literal, and
// texts built from fragments of them, are compared with every pass run.
TEST(Redact, PrechecksNeverSkipAMatch) {
  // Each near miss breaks one literal by a letter, a separator or a case change, or puts a byte
  // outside ASCII where an ASCII letter belongs. The pre-check and the pattern must then agree,
  // both matching or both refusing.
  const std::string near_misses[] = {
      "authorizatio: x",
      "uthorization: x",
      "AuThOrIzAtIoN:x",
      "x-api-ke: x",
      "X-API-KEY=x",
      "api-key:x",
      "x-goog-apikey: x",
      "API-Key\t=\t'v'",
      "{\"key \":\"v\"}",
      "{\"ke\":\"v\"}",
      "{\"KEY\":\"v\"}",
      "{\"Api_Key\" :\"v\"}",
      "{\"apikey\"\n:\"\"}",
      "key\"",
      "s-abcdefg",
      "sk_abcdefg",
      "Sk-abcdefg",
      "xai_abcdefg",
      "pmr_abcdefg",
      "aiza-abcdefg",
      "AIz-abcdefg",
      "\xC1IZAabcdefgh",
      "\xC5uthorization:v",
      "authorization\xFF:v",
      "x-api-\xCB"
      "ey: v",
      "{\"\xCB"
      "ey\":\"v\"}",
  };
  for (const std::string& in : near_misses) {
    SCOPED_TRACE(in);
    EXPECT_EQ(Redact(in), internal::RedactEveryPass(in));
  }
  // Fragments of every literal, plus separators, quotes, escapes and bytes that are not valid
  // UTF-8, so that joins can build a literal across fragment boundaries.
  const std::vector<std::string> fragments = {
      "Authorization",
      "AUTHORIZATION",
      "authorizatio",
      "x-api-key",
      "X-Goog-Api-Key",
      "api_key",
      "\"",
      "'",
      ":",
      "=",
      " ",
      "Bearer ",
      "\"key\"",
      "\"ApiKey\"",
      "\"api_key\"",
      "sk-",
      "sk-or-",
      "xai-",
      "pmr-",
      "AIza",
      "abcdefgh",
      "\xFF",
      "\xC3\xA9",
      "\\",
      ",",
      "keY\"",
  };
  const std::size_t n = fragments.size();
  // With 26 fragments this tries 26³ = 17576 texts. ASSERT_EQ stops at the first mismatch and
  // prints the text.
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t b = 0; b < n; ++b) {
      for (std::size_t c = 0; c < n; ++c) {
        const std::string in = fragments[a] + fragments[b] + fragments[c];
        ASSERT_EQ(Redact(in), internal::RedactEveryPass(in)) << in;
      }
    }
  }
  // A fixed seed keeps the random rounds the same on every run.
  std::uint32_t seed = 12345;
  for (int round = 0; round < 2000; ++round) {
    std::string in;
    for (int k = 0; k < 7; ++k) {
      // A linear congruential step. The fragment index uses bits from 8 upward because the low
      // bits of a power-of-two-modulus generator cycle quickly.
      seed = seed * 1664525u + 1013904223u;
      in += fragments[(seed >> 8) % n];
    }
    ASSERT_EQ(Redact(in), internal::RedactEveryPass(in)) << in;
  }
}

TEST(Store, SetGetHas) {
  Store s;
  EXPECT_FALSE(s.Has("openai"));
  EXPECT_EQ(s.Get("openai"), std::nullopt);
  // The second Set replaces the stored key, but both values stay in the remembered set.
  s.Set("openai", "first-key-value");
  s.Set("openai", "second-key-value");
  EXPECT_EQ(s.Get("openai"), "second-key-value");
  EXPECT_TRUE(s.Has("openai"));
  // An empty key is stored and reported by Has. It is too short to be remembered.
  s.Set("ollama", "");
  EXPECT_TRUE(s.Has("ollama"));
  EXPECT_EQ(s.Get("ollama"), "");
  // A replaced key stays remembered.
  EXPECT_EQ(Redact("old first-key-value new second-key-value"), "old [REDACTED] new [REDACTED]");
}

TEST(Store, RemembersOnlyLongEnoughKeys) {
  Store s;
  // Five bytes is below minKnownLen (6), so the plain value stays visible. Only the header pattern
  // masks it.
  s.Set("xai", "k5abc");
  EXPECT_EQ(s.Get("xai"), "k5abc");
  EXPECT_EQ(Redact("value k5abc here"), "value k5abc here");
  EXPECT_EQ(Redact("x-api-key: k5abc"), "x-api-key: [REDACTED]");

  s.Set("gemini", "nine9byte");
  EXPECT_EQ(Redact("before nine9byte after, again nine9byte."),
            "before [REDACTED] after, again [REDACTED].");
  // The boundary itself: six bytes are remembered, five are not.
  Remember("sixsix");
  EXPECT_EQ(Redact("[sixsix]"), "[[REDACTED]]");
  Remember("five5");
  EXPECT_EQ(Redact("five5"), "five5");
}

TEST(Store, RemembersKeysThatAreNotValidUTF8Whole) {
  // Matching is on bytes, so a key with stray high bytes is masked in one piece.
  const std::string key = "k\xFF\xFE\x80-upstream";
  Store s;
  s.Set("nvidia", key);
  EXPECT_EQ(Redact("before " + key + " after " + key), "before [REDACTED] after [REDACTED]");
  // The header value class stops only at whitespace, quotes, comma and semicolon, so the high
  // bytes stay inside the masked value.
  EXPECT_EQ(Redact("x-api-key: " + key + ";"), "x-api-key: [REDACTED];");
}

TEST(Store, RememberedValueHoldingAnotherIsMaskedWhole) {
  // LongestFirst orders the set so the longer value is masked first. Otherwise "-longer" would be
  // left after the mask of the shorter value.
  Remember("nested-secret");
  Remember("nested-secret-longer");
  EXPECT_EQ(Redact("a nested-secret-longer b nested-secret c"), "a [REDACTED] b [REDACTED] c");
}

// The relay's masking: remembered values only, each as it stands, with each
// thread's copy of the set refreshed when a value is added anywhere.
TEST(MaskRemembered, RememberedValuesOnly) {
  Remember("relay-key-one");
  EXPECT_EQ(MaskRemembered("a relay-key-one b relay-key-one"), "a [REDACTED] b [REDACTED]");
  // No pattern runs, and a text without a remembered value is not copied.
  EXPECT_EQ(MaskRemembered("Authorization: Bearer tok123 sk-abcdefgh"), std::nullopt);
  // Every remembered value is non-empty, so find fails on empty text and MaskValues reports no
  // change.
  EXPECT_EQ(MaskRemembered(""), std::nullopt);

  // Added after this thread took its copy, and from another thread.
  Remember("relay-key-two");
  // Each Remember that adds a value raises the version. This thread's next RememberedHere then
  // sees a new version and copies the set again.
  std::thread([] { Remember("relay-key-three"); }).join();
  EXPECT_EQ(MaskRemembered("relay-key-two,relay-key-three"), "[REDACTED],[REDACTED]");
  Remember("relay-key-two-longer");
  // The new longer value holds "relay-key-two" but comes first in the copy, so it is masked whole.
  EXPECT_EQ(MaskRemembered("(relay-key-two-longer)"), "([REDACTED])");
  // Only whole values are masked.
  EXPECT_EQ(MaskRemembered("relay-key-on"), std::nullopt);
}

TEST(Store, FormatsWithoutItsContents) {
  Store s;
  // The key gets remembered, but every text form prints only a fixed string and never reads keys_.
  s.Set("openai", "sk-supersecretvalue");
  std::ostringstream os;
  os << s;
  EXPECT_EQ(os.str(), "secrets.Store{redacted}");
  EXPECT_EQ(s.String(), "secrets.Store{redacted}");
  EXPECT_EQ(s.DebugString(), "secrets.Store{redacted}");
}

TEST(Store, ConcurrentUse) {
  Store s;
  std::vector<std::thread> threads;
  // Four threads each Set their own slug while reading others and redacting. Set takes the lock
  // exclusively, while Get and Has share it.
  for (int t = 0; t < 4; ++t) {
    const std::string slug = std::string("p").append(std::to_string(t));
    const std::string key = std::string("concurrent-key-").append(std::to_string(t));
    threads.emplace_back([&s, slug, key] {
      for (int i = 0; i < 200; ++i) {
        s.Set(slug, key);
        (void)s.Get("p0");
        (void)s.Has("p1");
        (void)Redact("text concurrent-key-0 text");
      }
    });
  }
  for (auto& th : threads) th.join();
  // After join, the last Set from thread 3 is visible.
  EXPECT_EQ(s.Get("p3"), "concurrent-key-3");
}

TEST(RedactingWriter, WritesRedactedTextOnceAndReportsInputLength) {
  std::vector<std::string> writes;
  RedactingWriter w([&](std::string_view data) {
    writes.emplace_back(data);
    return base::Error();
  });
  // Write returns the input's 9 bytes, not the 10 bytes of "[REDACTED]" that reach the sink.
  auto n = w.Write("sk-abcdef");  // 9 bytes become "[REDACTED]"
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 9u);
  Remember("w6w6w6");
  // 10 input bytes become "ab[REDACTED]cd", 14 bytes, yet 10 is reported.
  auto m = w.Write("abw6w6w6cd");  // 10 bytes redact to 14
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, 10u);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0], "[REDACTED]");
  EXPECT_EQ(writes[1], "ab[REDACTED]cd");

  // AsSink copies w_, so its writes land in the same vector.
  RedactingWriter::Sink sink = w.AsSink();
  EXPECT_TRUE(sink("x-api-key: zzz").ok());
  EXPECT_EQ(writes.back(), "x-api-key: [REDACTED]");

  const base::Error kBroken = base::Error::New("broken pipe");
  // The sink's error comes back from Write unchanged, which is why Is matches the same error.
  RedactingWriter failing([&](std::string_view) { return kBroken; });
  auto f = failing.Write("hello");
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(f.error().Is(kBroken));
}

}  // namespace
}  // namespace secrets
