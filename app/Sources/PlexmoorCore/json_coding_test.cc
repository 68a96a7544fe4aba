/*
 * Exercises the JSON conventions through the public functions. It covers integer range and literal
 * checks, null-as-absent reading with exact error texts and single-value parsing. It also checks
 * the nesting bound on a reduced thread stack and insertion-ordered output.
 */
#include "PlexmoorCore/json_coding.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

namespace PlexmoorCore::json {
namespace {

TEST(JSONCodingTest, IntegersDecodeOnlyFromLiteralsThatFit) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::int64_t> want;  // none: the decoding fails
  } cases[] = {
      {"plain", R"({"n": 42})", 42},
      {"negative", R"({"n": -7})", -7},
      {"largest", R"({"n": 9223372036854775807})", INT64_MAX},
      {"smallest", R"({"n": -9223372036854775808})", INT64_MIN},
      {"one past the largest", R"({"n": 9223372036854775808})", std::nullopt},
      {"far past the largest", R"({"n": 100000000000000000000000})", std::nullopt},
      {"fraction", R"({"n": 1.5})", std::nullopt},
      {"whole fraction", R"({"n": 2.0})", std::nullopt},
      {"exponent", R"({"n": 1e3})", std::nullopt},
      {"string", R"({"n": "3"})", std::nullopt},
      {"boolean", R"({"n": true})", std::nullopt},
  };
  // Each case wraps its literal in an object so it goes through ObjectReader::requiredInt, the
  // path records use.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const boost::json::value v = parse(c.text);
    ObjectReader r(v, "Rec");
    if (c.want) {
      EXPECT_EQ(r.requiredInt("n"), *c.want);
    } else {
      EXPECT_THROW(r.requiredInt("n"), DecodingError);
    }
  }
}

TEST(JSONCodingTest, AbsentAndNullReadAlikeAndRequiredMembersNameThemselves) {
  const boost::json::value v = parse(R"({"a": null, "s": "x", "list": ["p", "q"], "other": 1})");
  ObjectReader r(v, "Rec");
  EXPECT_EQ(r.optionalString("a"), std::nullopt);
  EXPECT_EQ(r.optionalInt("missing"), std::nullopt);
  EXPECT_EQ(r.optionalString("s"), "x");
  EXPECT_EQ(r.optionalStrings("list"), (std::vector<std::string>{"p", "q"}));
  try {
    r.requiredString("a");
    FAIL() << "a null required member decoded";
  } catch (const DecodingError& e) {
    EXPECT_STREQ(e.what(), "Rec: member \"a\" is missing");
  }
  try {
    r.requiredBool("s");
    FAIL() << "a string decoded as a boolean";
  } catch (const DecodingError& e) {
    EXPECT_STREQ(e.what(), "Rec: member \"s\" must be a boolean, not a string");
  }
  const boost::json::value mixed = parse(R"({"l": ["a", 1]})");
  // One bad element fails the whole list, even though the first element is a string.
  EXPECT_THROW(ObjectReader(mixed, "Rec").optionalStrings("l"), DecodingError);
}

TEST(JSONCodingTest, ParseAcceptsOneValueOnly) {
  EXPECT_NO_THROW(parse(" {\"a\":1} \n"));
  EXPECT_THROW(parse("{\"a\":1} x"), DecodingError);
  EXPECT_THROW(parse("{\"a\":1}{}"), DecodingError);
  EXPECT_THROW(parse(""), DecodingError);
  EXPECT_THROW(parse("\"\xff\""), DecodingError);  // not UTF-8
  const boost::json::value array = parse("[1]");
  // The text parses but is an array, so the reader's constructor throws.
  EXPECT_THROW(ObjectReader(array, "Rec"), DecodingError);
}

// `depth` levels of arrays and objects in turn around a number.
std::string nested(std::size_t depth) {
  std::string open;
  std::string close;
  for (std::size_t i = 0; i < depth; ++i) {
    // Even levels open arrays and odd levels open objects with key "k"; closers are prepended so
    // they mirror the openers, e.g. depth 3 gives [{"k":[1]}].
    open += i % 2 == 0 ? "[" : "{\"k\":";
    close.insert(0, i % 2 == 0 ? "]" : "}");
  }
  return open + "1" + close;
}

// Runs `body` on a thread with a stack of `bytes`, as small as the platform gives
// secondary threads.
void onStackOf(std::size_t bytes, void (*body)()) {
  pthread_attr_t attr;
  // The ASSERT macros return early from this void function on failure, before any thread is
  // created.
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  // A captureless lambda converts to the plain function pointer pthread_create needs; the body
  // travels through the void* argument and is cast back.
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  // Catching here keeps an exception from leaving the thread's start function,
                  // which would end the whole test process.
                  try {
                    reinterpret_cast<void (*)()>(arg)();
                  } catch (const std::exception& e) {
                    ADD_FAILURE() << e.what();
                  }
                  return nullptr;
                },
                reinterpret_cast<void*>(body)),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(JSONCodingTest, DeepValuesParseWithinABoundAndFailBeyondIt) {
  // Far deeper than any reply of the gateway: parsed, copied, compared, written and
  // destroyed on a small thread stack without harm.
  onStackOf(512 * 1024, [] {
    for (std::size_t depth : {std::size_t{33}, kMaxDepth}) {
      SCOPED_TRACE(depth);
      const std::string text = nested(depth);
      boost::json::value v = parse(text);
      const boost::json::value copy = v;
      EXPECT_EQ(copy, v);
      // The compact output has no white space and nested() writes none either, so the round trip
      // must reproduce the text byte for byte.
      EXPECT_EQ(serialize(copy), text);
    }
    // Beyond the bound the text is refused, not followed down the stack.
    for (std::size_t depth : {kMaxDepth + 1, std::size_t{200000}}) {
      SCOPED_TRACE(depth);
      try {
        parse(nested(depth));
        ADD_FAILURE() << "parsed";
      } catch (const DecodingError& e) {
        // parse prefixes Boost.JSON's "too deep" message, so the first depth past kMaxDepth and a
        // far deeper one fail the same way.
        EXPECT_STREQ(e.what(), "the data is not valid JSON: too deep");
      }
    }
  });
}

TEST(JSONCodingTest, ObjectsSerializeInInsertionOrder) {
  boost::json::object o;
  o["z"] = 1;
  o["a"] = stringArray({"x", "y"});
  o["m"] = nullptr;
  // Keys are added z, a, m, so the output follows insertion, not key order; nullptr becomes JSON
  // null.
  EXPECT_EQ(serialize(o), R"({"z":1,"a":["x","y"],"m":null})");
}

}  // namespace
}  // namespace PlexmoorCore::json
