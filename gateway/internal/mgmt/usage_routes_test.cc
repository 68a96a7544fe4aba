#include <gtest/gtest.h>

#include <string>

#include "base/time.h"
#include "mgmt/mgmt.h"
#include "mgmt/mgmt_testing.h"

namespace mgmt {
namespace {

using testing::JSONBody;

base::Time At(const char* s) { return *base::ParseRFC3339(s); }

// A management server whose clock reads 2026-01-01T00:00:00Z... plus what a test sets.
class UsageRoutes : public ::testing::Test {
 protected:
  UsageRoutes() : f_({WithClock([this] { return now_; })}) {}

  std::string Message(const std::string& body) { return testing::ErrorMessage(body); }


  base::Time now_ = At("2026-01-01T00:00:00Z");
  testing::Fixture f_;
};

constexpr char kLong[] =
    "Provide a provider, account, plan, tier, unit, nonnegative usage, positive limit and future "
    "reset.";

std::string Allowance(const std::string& extra, const std::string& used = "0",
                      const std::string& limit = "1", const std::string& provider = "openai") {
  return "{\"provider\":\"" + provider +
         "\",\"account\":\"me\",\"plan\":\"pro\",\"kind\":\"5h\",\"unit\":\"messages\","
         "\"tier\":\"included\",\"used\":" +
         used + ",\"limit\":" + limit + ",\"resets_at\":\"2026-01-01T05:00:00+01:00\"" + extra +
         "}";
}

TEST_F(UsageRoutes, ManualAllowances) {
  auto ok = f_.Call("POST", "/v1/usage/allowances", Allowance(""));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body,
            "{\"id\":\"manual:openai:included:me:pro:5h\",\"plan_id\":\"manual:openai:included:me:"
            "pro\",\"kind\":\"5h\",\"used\":0,\"limit\":1,\"unit\":\"messages\",\"resets_at\":"
            "\"2026-01-01T04:00:00Z\",\"source\":\"manual\",\"fidelity\":\"estimated\","
            "\"observed_at\":\"2026-01-01T00:00:00Z\",\"absent\":false}\n");
  auto accounts = f_.Call("GET", "/v1/accounts");
  JSONBody a(accounts.body);
  ASSERT_EQ(a.value.Find("data")->items().size(), 1u);
  EXPECT_EQ(a.value.Find("data")->items()[0].Find("label")->str(), "openai / me");

  EXPECT_EQ(f_.Call("POST", "/v1/usage/allowances", Allowance("", "1000000", "1")).status, 200);
  EXPECT_EQ(f_.Call("POST", "/v1/usage/allowances", Allowance("", "42.5", "130")).status, 200);
  auto windows = f_.Call("GET", "/v1/usage/windows");
  EXPECT_NE(windows.body.find("\"used\":42.5,\"limit\":130,"), std::string::npos) << windows.body;

  struct Case {
    const char* name;
    std::string body;
    std::string message;
  } cases[] = {
      {"limit zero", Allowance("", "0", "0"), kLong},
      {"ratio above a million", Allowance("", "1000001", "1"), kLong},
      {"negative used", Allowance("", "-1", "1"), kLong},
      {"capital letters", Allowance("", "0", "1", "OpenAI"), kLong},
      {"65-byte id", Allowance("", "0", "1", std::string(65, 'a')), kLong},
      {"extra member", Allowance(",\"note\":\"x\""), kLong},
      {"two objects", Allowance("") + " {}", kLong},
      {"string used", Allowance("", "\"1\"", "1"), kLong},
      {"past reset",
       R"({"provider":"openai","account":"me","plan":"pro","kind":"5h","unit":"u","tier":"included","used":0,"limit":1,"resets_at":"2025-12-31T23:00:00Z"})",
       kLong},
      {"no reset",
       R"({"provider":"openai","account":"me","plan":"pro","kind":"5h","unit":"u","tier":"included","used":0,"limit":1})",
       kLong},
      {"bad tier",
       R"({"provider":"openai","account":"me","plan":"pro","kind":"5h","unit":"u","tier":"free","used":0,"limit":1,"resets_at":"2026-02-01T00:00:00Z"})",
       kLong},
      {"too large", std::string(9000, ' ') + Allowance(""), kLong},
      {"kind daily",
       R"({"Provider":"openai","account":"me","plan":"pro","kind":"daily","unit":"u","tier":"included","used":0,"limit":1,"resets_at":"2026-02-01T00:00:00Z"})",
       "Unsupported window kind"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = f_.Call("POST", "/v1/usage/allowances", tc.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(Message(r.body), tc.message);
  }
}

TEST_F(UsageRoutes, StatusLineReadings) {
  auto none = f_.Call("POST", "/v1/usage/statusline", R"({"model":{"id":"x"}})");
  ASSERT_EQ(none.status, 202) << none.body;
  JSONBody n(none.body);
  EXPECT_EQ(n.text.rfind("{\"events\":[],\"ok\":true,\"windows\":[", 0), 0u) << n.text;
  ASSERT_EQ(n.value.Find("windows")->items().size(), 2u);
  for (const auto& w : n.value.Find("windows")->items()) {
    EXPECT_TRUE(w.Find("used")->is_null());
    EXPECT_TRUE(w.Find("absent")->boolean());
  }

  // The same instant as epoch seconds, as a string with a fraction, and in +01:00.
  // A fraction too long for a double is still cut, not rounded into the next second.
  for (const char* reset : {"1767225600", "\"1767225600.9\"", "\"2026-01-01T01:00:00+01:00\"",
                            "1767225600.99999999999", "\"1767225600.99999999999\""}) {
    SCOPED_TRACE(reset);
    now_ = At("2025-12-31T20:00:00Z");
    auto r =
        f_.Call("POST", "/v1/usage/statusline",
                std::string(R"({"rate_limits":{"five_hour":{"used_percentage":42.5,"resets_at":)") +
                    reset + "}}}");
    ASSERT_EQ(r.status, 202) << r.body;
    JSONBody j(r.body);
    const auto& five = j.value.Find("windows")->items()[0];
    EXPECT_EQ(five.Find("id")->str(), "claude-statusline:5h");
    EXPECT_EQ(five.Find("used")->number_text(), "42.5");
    EXPECT_EQ(five.Find("resets_at")->str(), "2026-01-01T00:00:00Z");
    EXPECT_FALSE(five.Find("absent")->boolean());
  }
  auto over = f_.Call("POST", "/v1/usage/statusline",
                      R"({"rate_limits":{"seven_day":{"used_percentage":130}}})");
  ASSERT_EQ(over.status, 202);
  EXPECT_EQ(JSONBody(over.body).value.Find("windows")->items()[1].Find("used")->number_text(),
            "130");

  struct Case {
    const char* name;
    std::string body;
    std::string message;
  } cases[] = {
      {"reset -1", R"({"rate_limits":{"five_hour":{"used_percentage":1,"resets_at":-1}}})",
       "rate_limits.five_hour.resets_at is out of range"},
      {"reset 1e12", R"({"rate_limits":{"five_hour":{"used_percentage":1,"resets_at":1e12}}})",
       "rate_limits.five_hour.resets_at is out of range"},
      {"reset word", R"({"rate_limits":{"five_hour":{"used_percentage":1,"resets_at":"soon"}}})",
       "rate_limits.five_hour.resets_at must be epoch seconds or an RFC 3339 time"},
      {"string percentage", R"({"rate_limits":{"five_hour":{"used_percentage":"5"}}})",
       "rate_limits.five_hour must be an object with a numeric used_percentage"},
      {"negative", R"({"rate_limits":{"seven_day":{"used_percentage":-2}}})",
       "rate_limits.seven_day.used_percentage must not be negative"},
      {"a list", "[1,2]", "body must be a Claude Code status-line JSON object"},
      {"limits not an object", R"({"rate_limits":[]})",
       "body must be a Claude Code status-line JSON object"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = f_.Call("POST", "/v1/usage/statusline", tc.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(Message(r.body), tc.message);
  }
}

TEST_F(UsageRoutes, CapabilitiesDocument) {
  auto empty = f_.Call("GET", "/v1/capabilities");
  ASSERT_EQ(empty.status, 200) << empty.body;
  {
    JSONBody j(empty.body);
    const auto& data = j.value.Find("data")->items();
    ASSERT_EQ(data.size(), provider::Specs().size() + 3);
    for (std::size_t i = 0; i < provider::Specs().size(); ++i) {
      EXPECT_EQ(data[i].Find("id")->str(), "gateway:" + std::string(provider::Specs()[i].Slug));
      EXPECT_FALSE(data[i].Find("included_execution")->boolean());
    }
    EXPECT_EQ(data[data.size() - 3].Find("id")->str(), "subscription:anthropic");
    EXPECT_EQ(data[data.size() - 1].Find("id")->str(), "subscription:muse");
  }

  ASSERT_EQ(
      f_.Call("PUT", "/v1/providers/openai", R"({"tier":"payg","daily_request_cap":10})").status,
      200);
  ASSERT_EQ(f_.Call("PUT", "/v1/providers/xai", R"({"tier":"payg"})").status, 200);
  ASSERT_EQ(f_.Call("PUT", "/v1/providers/ollama", R"({"models":["llama"]})").status, 200);
  ASSERT_EQ(f_.Call("PUT", "/v1/providers/anthropic", R"({"enabled":false,"tier":"payg"})").status,
            200);
  f_.keys.Set("openai", "sk-openai-0123456789");
  f_.keys.Set("anthropic", "sk-ant-0123456789");

  ledger::ProxiedRequest req;
  req.Provider = "openai";
  req.Model = "m";
  req.Tier = "payg";
  req.DailyRequestCap = 10;
  req.At = At("2026-01-01T00:00:00Z");
  ASSERT_TRUE(f_.db->RecordProxied(base::Context::Background(), req).ok());
  now_ = At("2026-01-02T12:00:00Z");
  ASSERT_EQ(
      f_.Call(
            "POST", "/v1/usage/statusline",
            R"({"rate_limits":{"five_hour":{"used_percentage":10,"resets_at":"2026-01-02T10:00:00Z"}}})")
          .status,
      202);

  auto doc = f_.Call("GET", "/v1/capabilities");
  JSONBody j(doc.body);
  std::map<std::string, const base::json::Value*> by_id;
  for (const auto& c : j.value.Find("data")->items()) by_id[c.Find("id")->str()] = &c;
  EXPECT_EQ(by_id.count("ledger:gateway:openai"), 0u) << "the request-cap account is lent";

  const auto* openai = by_id["gateway:openai"];
  ASSERT_NE(openai, nullptr);
  EXPECT_EQ(openai->Find("status")->str(), "configured");
  EXPECT_EQ(openai->Find("identity")->str(), "api_key_present");
  EXPECT_EQ(openai->Find("billing")->str(), "payg");
  ASSERT_NE(openai->Find("plans"), nullptr);
  EXPECT_EQ(openai->Find("plans")->items()[0].Find("id")->str(), "gateway:openai");
  ASSERT_NE(openai->Find("usage"), nullptr);

  EXPECT_EQ(by_id["gateway:xai"]->Find("status")->str(), "credential_required");
  EXPECT_EQ(by_id["gateway:xai"]->Find("identity")->str(), "api_key_required");
  EXPECT_EQ(by_id["gateway:anthropic"]->Find("status")->str(), "disabled");
  EXPECT_EQ(by_id["gateway:anthropic"]->Find("identity")->str(), "api_key_present");
  const auto* ollama = by_id["gateway:ollama"];
  EXPECT_EQ(ollama->Find("status")->str(), "configured");
  EXPECT_EQ(ollama->Find("identity")->str(), "none");
  EXPECT_EQ(ollama->Find("billing")->str(), "local");
  const auto* chatgpt = by_id["gateway:chatgpt"];
  EXPECT_EQ(chatgpt->Find("surface")->str(), "subscription");
  EXPECT_EQ(chatgpt->Find("status")->str(), "unavailable");
  EXPECT_EQ(chatgpt->Find("billing"), nullptr);
  EXPECT_EQ(chatgpt->Find("tools"), nullptr);
  EXPECT_EQ(by_id["gateway:dashscope"]->Find("tools")->str(), "non_streaming_only");

  const auto* claude = by_id["ledger:claude-code"];
  ASSERT_NE(claude, nullptr);
  EXPECT_EQ(claude->Find("label")->str(), "Claude");
  EXPECT_EQ(claude->Find("billing")->str(), "included");
  const auto& usage = claude->Find("usage")->items();
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_EQ(usage[0].Find("kind")->str(), "5h");
  EXPECT_EQ(usage[0].Find("freshness")->str(), "expired");
  EXPECT_EQ(usage[1].Find("freshness")->str(), "missing");
}

TEST_F(UsageRoutes, ListsAndLimits) {
  EXPECT_EQ(f_.Call("GET", "/v1/usage/events").body, "{\"data\":[]}\n");
  EXPECT_EQ(f_.Call("GET", "/v1/usage/requests").body, "{\"data\":[]}\n");
  EXPECT_EQ(f_.Call("GET", "/v1/usage/requests?limit=abc").status, 400);
}

}  // namespace
}  // namespace mgmt
