#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "provider/internal.h"
#include "provider/provider.h"

namespace provider {
namespace {

const Error* AsError(const base::Error& err) { return base::As<Error>(err); }

Config Cfg(std::string base_url, std::string tier = "") {
  Config c;
  c.Enabled = true;
  c.BaseURL = std::move(base_url);
  c.Tier = std::move(tier);
  return c;
}

TEST(RegistryTest, PutNormalises) {
  struct Case {
    const char* name;
    const char* slug;
    Config in;
    const char* want_base;
    const char* want_tier;
  };
  const Case cases[] = {
      {"ollama default", "ollama", Cfg(""), "http://127.0.0.1:11434/v1", "local"},
      {"ollama trailing slash root", "ollama", Cfg("http://127.0.0.1:11434/"),
       "http://127.0.0.1:11434/v1", "local"},
      {"ollama v1 slash", "ollama", Cfg("http://127.0.0.1:11434/v1/", "payg"),
       "http://127.0.0.1:11434/v1", "payg"},
      {"openai default, empty tier", "openai", Cfg(""), "https://api.openai.com/v1", "payg"},
      {"trailing slashes removed", "openai", Cfg("https://proxy.example.com/v1///", "included"),
       "https://proxy.example.com/v1", "included"},
      {"scheme lower-cased", "xai", Cfg("HTTPS://api.x.ai/v1"), "https://api.x.ai/v1", "payg"},
      {"path escaped", "nvidia", Cfg("https://h.example.com/a b"), "https://h.example.com/a%20b",
       "payg"},
      {"http to loopback", "openai", Cfg("http://127.0.0.1:8080/v1"), "http://127.0.0.1:8080/v1",
       "payg"},
      {"http to localhost", "openrouter", Cfg("http://localhost:9000"), "http://localhost:9000",
       "payg"},
      {"dashscope with base", "dashscope", Cfg("https://dashscope.example.com/compatible-mode/v1"),
       "https://dashscope.example.com/compatible-mode/v1", "payg"},
      {"kimi look-alike host", "kimi", Cfg("https://notkimi.com/v1"), "https://notkimi.com/v1",
       "payg"},
      {"anthropic default has no path", "anthropic", Cfg(""), "https://api.anthropic.com", "payg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Registry r;
    auto got = r.Put(c.slug, c.in);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->Slug, c.slug);
    EXPECT_EQ(got->BaseURL, c.want_base);
    EXPECT_EQ(got->Tier, c.want_tier);
    EXPECT_TRUE(got->Enabled);
    auto stored = r.Get(c.slug);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, *got);
  }
}

TEST(RegistryTest, PutRefuses) {
  const std::string kURLMsg = "base_url must be an http or https URL without credentials or query";
  struct Case {
    const char* name;
    const char* slug;
    Config in;
    int status;
    const char* code;
    std::string message;
    const char* provider;
  };
  Config negative_daily = Cfg("");
  negative_daily.DailyRequestCap = -1;
  Config negative_monthly = Cfg("");
  negative_monthly.MonthlyRequestCap = -5;
  const Case cases[] = {
      {"unknown slug", "foo", Cfg(""), 404, "NOT_FOUND", "unknown provider", ""},
      {"tier A", "chatgpt", Cfg(""), 501, "TIER_A_DISABLED",
       "Tier A providers are disabled in this build", "chatgpt"},
      {"tier A xai-oauth", "xai-oauth", Cfg(""), 501, "TIER_A_DISABLED",
       "Tier A providers are disabled in this build", "xai-oauth"},
      {"tier upper case", "openai", Cfg("", "PAYG"), 400, "BAD_REQUEST",
       "tier must be included, payg, or local", ""},
      {"negative daily cap", "openai", negative_daily, 400, "BAD_REQUEST",
       "request caps must be zero or positive", ""},
      {"negative monthly cap", "openai", negative_monthly, 400, "BAD_REQUEST",
       "request caps must be zero or positive", ""},
      {"no base and no default", "dashscope", Cfg(""), 400, "BAD_REQUEST",
       "base_url is required for this provider", ""},
      {"credentials", "openai", Cfg("https://user:pass@api.openai.com/v1"), 400, "BAD_REQUEST",
       kURLMsg, ""},
      {"query", "openai", Cfg("https://api.openai.com/v1?x=1"), 400, "BAD_REQUEST", kURLMsg, ""},
      {"empty query", "openai", Cfg("https://api.openai.com/v1?"), 400, "BAD_REQUEST", kURLMsg, ""},
      {"fragment", "openai", Cfg("https://api.openai.com/v1#frag"), 400, "BAD_REQUEST", kURLMsg,
       ""},
      {"empty fragment", "openai", Cfg("https://api.openai.com/v1#"), 400, "BAD_REQUEST", kURLMsg,
       ""},
      {"other scheme", "openai", Cfg("ftp://api.openai.com/v1"), 400, "BAD_REQUEST", kURLMsg, ""},
      {"no scheme", "openai", Cfg("api.openai.com/v1"), 400, "BAD_REQUEST", kURLMsg, ""},
      {"empty host", "openai", Cfg("https:///v1"), 400, "BAD_REQUEST", kURLMsg, ""},
      {"bad port", "openai", Cfg("https://api.openai.com:x/v1"), 400, "BAD_REQUEST", kURLMsg, ""},
      {"bad escape", "openai", Cfg("https://api.openai.com/%zz"), 400, "BAD_REQUEST", kURLMsg, ""},
      {"control character", "openai", Cfg("https://api.openai.com/v1\n"), 400, "BAD_REQUEST",
       kURLMsg, ""},
      {"plain http off loopback", "openai", Cfg("http://api.openai.com/v1"), 400, "BAD_REQUEST",
       "base_url must use https unless its host is loopback", ""},
      {"ollama other host", "ollama", Cfg("http://192.168.1.5:11434/v1"), 400, "BAD_REQUEST",
       "ollama base_url must be http://127.0.0.1:11434/v1", ""},
      {"ollama localhost", "ollama", Cfg("http://localhost:11434/v1"), 400, "BAD_REQUEST",
       "ollama base_url must be http://127.0.0.1:11434/v1", ""},
      {"ollama https", "ollama", Cfg("https://127.0.0.1:11434/v1"), 400, "BAD_REQUEST",
       "ollama base_url must be http://127.0.0.1:11434/v1", ""},
      {"ollama other path", "ollama", Cfg("http://127.0.0.1:11434/api"), 400, "BAD_REQUEST",
       "ollama base_url must be http://127.0.0.1:11434/v1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Registry r;
    auto got = r.Put(c.slug, c.in);
    ASSERT_FALSE(got.ok());
    const Error* e = AsError(got.error());
    ASSERT_NE(e, nullptr) << got.error().text();
    EXPECT_EQ(e->Status, c.status);
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->Message, c.message);
    EXPECT_EQ(e->Provider, c.provider);
    EXPECT_EQ(got.error().text(), std::string(c.code) + ": " + c.message);
    EXPECT_FALSE(r.Get(c.slug).has_value());
  }
}

TEST(RegistryTest, KimiCodingHostRefused) {
  const char* bases[] = {"https://api.kimi.com/coding/v1", "https://kimi.com/v1",
                         "https://API.Kimi.com", "https://proxy.example.com/x/coding",
                         "https://proxy.example.com/x/%63oding"};
  for (const char* base : bases) {
    SCOPED_TRACE(base);
    Registry r;
    auto got = r.Put("kimi", Cfg(base));
    ASSERT_FALSE(got.ok());
    const Error* e = AsError(got.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, "BAD_REQUEST");
    EXPECT_NE(e->Message.find("https://api.moonshot.ai/v1"), std::string::npos);
    EXPECT_NE(e->Message.find("api.kimi.com"), std::string::npos);
    EXPECT_NE(e->Message.find("Kimi Code CLI"), std::string::npos);
  }
}

TEST(RegistryTest, PutIgnoresBodySlugAndKeepsModels) {
  Registry r;
  Config c = Cfg("");
  c.Slug = "anthropic";
  c.Enabled = false;
  c.Models = {"b", "a", "a", " spaced "};
  auto got = r.Put("openai", c);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Slug, "openai");
  EXPECT_FALSE(got->Enabled);
  EXPECT_EQ(got->Models, c.Models);
  EXPECT_FALSE(r.Get("anthropic").has_value());
}

class FakeSaver : public ConfigSaver {
 public:
  base::Error SaveProviderConfig(const base::Context& ctx, const Config& cfg) override {
    EXPECT_FALSE(ctx.Deadline().has_value());
    saved.push_back(cfg);
    return fail ? base::Error::New("disk full") : base::Error();
  }
  bool fail = false;
  std::vector<Config> saved;
};

TEST(RegistryTest, SaverWritesFirst) {
  Registry r;
  FakeSaver saver;
  r.SetSaver(&saver);
  auto first = r.Put("openai", Cfg("", "payg"));
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(saver.saved.size(), 1u);
  EXPECT_EQ(saver.saved[0], *first);

  saver.fail = true;
  auto second = r.Put("openai", Cfg("https://other.example.com/v1", "included"));
  ASSERT_FALSE(second.ok());
  const Error* e = AsError(second.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Status, 500);
  EXPECT_EQ(e->Code, "INTERNAL");
  EXPECT_EQ(e->Message, "could not store provider configuration");
  EXPECT_EQ(r.Get("openai"), *first);

  // A refused configuration never reaches the saver.
  auto bad = r.Put("openai", Cfg("", "nope"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(saver.saved.size(), 2u);
}

TEST(RegistryTest, LoadKeepsValidAndReportsTheRest) {
  Registry r;
  FakeSaver saver;
  ASSERT_TRUE(r.Put("xai", Cfg("")).ok());  // replaced by Load
  Config a = Cfg("");
  a.Slug = "openai";
  Config bad = Cfg("");
  bad.Slug = "anthropic";
  bad.DailyRequestCap = -1;
  Config c = Cfg("");
  c.Slug = "gemini";
  Config unknown = Cfg("");
  unknown.Slug = "no\"pe";
  base::Error err = r.Load({a, bad, c, unknown});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.text(),
            "provider \"anthropic\": BAD_REQUEST: request caps must be zero or positive\n"
            "provider \"no\\\"pe\": NOT_FOUND: unknown provider");
  const Error* first = AsError(err);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Code, "BAD_REQUEST");
  EXPECT_TRUE(r.Get("openai").has_value());
  EXPECT_TRUE(r.Get("gemini").has_value());
  EXPECT_FALSE(r.Get("anthropic").has_value());
  EXPECT_FALSE(r.Get("xai").has_value());
  EXPECT_TRUE(saver.saved.empty());

  EXPECT_TRUE(r.Load({}).ok());
  EXPECT_TRUE(r.Enabled().empty());
}

TEST(RegistryTest, ListFreshRegistry) {
  Registry r;
  auto list = r.List();
  const char* slugs[] = {"anthropic", "chatgpt", "dashscope",  "gemini", "kimi",     "nvidia",
                         "ollama",    "openai",  "openrouter", "xai",    "xai-oauth"};
  ASSERT_EQ(list.size(), std::size(slugs));
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(slugs[i]);
    EXPECT_EQ(list[i].Slug, slugs[i]);
    EXPECT_FALSE(list[i].Enabled);
    EXPECT_TRUE(list[i].Models.empty());
    EXPECT_EQ(list[i].DailyRequestCap, 0);
  }
  EXPECT_EQ(list[1].Tier, "");
  EXPECT_EQ(list[1].BaseURL, "");
  EXPECT_EQ(list[10].Tier, "");
  EXPECT_EQ(list[10].BaseURL, "");
  EXPECT_EQ(list[6].Tier, "local");
  EXPECT_EQ(list[6].BaseURL, "http://127.0.0.1:11434/v1");
  EXPECT_EQ(list[7].Tier, "payg");
  EXPECT_EQ(list[2].BaseURL, "");

  ASSERT_TRUE(r.Put("openai", Cfg("", "included")).ok());
  EXPECT_EQ(r.List()[7].Tier, "included");
  EXPECT_TRUE(r.List()[7].Enabled);
}

TEST(RegistryTest, EnabledAndHopFor) {
  Registry r;
  Config off = Cfg("");
  off.Enabled = false;
  ASSERT_TRUE(r.Put("xai", off).ok());
  Config on = Cfg("", "included");
  on.DailyRequestCap = 3;
  on.MonthlyRequestCap = 9;
  ASSERT_TRUE(r.Put("openai", on).ok());
  ASSERT_TRUE(r.Put("ollama", Cfg("")).ok());

  auto enabled = r.Enabled();
  ASSERT_EQ(enabled.size(), 2u);
  EXPECT_EQ(enabled[0].Slug, "ollama");
  EXPECT_EQ(enabled[1].Slug, "openai");

  auto hop = r.HopFor("openai", "gpt-x", "openai-responses");
  ASSERT_TRUE(hop.ok());
  Hop want{
      "openai", "gpt-x", "openai-responses", "https://api.openai.com/v1", "included", false, false,
      3,        9};
  EXPECT_EQ(*hop, want);
  auto local = r.HopFor("ollama", "llama3", "anthropic-messages");
  ASSERT_TRUE(local.ok());
  EXPECT_TRUE(local->Local);
  EXPECT_EQ(local->Format, "openai-chat");

  struct Case {
    const char* slug;
    int status;
    const char* text;
    const char* provider;
  };
  const Case refusals[] = {
      {"xai", 503, "NO_ROUTE: provider xai is not enabled", ""},
      {"gemini", 503, "NO_ROUTE: provider gemini is not enabled", ""},
      {"bogus", 503, "NO_ROUTE: provider bogus is not enabled", ""},
      {"chatgpt", 501, "TIER_A_DISABLED: Tier A providers are disabled in this build", "chatgpt"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.slug);
    auto got = r.HopFor(c.slug, "m", "openai-chat");
    ASSERT_FALSE(got.ok());
    const Error* e = AsError(got.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Status, c.status);
    EXPECT_EQ(got.error().text(), c.text);
    EXPECT_EQ(e->Provider, c.provider);
  }
}

TEST(RegistryTest, ResolveByModel) {
  Registry r;
  Config openai = Cfg("");
  openai.Models = {"shared", "gpt-x"};
  Config openrouter = Cfg("");
  openrouter.Models = {"shared", "router-only"};
  Config disabled = Cfg("");
  disabled.Enabled = false;
  disabled.Models = {"off-model"};
  ASSERT_TRUE(r.Put("openrouter", openrouter).ok());
  ASSERT_TRUE(r.Put("openai", openai).ok());
  ASSERT_TRUE(r.Put("xai", disabled).ok());
  auto ctx = base::Context::Background();

  struct Case {
    const char* model;
    const char* want_provider;  // empty: an error
    const char* want_text;
  };
  const Case cases[] = {
      {"shared", "openai", ""},
      {"router-only", "openrouter", ""},
      {"SHARED", "", "NO_ROUTE: no enabled provider serves this model"},
      {"off-model", "", "NO_ROUTE: no enabled provider serves this model"},
      {"chatgpt/shared", "", "TIER_A_DISABLED: Tier A providers are disabled in this build"},
      {"xai-oauth/x", "", "TIER_A_DISABLED: Tier A providers are disabled in this build"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    Route route{"openai-chat", c.model, {}};
    auto got = r.Resolve(ctx, route);
    if (*c.want_provider != '\0') {
      ASSERT_TRUE(got.ok()) << got.error().text();
      ASSERT_EQ(got->size(), 1u);
      EXPECT_EQ((*got)[0].Provider, c.want_provider);
      EXPECT_EQ((*got)[0].Model, c.model);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.want_text);
    }
  }
}

TEST(ProviderTest, TableLookups) {
  EXPECT_EQ(Specs().size(), 11u);
  ASSERT_NE(Lookup("ollama"), nullptr);
  EXPECT_TRUE(Lookup("ollama")->Local);
  EXPECT_EQ(Lookup("Ollama"), nullptr);
  EXPECT_EQ(Lookup(""), nullptr);

  EXPECT_EQ(TierAFor("chatgpt/gpt-5"), "chatgpt");
  EXPECT_EQ(TierAFor("xai-oauth/grok/x"), "xai-oauth");
  EXPECT_EQ(TierAFor("chatgpt"), std::nullopt);
  EXPECT_EQ(TierAFor("openai/gpt-5"), std::nullopt);
  EXPECT_EQ(TierAFor("x/chatgpt/y"), std::nullopt);

  struct Case {
    const char* slug;
    const char* client;
    const char* want;
  };
  const Case formats[] = {
      {"gemini", "openai-chat", "gemini"},
      {"anthropic", "openai-responses", "anthropic-messages"},
      {"openai", "openai-responses", "openai-responses"},
      {"openai", "anthropic-messages", "openai-chat"},
      {"xai", "openai-responses", "openai-chat"},
      {"ollama", "anthropic-messages", "openai-chat"},
  };
  for (const Case& c : formats) {
    SCOPED_TRACE(std::string(c.slug) + " " + c.client);
    EXPECT_EQ(UpstreamFormat(c.slug, c.client), c.want);
  }
}

TEST(ProviderTest, CheckRequest) {
  struct Case {
    const char* name;
    const char* provider;
    const char* format;
    bool previous, stream, tools;
    const char* want;  // error text, empty for none
    const char* want_provider;
  };
  const Case cases[] = {
      {"ollama previous id", "ollama", "openai-chat", true, false, false,
       "OLLAMA_STATELESS: Ollama does not store responses; previous_response_id is not supported",
       "ollama"},
      {"openai responses passes", "openai", "openai-responses", true, true, true, "", ""},
      {"openai chat refuses previous id", "openai", "openai-chat", true, false, false,
       "BAD_REQUEST: previous_response_id needs an OpenAI Responses upstream", ""},
      {"anthropic refuses previous id", "anthropic", "anthropic-messages", true, false, false,
       "BAD_REQUEST: previous_response_id needs an OpenAI Responses upstream", ""},
      {"dashscope stream with tools", "dashscope", "openai-chat", false, true, true,
       "PROVIDER_LIMIT: DashScope does not accept tools with stream: true; send stream: false "
       "or omit tools",
       "dashscope"},
      {"dashscope without stream", "dashscope", "openai-chat", false, false, true, "", ""},
      {"dashscope stream without tools", "dashscope", "openai-chat", false, true, false, "", ""},
      {"other stream with tools", "xai", "openai-chat", false, true, true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Hop hop;
    hop.Provider = c.provider;
    hop.Format = c.format;
    translate::Head head;
    head.PreviousResponseID = c.previous ? "resp_1" : "";
    head.Stream = c.stream;
    head.HasTools = c.tools;
    base::Error err = CheckRequest(hop, head);
    EXPECT_EQ(err.text(), c.want);
    if (!err.ok()) {
      ASSERT_NE(AsError(err), nullptr);
      EXPECT_EQ(AsError(err)->Status, 400);
      EXPECT_EQ(AsError(err)->Provider, c.want_provider);
    }
  }
}

TEST(ProviderTest, ConfigJSON) {
  Config c;
  c.Slug = "openai";
  c.Enabled = true;
  c.BaseURL = "https://api.openai.com/v1";
  c.Tier = "payg";
  c.DailyRequestCap = 5;
  EXPECT_EQ(ConfigJSON(c),
            "{\"slug\":\"openai\",\"enabled\":true,\"base_url\":\"https://api.openai.com/v1\","
            "\"tier\":\"payg\",\"daily_request_cap\":5,\"monthly_request_cap\":0,\"models\":[]}");
}

}  // namespace
}  // namespace provider

namespace provider::internal {
namespace {

TEST(ParseURLTest, CanonicalForms) {
  struct Case {
    const char* in;
    const char* want;  // String(); empty: parse must fail
  };
  const Case cases[] = {
      {"https://api.example.com/v1", "https://api.example.com/v1"},
      {"HTTP://Host.Example:8080", "http://Host.Example:8080"},
      {"https://[::1]:8443/a", "https://[::1]:8443/a"},
      {"https://h/a%2Fb/c d", "https://h/a%2Fb/c%20d"},
      {"https://h/caf\xc3\xa9", "https://h/caf%C3%A9"},
      {"https://u:p@h/x", "https://h/x"},
      {"https://h/x?", "https://h/x?"},
      {"https://h/x#f", "https://h/x#f"},
      {"http://[", ""},
      {"http://[::1]x/", ""},
      {"http://h:8a/", ""},
      {"http://h h/", ""},
      {"https://h/%g0", ""},
      {"https://h/%", ""},
      {":foo", ""},
      {"https://h/\x7f", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseURL(c.in);
    if (*c.want == '\0') {
      EXPECT_FALSE(got.ok());
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->String(), c.want);
  }
  auto user = ParseURL("https://u:p@h/x");
  ASSERT_TRUE(user.ok());
  EXPECT_TRUE(user->HasUser);
  // No scheme: a relative reference without a host.
  auto rel = ParseURL("1http://h/");
  ASSERT_TRUE(rel.ok());
  EXPECT_TRUE(rel->Scheme.empty());
  EXPECT_TRUE(rel->Host.empty());
}

TEST(ParseURLTest, Loopback) {
  for (const char* h : {"127.0.0.1", "127.9.9.9", "localhost", "LocalHost", "[::1]", "::1"}) {
    SCOPED_TRACE(h);
    EXPECT_TRUE(IsLoopbackHost(h));
  }
  for (const char* h : {"128.0.0.1", "example.com", "[::2]", "localhost.example.com", ""}) {
    SCOPED_TRACE(h);
    EXPECT_FALSE(IsLoopbackHost(h));
  }
}

}  // namespace
}  // namespace provider::internal
