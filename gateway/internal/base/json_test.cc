/*
 * Checks the JSON reader and writer against fixed tables of inputs and expected results, most of
 * them Go-style error texts, escapes and float spellings. Each table is run in a loop with
 * SCOPED_TRACE naming the case, so a failure points at its row. Several tests cross-check two
 * entry points that must agree: Valid with Parse, ParseShallow with Parse, and Compact with
 * Writer::Raw. Separate implementations therefore have to give the same verdict and, where there
 * is one, the same error text.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace base::json {
namespace {

// Each document is also given to Valid, so the checker and the parser must accept the same shapes,
// white space around the value included.
TEST(JSONParse, AcceptsValidDocuments) {
  struct Case {
    const char* name;
    std::string_view text;
    Kind kind;
  };
  const Case cases[] = {
      {"null", "null", Kind::kNull},
      {"true", " true ", Kind::kBool},
      {"number", "-12.5e+3", Kind::kNumber},
      {"zero", "0", Kind::kNumber},
      {"string", R"("a\"b")", Kind::kString},
      {"empty array", "[ ]", Kind::kArray},
      {"empty object", "{\n}", Kind::kObject},
      {"nested", R"({"a":[1,{"b":null}],"c":{}})", Kind::kObject},
      {"surrounding white space", " \t\r\n[1] \n", Kind::kArray},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = Parse(c.text);
    // ASSERT rather than EXPECT, so a failed parse stops this case before kind() is read from the
    // Result.
    ASSERT_TRUE(v.ok()) << v.error().text();
    EXPECT_EQ(v->kind(), c.kind);
    EXPECT_TRUE(Valid(c.text));
  }
}

// The texts must match Parse byte for byte, and the wording depends on where the parser is: '}'
// after a comma in an object is reported as looking for an object key, while ']' after a comma in
// an array is reported as looking for a value.
TEST(JSONParse, RejectsInvalidDocumentsWithGoLikeText) {
  struct Case {
    const char* name;
    std::string_view text;
    std::string_view error;
  };
  // A leading zero ends the number at once, so in 01 the 0 is a whole value and the 1 counts as
  // trailing garbage; 1e+ runs out of input inside the exponent, so it reports the end of input
  // rather than a character.
  const Case cases[] = {
      {"empty", "", "unexpected end of JSON input"},
      {"only white space", "  \n", "unexpected end of JSON input"},
      {"truncated object", R"({"a":1)", "unexpected end of JSON input"},
      {"truncated string", R"("abc)", "unexpected end of JSON input"},
      {"two values", "{} {}", "invalid character '{' after top-level value"},
      {"trailing garbage", "1 x", "invalid character 'x' after top-level value"},
      {"bare word", "hello", "invalid character 'h' looking for beginning of value"},
      {"trailing comma in array", "[1,]", "invalid character ']' looking for beginning of value"},
      {"trailing comma in object", R"({"a":1,})",
       "invalid character '}' looking for beginning of object key string"},
      {"unquoted key", "{a:1}", "invalid character 'a' looking for beginning of object key string"},
      {"missing colon", R"({"a" 1})", "invalid character '1' after object key"},
      {"missing comma", R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"array missing comma", "[1 2]", "invalid character '2' after array element"},
      {"leading zero", "01", "invalid character '1' after top-level value"},
      {"bad fraction", "1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"bad exponent", "1e+", "unexpected end of JSON input"},
      {"minus alone", "-a", "invalid character 'a' in numeric literal"},
      {"bad literal", "trve", "invalid character 'v' in literal true (expecting 'u')"},
      {"control character", "\"a\nb\"", "invalid character '\\n' in string literal"},
      {"bad escape", R"("\x")", "invalid character 'x' in string escape code"},
      {"bad unicode escape", R"("\u12g4")",
       "invalid character 'g' in \\u hexadecimal character escape"},
      {"single quote", "'a'", "invalid character '\\'' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = Parse(c.text);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().text(), c.error);
    // Valid must reject every case as well, though it gives no text.
    EXPECT_FALSE(Valid(c.text));
  }
}

// The expected values are decoded UTF-8 bytes: escapes are resolved, unpaired surrogate escapes
// become U+FFFD, and each invalid raw byte becomes its own U+FFFD, so the truncated case gives two
// replacements and the encoded surrogate gives three.
TEST(JSONParse, DecodesStrings) {
  struct Case {
    const char* name;
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"plain", R"("hello")", "hello"},
      {"simple escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"unicode escape", R"("\u00e9\u4e2d")", "\xC3\xA9\xE4\xB8\xAD"},
      {"surrogate pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"lone high surrogate", R"("\ud83dx")", "\xEF\xBF\xBDx"},
      {"lone low surrogate", R"("\ude00")", "\xEF\xBF\xBD"},
      {"high surrogate then plain escape", R"("\ud83d\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {"raw UTF-8 kept", "\"caf\xC3\xA9\"", "caf\xC3\xA9"},
      {"invalid byte", "\"a\xFFz\"", "a\xEF\xBF\xBDz"},
      {"truncated sequence per byte", "\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"encoded surrogate", "\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong", "\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  // When a high surrogate is followed by an escape that is not a low surrogate, only the high one
  // becomes U+FFFD, and the following escape still decodes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = Parse(c.text);
    ASSERT_TRUE(v.ok()) << v.error().text();
    ASSERT_TRUE(v->is_string());
    EXPECT_EQ(v->str(), c.want);
  }
}

// Each member's raw() is a slice of src that keeps the spaces inside it but not the spaces around
// it; number text keeps the trailing zero and the capital E, and members() keeps source order.
TEST(JSONParse, KeepsRawSourceText) {
  std::string_view src = R"({ "n" : 1.50 , "e":-3E2, "a" : [ 1 , 2 ], "s":"\u00e9" })";
  auto v = Parse(src);
  ASSERT_TRUE(v.ok());
  // The root's raw() is the whole source, including the spaces just inside the braces.
  EXPECT_EQ(v->raw(), src);
  EXPECT_EQ(v->Find("n")->number_text(), "1.50");
  EXPECT_EQ(v->Find("e")->raw(), "-3E2");
  EXPECT_EQ(v->Find("a")->raw(), "[ 1 , 2 ]");
  EXPECT_EQ(v->Find("s")->raw(), R"("\u00e9")");
  ASSERT_EQ(v->members().size(), 4u);
  EXPECT_EQ(v->members()[2].first, "a");
}

// Ten thousand levels is the accepted maximum for arrays and objects alike, and one level more
// fails with its own message rather than a syntax error.
TEST(JSONParse, AcceptsDeepNestingUpToTheLimit) {
  std::string deep(10000, '[');
  deep.append(10000, ']');
  auto v = Parse(deep);
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_TRUE(Valid(deep));

  std::string objects;
  // Each level opens an object with one member, so this reaches the same depth through members
  // instead of array items.
  for (int i = 0; i < 10000; ++i) objects += "{\"a\":";
  objects += "1";
  objects.append(10000, '}');
  EXPECT_TRUE(Parse(objects).ok());

  // 10001 brackets go past the limit by exactly one level.
  std::string too_deep(10001, '[');
  too_deep.append(10001, ']');
  auto bad = Parse(too_deep);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "exceeded max depth");
  EXPECT_TRUE(Valid(objects));
  EXPECT_FALSE(Valid(too_deep));
}

// Valid has a checker of its own; it must accept exactly what Parse accepts.
TEST(JSONValid, AgreesWithParse) {
  // Each string sits on the edge between valid and invalid: a lone minus, minus zero, a leading
  // zero after a minus, a dot or an exponent with no digits, truncated literals, control and
  // invalid bytes in strings, unbalanced brackets and broken surrogate escapes.
  const std::string near_misses[] = {
      "-",
      "-0",
      "-01",
      "1.",
      "1.5e",
      "1E-5",
      "0.0e+0",
      "[1,[2,{}]]",
      R"({"a":})",
      R"({"a"})",
      "tru",
      "nul",
      "falsey",
      "\"\xFF\"",
      "\"\x1F\"",
      "[",
      "]",
      "{,}",
      "[,1]",
      "\"\\",
      R"("\u00")",
      " ",
      R"({"a":1}})",
      "[[]]]",
      R"({"a":[}])",
      R"("\ud83d\u12g4")",
      R"("\ud83d\u")",
      R"("\ud83d\ude00")",
      R"("\q")",
      "\"\xE2\x82\"",
      R"({"a" : [ true , null ] } )",
  };
  for (const std::string& text : near_misses) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Valid(text), Parse(text).ok());
  }
  // Short texts built from JSON's tokens and near-tokens, every combination of three.
  const std::vector<std::string> pieces = {
      "{", "}", "[",  "]",  ",", ":",    " ",   "\"a\"",    "\"", "\\",      "\\u0041",
      "1", "-", ".5", "e3", "0", "true", "nul", "\xC3\xA9", "\n", "{\"k\":",
  };
  // 21 pieces give 21 × 21 × 21 = 9261 texts, each checked bare and inside brackets, so the same
  // token runs are tried both at the top level and as array elements, where the parser is in
  // different states.
  for (const std::string& a : pieces) {
    for (const std::string& b : pieces) {
      for (const std::string& c : pieces) {
        const std::string text = a + b + c;
        // ASSERT stops at the first disagreement, and the message prints the input that caused it.
        ASSERT_EQ(Valid(text), Parse(text).ok()) << text;
        const std::string wrapped = "[" + text + "]";
        ASSERT_EQ(Valid(wrapped), Parse(wrapped).ok()) << wrapped;
      }
    }
  }
}

// Three members differ only in letter case: Find returns the last of them, "MODEL", while
// FindExact matches only the byte-identical "model".
TEST(JSONFind, MatchesNamesWithoutRegardToCaseAndLastWins) {
  auto v = Parse(R"({"Model":"a","model":"b","MODEL":"c","stream":true,"K":1})");
  ASSERT_TRUE(v.ok());
  ASSERT_NE(v->Find("model"), nullptr);
  EXPECT_EQ(v->Find("model")->str(), "c");
  EXPECT_EQ(v->FindExact("model")->str(), "b");
  EXPECT_EQ(v->FindExact("mOdel"), nullptr);
  // An upper-case query also finds a lower-case member.
  EXPECT_TRUE(v->Find("STREAM")->boolean());
  EXPECT_EQ(v->Find("absent"), nullptr);
  // Unicode folding: the Kelvin sign folds to k.
  EXPECT_NE(v->Find("\xE2\x84\xAA"), nullptr);
  // A long s folds to s, first letter or later.
  auto s = Parse(
      "{\"\xC5\xBFize\":1,\"u\xC5\xBF"
      "age\":2}");
  ASSERT_TRUE(s.ok());
  // Folding compares whole names, so a name that folds to a different word, such as tize against
  // size, finds nothing.
  EXPECT_EQ(s->Find("SIZE")->raw(), "1");
  EXPECT_EQ(s->Find("usage")->raw(), "2");
  EXPECT_EQ(s->Find("tize"), nullptr);
  // On a non-object, Find returns null and does not look into the elements.
  auto arr = Parse("[1]");
  EXPECT_EQ(arr->Find("x"), nullptr);
}

// The integer readers reject any fraction or exponent, even in 1.0 and 1e2, whose values are
// whole; the unsigned reader also rejects any minus sign, including -0, which the signed reader
// reads as 0.
TEST(JSONNumbers, IntegerConversionFollowsIntegerFieldRules) {
  struct Case {
    const char* name;
    std::string_view text;
    std::optional<std::int64_t> i64;
    std::optional<std::uint64_t> u64;
  };
  const Case cases[] = {
      {"small", "42", 42, 42u},
      {"negative", "-7", -7, std::nullopt},
      {"negative zero", "-0", 0, std::nullopt},
      {"fraction", "1.0", std::nullopt, std::nullopt},
      {"exponent", "1e2", std::nullopt, std::nullopt},
      {"int64 max", "9223372036854775807", std::numeric_limits<std::int64_t>::max(),
       9223372036854775807u},
      {"int64 min", "-9223372036854775808", std::numeric_limits<std::int64_t>::min(), std::nullopt},
      {"beyond int64", "9223372036854775808", std::nullopt, 9223372036854775808u},
      {"beyond uint64", "18446744073709551616", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = Parse(c.text);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->AsInt64(), c.i64);
    EXPECT_EQ(v->AsUint64(), c.u64);
  }
  // AsDouble accepts exponents: overflow to infinity gives nullopt, while underflow rounds to zero
  // and succeeds.
  EXPECT_EQ(Parse("1.5e3")->AsDouble(), 1500.0);
  EXPECT_EQ(Parse("1e400")->AsDouble(), std::nullopt);
  EXPECT_EQ(Parse("1e-400")->AsDouble(), 0.0);
  // A string that holds digits is not a number, so the conversion fails on its kind alone.
  EXPECT_EQ(Parse("\"1\"")->AsInt64(), std::nullopt);
}

// Names are looked up through Find, so "S" reads member "s"; a null or absent member succeeds and
// leaves the old value, which "keep" surviving both reads shows.
TEST(JSONRead, TypedReadersTreatNullAsAbsentAndRefuseWrongTypes) {
  auto v = Parse(
      R"({"s":"x","b":true,"i":3,"d":0.5,"n":null,"f":1.5,"big":1e30,"arr":["a",null],"num":5})");
  ASSERT_TRUE(v.ok());
  std::string s = "keep";
  EXPECT_TRUE(ReadString(*v, "S", &s).ok());
  EXPECT_EQ(s, "x");
  s = "keep";
  EXPECT_TRUE(ReadString(*v, "n", &s).ok());
  EXPECT_TRUE(ReadString(*v, "absent", &s).ok());
  EXPECT_EQ(s, "keep");
  bool b = false;
  EXPECT_TRUE(ReadBool(*v, "b", &b).ok());
  EXPECT_TRUE(b);
  std::int64_t i = 0;
  EXPECT_TRUE(ReadInt64(*v, "i", &i).ok());
  EXPECT_EQ(i, 3);
  double d = 0;
  // An integer-looking number reads into a double; the reverse, 1.5 into an int64, fails below.
  EXPECT_TRUE(ReadDouble(*v, "i", &d).ok());
  EXPECT_EQ(d, 3.0);
  std::optional<std::string> os;
  EXPECT_TRUE(ReadOptString(*v, "n", &os).ok());
  EXPECT_FALSE(os.has_value());
  std::optional<std::int64_t> oi;
  EXPECT_TRUE(ReadOptInt64(*v, "i", &oi).ok());
  EXPECT_EQ(oi, 3);
  std::optional<double> od;
  EXPECT_TRUE(ReadOptDouble(*v, "d", &od).ok());
  EXPECT_EQ(od, 0.5);
  std::optional<bool> ob;
  EXPECT_TRUE(ReadOptBool(*v, "b", &ob).ok());
  EXPECT_EQ(ob, true);
  std::vector<std::string> strs;
  // A null element in the list becomes an empty string, not an error.
  EXPECT_TRUE(ReadStrings(*v, "arr", &strs).ok());
  EXPECT_EQ(strs, (std::vector<std::string>{"a", ""}));

  struct Case {
    const char* name;
    Error err;
    std::string_view text;
  };
  // The reads run while the table is initialized, so their errors are captured first and compared
  // in the loop; integer failures quote the number text (1.5, 1e30), while kind mismatches name
  // only the JSON kind.
  const Case failures[] = {
      {"string into bool", ReadBool(*v, "s", &b),
       "json: cannot unmarshal string into Go struct field .s of type bool"},
      {"number into string", ReadString(*v, "num", &s),
       "json: cannot unmarshal number into Go struct field .num of type string"},
      {"fraction into integer", ReadInt64(*v, "f", &i),
       "json: cannot unmarshal number 1.5 into Go struct field .f of type int64"},
      {"exponent into integer", ReadOptInt64(*v, "big", &oi),
       "json: cannot unmarshal number 1e30 into Go struct field .big of type int64"},
      {"bool into number", ReadDouble(*v, "b", &d),
       "json: cannot unmarshal bool into Go struct field .b of type float64"},
      {"string into list", ReadStrings(*v, "s", &strs),
       "json: cannot unmarshal string into Go struct field .s of type []string"},
      {"number in string list", ReadStrings(*v, "big", &strs),
       "json: cannot unmarshal number into Go struct field .big of type []string"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.text(), c.text);
  }
  // A wrong element inside a list names the element type, string, rather than []string as a wrong
  // member kind does.
  auto mixed = Parse(R"({"l":["a",1]})");
  EXPECT_EQ(ReadStrings(*mixed, "l", &strs).text(),
            "json: cannot unmarshal number into Go struct field .l of type string");
}

// One document covers commas after nested empty containers, the top of the uint64 range, and the
// Opt helpers writing null for nullopt and the value otherwise.
TEST(JSONWriter, WritesCompactJSONWithEscapes) {
  Writer w;
  w.BeginObject();
  w.Key("id");
  w.String("a<b>&c");
  w.Key("n");
  w.Int(-3);
  w.Key("u");
  w.Uint(18446744073709551615u);
  w.Key("list");
  w.BeginArray();
  w.Bool(true);
  w.Null();
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.Double(0.7);
  w.EndArray();
  w.Key("opt");
  w.OptString(std::nullopt);
  w.Key("oi");
  w.OptInt(5);
  w.Key("od");
  w.OptDouble(std::nullopt);
  w.EndObject();
  EXPECT_EQ(w.str(), R"({"id":"a\u003cb\u003e\u0026c","n":-3,"u":18446744073709551615,)"
                     R"("list":[true,null,{},[],0.7],"opt":null,"oi":5,"od":null})");
}

TEST(JSONWriter, QuotesStringsLikeTheReference) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"plain", "hello", R"("hello")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls", std::string_view("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"html", "<script>&", R"("\u003cscript\u003e\u0026")"},
      {"line separators",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"("a\u2028b\u2029")"},
      {"valid UTF-8 kept", "\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"invalid byte",
       "a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"truncated sequence", "\xE2\x82", R"("\ufffd\ufffd")"},
      {"slash kept", "a/b", R"("a/b")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    AppendQuoted(&out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// Plain decimal is used from 1e-6 up to just below 1e21 and exponent form outside that range;
// positive exponents carry a '+' and exponents are not zero-padded (1e-7), and 0.1 + 0.2 shows
// that the shortest form that reads back can need 17 digits.
TEST(JSONWriter, FormatsFloatsLikeTheReference) {
  struct Case {
    double d;
    std::string_view want;
  };
  const Case cases[] = {
      {0.7, "0.7"},
      {1, "1"},
      {0, "0"},
      {-0.0, "-0"},
      {-2.5, "-2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.2345e300, "1.2345e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDouble(c.d), c.want);
  }
  // NaN and infinity have no JSON form, so Writer puts null in their place.
  Writer w;
  w.BeginArray();
  w.Double(std::nan(""));
  w.Double(std::numeric_limits<double>::infinity());
  w.EndArray();
  EXPECT_EQ(w.str(), "[null,null]");
}

// Compact and Writer::Raw must give the same bytes for each input: escapes stay as written, HTML
// characters and line separators are escaped anew, and numbers keep their source spelling.
TEST(JSONCompact, RemovesWhiteSpaceAndKeepsSourceText) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"white space", " { \"a\" : [ 1 , 2.50 ] ,\n\"b\" : { } } ", R"({"a":[1,2.50],"b":{}})"},
      {"escapes kept", R"(["\u00e9\n\"", "a b"])", R"(["\u00e9\n\"","a b"])"},
      {"html escaped", R"("<&>")", R"("\u003c\u0026\u003e")"},
      {"line separator", "\"\xE2\x80\xA8\"", R"("\u2028")"},
      {"invalid UTF-8", "\"\xFF\"", R"("\ufffd")"},
      {"numbers untouched", "[1E+2,-0.0,1e-7]", "[1E+2,-0.0,1e-7]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Compact(c.in);
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_EQ(*out, c.want);
    Writer w;
    w.Raw(c.in);
    EXPECT_EQ(w.str(), c.want);
  }
  // Raw writes null for empty or invalid input instead of failing, while RawTrusted appends its
  // bytes as given.
  EXPECT_FALSE(Compact("{").ok());
  Writer w;
  w.BeginArray();
  w.Raw("");
  w.Raw("{bad");
  w.RawTrusted(R"({"x":1})");
  w.EndArray();
  EXPECT_EQ(w.str(), R"([null,null,{"x":1}])");
}

TEST(JSONRoundTrip, ParsedStringsWriteBackAsTheyRead) {
  auto v = Parse(R"({"text":"line\none \u2028 <b> \ud83d\ude00"})");
  ASSERT_TRUE(v.ok());
  Writer w;
  w.BeginObject();
  w.Key("text");
  w.String(v->Find("text")->str());
  w.EndObject();
  EXPECT_EQ(w.str(), "{\"text\":\"line\\none \\u2028 \\u003cb\\u003e \xF0\x9F\x98\x80\"}");
}

}  // namespace
}  // namespace base::json

// At depth 1 the top-level members are built, but containers inside them keep only their kind and
// raw(); ForEachItem then walks that raw() one element at a time and decodes the escapes in each.
TEST(JSONParse, ShallowParseAndItemsOneByOne) {
  const std::string text =
      R"({"Model":"m","messages":[{"role":"user","content":"a\u0062"},7],"n":{"x":[1]}})";
  auto shallow = base::json::ParseShallow(text, 1);
  ASSERT_TRUE(shallow.ok()) << shallow.error().text();
  EXPECT_EQ(shallow->Find("model")->str(), "m");
  const base::json::Value* msgs = shallow->Find("messages");
  ASSERT_NE(msgs, nullptr);
  EXPECT_TRUE(msgs->is_array());
  EXPECT_TRUE(msgs->items().empty());  // left unbuilt
  EXPECT_EQ(msgs->raw(), R"([{"role":"user","content":"a\u0062"},7])");
  EXPECT_TRUE(shallow->Find("n")->members().empty());

  std::vector<std::string> seen;
  base::Error err = base::json::ForEachItem(msgs->raw(), [&](base::json::Value&& v) {
    // Objects give their decoded content and other elements give their source text, so the 7 shows
    // up as "7".
    seen.push_back(v.is_object() ? v.Find("content")->str() : std::string(v.raw()));
    return base::Error();
  });
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"ab", "7"}));

  // The element function's error stops the parse and is returned as it is.
  int calls = 0;
  // The second call fails, so the third element is never delivered and calls stays at 2.
  err = base::json::ForEachItem("[1,2,3]", [&](base::json::Value&&) {
    return ++calls == 2 ? base::Error::New("stop") : base::Error();
  });
  EXPECT_EQ(err.text(), "stop");
  EXPECT_EQ(calls, 2);
  // A fault inside an unbuilt container still fails the shallow parse.
  EXPECT_FALSE(base::json::ParseShallow(R"({"a":[1,}])", 1).ok());
  // A truncated array reports the same end-of-input text that Parse gives.
  EXPECT_EQ(
      base::json::ForEachItem("[1,", [](base::json::Value&&) { return base::Error(); }).text(),
      "unexpected end of JSON input");
}

// An unbuilt container is only checked; one that fails the check is read as Parse
// reads it, so the error names the same fault.
TEST(JSONParse, ShallowParseNamesFaultsInsideUnbuiltContainersAsParseDoes) {
  // Each fault sits inside a nested array or object, so depending on the depth it falls in a built
  // or an unbuilt container; the expected text is taken from Parse rather than fixed here.
  const std::string texts[] = {
      R"({"a":[1,}])",     R"({"a":{"b":[tru]}})", R"({"a":[{"b":"\q"}]})",
      R"({"a":[1 2]})",    R"({"a":{"b":1,}})",    R"({"a":[)",
      R"({"a":{"b":01}})",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto full = base::json::Parse(text);
    ASSERT_FALSE(full.ok());
    // Depth 2 builds one more level than depth 1, so the same faults are reached once through
    // built containers and once through unbuilt ones, and both must report them the same way.
    for (std::size_t depth : {1u, 2u}) {
      auto shallow = base::json::ParseShallow(text, depth);
      ASSERT_FALSE(shallow.ok());
      EXPECT_EQ(shallow.error().text(), full.error().text());
    }
  }
  // The limit counts the containers opened before the unbuilt one.
  std::string deep = R"({"a":)";
  // With the outer object counted, the brackets reach 10001 levels, one over the limit, even
  // though depth 1 leaves them unbuilt.
  deep.append(10000, '[');
  deep.append(10000, ']');
  deep += "}";
  ASSERT_FALSE(base::json::Parse(deep).ok());
  auto too_deep = base::json::ParseShallow(deep, 1);
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error().text(), "exceeded max depth");
  // Removing one '[' after the key and one ']' before the final brace brings the depth back to
  // exactly 10000, which both parses accept.
  deep.erase(5, 1);
  deep.erase(deep.size() - 2, 1);
  EXPECT_TRUE(base::json::Parse(deep).ok());
  EXPECT_TRUE(base::json::ParseShallow(deep, 1).ok());
}
