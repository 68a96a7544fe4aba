/*
 * Tests Router against a real provider registry, a profile store and a fake sender, with the clock
 * fixed through Router::Now. The fixture enables a set of providers, and each test then adds
 * profiles and hooks. The tests check Decide's hop order, reason and headroom, the fallback block
 * values, cap counting across UTC days and months, and which sends are counted.
 */
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "gtest/gtest.h"
#include "routing/routing.h"

namespace routing {
namespace {

// As in the counter tests, a bad time string fails the test and yields the default time.
base::Time At(const char* rfc3339) {
  base::Result<base::Time> t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.ok()) << rfc3339;
  return t.ok() ? *t : base::Time{};
}

// Arguments for Put: a cap of 0 means no cap, and enabled defaults to true, so a disabled provider
// must say so.
struct Enable {
  std::string slug;
  std::string tier;
  std::int64_t daily = 0;
  std::int64_t monthly = 0;
  std::vector<std::string> models = {};
  bool enabled = true;
};

// Stores one provider config, replacing any earlier one for the slug; the dashscope slug is also
// given a base URL. ASSERT_TRUE in a void helper ends only this helper, not the calling test.
void Put(provider::Registry& reg, const Enable& e) {
  provider::Config c;
  c.Enabled = e.enabled;
  c.Tier = e.tier;
  c.DailyRequestCap = e.daily;
  c.MonthlyRequestCap = e.monthly;
  c.Models = e.models;
  if (e.slug == "dashscope") c.BaseURL = "https://dashscope.example.com/v1";
  base::Result<provider::Config> r = reg.Put(e.slug, c);
  ASSERT_TRUE(r.ok()) << e.slug << ": " << r.error().text();
}

// A profile hop for model "model-x", the model Decide asks for by default, with paid fallback on
// unless turned off.
Hop H(std::string provider, std::string tier = "payg", std::string plan = "",
      bool fallback = true) {
  return Hop{std::move(plan), std::move(provider), "model-x", std::move(tier), fallback};
}

// A body that reads as empty, so a fake response can carry a non-null Body.
class EmptyBody : public provider::BodyReader {
 public:
  base::Result<std::string_view> Read(const base::Context&) override { return std::string_view(); }
};

// Records every call's provider, body and stream flag, failing ones included. When fail is set it
// returns a transport error; otherwise it returns a response with the set status.
class FakeSender : public provider::Sender {
 public:
  base::Result<provider::Response> Send(const base::Context&, const provider::Hop& hop,
                                        std::string body, bool stream) override {
    sent.emplace_back(hop.Provider, std::move(body), stream);
    if (fail) return base::Error::New("dial tcp: connection refused");
    provider::Response r;
    r.Status = status;
    r.StatusLine = std::to_string(status);
    r.Body = std::make_unique<EmptyBody>();
    return r;
  }
  std::vector<std::tuple<std::string, std::string, bool>> sent;
  int status = 200;
  bool fail = false;
};

// A router over a registry where openai, gemini, xai (payg) and anthropic
// (included) are enabled, with a fixed clock.
class RouterTest : public ::testing::Test {
 protected:
  // Each TEST_F gets a fresh fixture, so hooks and counts set by one test do not reach another.
  void SetUp() override {
    Put(registry_, {"openai", "payg"});
    Put(registry_, {"gemini", "payg"});
    Put(registry_, {"xai", "payg"});
    Put(registry_, {"anthropic", "included"});
    Put(registry_, {"ollama", ""});
    router_.Profiles = &store_;
    // The clock reads now_ on each call, so a test moves time by assigning now_.
    router_.Now = [this] { return now_; };
  }

  // Replaces the whole store with a single profile for the given scope.
  void Profiles(std::vector<Hop> hops, std::string scope = "global") {
    base::Result<std::vector<Profile>> r =
        store_.Replace({Profile{std::move(scope), std::move(hops)}});
    ASSERT_TRUE(r.ok()) << r.error().text();
  }

  // The route always names the openai-chat client, which resolved hops carry as their Format.
  base::Result<Decision> Decide(std::string model = "model-x", translate::Scope scope = {}) {
    provider::Route route;
    route.Client = "openai-chat";
    route.Model = std::move(model);
    route.Head.Scope = std::move(scope);
    return router_.Decide(base::Context::Background(), route);
  }

  static std::vector<std::string> Providers(const Decision& d) {
    std::vector<std::string> out;
    for (const provider::Hop& h : d.Hops) out.push_back(h.Provider);
    return out;
  }

  provider::Registry registry_;
  FakeSender sender_;
  Store store_;
  // Declared after registry_ and sender_, so their addresses point at built members. now_ is read
  // only through the clock lambda, after construction.
  Router router_{&registry_, &sender_};
  base::Time now_ = At("2026-03-07T12:00:00Z");
};

// Checks that err is a provider::Error with the given status, full "CODE: message" text and
// provider slug.
void ExpectAPIError(const base::Error& err, int status, const std::string& text,
                    const std::string& provider = "") {
  ASSERT_FALSE(err.ok());
  const provider::Error* pe = base::As<provider::Error>(err);
  ASSERT_NE(pe, nullptr) << err.text();
  EXPECT_EQ(pe->Status, status);
  EXPECT_EQ(err.text(), text);
  EXPECT_EQ(pe->Provider, provider);
}

// Each case sets the profile hops, the per-plan headroom scores and the providers without a key,
// then checks the resulting order, reason, headroom and whether the first hop was measured.
TEST_F(RouterTest, PromotionByHeadroom) {
  struct Case {
    const char* name;
    std::vector<Hop> hops;
    std::map<std::string, double> scores;  // by plan; a missing plan is not measured
    std::vector<std::string> no_key;       // providers without a key
    std::vector<std::string> want;
    std::string reason;
    double headroom;
    bool known;
  } cases[] = {
      {"later hop with more headroom goes first",
       {H("openai", "payg", "pa"), H("gemini", "payg", "pb")},
       {{"pa", 0.2}, {"pb", 0.5}},
       {},
       {"gemini", "openai"},
       "budget_headroom",
       0.5,
       true},
      {"a tie keeps the earlier hop",
       {H("openai", "payg", "pa"), H("gemini", "payg", "pb")},
       {{"pa", 0.2}, {"pb", 0.2}},
       {},
       {"openai", "gemini"},
       "profile_order",
       0.2,
       true},
      {"less headroom stays",
       {H("openai", "payg", "pa"), H("gemini", "payg", "pb")},
       {{"pa", 0.3}, {"pb", 0.1}},
       {},
       {"openai", "gemini"},
       "profile_order",
       0.3,
       true},
      {"only the third beats the first",
       {H("openai", "payg", "pa"), H("gemini", "payg", "pb"), H("xai", "payg", "pc")},
       {{"pa", 0.4}, {"pb", 0.3}, {"pc", 0.6}},
       {},
       {"xai", "openai", "gemini"},
       "budget_headroom",
       0.6,
       true},
      {"the best later hop wins",
       {H("openai", "payg", "pa"), H("gemini", "payg", "pb"), H("xai", "payg", "pc")},
       {{"pa", 0.1}, {"pb", 0.7}, {"pc", 0.5}},
       {},
       {"gemini", "openai", "xai"},
       "budget_headroom",
       0.7,
       true},
      {"another tier is not promoted",
       {H("openai", "payg", "pa"), H("anthropic", "included", "pb")},
       {{"pa", 0.2}, {"pb", 0.9}},
       {},
       {"openai", "anthropic"},
       "profile_order",
       0.2,
       true},
      {"without paid fallback not promoted",
       {H("openai", "payg", "pa"), H("gemini", "payg", "pb", false)},
       {{"pa", 0.2}, {"pb", 0.9}},
       {},
       {"openai", "gemini"},
       "profile_order",
       0.2,
       true},
      {"later hop without a key is not measured",
       {H("openai", "payg", "pa"), H("gemini", "payg", "pb")},
       {{"pa", 0.2}, {"pb", 0.9}},
       {"gemini"},
       {"openai", "gemini"},
       "profile_order",
       0.2,
       true},
      {"first hop without a plan: nothing measured",
       {H("openai", "payg"), H("gemini", "payg", "pb")},
       {{"pb", 0.9}},
       {},
       {"openai", "gemini"},
       "profile_order",
       0,
       false},
      {"first hop without a key: nothing measured",
       {H("openai", "payg", "pa"), H("gemini", "payg", "pb")},
       {{"pa", 0.2}, {"pb", 0.9}},
       {"openai"},
       {"openai", "gemini"},
       "profile_order",
       0,
       false},
      {"first hop tier differs from its provider: nothing measured",
       {H("openai", "included", "pa"), H("anthropic", "included", "pb")},
       {{"pa", 0.2}, {"pb", 0.9}},
       {},
       {"openai", "anthropic"},
       "profile_order",
       0,
       false},
      {"first hop unmeasured: nothing promoted",
       {H("openai", "payg", "pa"), H("gemini", "payg", "pb")},
       {{"pb", 0.9}},
       {},
       {"openai", "gemini"},
       "profile_order",
       0,
       false},
      {"later hop unmeasured stays",
       {H("openai", "payg", "pa"), H("gemini", "payg", "pb")},
       {{"pa", 0.2}},
       {},
       {"openai", "gemini"},
       "profile_order",
       0.2,
       true},
      {"local hop needs no key to be measured",
       {H("ollama", "local", "pa"), H("openai", "payg", "pb")},
       {{"pa", 0.3}, {"pb", 0.9}},
       {"ollama"},
       {"ollama", "openai"},
       "profile_order",
       0.3,
       true},
  };
  // Worked case "only the third beats the first": the baseline is 0.4, gemini's 0.3 is lower, and
  // xai's 0.6 is higher and becomes the candidate. [openai, gemini, xai] rotates to [xai, openai,
  // gemini] with headroom 0.6. In "the best later hop wins", gemini's 0.7 raises the bar, so xai's
  // 0.5 is not taken.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Profiles(c.hops);
    // The hooks capture c by reference and are set anew for each case, so each case sees only its
    // own scores and keys.
    router_.Headroom = [&](const base::Context&, std::string_view, std::string_view,
                           std::string_view plan, base::Time) -> std::optional<double> {
      auto it = c.scores.find(std::string(plan));
      if (it == c.scores.end()) return std::nullopt;
      return it->second;
    };
    router_.HasCredential = [&](std::string_view slug) {
      for (const std::string& s : c.no_key) {
        if (s == slug) return false;
      }
      return true;
    };
    // A later hop stays in place when its tier differs from the first hop's, its fallback flag is
    // off, or it has no key or no score. Nothing is promoted when the first hop has no plan, key
    // or score, or has a profile tier other than its provider's. A local hop is measured without a
    // key.
    base::Result<Decision> d = Decide();
    ASSERT_TRUE(d.ok()) << d.error().text();
    EXPECT_EQ(Providers(*d), c.want);
    EXPECT_EQ(d->Reason, c.reason);
    EXPECT_EQ(d->Scope, "global");
    EXPECT_DOUBLE_EQ(d->Headroom, c.headroom);
    EXPECT_EQ(d->HeadroomKnown, c.known);
  }
}

// Hops take the tier and fallback flag from the profile, the model from the profile hop and the
// format from the route's client.
TEST_F(RouterTest, HopsTakeProfileTierAndFallbackAndHeadroomSeesArguments) {
  Profiles({H("openai", "payg", "plan-a", false), H("ollama", "local", "", true)});
  std::vector<std::tuple<std::string, std::string, std::string, base::Time>> calls;
  router_.Headroom = [&](const base::Context&, std::string_view provider, std::string_view tier,
                         std::string_view plan, base::Time t) -> std::optional<double> {
    calls.emplace_back(std::string(provider), std::string(tier), std::string(plan), t);
    return 0.5;
  };
  base::Result<Decision> d = Decide();
  ASSERT_TRUE(d.ok()) << d.error().text();
  ASSERT_EQ(d->Hops.size(), 2u);
  EXPECT_EQ(d->Hops[0].Provider, "openai");
  EXPECT_EQ(d->Hops[0].Model, "model-x");
  EXPECT_EQ(d->Hops[0].Format, "openai-chat");
  EXPECT_EQ(d->Hops[0].Tier, "payg");
  EXPECT_FALSE(d->Hops[0].AllowPaidFallback);
  EXPECT_TRUE(d->Hops[1].Local);
  EXPECT_TRUE(d->Hops[1].AllowPaidFallback);
  // Only the hop with a plan is measured, at the router's clock.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::make_tuple(std::string("openai"), std::string("payg"),
                                      std::string("plan-a"), now_));
}

// gemini is put again with a daily cap of 1. Before any request it is promoted; after one counted
// request it has reached the cap, FallbackBlock blocks it, and the profile order stands.
TEST_F(RouterTest, PromotionSkipsHopOverItsDailyCap) {
  Put(registry_, {"gemini", "payg", 1});
  Profiles({H("openai", "payg", "pa"), H("gemini", "payg", "pb")});
  router_.Headroom = [](const base::Context&, std::string_view, std::string_view,
                        std::string_view plan,
                        base::Time) -> std::optional<double> { return plan == "pa" ? 0.2 : 0.9; };
  ASSERT_EQ(Providers(*Decide()), (std::vector<std::string>{"gemini", "openai"}));
  router_.Counts->Add("gemini", now_);
  base::Result<Decision> d = Decide();
  EXPECT_EQ(Providers(*d), (std::vector<std::string>{"openai", "gemini"}));
  EXPECT_EQ(d->Reason, "profile_order");
}

TEST_F(RouterTest, DecideFailures) {
  // kimi is put disabled, so it resolves as not enabled.
  Put(registry_, {"kimi", "payg", 0, 0, {}, false});
  struct Case {
    const char* name;
    std::vector<Hop> hops;  // empty: no profile
    std::string model;
    int status;
    std::string text;  // empty: succeeds
    std::string provider;
    std::vector<std::string> want;
  } cases[] = {
      {"tier A model fails before any profile",
       {H("openai")},
       "chatgpt/gpt-5",
       501,
       "TIER_A_DISABLED: Tier A providers are disabled in this build",
       "chatgpt",
       {}},
      {"tier A first hop",
       {H("chatgpt"), H("openai")},
       "m",
       501,
       "TIER_A_DISABLED: Tier A providers are disabled in this build",
       "chatgpt",
       {}},
      {"first hop not enabled",
       {H("kimi"), H("openai")},
       "m",
       503,
       "NO_ROUTE: provider kimi is not enabled",
       "",
       {}},
      {"first hop never configured",
       {H("nvidia")},
       "m",
       503,
       "NO_ROUTE: provider nvidia is not enabled",
       "",
       {}},
      {"later hops not enabled are dropped",
       {H("openai"), H("kimi"), H("chatgpt"), H("xai")},
       "m",
       0,
       "",
       "",
       {"openai", "xai"}},
      {"no profile, no provider serves the model",
       {},
       "unknown-model",
       503,
       "NO_ROUTE: no enabled provider serves this model",
       "",
       {}},
  };
  // An empty hop list stands for no profile: the store is emptied, so Decide falls back to model
  // lookup.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.hops.empty()) {
      ASSERT_TRUE(store_.Replace({}).ok());
    } else {
      Profiles(c.hops);
    }
    // The tier A model fails even when a profile matches. A tier A slug, a disabled provider or an
    // unconfigured one fails the decision only as the first hop and is dropped elsewhere.
    base::Result<Decision> d = Decide(c.model);
    if (c.text.empty()) {
      ASSERT_TRUE(d.ok()) << d.error().text();
      EXPECT_EQ(Providers(*d), c.want);
      // No headroom function: nothing is measured.
      EXPECT_EQ(d->Reason, "profile_order");
      EXPECT_FALSE(d->HeadroomKnown);
    } else {
      ExpectAPIError(d.error(), c.status, c.text, c.provider);
    }
  }
}

// openrouter and openai both list the model "shared". With no profile for the request's project,
// model lookup is expected to return openai alone with no scope.
TEST_F(RouterTest, ModelLookupWithoutMatchingProfile) {
  Put(registry_, {"openrouter", "payg", 0, 0, {"shared"}});
  Put(registry_, {"openai", "payg", 0, 0, {"shared"}});
  // The only profile is for project "other", so the project "mine" does not match it.
  Profiles({H("xai")}, "project:other");
  translate::Scope scope;
  scope.Project = "mine";
  base::Result<Decision> d = Decide("shared", scope);
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(Providers(*d), std::vector<std::string>{"openai"});
  EXPECT_EQ(d->Reason, "model_lookup");
  EXPECT_EQ(d->Scope, "");
  EXPECT_FALSE(d->HeadroomKnown);

  scope.Project = "other";
  d = Decide("shared", scope);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->Scope, "project:other");
  EXPECT_EQ(Providers(*d), std::vector<std::string>{"xai"});

  // Resolve gives the same hops; a router without a profile store looks models up.
  provider::Route route{"openai-chat", "shared", {}};
  route.Head.Scope = scope;
  base::Result<std::vector<provider::Hop>> hops =
      router_.Resolve(base::Context::Background(), route);
  ASSERT_TRUE(hops.ok());
  EXPECT_EQ(*hops, d->Hops);
  // With no profile store, Decide always takes the model lookup path.
  router_.Profiles = nullptr;
  hops = router_.Resolve(base::Context::Background(), route);
  ASSERT_TRUE(hops.ok());
  EXPECT_EQ(hops->at(0).Provider, "openai");
}

// A hop carrying only a provider and a fallback flag, the two things FallbackBlock reads from it.
provider::Hop FallbackHop(std::string provider, bool allow = true) {
  provider::Hop h;
  h.Provider = std::move(provider);
  h.AllowPaidFallback = allow;
  return h;
}

// Counts are added at now_ before the cases: gemini reaches its daily cap of 2, xai its monthly
// cap of 2, and openai has one request but no registry cap.
TEST_F(RouterTest, FallbackBlockValues) {
  Put(registry_, {"kimi", "payg", 0, 0, {}, false});
  Put(registry_, {"gemini", "payg", 2, 0});
  Put(registry_, {"xai", "payg", 0, 2});
  router_.Counts->Add("gemini", now_);
  router_.Counts->Add("gemini", now_);
  router_.Counts->Add("xai", now_);
  router_.Counts->Add("xai", now_);
  provider::Hop capped_on_hop_only = FallbackHop("openai");
  capped_on_hop_only.DailyRequestCap = 1;  // caps come from the registry, not the hop
  router_.Counts->Add("openai", now_);
  struct Case {
    const char* name;
    provider::Hop hop;
    std::string want;
  } cases[] = {
      {"fallback off comes first", FallbackHop("kimi", false), "fallback_off"},
      {"never configured", FallbackHop("nvidia"), "route_disabled"},
      {"disabled", FallbackHop("kimi"), "route_disabled"},
      {"daily cap reached", FallbackHop("gemini"), "daily_cap"},
      {"monthly cap reached", FallbackHop("xai"), "monthly_cap"},
      {"under caps", FallbackHop("anthropic"), ""},
      {"hop caps ignored", capped_on_hop_only, ""},
  };
  // AllowFallback is expected to be true exactly when FallbackBlock returns an empty string.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(router_.FallbackBlock(c.hop), c.want);
    EXPECT_EQ(router_.AllowFallback(c.hop), c.want.empty());
  }
}

// gemini allows 3 requests a day and 5 a month. Each send goes through Router::Send, which counts
// it at now_.
TEST_F(RouterTest, CapsFollowTheUTCDayAndMonth) {
  Put(registry_, {"gemini", "payg", 3, 5});
  const provider::Hop hop = FallbackHop("gemini");
  const base::Context ctx = base::Context::Background();
  // ASSERT inside the lambda returns only from the lambda, so a failed send is recorded but the
  // test goes on.
  auto send = [&] { ASSERT_TRUE(router_.Send(ctx, hop, "{}", false).ok()); };

  now_ = At("2026-01-31T20:00:00Z");
  send();
  send();
  EXPECT_EQ(router_.FallbackBlock(hop), "");
  send();
  // The third send reaches the cap of 3; a count equal to the cap already blocks.
  EXPECT_EQ(router_.FallbackBlock(hop), "daily_cap");

  now_ = At("2026-01-31T23:59:59Z");
  EXPECT_EQ(router_.FallbackBlock(hop), "daily_cap");

  // Next UTC day, same month: the daily count starts again.
  now_ = At("2026-01-31T21:00:00-03:00");  // 1 February 00:00 UTC
  EXPECT_EQ(router_.FallbackBlock(hop), "");
  now_ = At("2026-02-01T00:00:00Z");
  EXPECT_EQ(router_.FallbackBlock(hop), "");
  send();
  send();
  EXPECT_EQ(router_.FallbackBlock(hop), "");
  EXPECT_EQ(router_.Counts->Count("gemini", now_).Monthly, 2);  // new month

  // Monthly cap within one month across days.
  now_ = At("2026-02-02T08:00:00Z");
  send();
  send();
  send();
  // The third send of this day makes daily 3 and monthly 5. The daily cap is checked first, so it
  // is the reason given.
  EXPECT_EQ(router_.FallbackBlock(hop), "daily_cap");
  now_ = At("2026-02-03T08:00:00Z");
  // A day later the daily count has reset, but the monthly count of 5 still blocks until the next
  // month clears both.
  EXPECT_EQ(router_.FallbackBlock(hop), "monthly_cap");
  now_ = At("2026-03-01T00:00:00Z");
  EXPECT_EQ(router_.FallbackBlock(hop), "");

  // A provider disabled meanwhile blocks at once.
  Put(registry_, {"gemini", "payg", 3, 5, {}, false});
  EXPECT_EQ(router_.FallbackBlock(hop), "route_disabled");
}

// Send counts by the sender's result, not the HTTP status: 500 and 429 answers count and a
// transport error does not. The sender still sees all three calls with their bodies and stream
// flags.
TEST_F(RouterTest, SendCountsAnswersButNotFailures) {
  const base::Context ctx = base::Context::Background();
  provider::Hop hop = FallbackHop("openai");

  sender_.status = 500;
  base::Result<provider::Response> r = router_.Send(ctx, hop, "body-1", true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Status, 500);
  ASSERT_NE(r->Body, nullptr);
  EXPECT_EQ(router_.Counts->Count("openai", now_).Daily, 1);

  sender_.status = 429;
  ASSERT_TRUE(router_.Send(ctx, hop, "body-2", false).ok());
  EXPECT_EQ(router_.Counts->Count("openai", now_).Daily, 2);

  sender_.fail = true;
  r = router_.Send(ctx, hop, "body-3", false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "dial tcp: connection refused");
  EXPECT_EQ(router_.Counts->Count("openai", now_).Daily, 2);

  ASSERT_EQ(sender_.sent.size(), 3u);
  EXPECT_EQ(sender_.sent[0], std::make_tuple(std::string("openai"), std::string("body-1"), true));
  EXPECT_EQ(sender_.sent[1], std::make_tuple(std::string("openai"), std::string("body-2"), false));
}

// xai is put again disabled and drops out; the expected list is in slug order.
TEST_F(RouterTest, EnabledIsTheRegistrysList) {
  Put(registry_, {"xai", "payg", 0, 0, {}, false});
  std::vector<std::string> slugs;
  for (const provider::Config& c : router_.Enabled()) slugs.push_back(c.Slug);
  EXPECT_EQ(slugs, (std::vector<std::string>{"anthropic", "gemini", "ollama", "openai"}));
}

// Without HasCredential every slug has a key; once the hook is set, its answer is used as it is.
TEST_F(RouterTest, HasKeyDefaultsToTrue) {
  EXPECT_TRUE(router_.HasKey("openai"));
  router_.HasCredential = [](std::string_view slug) { return slug == "xai"; };
  EXPECT_FALSE(router_.HasKey("openai"));
  EXPECT_TRUE(router_.HasKey("xai"));
}

}  // namespace
}  // namespace routing
