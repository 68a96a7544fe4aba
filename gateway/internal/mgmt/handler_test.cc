#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "mgmt/mgmt.h"
#include "mgmt/mgmt_testing.h"

namespace mgmt {
namespace {

using testing::Fixture;
using testing::ErrorCode;
using testing::ErrorMessage;
using testing::JSONBody;

TEST(MgmtHandler, HealthAndRouteTable) {
  Fixture f;
  auto get = f.Call("GET", "/health");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "{\"ok\":true}\n");
  auto head = f.Call("HEAD", "/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  auto post = f.Call("POST", "/health");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header.Get("Allow"), "GET");

  EXPECT_EQ(f.Call("GET", "/v1/nothing").status, 404);
  // A route of a store that was not configured keeps its place in the table.
  auto runs = f.Call("GET", "/v1/runs");
  EXPECT_EQ(runs.status, 501);
  EXPECT_EQ(ErrorCode(runs.body), "NOT_IMPLEMENTED");

  // Every route of the table is registered under its method; those of options not
  // given here (runs, backup) answer 501.
  struct Route {
    const char* method;
    const char* path;
    bool configured;
  } routes[] = {
      {"GET", "/v1/client-keys", true},
      {"GET", "/v1/providers", true},
      {"GET", "/v1/providers/openai", true},
      {"GET", "/v1/routing-profiles", true},
      {"GET", "/v1/capabilities", true},
      {"GET", "/v1/accounts", true},
      {"GET", "/v1/usage/windows", true},
      {"GET", "/v1/usage/events", true},
      {"GET", "/v1/usage/requests", true},
      {"POST", "/v1/backup", false},
      {"POST", "/v1/restore", false},
      {"POST", "/v1/runs", false},
      {"GET", "/v1/runs/r1", false},
      {"POST", "/v1/runs/r1/status", false},
      {"POST", "/v1/runs/r1/approvals", false},
      {"GET", "/v1/runs/r1/approvals", false},
      {"POST", "/v1/runs/r1/costs", false},
      {"GET", "/v1/runs/r1/costs", false},
      {"POST", "/v1/runs/r1/audit", false},
      {"GET", "/v1/runs/r1/audit", false},
      {"GET", "/v1/approvals", false},
      {"GET", "/v1/approvals/a1", false},
      {"POST", "/v1/approvals/a1/decision", false},
      {"GET", "/v1/usage/receipts", true},
      {"GET", "/v1/runs/r1/receipts", true},
  };
  for (const Route& route : routes) {
    SCOPED_TRACE(std::string(route.method) + " " + route.path);
    auto reply = f.Call(route.method, route.path);
    if (route.configured) {
      EXPECT_EQ(reply.status, 200) << reply.body;
    } else {
      EXPECT_EQ(reply.status, 501) << reply.body;
    }
  }
}

TEST(MgmtHandler, ClientKeys) {
  Fixture f;
  auto created = f.Call("POST", "/v1/client-keys", "");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.header.Get("Cache-Control"), "no-store");
  JSONBody c(created.body);
  EXPECT_EQ(c.value.Find("name")->str(), "client");
  EXPECT_EQ(c.value.Find("local_only"), nullptr);
  std::string plain = c.value.Find("key")->str();
  std::string id = c.value.Find("id")->str();
  EXPECT_EQ(id.rfind("ck_", 0), 0u);
  EXPECT_TRUE(f.db->VerifyClientKey(base::Context::Background(), plain));

  auto local = f.Call("POST", "/v1/client-keys", R"({"Name":" agent ","local_only":true})");
  ASSERT_EQ(local.status, 201) << local.body;
  JSONBody l(local.body);
  EXPECT_EQ(l.value.Find("name")->str(), "agent");
  ASSERT_NE(l.value.Find("local_only"), nullptr);
  EXPECT_TRUE(l.value.Find("local_only")->boolean());

  auto list = f.Call("GET", "/v1/client-keys");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body.find(plain), std::string::npos) << "a listed key never shows its text";
  EXPECT_EQ(JSONBody(list.body).value.Find("data")->items().size(), 2u);

  struct Case {
    const char* name;
    std::string method, target, body;
    int status;
    std::string message;
  } cases[] = {
      {"name too long", "POST", "/v1/client-keys", "{\"name\":\"" + std::string(129, 'n') + "\"}",
       400, "name is longer than 128 bytes"},
      {"not an object", "POST", "/v1/client-keys", "[1]", 400, "body must be a JSON object"},
      {"wrong type", "POST", "/v1/client-keys", R"({"name":5})", 400, "body must be a JSON object"},
      {"two values", "POST", "/v1/client-keys", "{} {}", 400, "body must be a JSON object"},
      {"too large", "POST", "/v1/client-keys", std::string(70000, ' '), 400,
       "request body too large or unreadable"},
      {"bad id", "DELETE", "/v1/client-keys/abc", "", 400, "invalid client key id"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto reply = f.Call(tc.method, tc.target, tc.body);
    EXPECT_EQ(reply.status, tc.status) << reply.body;
    EXPECT_EQ(ErrorMessage(reply.body), tc.message);
  }

  EXPECT_EQ(f.Call("DELETE", "/v1/client-keys/ck_0000000000000000").status, 204);
  EXPECT_EQ(f.Call("DELETE", "/v1/client-keys/" + id).status, 204);
  EXPECT_FALSE(f.db->VerifyClientKey(base::Context::Background(), plain));
}

TEST(MgmtHandler, ProvidersAndUpstreamKeys) {
  Fixture f;
  auto put = f.Call("PUT", "/v1/providers/openai", R"({"models":["gpt-test"]})");
  ASSERT_EQ(put.status, 200) << put.body;
  JSONBody p(put.body);
  EXPECT_TRUE(p.value.Find("enabled")->boolean());
  EXPECT_EQ(p.value.Find("has_key"), nullptr);
  EXPECT_EQ(p.value.Find("slug")->str(), "openai");
  auto saved = f.db->ProviderConfigs(base::Context::Background());
  ASSERT_TRUE(saved.ok());
  ASSERT_EQ(saved->size(), 1u) << "the ledger is written before memory";

  auto bad = f.Call("PUT", "/v1/providers/openai", R"({"models":"gpt"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(ErrorMessage(bad.body), "body must be a provider configuration object");
  auto invalid = f.Call("PUT", "/v1/providers/openai", R"({"tier":"bogus"})");
  EXPECT_EQ(invalid.status, 400) << invalid.body;
  EXPECT_EQ(ErrorCode(invalid.body), "BAD_REQUEST");

  auto list = f.Call("GET", "/v1/providers");
  ASSERT_EQ(list.status, 200);
  JSONBody l(list.body);
  const auto& items = l.value.Find("data")->items();
  ASSERT_EQ(items.size(), provider::Specs().size());
  for (const auto& item : items) {
    ASSERT_NE(item.Find("local"), nullptr);
    ASSERT_NE(item.Find("tier_a"), nullptr);
    EXPECT_FALSE(item.Find("has_key")->boolean());
    const std::string slug = item.Find("slug")->str();
    EXPECT_EQ(item.Find("local")->boolean(), slug == "ollama") << slug;
    EXPECT_EQ(item.Find("tier_a")->boolean(), slug == "chatgpt" || slug == "xai-oauth") << slug;
  }
  EXPECT_EQ(f.Call("GET", "/v1/providers/none").status, 404);

  auto tier_a = f.Call("POST", "/v1/providers/chatgpt/secret", R"({"key":"sk-abcdefgh"})");
  EXPECT_EQ(tier_a.status, 501);
  EXPECT_EQ(ErrorCode(tier_a.body), "TIER_A_DISABLED");
  EXPECT_NE(tier_a.body.find("\"provider\":\"chatgpt\""), std::string::npos);
  EXPECT_EQ(f.Call("POST", "/v1/providers/none/secret", R"({"key":"x"})").status, 404);
  auto blank = f.Call("POST", "/v1/providers/openai/secret", R"({"key":"   "})");
  EXPECT_EQ(blank.status, 400);
  // The message quotes the body's shape unmasked.
  EXPECT_EQ(ErrorMessage(blank.body), "body must be {\"key\":\"...\"} with a non-empty key");

  const std::string key = "sk-test-upstream-key-1234567890";
  auto pushed = f.Call("POST", "/v1/providers/openai/secret", "  {\"key\":\" " + key + " \"}  ");
  EXPECT_EQ(pushed.status, 204);
  EXPECT_EQ(pushed.body, "");
  auto one = f.Call("GET", "/v1/providers/openai");
  ASSERT_EQ(one.status, 200);
  EXPECT_TRUE(JSONBody(one.body).value.Find("has_key")->boolean());
  EXPECT_EQ(one.body.find(key), std::string::npos);
  EXPECT_EQ(*f.keys.Get("openai"), key);
  auto configs = f.db->ProviderConfigs(base::Context::Background());
  EXPECT_EQ(base::json::Writer().str().find(key), std::string::npos);
  for (const auto& c : *configs) EXPECT_EQ(provider::ConfigJSON(c).find(key), std::string::npos);
}

TEST(MgmtHandler, RoutingProfiles) {
  Fixture f;
  auto empty_obj = f.Call("PUT", "/v1/routing-profiles", "{}");
  EXPECT_EQ(empty_obj.status, 400);
  EXPECT_EQ(ErrorMessage(empty_obj.body), "body must be {\"profiles\":[...]}");

  auto put = f.Call(
      "PUT", "/v1/routing-profiles",
      R"({"profiles":[{"scope":"global","hops":[{"provider":"openai","model":"m","tier":"payg"}]}]})");
  ASSERT_EQ(put.status, 200) << put.body;
  auto get = f.Call("GET", "/v1/routing-profiles");
  ASSERT_EQ(get.status, 200);
  EXPECT_EQ(get.body, put.body);
  EXPECT_EQ(f.db->RoutingProfiles(base::Context::Background())->size(), 1u);

  auto invalid = f.Call("PUT", "/v1/routing-profiles", R"({"profiles":[{"scope":"nowhere"}]})");
  EXPECT_EQ(invalid.status, 400) << invalid.body;
  EXPECT_EQ(f.profiles.List().size(), 1u) << "a refused replace changes nothing";

  auto cleared = f.Call("PUT", "/v1/routing-profiles", R"({"profiles":[]})");
  ASSERT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.body, "{\"profiles\":[]}\n");
}

TEST(MgmtHandler, RoutingPreview) {
  Fixture f;
  for (const char* slug : {"openai", "anthropic", "xai"}) {
    ASSERT_EQ(f.Call("PUT", std::string("/v1/providers/") + slug, R"({"tier":"payg"})").status,
              200);
  }
  ASSERT_EQ(f.Call("PUT", "/v1/routing-profiles", R"({"profiles":[
      {"scope":"project:a","hops":[
        {"provider":"openai","model":"m1","tier":"payg"},
        {"provider":"anthropic","model":"m2","tier":"payg","allow_paid_fallback":true}]},
      {"scope":"project:b","hops":[
        {"provider":"anthropic","model":"m2","tier":"payg"},
        {"provider":"openai","model":"m1","tier":"payg"},
        {"provider":"xai","model":"m3","tier":"payg","allow_paid_fallback":true}]}]})")
                .status,
            200);
  f.keys.Set("anthropic", "sk-ant-0123456789");
  f.keys.Set("xai", "xai-0123456789");

  auto reply = f.Call("POST", "/v1/routing-preview", R"({"routes":[
      {"model":"m1","plexmoor":{"project":"a"}},
      {"model":"m1","plexmoor":{"project":"b"}},
      {"model":"unknown-model"}]})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header.Get("Cache-Control"), "no-store");
  JSONBody j(reply.body);
  const auto& data = j.value.Find("data")->items();
  ASSERT_EQ(data.size(), 3u);

  // The first hop lacks a key: later hops without a block of their own are blocked by it.
  EXPECT_EQ(data[0].Find("scope")->str(), "project:a");
  EXPECT_EQ(data[0].Find("reason")->str(), "profile_order");
  EXPECT_EQ(data[0].Find("primary")->Find("blocked")->str(), "MISSING_UPSTREAM_KEY");
  EXPECT_EQ(data[0].Find("fallbacks")->items()[0].Find("blocked")->str(), "earlier_hop_blocked");
  EXPECT_EQ(data[0].Find("primary")->Find("billing")->str(), "payg");

  // A hop with paid fallback off is skipped only by fallback and marks nothing later.
  EXPECT_EQ(data[1].Find("primary")->Find("blocked"), nullptr);
  const auto& fb = data[1].Find("fallbacks")->items();
  ASSERT_EQ(fb.size(), 2u);
  EXPECT_EQ(fb[0].Find("blocked")->str(), "fallback_off");
  EXPECT_EQ(fb[1].Find("blocked"), nullptr);

  EXPECT_EQ(data[2].Find("blocked")->str(), "NO_ROUTE");
  EXPECT_EQ(data[2].Find("primary"), nullptr);

  std::string seventeen = "{\"routes\":[";
  for (int i = 0; i < 17; ++i) seventeen += std::string(i ? "," : "") + "{\"model\":\"m\"}";
  seventeen += "]}";
  struct Case {
    const char* name;
    std::string body;
    std::string message;
  } cases[] = {
      {"seventeen inputs", seventeen, "provide 1 to 16 route inputs"},
      {"no inputs", R"({"routes":[]})", "provide 1 to 16 route inputs"},
      {"not a list", R"({"routes":{}})", "provide 1 to 16 route inputs"},
      {"one blank model", R"({"routes":[{"model":"m1"},{"model":"  "}]})", "model is required"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = f.Call("POST", "/v1/routing-preview", tc.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(ErrorMessage(r.body), tc.message);
  }
}

TEST(MgmtHandler, ConnectionFromAnotherUserIsClosedUnserved) {
  Fixture f;
  f.peer->SetPeerUIDForTest(
      [](int) -> base::Result<std::uint32_t> { return static_cast<std::uint32_t>(getuid() + 1); });
  auto refused = f.Call("GET", "/health");
  EXPECT_EQ(refused.status, 0);
  EXPECT_EQ(refused.body, "");
  f.peer->SetPeerUIDForTest(PeerUID);
  EXPECT_EQ(f.Call("GET", "/health").status, 200) << "the server keeps serving";
}

}  // namespace
}  // namespace mgmt
