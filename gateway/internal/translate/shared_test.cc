/*
 * Tests the helpers that all dialects share: content text extraction, strict and lenient tool
 * argument handling, stop-string reading, schema defaults and compacting, generated ids and the
 * clock, and merging of same-role messages. Most tests run a table of cases, each wrapped in
 * SCOPED_TRACE so a failure names its input. The last test also checks that the chat request
 * parser merges messages the same way appendMessage does.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "translate/dialects.h"
#include "translate/test_util.h"

namespace translate {
namespace {

using Texts = std::vector<std::string>;

// Parses a JSON literal for a test; empty text stands for an absent member.
class Json {
 public:
  // A literal that fails to parse records a test failure and leaves get() null, so the case goes
  // on as though the member were absent.
  explicit Json(std::string text) : text_(std::move(text)) {
    if (text_.empty()) return;
    auto v = base::json::Parse(text_);
    EXPECT_TRUE(v.ok()) << text_;
    if (v.ok()) v_ = std::move(v).value();
  }
  const Value* get() const { return v_ ? &*v_ : nullptr; }

 private:
  std::string text_;
  std::optional<Value> v_;
};

// The table includes an image part and a refusal part being skipped silently, and a non-string
// text or type making the whole array fail.
TEST(Shared, TextParts) {
  struct Case {
    const char* json;
    Texts want;
    const char* err;
  } cases[] = {
      {"", {}, nullptr},
      {"null", {}, nullptr},
      {"\"\"", {}, nullptr},
      {"\"hi\"", {"hi"}, nullptr},
      {R"([{"type":"image_url","image_url":{"url":"x"}},{"type":"text","text":""},{"type":"text","text":"hi"}])",
       {"hi"},
       nullptr},
      {R"([{"type":"input_text","text":"a"},{"type":"output_text","text":"b"},{"type":"refusal","text":"c"},null])",
       {"a", "b"},
       nullptr},
      {R"([{"type":"text","text":1}])", {}, "content array is malformed"},
      {R"([1])", {}, "content array is malformed"},
      {R"([{"type":["text"]}])", {}, "content array is malformed"},
      {"5", {}, "content must be a string or an array"},
      {"{}", {}, "content must be a string or an array"},
      {"true", {}, "content must be a string or an array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Json j(c.json);
    auto got = textParts(j.get());
    if (c.err != nullptr) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
  // A bare string element is not an object, so even though it holds text, the array is reported as
  // malformed.
  Json two(R"(["x"])");
  EXPECT_EQ(joinText(two.get()).error().text(), "content array is malformed");
  Json lines(R"([{"type":"text","text":"x"},{"type":"text","text":"y"}])");
  EXPECT_EQ(*joinText(lines.get()), "x\ny");
}

// Each input is run through both the strict and the lenient form. A strict failure must also be
// the translate Error type, found through base::As.
TEST(Shared, Arguments) {
  struct Case {
    const char* args;
    const char* strict;  // nullptr: fails
    const char* lenient;
  } cases[] = {
      {"", "{}", "{}"},
      {"  ", "{}", "{}"},
      {"null", "{}", "{}"},
      {" { \"a\" : [1, 2] } ", R"({"a":[1,2]})", R"({"a":[1,2]})"},
      {"[1]", nullptr, R"({"_raw":"[1]"})"},
      {"\"s\"", nullptr, R"({"_raw":"\"s\""})"},
      {"{\"a\":", nullptr, R"({"_raw":"{\"a\":"})"},
      {"{} {}", nullptr, R"({"_raw":"{} {}"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto strict = argsObject(c.args);
    if (c.strict == nullptr) {
      ASSERT_FALSE(strict.ok());
      EXPECT_EQ(strict.error().text(), "tool call arguments are not a JSON object");
      EXPECT_NE(base::As<Error>(strict.error()), nullptr);
    } else {
      ASSERT_TRUE(strict.ok());
      EXPECT_EQ(*strict, c.strict);
    }
    EXPECT_EQ(argsObjectLenient(c.args), c.lenient);
  }
}

// Note the two contrasts: "" gives a list of one empty string while [] gives an empty list, and a
// non-string element rejects the whole array.
TEST(Shared, StopStrings) {
  struct Case {
    const char* json;
    Texts want;
    bool fails;
  } cases[] = {
      {"", {}, false},
      {"null", {}, false},
      {"\"\"", {""}, false},
      {"\"x\"", {"x"}, false},
      {R"(["a","b"])", {"a", "b"}, false},
      {"[]", {}, false},
      {"5", {}, true},
      {"[1]", {}, true},
      {"{}", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Json j(c.json);
    auto got = stopStrings(j.get());
    if (c.fails) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), "stop must be a string or an array of strings");
      continue;
    }
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Shared, SchemasAndCompacting) {
  const std::string def = R"({"type":"object","properties":{}})";
  EXPECT_EQ(defaultSchema(""), def);
  EXPECT_EQ(defaultSchema(" \n"), def);
  EXPECT_EQ(defaultSchema("null"), def);
  EXPECT_EQ(defaultSchema(R"( {"type": "object"} )"), R"( {"type": "object"} )");

  EXPECT_EQ(compactJSON("", "F"), "F");
  EXPECT_EQ(compactJSON(" null ", "F"), "F");
  EXPECT_EQ(compactJSON("{oops", "F"), "F");
  EXPECT_EQ(compactJSON(" [1, {\"a\" : 2}] ", "F"), R"([1,{"a":2}])");
}

// Two default ids must differ and have 24 lowercase hex characters after the prefix. With the
// fixed source, every byte hex-encodes to "ab", so twelve bytes give "ab" twelve times.
TEST(Shared, GeneratedIds) {
  std::string a = newID("call_");
  std::string b = newID("call_");
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 5u + 24u);
  EXPECT_EQ(a.substr(0, 5), "call_");
  for (char c : a.substr(5)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << a;

  testing::FixedSources fixed;
  SetRandomSource([](std::size_t n) { return std::string(n, '\xab'); });
  EXPECT_EQ(newID("msg_"), "msg_abababababababababababab");
  EXPECT_EQ(nowUnix(), testing::kFixedUnix);
}

// The empty assistant append is dropped, so "c" still starts the assistant message, and the two
// user appends merge. The chat parser must then produce that same merged first message from two
// user entries.
TEST(Shared, MessageMerging) {
  std::vector<Message> msgs;
  auto text = [](std::string t) { return std::vector<Part>{Part{std::move(t), {}, {}}}; };
  appendMessage(&msgs, "user", text("a"));
  appendMessage(&msgs, "user", text("b"));
  appendMessage(&msgs, "assistant", {});
  appendMessage(&msgs, "assistant", text("c"));
  appendMessage(&msgs, "user", text("d"));
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0], (Message{"user", {Part{"a", {}, {}}, Part{"b", {}, {}}}}));
  EXPECT_EQ(msgs[1].Role, "assistant");
  EXPECT_EQ(msgs[2].Role, "user");

  auto req = ParseRequest(
      kOpenAIChat,
      R"({"messages":[{"role":"user","content":"a"},{"role":"user","content":[{"type":"text","text":"b"}]}]})");
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(req->Messages, (std::vector<Message>{msgs[0]}));
}

}  // namespace
}  // namespace translate
