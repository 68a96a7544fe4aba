/*
 * Checks the text helpers against fixed tables of inputs and expected outputs. Each loop tags
 * failures with SCOPED_TRACE so the failing case is named. The random tests first check lengths
 * and alphabets. They then check that draws from the per-thread buffer do not repeat across many
 * short calls, a large direct draw, several threads and a fork.
 */
#include "base/text.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

namespace base {
namespace {

// Each case holds both the Unicode and the ASCII result, so the two trim functions are checked
// against the same input.
TEST(Text, TrimSpace) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view unicode;
    std::string_view ascii;
  };
  // Vertical tab and the non-ASCII spaces survive TrimASCIISpace but not TrimSpace. An invalid
  // byte ends Unicode trimming on that side.
  const Case cases[] = {
      {"empty", "", "", ""},
      {"ASCII", " \t\r\n x y \f", "x y", "x y"},
      {"vertical tab is Unicode space only", "\vx\v", "x", "\vx\v"},
      {"no-break space", "\xC2\xA0key\xC2\xA0", "key", "\xC2\xA0key\xC2\xA0"},
      {"ideographic space and NEL", "\xE3\x80\x80\xC2\x85k\xE2\x80\x83", "k",
       "\xE3\x80\x80\xC2\x85k\xE2\x80\x83"},
      {"all space", " \xE2\x80\xA8 ", "", "\xE2\x80\xA8"},
      {"invalid byte stops trimming", " \xFF ", "\xFF", "\xFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrimSpace(c.in), c.unicode);
    EXPECT_EQ(TrimASCIISpace(c.in), c.ascii);
  }
}

TEST(Text, EqualFold) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  // The cases cover multi-byte folds, a one-byte letter against a three-byte sign, and '@' against
  // '`', which differ only in the bit that ASCII case folding flips.
  const Case cases[] = {
      {"Go", "GO", true},
      {"model", "Model", true},
      {"model", "models", false},
      {"a", "b", false},
      {"k", "\xE2\x84\xAA", true},                       // Kelvin sign
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89", true},  // Été / éTÉ
      {"\xCF\x83", "\xCE\xA3", true},                    // σ / Σ
      {"", "", true},
      {"@", "`", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    EXPECT_EQ(EqualFold(c.a, c.b), c.want);
  }
}

// Covers several decoder behaviours: rejection of surrogate and out-of-range sequences, one
// replacement per bad byte, and a truncated three-byte sequence reported as size 1. It also checks
// that AppendRune turns a surrogate into the replacement bytes.
TEST(Text, UTF8) {
  EXPECT_TRUE(ValidUTF8("caf\xC3\xA9 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(ValidUTF8("\xFF"));
  EXPECT_FALSE(ValidUTF8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(ValidUTF8("\xF4\x90\x80\x80"));  // past U+10FFFF
  EXPECT_EQ(ToValidUTF8("a\xFF\xFE"
                        "b\xC3"),
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  EXPECT_EQ(DecodeRune("\xE2\x82\xAC").rune, U'\u20AC');
  EXPECT_EQ(DecodeRune("\xE2\x82\xAC").size, 3);
  EXPECT_EQ(DecodeRune("\xE2\x82").size, 1);
  std::string out;
  AppendRune(&out, 0x1F600);
  AppendRune(&out, 0xD800);
  EXPECT_EQ(out, "\xF0\x9F\x98\x80\xEF\xBF\xBD");
}

TEST(Text, SplitAndAffixes) {
  // Adjacent separators give an empty part, and empty input gives one empty part rather than none.
  EXPECT_EQ(Split("a,b,,c", ','), (std::vector<std::string_view>{"a", "b", "", "c"}));
  EXPECT_EQ(Split("", ','), (std::vector<std::string_view>{""}));
  EXPECT_TRUE(HasPrefix("pmr-abc", "pmr-"));
  EXPECT_FALSE(HasPrefix("pm", "pmr-"));
  EXPECT_TRUE(HasSuffix("x.json", ".json"));
  // Non-ASCII bytes pass through ToLowerASCII unchanged.
  EXPECT_EQ(ToLowerASCII("AbC\xC3\x89"), "abc\xC3\x89");
}

TEST(Text, Encodings) {
  struct Case {
    std::string_view in, hex, b64url, b64;
  };
  // Lengths 0 to 3 cover every tail case of the base64 loop. The last input produces indices 62
  // and 63, where the two alphabets differ.
  const Case cases[] = {
      {"", "", "", ""},
      {"f", "66", "Zg", "Zg=="},
      {"fo", "666f", "Zm8", "Zm8="},
      {"foo", "666f6f", "Zm9v", "Zm9v"},
      {"\xFB\xFF", "fbff", "-_8", "+/8="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(HexEncode(c.in), c.hex);
    EXPECT_EQ(Base64URLEncode(c.in), c.b64url);
    EXPECT_EQ(Base64Encode(c.in), c.b64);
  }
  // Standard SHA-256 digests of the empty string and "abc".
  EXPECT_EQ(SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Text, RandomValues) {
  EXPECT_EQ(RandomBytes(32).size(), 32u);
  // Two 16-byte draws in a row come from neighbouring parts of the same block and must differ.
  EXPECT_NE(RandomBytes(16), RandomBytes(16));
  std::string b32 = RandomBase32(26);
  ASSERT_EQ(b32.size(), 26u);
  for (char c : b32) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7')) << c;
  std::string id = RandomHexID("run_", 8);
  // Four prefix characters plus two hex digits for each of 8 bytes.
  ASSERT_EQ(id.size(), 20u);
  EXPECT_TRUE(HasPrefix(id, "run_"));
  for (char c : id.substr(4)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << c;
}

// Random bytes come from a per-thread block; many short draws, several
// threads and a fork must still never repeat one another.
TEST(Text, RandomBytesNeverRepeat) {
  std::set<std::string> seen;
  // At 16 bytes each, 200 draws use up a 512-byte block about every 32 calls, so several refills
  // take place.
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(seen.insert(RandomBytes(16)).second) << i;
  // 4096 bytes is at least half the block, so this draw goes straight to RAND_bytes.
  EXPECT_TRUE(seen.insert(RandomBytes(4096).substr(0, 16)).second);

  std::vector<std::string> drawn(4);
  std::vector<std::thread> threads;
  // Each thread fills its own fresh block, so the comparison checks separate per-thread blocks
  // against each other and against this thread's draws.
  for (std::string& d : drawn) threads.emplace_back([&d] { d = RandomBytes(32); });
  for (std::thread& t : threads) t.join();
  for (const std::string& d : drawn) EXPECT_TRUE(seen.insert(d.substr(0, 16)).second);

  (void)RandomBytes(1);  // this thread's block is now partly used
  // The parent's block is partly used before the fork. Without the generation bump, the child
  // would hand out the same next bytes as the parent.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string b = RandomBytes(16);
    // The child sends its draw through the pipe and leaves with _exit, which skips the test
    // framework's exit handling in the child.
    ssize_t n = ::write(fds[1], b.data(), b.size());
    ::_exit(n == 16 ? 0 : 1);
  }
  ::close(fds[1]);
  std::string from_child(16, '\0');
  ASSERT_EQ(::read(fds[0], from_child.data(), from_child.size()), 16);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The parent's next 16 bytes would equal the child's if the child had reused the inherited
  // block.
  EXPECT_NE(RandomBytes(16), from_child);
}

}  // namespace
}  // namespace base
