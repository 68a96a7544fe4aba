/*
 * Tests the error chain, typed-node lookup, Result and Quote. Wrapped errors are built by
 * composing each text by hand and passing the cause, then matched against sentinels at each level
 * of the chain. A derived node carrying a status field is found through a plain wrapper with As.
 * Quote is checked against a table of named cases, each compared with its expected escaped output.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// Declared the way the header suggests, so every use shares one node and Is can match it by
// identity.
inline const Error kErrSentinel = Error::New("sentinel");

struct StatusError : ErrorNode {
  // text belongs to the ErrorNode base, so it is assigned in the body rather than in the
  // initializer list.
  StatusError(int s, std::string t) : status(s) { text = std::move(t); }
  int status;
};

TEST(Error, WrapKeepsTheCauseForIs) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.text(), "");
  EXPECT_TRUE(ok.cause().ok());

  Error wrapped = Error::Wrap("load: " + kErrSentinel.text(), kErrSentinel);
  Error outer = Error::Wrap("start: " + wrapped.text(), wrapped);
  EXPECT_EQ(outer.text(), "start: load: sentinel");
  EXPECT_TRUE(outer.Is(kErrSentinel));
  EXPECT_TRUE(outer.Is(wrapped));
  EXPECT_FALSE(outer.Is(Error::New("sentinel")));  // identity, not text
  EXPECT_FALSE(Error::New("x").Is(kErrSentinel));
  EXPECT_TRUE(outer.cause().Is(kErrSentinel));
  EXPECT_EQ(outer.cause().cause().text(), "sentinel");
}

TEST(Error, AsFindsATypedNode) {
  Error typed = Error::Make<StatusError>(404, "not found");
  // As has to step past this outer plain node to reach the StatusError held as its cause.
  Error outer = Error::Wrap("get: not found", typed);
  const StatusError* s = As<StatusError>(outer);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->status, 404);
  EXPECT_EQ(As<StatusError>(Error::New("plain")), nullptr);
  // An ok() error has a null node, so the search loop in As never runs.
  EXPECT_EQ(As<StatusError>(Error()), nullptr);
}

TEST(Error, ResultHoldsValueOrError) {
  Result<int> v = 3;
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 3);
  // On a value, error() returns a shared static ok() Error rather than throwing.
  EXPECT_TRUE(v.error().ok());
  Result<std::string> e = Error::New("bad");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().text(), "bad");
}

TEST(Error, QuoteMatchesGo) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"plain", "version", R"("version")"},
      {"empty", "", R"("")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"short escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other control", std::string_view("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"printable unicode kept", "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80\""},
      {"no-break space escaped", "a\xC2\xA0" "b", R"("a\u00a0b")"},
      {"format character escaped", "\xE2\x80\x8B", R"("\u200b")"},
      {"non-BMP unprintable", "\xF3\xA0\x80\x81", R"("\U000e0001")"},
      {"invalid byte", "a\xFF", R"("a\xff")"},
      {"single quote kept", "it's", R"("it's")"},
  };
  for (const Case& c : cases) {
    // Adds the case name to any failure message, so a failing row can be told apart.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

}  // namespace
}  // namespace base
