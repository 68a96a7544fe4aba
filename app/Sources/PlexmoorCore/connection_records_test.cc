/*
 * Unit tests for how the connection record types read and write JSON. Decoding fills absent or
 * null members with defaults, skips unknown members of any depth, and refuses a bad member with a
 * DecodingError whose text names that member. Encoding must give the exact text, in a fixed member
 * order, and decoding that text must give back an equal record.
 */
#include "PlexmoorCore/connection_records.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "PlexmoorCore/json_coding.h"

namespace PlexmoorCore {
namespace {

// Tests compare the serialized text rather than objects, so member order and the presence or
// absence of optional members are checked too.
std::string encoded(const boost::json::object& o) { return json::serialize(o); }

// Passes only when T::decode throws DecodingError and its message contains `mentions`. A
// successful decode is reported as a failure. Any other exception escapes the helper, and gtest
// fails the test with it.
template <typename T>
void expectRefused(const char* name, const std::string& text, const char* mentions) {
  SCOPED_TRACE(name);
  try {
    T::decode(json::parse(text));
    ADD_FAILURE() << "decoded " << text;
  } catch (const DecodingError& e) {
    EXPECT_NE(std::string(e.what()).find(mentions), std::string::npos) << e.what();
  }
}

TEST(ProviderConfigTest, DecodesWithDefaults) {
  // Only slug is required; every other member takes its default when absent.
  EXPECT_EQ(ProviderConfig::decode(json::parse(R"({"slug":"xai"})")),
            ProviderConfig{.slug = "xai"});
  // A null member counts as absent, and the unknown "other" member is skipped without being read.
  EXPECT_EQ(ProviderConfig::decode(json::parse(
                R"({"slug":"xai","enabled":null,"base_url":null,"models":null,"other":[1]})")),
            ProviderConfig{.slug = "xai"});
  // The monthly cap is exactly INT64_MAX, the largest value accepted (the next case shows that one
  // more is refused).
  const ProviderConfig full = ProviderConfig::decode(json::parse(R"({
      "slug":"ollama","enabled":true,"base_url":"http://127.0.0.1:11434/v1","tier":"local",
      "daily_request_cap":10,"monthly_request_cap":9223372036854775807,"models":["llama3"],
      "local":true,"tier_a":false,"has_key":true})"));
  EXPECT_EQ(full, (ProviderConfig{"ollama",
                                  true,
                                  "http://127.0.0.1:11434/v1",
                                  "local",
                                  10,
                                  INT64_MAX,
                                  {"llama3"},
                                  true,
                                  false,
                                  true}));
}

// Each case names the member its error text must contain; a non-object input names the type
// instead.
TEST(ProviderConfigTest, RefusesBadMembers) {
  struct Case {
    const char* name;
    const char* text;
    const char* mentions;
  } cases[] = {
      {"no slug", R"({"enabled":true})", "slug"},
      {"null slug", R"({"slug":null})", "slug"},
      {"fractional cap", R"({"slug":"a","daily_request_cap":1.5})", "daily_request_cap"},
      {"exponent cap", R"({"slug":"a","daily_request_cap":1e3})", "daily_request_cap"},
      {"cap beyond 64 bits", R"({"slug":"a","monthly_request_cap":9223372036854775808})",
       "monthly_request_cap"},
      {"string for a boolean", R"({"slug":"a","enabled":"true"})", "enabled"},
      {"number in models", R"({"slug":"a","models":["a",2]})", "models"},
      {"models not a list", R"({"slug":"a","models":"a"})", "models"},
      {"not an object", R"(["slug"])", "ProviderConfig"},
  };
  for (const Case& c : cases) expectRefused<ProviderConfig>(c.name, c.text, c.mentions);
  // One bad element makes the whole list fail; decodeList gives no partial result.
  EXPECT_THROW(ProviderConfig::decodeList(json::parse(R"([{"slug":"a"},{"slug":1}])")),
               DecodingError);
}

TEST(ProviderConfigTest, IgnoresADeepUnknownMember) {
  // 40 nested empty arrays. The unknown member is skipped whatever its depth, both at the top
  // level and inside an object within a list element.
  const std::string deep = std::string(40, '[') + std::string(40, ']');
  EXPECT_EQ(ProviderConfig::decode(json::parse(R"({"slug":"xai","x":)" + deep + "}")),
            ProviderConfig{.slug = "xai"});
  EXPECT_EQ(ProviderConfig::decodeList(
                json::parse(R"([{"slug":"a"},{"slug":"b","x":{"y":)" + deep + "}}]")),
            (std::vector<ProviderConfig>{{.slug = "a"}, {.slug = "b"}}));
}

TEST(ProviderConfigTest, EncodesAllTenMembersInOrder) {
  EXPECT_EQ(encoded(ProviderConfig{}.toJSON()),
            R"({"slug":"","enabled":false,"tier":"","models":[],"local":false,"base_url":"",)"
            R"("daily_request_cap":0,"monthly_request_cap":0,"tier_a":false,"has_key":false})");
  // Positional order: slug, enabled, baseURL, tier, daily cap, monthly cap, models, local, tierA,
  // hasKey.
  const ProviderConfig c{"openai", true,       "https://x/v1", "payg", 5,
                         6,        {"a", "b"}, false,          true,   true};
  EXPECT_EQ(encoded(c.toJSON()),
            R"({"slug":"openai","enabled":true,"tier":"payg","models":["a","b"],"local":false,)"
            R"("base_url":"https://x/v1","daily_request_cap":5,"monthly_request_cap":6,)"
            R"("tier_a":true,"has_key":true})");
  EXPECT_EQ(ProviderConfig::decode(c.toJSON()), c);
  EXPECT_EQ(c.id(), "openai");
}

TEST(ProviderUpdateTest, DecodeAndEncode) {
  const ProviderUpdate empty = ProviderUpdate::decode(json::parse("{}"));
  EXPECT_TRUE(empty.enabled);
  EXPECT_EQ(empty.baseURL, std::nullopt);
  EXPECT_EQ(empty.slug, "");
  EXPECT_EQ(ProviderUpdate::decode(json::parse(R"({"slug":"xai","enabled":false})")).slug, "");

  ProviderUpdate u{"xai", false, std::nullopt, "payg", 1, 2, {"grok"}};
  // toJSON leaves out the slug, and leaves out base_url when it is nullopt.
  EXPECT_EQ(encoded(u.toJSON()),
            R"({"enabled":false,"tier":"payg","daily_request_cap":1,"monthly_request_cap":2,)"
            R"("models":["grok"]})");
  // An empty base URL is distinct from nullopt and is encoded, so "clear it" and "leave it alone"
  // stay different on the wire.
  u.baseURL = "";
  EXPECT_EQ(encoded(u.toJSON()),
            R"({"enabled":false,"base_url":"","tier":"payg","daily_request_cap":1,)"
            R"("monthly_request_cap":2,"models":["grok"]})");
  ProviderUpdate back = ProviderUpdate::decode(u.toJSON());
  // The slug is put back by hand because the encoded form carries none.
  back.slug = "xai";
  EXPECT_EQ(back, u);
  expectRefused<ProviderUpdate>("fractional cap", R"({"monthly_request_cap":0.5})",
                                "monthly_request_cap");
}

TEST(RoutingHopTest, DecodeAndEncode) {
  const RoutingHop bare =
      RoutingHop::decode(json::parse(R"({"provider":"openai","model":"gpt-5"})"));
  EXPECT_EQ(bare, (RoutingHop{.provider = "openai", .model = "gpt-5"}));
  // capacity_plan is left out when absent, while tier and allow_paid_fallback are always written.
  EXPECT_EQ(encoded(bare.toJSON()),
            R"({"provider":"openai","model":"gpt-5","tier":"","allow_paid_fallback":false})");

  // Input member order does not matter; the encoded order is fixed whatever the input order.
  const RoutingHop planned = RoutingHop::decode(json::parse(
      R"({"allow_paid_fallback":true,"capacity_plan":"manual:anthropic:included:me:max",
          "tier":"included","model":"claude","provider":"anthropic"})"));
  EXPECT_EQ(planned.capacityPlan, "manual:anthropic:included:me:max");
  EXPECT_EQ(encoded(planned.toJSON()),
            R"({"provider":"anthropic","model":"claude","tier":"included",)"
            R"("capacity_plan":"manual:anthropic:included:me:max","allow_paid_fallback":true})");
  EXPECT_EQ(RoutingHop::decode(planned.toJSON()), planned);

  expectRefused<RoutingHop>("no model", R"({"provider":"openai"})", "model");
  expectRefused<RoutingHop>("no provider", R"({"model":"m"})", "provider");
  expectRefused<RoutingHop>("string fallback",
                            R"({"provider":"p","model":"m","allow_paid_fallback":"yes"})",
                            "allow_paid_fallback");

  // RoutingHop has a std::hash and equality, so the repeated bare hop collapses and the set holds
  // 2.
  std::unordered_set<RoutingHop> set{bare, planned, bare};
  EXPECT_EQ(set.size(), 2u);
}

TEST(RoutingProfileTest, DecodeAndEncode) {
  const RoutingProfile empty =
      RoutingProfile::decode(json::parse(R"({"scope":"global","hops":[]})"));
  EXPECT_EQ(empty.scope, RoutingProfile::globalScope);
  EXPECT_TRUE(empty.hops.empty());

  const RoutingProfile p{
      "role:reviewer",
      {RoutingHop{.provider = "anthropic", .model = "claude"},
       RoutingHop{.provider = "openai", .model = "gpt", .allowPaidFallback = true}}};
  EXPECT_EQ(encoded(p.toJSON()),
            R"({"scope":"role:reviewer","hops":[)"
            R"({"provider":"anthropic","model":"claude","tier":"","allow_paid_fallback":false},)"
            R"({"provider":"openai","model":"gpt","tier":"","allow_paid_fallback":true}]})");
  // The free toJSON of a vector gives an array, and decodeList keeps the element order.
  EXPECT_EQ(RoutingProfile::decodeList(boost::json::value(toJSON(std::vector{p, empty}))),
            (std::vector{p, empty}));

  // hops is required, and null is not taken as an empty list.
  expectRefused<RoutingProfile>("no hops", R"({"scope":"global"})", "hops");
  expectRefused<RoutingProfile>("null hops", R"({"scope":"global","hops":null})", "hops");
  expectRefused<RoutingProfile>("no scope", R"({"hops":[]})", "scope");
  // One hop missing its model refuses the whole profile, and the error names the hop's member.
  expectRefused<RoutingProfile>(
      "one bad hop", R"({"scope":"global","hops":[{"provider":"a","model":"m"},{"provider":"b"}]})",
      "model");
}

}  // namespace
}  // namespace PlexmoorCore
