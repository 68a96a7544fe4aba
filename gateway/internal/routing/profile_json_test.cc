/*
 * Tests the profile JSON writers and readers. It checks exact output, including member order,
 * escaping and the left-out empty plan, then a write-then-read round trip, then a table of reader
 * inputs that must succeed or fail.
 */
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "routing/routing.h"

namespace routing {
namespace {

TEST(ProfileJSON, WritesMembersInOrderAndLeavesOutEmptyPlan) {
  Hop with_plan{"claude-max", "anthropic", "claude<1>", "included", true};
  Hop plain{"", "openai", "gpt", "payg", false};
  base::json::Writer w;
  WriteProfiles(w, {Profile{"project:/a&b", {with_plan, plain}}, Profile{"global", {}}});
  EXPECT_EQ(w.str(),
            "[{\"scope\":\"project:/a\\u0026b\",\"hops\":["
            "{\"capacity_plan\":\"claude-max\",\"provider\":\"anthropic\","
            "\"model\":\"claude\\u003c1\\u003e\",\"tier\":\"included\","
            "\"allow_paid_fallback\":true},"
            "{\"provider\":\"openai\",\"model\":\"gpt\",\"tier\":\"payg\","
            "\"allow_paid_fallback\":false}]},"
            "{\"scope\":\"global\",\"hops\":[]}]");
  EXPECT_EQ(HopsJSON({}), "[]");
  EXPECT_EQ(HopsJSON({plain}),
            "[{\"provider\":\"openai\",\"model\":\"gpt\",\"tier\":\"payg\","
            "\"allow_paid_fallback\":false}]");
}

TEST(ProfileJSON, RoundTripsThroughReaders) {
  std::vector<Profile> in = {
      Profile{"role:r",
              {Hop{"plan", "gemini", "g-1", "included", true}, Hop{"", "xai", "x", "payg", false}}},
      Profile{"global", {Hop{"", "ollama", "llama3", "local", false}}},
  };
  base::json::Writer w;
  WriteProfiles(w, in);
  base::Result<base::json::Value> v = base::json::Parse(w.str());
  ASSERT_TRUE(v.ok());
  base::Result<std::vector<Profile>> out = ReadProfiles(*v);
  ASSERT_TRUE(out.ok()) << out.error().text();
  // Reading back what was written must give equal profiles, including the empty capacity plan and
  // the false fallback flag.
  EXPECT_EQ(*out, in);

  base::Result<std::vector<Hop>> hops = ParseHops(HopsJSON(in[0].Hops));
  ASSERT_TRUE(hops.ok());
  EXPECT_EQ(*hops, in[0].Hops);
}

TEST(ProfileJSON, ReaderRules) {
  struct Case {
    const char* name;
    const char* json;
    bool ok;
    std::vector<Profile> want;
  } cases[] = {
      {"names match without case, unknown members ignored",
       R"([{"SCOPE":"global","Hops":[{"Provider":"openai","MODEL":"m","tier":"payg",)"
       R"("Allow_Paid_Fallback":true,"extra":1}]}])",
       true,
       {Profile{"global", {Hop{"", "openai", "m", "payg", true}}}}},
      {"null reads as absent",
       R"([{"scope":null,"hops":null},null])",
       true,
       {Profile{}, Profile{}}},
      {"null hop element is an empty hop",
       R"([{"scope":"global","hops":[null]}])",
       true,
       {Profile{"global", {Hop{}}}}},
      {"null list", "null", true, {}},
      {"wrong type of flag",
       R"([{"scope":"global","hops":[{"allow_paid_fallback":"yes"}]}])",
       false,
       {}},
      {"hops not an array", R"([{"scope":"global","hops":{}}])", false, {}},
      {"hop not an object", R"([{"scope":"global","hops":["openai"]}])", false, {}},
      {"scope a number", R"([{"scope":1}])", false, {}},
      {"list an object", R"({"scope":"global"})", false, {}},
  };
  // Every input must parse as JSON; only the reader's outcome is tested. The first case shows
  // member names matched without regard to case and unknown members ignored. want is compared only
  // when both the result and the case succeed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<base::json::Value> v = base::json::Parse(c.json);
    ASSERT_TRUE(v.ok());
    base::Result<std::vector<Profile>> got = ReadProfiles(*v);
    EXPECT_EQ(got.ok(), c.ok) << (got.ok() ? "" : got.error().text());
    if (got.ok() && c.ok) {
      EXPECT_EQ(*got, c.want);
    }
  }
  // Malformed JSON fails in the parser, a lone object fails as not an array, and null gives an
  // empty list.
  EXPECT_FALSE(ParseHops("[{}").ok());
  EXPECT_FALSE(ParseHops("{}").ok());
  base::Result<std::vector<Hop>> none = ParseHops("null");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace routing
