#include <string>
#include <vector>

#include "base/text.h"
#include "gtest/gtest.h"
#include "httpapi/client_fixture_test.h"

namespace httpapi::testing {
namespace {

TEST_F(ClientAPITest, BearerKeyCheck) {
  struct Case {
    const char* name;
    std::string headers;
    int want;
  };
  const Case cases[] = {
      {"lower-case scheme", "Authorization: bearer " + key_ + "\r\n", 200},
      {"two spaces", "Authorization: Bearer  " + key_ + "\r\n", 200},
      {"trailing blanks", "Authorization: Bearer " + key_ + "  \r\n", 200},
      {"no header", "", 401},
      {"bare word", "Authorization: Bearer\r\n", 401},
      {"scheme and space only", "Authorization: Bearer \r\n", 401},
      {"basic credential", "Authorization: Basic " + key_ + "\r\n", 401},
      {"space inside token", "Authorization: Bearer " + key_ + " extra\r\n", 401},
      {"tab inside token", "Authorization: Bearer ab\tcd\r\n", 401},
      {"unknown key", "Authorization: Bearer pmk-unknown\r\n", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = Get("/v1/models", c.headers);
    EXPECT_EQ(r.status, c.want);
    if (c.want == 401) {
      EXPECT_EQ(r.Header("WWW-Authenticate"), "Bearer realm=\"plexmoor\"");
      EXPECT_EQ(r.body,
                R"({"error":{"code":"UNAUTHORIZED","message":"missing or invalid client key"}})"
                "\n");
    }
  }
}

TEST_F(ClientAPITest, KeyCheckComesBeforeRouting) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    bool with_key;
    int want;
  };
  const Case cases[] = {
      {"health without key", "GET", "/health", false, 200},
      {"health head without key", "HEAD", "/health", false, 200},
      {"health post without key", "POST", "/health", false, 401},
      {"health post with key", "POST", "/health", true, 405},
      {"unknown path without key", "GET", "/v1/health", false, 401},
      {"unknown path with key", "GET", "/v1/health", true, 404},
      {"models post with key", "POST", "/v1/models", true, 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl = Client::TCP(gateway_->port());
    Response r = cl.Do(c.method, c.path, {}, c.with_key ? Auth(key_) : "");
    EXPECT_EQ(r.status, c.want);
    if (std::string(c.path) == "/health" && c.want == 200 && std::string(c.method) == "GET") {
      EXPECT_EQ(r.body, "{\"ok\":true}\n");
    }
  }
}

std::vector<std::pair<std::string, std::string>> Models(const Response& r) {
  std::vector<std::pair<std::string, std::string>> out;
  auto v = base::json::Parse(r.body);
  EXPECT_TRUE(v.ok()) << r.body;
  if (!v.ok()) return out;
  for (const auto& e : v->Find("data")->items()) {
    out.emplace_back(e.Find("id")->str(), e.Find("owned_by")->str());
  }
  return out;
}

TEST_F(ClientAPITest, ModelListInSlugThenListOrder) {
  Enable("xai", {"gpt-a"});  // the same name under another provider
  Response r = Get("/v1/models", Auth(key_));
  ASSERT_EQ(r.status, 200);
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(Models(r), (std::vector<P>{{"claude-b", "anthropic"},
                                       {"llama3", "ollama"},
                                       {"gpt-a", "openai"},
                                       {"gpt-b", "openai"},
                                       {"gpt-a", "xai"}}));
  EXPECT_NE(r.body.find(R"({"id":"claude-b","object":"model","owned_by":"anthropic"})"),
            std::string::npos);
  EXPECT_TRUE(base::HasSuffix(r.body, "],\"object\":\"list\"}\n")) << r.body;

  Disable("openai");
  r = Get("/v1/models", Auth(key_));
  EXPECT_EQ(Models(r),
            (std::vector<P>{{"claude-b", "anthropic"}, {"llama3", "ollama"}, {"gpt-a", "xai"}}));
}

TEST_F(ClientAPITest, LocalOnlyKeyListsLocalModels) {
  auto key = db_->CreateClientKeyWithPolicy(ctx_, "local tool", true);
  ASSERT_TRUE(key.ok());
  Response r = Get("/v1/models", Auth(key->Secret));
  ASSERT_EQ(r.status, 200);
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(Models(r), (std::vector<P>{{"llama3", "ollama"}}));
}

// A verifier without an identifier: every caller counts as unlimited.
class PlainVerifier final : public KeyVerifier {
 public:
  bool VerifyClientKey(const base::Context&, std::string_view token) override {
    return token == "good";
  }
};

TEST(ClientHandlerTest, WithoutUpstreamAndWithoutIdentifier) {
  PlainVerifier v;
  TestServer s(NewHandler(&v, nullptr));
  Client c = Client::TCP(s.port());
  Response r = c.Do("GET", "/v1/models", {}, "Authorization: Bearer good\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"data\":[],\"object\":\"list\"}\n");
  for (const char* path : {"/v1/chat/completions", "/v1/responses", "/v1/messages"}) {
    SCOPED_TRACE(path);
    r = c.Do("POST", path, kChatBody, "Authorization: Bearer good\r\n");
    EXPECT_EQ(r.status, 501);
  }
  r = c.Do("GET", "/v1/models", {}, "Authorization: Bearer bad\r\n");
  EXPECT_EQ(r.status, 401);
}

}  // namespace
}  // namespace httpapi::testing
