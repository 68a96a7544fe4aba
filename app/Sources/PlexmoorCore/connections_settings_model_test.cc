#include "PlexmoorCore/connections_settings_model.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "PlexmoorTesting/memory_keychain.h"

namespace PlexmoorCore {
namespace {

using PlexmoorTesting::MemoryKeychain;
using Source = SettingsModel::Source;
using Status = SettingsModel::Status;

ProviderConfig provider(std::string slug, bool enabled, std::vector<std::string> models = {},
                        std::string tier = "payg") {
  ProviderConfig c;
  c.slug = std::move(slug);
  c.enabled = enabled;
  c.baseURL = "https://" + c.slug + ".test/v1";
  c.tier = std::move(tier);
  c.models = std::move(models);
  return c;
}

// A hop with no capacity plan and paid fallback off, which is the form the hop-editing tests
// expect the model to add.
RoutingHop hop(std::string provider, std::string model, std::string tier = "payg") {
  return RoutingHop{std::move(provider), std::move(model), std::move(tier), std::nullopt, false};
}

// The gateway's configuration in memory; every call is logged in order.
class FakeStore : public GatewayConfigStoring {
 public:
  // The call is logged before the scripted error is thrown, so a failed read still appears in
  // calls. That is how the fallback cases see that profiles was never asked once providers failed.
  std::vector<ProviderConfig> providers() override {
    calls.push_back("providers");
    if (providersError) throw std::runtime_error(*providersError);
    return providerList;
  }
  // An update is recorded only when it is accepted. The empty configuration it returns is never
  // checked; the save tests instead see providers and profiles read again after the save.
  ProviderConfig updateProvider(const ProviderUpdate& update) override {
    calls.push_back("updateProvider " + update.slug);
    if (updateError) throw std::runtime_error(*updateError);
    updates.push_back(update);
    return {};
  }
  std::vector<RoutingProfile> profiles() override {
    calls.push_back("profiles");
    if (profilesError) throw std::runtime_error(*profilesError);
    return profileList;
  }
  // The accepted list becomes the new profileList, so the reload that follows a save reads back
  // exactly what was sent.
  std::vector<RoutingProfile> replaceProfiles(const std::vector<RoutingProfile>& list) override {
    calls.push_back("replaceProfiles");
    if (replaceError) throw std::runtime_error(*replaceError);
    replaced.push_back(list);
    profileList = list;
    return list;
  }
  // The logged form "pushKey slug=key" shows which key went out. refusePush maps a slug to the
  // error text thrown for it, and the call is still logged first.
  void pushKey(const std::string& key, const std::string& slug) override {
    calls.push_back("pushKey " + slug + "=" + key);
    if (auto it = refusePush.find(slug); it != refusePush.end()) {
      throw std::runtime_error(it->second);
    }
  }

  std::vector<ProviderConfig> providerList;
  std::vector<RoutingProfile> profileList;
  // Each error that is set makes the matching method throw std::runtime_error with that text, on
  // every call until it is reset.
  std::optional<std::string> providersError, profilesError, updateError, replaceError;
  std::map<std::string, std::string> refusePush;
  std::vector<std::string> calls;
  std::vector<ProviderUpdate> updates;
  // One entry per accepted replaceProfiles call, in call order.
  std::vector<std::vector<RoutingProfile>> replaced;
};

// Held through a shared_ptr so the test keeps a handle after the model takes ownership of the
// reader. reads counts calls to both methods, including calls that then throw.
struct SavedScript {
  std::vector<ProviderConfig> providers;
  std::vector<RoutingProfile> profiles;
  std::optional<std::string> providersError, profilesError;
  int reads = 0;
};

class FakeSaved : public SavedConfigReading {
 public:
  explicit FakeSaved(std::shared_ptr<SavedScript> s) : s_(std::move(s)) {}
  // The reader methods are const, yet the count still changes, because only the pointer is const,
  // not the script it points to.
  std::vector<ProviderConfig> savedProviders() const override {
    ++s_->reads;
    if (s_->providersError) throw std::runtime_error(*s_->providersError);
    return s_->providers;
  }
  std::vector<RoutingProfile> savedProfiles() const override {
    ++s_->reads;
    if (s_->profilesError) throw std::runtime_error(*s_->profilesError);
    return s_->profiles;
  }

 private:
  std::shared_ptr<SavedScript> s_;
};

class SettingsModelTest : public ::testing::Test {
 protected:
  // Passing withSaved false gives the model a null reader, which the constructor allows. The
  // observer appends each notified property name to heard, in order.
  std::unique_ptr<SettingsModel> make(bool withSaved = true) {
    auto model = std::make_unique<SettingsModel>(
        store, withSaved ? std::make_unique<FakeSaved>(saved) : nullptr, keychain);
    model->addObserver([this](std::string_view p) { heard.emplace_back(p); });
    return model;
  }
  // A live model with openai enabled (models m1, m2) and selected, and ollama enabled.
  std::unique_ptr<SettingsModel> live() {
    store->providerList = {provider("openai", true, {"m1", "m2"}),
                           provider("ollama", true, {"llama3"}, "local")};
    auto model = make();
    model->reload();
    // Clears the reload's own calls and notifications so that later assertions start from empty
    // logs.
    store->calls.clear();
    heard.clear();
    return model;
  }

  // These are fresh for each test. Tests that loop over cases replace store and keychain before
  // calling make or live, because a model keeps the pointers it was built with.
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<SavedScript> saved = std::make_shared<SavedScript>();
  std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
  std::vector<std::string> heard;
};

// A description carries the reason in parentheses. Source equality compares the reason, so
// saved("a") differs from saved("b"). Status equality compares the case as well as the text, and
// only a failed status counts as an error.
TEST(SettingsModelRecordsTest, SourceDescriptionsAndStatusMessages) {
  EXPECT_EQ(Source::saved("down").description(),
            "Gateway not reachable (down). Showing the configuration saved in the ledger, if "
            "any. Start the gateway to change it.");
  EXPECT_EQ(Source::unavailable("a; b").description(),
            "Gateway not reachable and no saved configuration could be read (a; b).");
  EXPECT_EQ(Source::notLoaded().description(), "Not loaded");
  EXPECT_EQ(Source::gateway().description(), "Live from the gateway socket");
  EXPECT_NE(Source::saved("a"), Source::saved("b"));
  EXPECT_TRUE(Status::failed("x").isError());
  EXPECT_FALSE(Status::saved("x").isError());
  EXPECT_FALSE(Status::info("x").isError());
  EXPECT_EQ(Status::info("x").message(), "x");
  EXPECT_NE(Status::info("x"), Status::saved("x"));
}

// By this table, cap trims spaces and tabs as well as U+00A0 and U+3000, and accepts one leading
// plus sign. "-0" is read as 0, but every other negative is rejected, as are fractions, exponents,
// a trailing newline, a lone sign and any value one past the largest int64_t.
TEST(SettingsModelRecordsTest, CapFieldsAndTexts) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"", 0},
      {" \t ", 0},
      {" 12 ", 12},
      {"+7", 7},
      {"-0", 0},
      {"1.5", {}},
      {"1e3", {}},
      {"-1", {}},
      {"abc", {}},
      {"+", {}},
      {"+-5", {}},
      {"12\n", {}},
      {"9223372036854775807", 9223372036854775807},
      {"9223372036854775808", {}},
      {"\u00a025\u3000", 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SettingsModel::cap(c.text), c.want);
  }
  EXPECT_EQ(SettingsModel::capText(0), "0 (no cap)");
  EXPECT_EQ(SettingsModel::capText(500), "500");
}

// "a, b,,c a\nb" is cut at commas, spaces and the newline into a, b, c, a, b. Empty pieces are
// dropped and each repeat keeps its first place, which gives a, b, c. from joins the models with
// ", ", writes the default monthly cap of 0 as "0", and always leaves the key empty.
TEST(SettingsModelRecordsTest, DraftModelListAndChoiceTexts) {
  SettingsModel::ProviderDraft draft;
  draft.models = "a, b,,c a\nb";
  EXPECT_EQ(draft.modelList(), (std::vector<std::string>{"a", "b", "c"}));
  SettingsModel::ModelChoice choice{"openai", "gpt-5", "payg"};
  EXPECT_EQ(choice.id(), "openai gpt-5");
  EXPECT_EQ(choice.title(), "openai/gpt-5");
  ProviderConfig config = provider("xai", true, {"g1", "g2"});
  config.dailyRequestCap = 3;
  auto made = SettingsModel::ProviderDraft::from(config);
  EXPECT_EQ(made.models, "g1, g2");
  EXPECT_EQ(made.dailyCap, "3");
  EXPECT_EQ(made.monthlyCap, "0");
  EXPECT_EQ(made.key, "");
}

// Before any reload, the test expects one unconfigured row per editable catalog entry, nine in
// all, with the first row, "anthropic", selected. The global scope is open with no hops, and there
// are no model choices because nothing is enabled.
TEST_F(SettingsModelTest, ConstructionReadsNothing) {
  auto model = make();
  EXPECT_TRUE(store->calls.empty());
  EXPECT_EQ(saved->reads, 0);
  ASSERT_EQ(model->providers().size(), 9u);
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(model->providers()[i], ProviderCatalog::editable()[i].unconfigured());
  }
  EXPECT_EQ(model->catalog(), ProviderCatalog::editable());
  EXPECT_EQ(model->tierAProviders(), TierAProvider::all());
  EXPECT_EQ(model->source(), Source::notLoaded());
  EXPECT_FALSE(model->isLive());
  EXPECT_EQ(model->status(), std::nullopt);
  EXPECT_EQ(model->selectedSlug(), "anthropic");
  EXPECT_EQ(model->draft(),
            SettingsModel::ProviderDraft::from(ProviderCatalog::editable()[0].unconfigured()));
  EXPECT_TRUE(model->hops().empty());
  EXPECT_EQ(model->editingScope(), "global");
  EXPECT_EQ(model->scopeInput(), "global");
  EXPECT_TRUE(model->modelChoices().empty());
}

// A reload that finds the same data notifies nothing, while editDraft and setScopeInput notify
// even when the value is unchanged. The second reload notifies only "hops", because it replaces
// the unsaved hop with the loaded global profile.
TEST_F(SettingsModelTest, AnUnchangedReloadIsSilentButInPlaceEditsAlwaysNotify) {
  auto model = live();
  model->reload();
  EXPECT_TRUE(heard.empty());
  model->editDraft([](auto&) {});
  model->setScopeInput("global");
  model->addFallbackHop("openai m1");
  EXPECT_EQ(heard, (std::vector<std::string>{"draft", "scopeInput", "hops"}));
  heard.clear();
  model->reload();  // drops the unsaved hop
  EXPECT_EQ(heard, std::vector<std::string>{"hops"});
}

// Rows follow catalog order, not gateway order. When "openai" appears twice, the later entry fills
// row 1. An empty tier or base URL is replaced by the catalog default, as the xai row (2) and the
// ollama row (8) show. The selection becomes the first enabled row, and the global profile's hops
// are loaded even though it is not first in the list.
TEST_F(SettingsModelTest, ALiveLoadShowsCatalogRowsWithDefaultsAndSelectsTheFirstEnabled) {
  ProviderConfig first = provider("openai", false);
  ProviderConfig later = provider("openai", true, {"gpt-5"});
  ProviderConfig blank = provider("xai", false);
  blank.tier = "";
  blank.baseURL = "";
  ProviderConfig local = provider("ollama", true, {}, "");
  local.baseURL = "";
  store->providerList = {
      provider("anthropic", false), first, provider("chatgpt", true), later, blank, local};
  store->profileList = {{"role:a", {hop("xai", "g")}}, {"global", {hop("openai", "gpt-5")}}};
  auto model = make();
  model->reload();

  EXPECT_EQ(store->calls, (std::vector<std::string>{"providers", "profiles"}));
  EXPECT_EQ(saved->reads, 0);
  EXPECT_EQ(model->source(), Source::gateway());
  ASSERT_EQ(model->providers().size(), 9u);
  EXPECT_EQ(model->providers()[1], later);
  EXPECT_EQ(model->providers()[2].tier, "payg");
  EXPECT_EQ(model->providers()[2].baseURL, "https://api.x.ai/v1");
  EXPECT_EQ(model->providers()[8].tier, "local");
  EXPECT_EQ(model->providers()[8].baseURL, "http://127.0.0.1:11434/v1");
  EXPECT_EQ(model->selectedSlug(), "openai");
  EXPECT_EQ(model->draft().models, "gpt-5");
  EXPECT_EQ(model->hops(), (std::vector<RoutingHop>{hop("openai", "gpt-5")}));

  // Later loads keep the user's choice.
  model->selectProvider("gemini");
  // This reload succeeds, yet "gemini" stays selected even though it is not enabled.
  model->reload();
  EXPECT_EQ(model->selectedSlug(), "gemini");
}

// Providers are read first, and if that read fails the gateway is not asked for profiles. A
// profiles failure after a good providers read also falls back to the saved copy, and that
// failure's text becomes the reason. If either saved read throws, or there is no reader, the
// source is unavailable with the failure texts joined by "; ". Nothing is then shown, and the
// selection stays at "anthropic".
TEST_F(SettingsModelTest, ReloadFallsBackToTheSavedCopyThenToNothing) {
  struct Case {
    const char* name;
    bool withSaved;
    bool failProviders;
    std::optional<std::string> savedError;
    Source want;
    std::vector<std::string> storeCalls;
  } cases[] = {
      {"saved copy", true, true, std::nullopt, Source::saved("socket gone"), {"providers"}},
      {"profiles fail too",
       true,
       false,
       std::nullopt,
       Source::saved("no profiles"),
       {"providers", "profiles"}},
      {"both fail",
       true,
       true,
       "disk error",
       Source::unavailable("socket gone; disk error"),
       {"providers"}},
      {"no saved reader",
       false,
       true,
       std::nullopt,
       Source::unavailable("socket gone"),
       {"providers"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store = std::make_shared<FakeStore>();
    saved = std::make_shared<SavedScript>();
    if (c.failProviders) store->providersError = "socket gone";
    // This is set in every case but matters only when the providers read succeeds, as in "profiles
    // fail too".
    store->profilesError = "no profiles";
    saved->providers = {provider("gemini", true, {"g"})};
    saved->profiles = {{"global", {hop("gemini", "g")}}};
    saved->profilesError = c.savedError;
    auto model = make(c.withSaved);
    model->reload();
    EXPECT_EQ(model->source(), c.want);
    EXPECT_EQ(store->calls, c.storeCalls);
    // Row 3 is the gemini row. It is enabled, with one hop and the selection on it, only when the
    // saved copy was actually shown.
    const bool shown = c.want.kind == Source::Case::saved;
    EXPECT_EQ(model->providers()[3].enabled, shown);
    EXPECT_EQ(model->hops().size(), shown ? 1u : 0u);
    EXPECT_EQ(model->selectedSlug(), shown ? "gemini" : "anthropic");
  }
}

// The first reload fixes the selection even when it shows nothing. A later successful load
// therefore does not move the selection to the first enabled row, here "openai".
TEST_F(SettingsModelTest, AFirstLoadThatFailsStillFixesTheSelection) {
  store->providersError = "down";
  saved->providersError = "locked";
  auto model = make();
  model->reload();
  EXPECT_EQ(model->selectedSlug(), "anthropic");
  store->providersError.reset();
  store->providerList = {provider("openai", true)};
  model->reload();
  EXPECT_EQ(model->source(), Source::gateway());
  EXPECT_EQ(model->selectedSlug(), "anthropic");
}

// A typed key survives a reload and an attempted slug edit. Selecting "chatgpt", an unknown slug,
// or the current row changes nothing and notifies nothing. Moving to another row clears the key,
// and moving back does not restore it.
TEST_F(SettingsModelTest, ATypedKeyStaysWithItsProviderOnly) {
  auto model = live();
  model->editDraft([](auto& d) { d.key = "sk-typed"; });
  model->reload();
  EXPECT_EQ(model->draft().key, "sk-typed");

  // An edit cannot move the draft, and its key, to another provider.
  model->editDraft([](auto& d) { d.slug = "anthropic"; });
  EXPECT_EQ(model->draft().slug, "openai");
  EXPECT_EQ(model->draft().key, "sk-typed");

  heard.clear();
  model->selectProvider("chatgpt");
  model->selectProvider("nope");
  model->selectProvider("openai");
  EXPECT_TRUE(heard.empty());
  model->selectProvider("gemini");
  EXPECT_EQ(model->draft().slug, "gemini");
  EXPECT_EQ(model->draft().key, "");
  model->selectProvider("openai");
  EXPECT_EQ(model->draft().key, "");
}

// Cap text that does not parse ("abc", "-5") leaves the stored caps of 10 and 20 in effect. " 7 "
// and "" apply as 7 and 0. The loop edits the same draft, so the second case starts from the first
// case's text.
TEST_F(SettingsModelTest, EffectiveProvidersAndChoicesFollowTheDraft) {
  store->providerList = {provider("openai", true, {"m1"}), provider("gemini", false, {"g"})};
  store->providerList[0].dailyRequestCap = 10;
  store->providerList[0].monthlyRequestCap = 20;
  auto model = make();
  model->reload();
  struct Case {
    const char* daily;
    const char* monthly;
    std::int64_t wantDaily;
    std::int64_t wantMonthly;
  } cases[] = {{"abc", "-5", 10, 20}, {" 7 ", "", 7, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.daily);
    model->editDraft([&](auto& d) {
      d.dailyCap = c.daily;
      d.monthlyCap = c.monthly;
    });
    auto config = model->config("openai");
    ASSERT_TRUE(config);
    EXPECT_EQ(config->dailyRequestCap, c.wantDaily);
    EXPECT_EQ(config->monthlyRequestCap, c.wantMonthly);
  }

  // Choices come from the draft's list with the repeat removed, not from the stored models;
  // disabling the draft then hides all of them.
  model->editDraft([](auto& d) { d.models = "m1, m2 m1"; });
  using Choice = SettingsModel::ModelChoice;
  EXPECT_EQ(model->modelChoices(),
            (std::vector<Choice>{{"openai", "m1", "payg"}, {"openai", "m2", "payg"}}));
  // A cleared tier is sent as the default, so the choices carry the default too.
  model->editDraft([](auto& d) {
    d.tier = "";
    d.enabled = false;
  });
  EXPECT_EQ(model->config("openai")->tier, "");
  EXPECT_TRUE(model->modelChoices().empty());
  model->editDraft([](auto& d) { d.enabled = true; });
  EXPECT_EQ(model->modelChoices().front().tier, "payg");
  EXPECT_EQ(model->config("nope"), std::nullopt);
}

// Without a live source, pushStoredSecrets fails before it reads the Keychain. When live, it reads
// one key per API-key provider, eight here, and "ollama" is skipped even when it has a key. Each
// push is followed by a providers and profiles reload. The sent count uses "key" for 1 and "keys"
// otherwise.
TEST_F(SettingsModelTest, PushStoredSecretsNeedsTheGatewayAndCountsWhatWasSent) {
  auto offline = make();
  offline->pushStoredSecrets();
  EXPECT_EQ(offline->status(), Status::failed("The gateway is not reachable, so no key was sent."));
  EXPECT_TRUE(keychain->calls.empty());

  auto model = live();
  model->pushStoredSecrets();
  EXPECT_EQ(model->status(), Status::info("Sent 0 saved keys from the Keychain to the gateway."));
  EXPECT_TRUE(model->keyStatus().empty());
  EXPECT_EQ(keychain->calls.size(), 8u);  // every API-key provider, not ollama
  EXPECT_EQ(store->calls, (std::vector<std::string>{"providers", "profiles"}));

  keychain->setProviderKey("xai", "x-1");
  keychain->setProviderKey("ollama", "o-1");
  store->calls.clear();
  model->pushStoredSecrets();
  EXPECT_EQ(model->status(), Status::info("Sent 1 saved key from the Keychain to the gateway."));
  EXPECT_EQ(store->calls, (std::vector<std::string>{"pushKey xai=x-1", "providers", "profiles"}));

  keychain->setProviderKey("kimi", "k-1");
  // A refused push is not counted, so the status still reports 1. That slug's key status records
  // the error with the key's text replaced by "[redacted]", while the other key is still pushed.
  store->refusePush["xai"] = "no: x-1";
  model->pushStoredSecrets();
  EXPECT_EQ(model->status(), Status::info("Sent 1 saved key from the Keychain to the gateway."));
  EXPECT_EQ(model->keyStatus().at("xai"), KeyStatus::savedPushFailed("no: [redacted]"));
  EXPECT_EQ(model->keyStatus().at("kimi"), KeyStatus::pushed());
}

// openScope trims surrounding white space (" global\n" opens "global") but leaves scopeInput as
// typed. The table accepts "global" alone, or a lowercase role, workflow or request prefix
// followed by 1 to 128 characters that may hold colons. Anything else sets the failed status and
// leaves the open scope unchanged.
TEST_F(SettingsModelTest, OpenScopeAcceptsOnlyWellFormedScopes) {
  store->providerList = {provider("openai", true, {"m1"})};
  store->profileList = {{"global", {hop("openai", "m1")}},
                        {"workflow:w", {hop("openai", "m1"), hop("openai", "m2")}}};
  auto model = make();
  model->reload();
  struct Case {
    std::string input;
    std::optional<std::string> opened;
  } cases[] = {
      {" global\n", "global"},
      {"workflow:w", "workflow:w"},
      {"request:a:b", "request:a:b"},
      {"role::x", "role::x"},
      {"role:" + std::string(128, 'k'), "role:" + std::string(128, 'k')},
      {"role:" + std::string(129, 'k'), std::nullopt},
      {"role:", std::nullopt},
      {"global:x", std::nullopt},
      {"team:x", std::nullopt},
      {":role:x", std::nullopt},
      {"Role:x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // Each case first reopens global and adds a hop, so that a valid open has an unsaved edit to
    // throw away. A valid open shows the loaded profile's hops, or none for a new scope.
    model->setScopeInput("global");
    model->openScope();
    model->addFallbackHop("openai m1");  // an unsaved edit, dropped by a valid open
    model->setScopeInput(c.input);
    heard.clear();
    model->openScope();
    EXPECT_EQ(model->scopeInput(), c.input);
    if (c.opened) {
      EXPECT_EQ(model->editingScope(), *c.opened);
      std::size_t want = *c.opened == "global" ? 1 : *c.opened == "workflow:w" ? 2 : 0;
      EXPECT_EQ(model->hops().size(), want);
    } else {
      EXPECT_EQ(model->status(),
                Status::failed("Use global or a scope such as role:gateway-agent."));
      EXPECT_EQ(model->editingScope(), "global");
    }
  }
}

// This builds the hops m1 (paid fallback on), llama3, m2. Adding a choice already present or one
// that is not offered, selecting an unknown primary, and any position outside 0..2 all do nothing
// and notify nothing.
TEST_F(SettingsModelTest, HopEditing) {
  auto model = live();
  model->selectPrimaryModel("openai m1");
  model->addFallbackHop("ollama llama3");
  model->addFallbackHop("openai m2");
  model->setAllowPaidFallback(true, 0);
  EXPECT_EQ(model->hops().size(), 3u);

  // Already present, or not a choice: nothing happens.
  heard.clear();
  model->addFallbackHop("openai m1");
  model->addFallbackHop("gemini g");
  model->selectPrimaryModel("gemini g");
  model->setCapacityPlan("p", 3);
  model->removeHop(-1);
  model->setAllowPaidFallback(true, 7);
  EXPECT_TRUE(heard.empty());

  // m2 moves to the front instead of being duplicated, giving m2, m1, llama3. The old first hop's
  // paid-fallback flag (on) goes to m2, and m1 keeps its own flag.
  model->selectPrimaryModel("openai m2");
  std::vector<RoutingHop> want = {
      {"openai", "m2", "payg", std::nullopt, true},
      {"openai", "m1", "payg", std::nullopt, true},
      {"ollama", "llama3", "local", std::nullopt, false},
  };
  EXPECT_EQ(model->hops(), want);
  EXPECT_EQ(model->primaryChoiceID(), "openai m2");
  EXPECT_EQ(model->primaryModelTitle(), "openai/m2");

  // The plan is stored untrimmed, and an empty plan clears it to none.
  model->setCapacityPlan(" plan-a ", 2);
  EXPECT_EQ(model->hops()[2].capacityPlan, " plan-a ");
  model->setCapacityPlan("", 2);
  EXPECT_EQ(model->hops()[2].capacityPlan, std::nullopt);
  model->removeHop(1);
  EXPECT_EQ(model->hops().size(), 2u);
  EXPECT_EQ(model->hops()[1].provider, "ollama");
  model->removeHop(0);
  model->removeHop(0);
  EXPECT_EQ(model->primaryChoiceID(), std::nullopt);
  EXPECT_EQ(model->primaryModelTitle(), "none selected");
}

// A hop to an enabled configured provider shows its caps, with 0 read as "0 (no cap)". The
// "chatgpt" hop shows TIER_A_DISABLED in place of caps. A disabled provider adds "provider
// disabled". A provider with no configuration ("muse") gets only the route and its empty tier, and
// positions outside the list give "".
TEST_F(SettingsModelTest, HopSummaries) {
  ProviderConfig openai = provider("openai", true, {"m"});
  openai.monthlyRequestCap = 500;
  ProviderConfig gemini = provider("gemini", false, {"g"});
  gemini.dailyRequestCap = 9;
  store->providerList = {openai, gemini};
  store->profileList = {
      {"global",
       {hop("openai", "m"), hop("chatgpt", "c"), hop("gemini", "g"), hop("muse", "x", "")}}};
  auto model = make();
  model->reload();
  EXPECT_EQ(model->hopSummary(0), "openai m, tier payg, daily cap 0 (no cap), monthly cap 500");
  EXPECT_EQ(model->hopSummary(1), "chatgpt c, tier payg, TIER_A_DISABLED");
  EXPECT_EQ(model->hopSummary(2),
            "gemini g, tier payg, daily cap 9, monthly cap 0 (no cap), provider disabled");
  EXPECT_EQ(model->hopSummary(3), "muse x, tier ");
  EXPECT_EQ(model->hopSummary(4), "");
  EXPECT_EQ(model->hopSummary(-1), "");
}

// Saving needs a live source. A not-loaded model and a model showing the saved copy both refuse
// with the same status, touch no collaborator and keep the typed key. Caps are then checked, daily
// before monthly, before anything is sent.
TEST_F(SettingsModelTest, SaveRefusesWithoutTheGatewayOrWithBadCaps) {
  auto offline = make();
  offline->save();
  EXPECT_EQ(offline->status(),
            Status::failed("Start the gateway to save settings. Nothing was saved."));

  // Showing the saved copy is not live either: nothing is sent, written or read.
  store->providersError = "socket gone";
  saved->providers = {provider("openai", true, {"m1"})};
  auto fromLedger = make();
  fromLedger->reload();
  ASSERT_EQ(fromLedger->source(), Source::saved("socket gone"));
  fromLedger->selectPrimaryModel("openai m1");
  fromLedger->editDraft([](auto& d) { d.key = "sk-1"; });
  store->calls.clear();
  const int reads = saved->reads;
  fromLedger->save();
  EXPECT_EQ(fromLedger->status(),
            Status::failed("Start the gateway to save settings. Nothing was saved."));
  EXPECT_TRUE(store->calls.empty());
  EXPECT_EQ(saved->reads, reads);
  EXPECT_TRUE(keychain->calls.empty());
  EXPECT_EQ(fromLedger->draft().key, "sk-1");
  store->providersError.reset();

  auto model = live();
  model->editDraft([](auto& d) {
    d.dailyCap = "1.5";
    d.monthlyCap = "x";
  });
  model->save();
  EXPECT_EQ(
      model->status(),
      Status::failed("Daily request cap must be a whole number, 0 or more. Nothing was saved."));
  model->editDraft([](auto& d) { d.dailyCap = "1"; });
  model->save();
  EXPECT_EQ(
      model->status(),
      Status::failed("Monthly request cap must be a whole number, 0 or more. Nothing was saved."));
  EXPECT_TRUE(store->calls.empty());
  EXPECT_TRUE(keychain->calls.empty());
}

// A successful save runs in this order: the provider update, the Keychain write, the key push, one
// replace of the whole profile list, and then a reload. The key is trimmed before it is stored and
// cleared from the draft afterwards. The edited global profile keeps its place between the role
// profiles, and the update carries the draft's models m1 and m2.
TEST_F(SettingsModelTest, SaveSendsProviderKeyAndProfilesInOrder) {
  store->profileList = {{"role:a", {hop("xai", "g")}},
                        {"global", {hop("openai", "old")}},
                        {"role:b", {hop("xai", "h")}}};
  auto model = live();
  model->selectPrimaryModel("openai m1");
  model->addFallbackHop("ollama llama3");
  model->removeHop(1);  // the old hop
  model->editDraft([](auto& d) {
    d.key = "  sk-new\n";
    d.baseURL = "   ";
    d.dailyCap = "";
    d.monthlyCap = " 25 ";
  });
  model->save();

  EXPECT_EQ(model->status(), Status::saved("Saved OpenAI and the global profile (2 hops). Key: "
                                           "Saved and sent to the gateway."));
  EXPECT_EQ(store->calls,
            (std::vector<std::string>{"updateProvider openai", "pushKey openai=sk-new",
                                      "replaceProfiles", "providers", "profiles"}));
  EXPECT_EQ(keychain->calls, std::vector<std::string>{"write provider:openai"});
  EXPECT_EQ(keychain->providerKey("openai"), "sk-new");
  EXPECT_EQ(model->draft().key, "");
  EXPECT_EQ(model->keyStatus().at("openai"), KeyStatus::pushed());
  ASSERT_EQ(store->updates.size(), 1u);
  const ProviderUpdate want{"openai", true, std::nullopt, "payg", 0, 25, {"m1", "m2"}};
  EXPECT_EQ(store->updates[0], want);
  ASSERT_EQ(store->replaced.size(), 1u);
  std::vector<RoutingProfile> sent = {
      {"role:a", {hop("xai", "g")}},
      {"global", {hop("openai", "m1"), hop("ollama", "llama3", "local")}},
      {"role:b", {hop("xai", "h")}}};
  EXPECT_EQ(store->replaced[0], sent);
}

// A newly opened scope that is not in the loaded list goes first in the sent list. Saving global
// with zero hops drops it from the list and keeps the others in order. The hop count uses "hop"
// for 1 and "hops" otherwise.
TEST_F(SettingsModelTest, SavePlacesAndDropsTheEditedProfile) {
  store->profileList = {{"global", {hop("openai", "m1")}}, {"role:a", {hop("openai", "m2")}}};
  auto model = live();
  model->setScopeInput("workflow:new");
  model->openScope();
  model->selectPrimaryModel("openai m2");
  model->save();
  ASSERT_EQ(store->replaced.size(), 1u);
  EXPECT_EQ(store->replaced[0][0].scope, "workflow:new");
  EXPECT_EQ(store->replaced[0].size(), 3u);
  EXPECT_EQ(model->status(), Status::saved("Saved OpenAI and the workflow:new profile (1 hop)."));

  model->setScopeInput("global");
  model->openScope();
  model->removeHop(0);
  model->save();
  EXPECT_EQ(store->replaced[1],
            (std::vector<RoutingProfile>{store->replaced[0][0], store->replaced[0][2]}));
  EXPECT_EQ(model->status(), Status::saved("Saved OpenAI and the global profile (0 hops)."));
}

// Hops to the draft's provider take the tier the update carries: the typed "included", or the
// catalog default "payg" once the field is cleared. The retier shows in hops even though
// replaceProfiles throws here, and the provider update was still made.
TEST_F(SettingsModelTest, SaveGivesHopsTheTierTheProviderUpdateCarries) {
  auto model = live();
  model->selectPrimaryModel("openai m1");
  model->editDraft([](auto& d) { d.tier = "included"; });
  model->addFallbackHop("openai m2");
  store->replaceError = "stop here";
  model->save();
  ASSERT_EQ(store->updates.size(), 1u);
  EXPECT_EQ(model->hops()[0].tier, "included");
  EXPECT_EQ(model->hops()[1].tier, "included");

  model->editDraft([](auto& d) { d.tier = ""; });
  model->save();
  EXPECT_EQ(store->updates[1].tier, "payg");
  EXPECT_EQ(model->hops()[0].tier, "payg");
  EXPECT_EQ(model->hops()[1].tier, "payg");
}

// Each case makes one step fail. A refused update stops everything, keeps the typed key untrimmed
// and reports failed. A failed Keychain write skips the push, keeps the key, and still saves. A
// refused push or refused profiles still clears the key, but refused profiles skip the reload.
// Each error text has the trimmed key replaced by "[redacted]".
TEST_F(SettingsModelTest, SaveReportsEachRefusalWithTheKeyRedacted) {
  struct Case {
    const char* name;
    std::string updateError;
    std::string failWrite;
    std::string refusePush;
    std::string replaceError;
    Status want;
    std::string draftKey;
    std::vector<std::string> calls;
    std::vector<std::string> keychainCalls;
  } cases[] = {
      {"update refused",
       "bad sk-9",
       "",
       "",
       "",
       Status::failed("OpenAI was not saved: bad [redacted]"),
       " sk-9 ",
       {"updateProvider openai"},
       {}},
      {"keychain write fails",
       "",
       "locked sk-9",
       "",
       "",
       Status::saved("Saved OpenAI and the global profile (1 hop). Key: Not saved: Keychain "
                     "write failed (locked [redacted])."),
       " sk-9 ",
       {"updateProvider openai", "replaceProfiles", "providers", "profiles"},
       {"write provider:openai"}},
      {"push refused",
       "",
       "",
       "refused ' sk-9 '",
       "",
       Status::saved("Saved OpenAI and the global profile (1 hop). Key: Saved, but the gateway "
                     "did not take it: refused ' [redacted] '."),
       "",
       {"updateProvider openai", "pushKey openai=sk-9", "replaceProfiles", "providers", "profiles"},
       {"write provider:openai"}},
      {"profiles refused",
       "",
       "",
       "",
       "profile \"global\" needs 1 to 16 hops sk-9",
       Status::failed("OpenAI was saved, but the fallback profile was not: profile \"global\" "
                      "needs 1 to 16 hops [redacted]. Key: Saved and sent to the gateway."),
       "",
       {"updateProvider openai", "pushKey openai=sk-9", "replaceProfiles"},
       {"write provider:openai"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store = std::make_shared<FakeStore>();
    keychain = std::make_shared<MemoryKeychain>();
    // The model is built and loaded before the faults are set, so the load itself succeeds.
    auto model = live();
    if (!c.updateError.empty()) store->updateError = c.updateError;
    if (!c.failWrite.empty()) keychain->failWrites["provider:openai"] = c.failWrite;
    if (!c.refusePush.empty()) store->refusePush["openai"] = c.refusePush;
    if (!c.replaceError.empty()) store->replaceError = c.replaceError;
    model->selectPrimaryModel("openai m1");
    model->editDraft([](auto& d) { d.key = " sk-9 "; });
    model->save();
    EXPECT_EQ(model->status(), c.want);
    EXPECT_EQ(model->draft().key, c.draftKey);
    EXPECT_EQ(store->calls, c.calls);
    EXPECT_EQ(keychain->calls, c.keychainCalls);
  }
}

// The local row takes no key: a typed key is neither written nor pushed, and the status has no
// "Key:" part. A cleared tier is sent as the row's default, "local".
TEST_F(SettingsModelTest, SaveOfTheLocalRowTakesNoKey) {
  auto model = live();
  model->selectProvider("ollama");
  model->editDraft([](auto& d) {
    d.key = "typed";
    d.tier = "";
  });
  model->selectPrimaryModel("ollama llama3");
  model->save();
  EXPECT_EQ(model->status(), Status::saved("Saved Ollama (local) and the global profile (1 hop)."));
  EXPECT_TRUE(keychain->calls.empty());
  EXPECT_EQ(store->updates.at(0).tier, "local");
  // The cleared tier reaches the hop as the update carries it, not empty.
  ASSERT_EQ(store->replaced.size(), 1u);
  EXPECT_EQ(store->replaced[0][0].hops, std::vector<RoutingHop>{hop("ollama", "llama3", "local")});
  EXPECT_EQ(store->calls, (std::vector<std::string>{"updateProvider ollama", "replaceProfiles",
                                                    "providers", "profiles"}));
}

// A gateway that goes away right after it took the profiles.
class StoreGoneAfterReplace : public FakeStore {
 public:
  // Setting the error before delegating lets the replace succeed while the reload that save runs
  // next fails to read providers.
  std::vector<RoutingProfile> replaceProfiles(const std::vector<RoutingProfile>& list) override {
    providersError = "gone";
    return FakeStore::replaceProfiles(list);
  }
};

// The reload after a save falls back to the saved copy, yet the model still shows the hops it just
// sent instead of the saved copy's stale global profile. The source turns saved("gone"), and the
// status still reports the save.
TEST_F(SettingsModelTest, HopsJustSavedSurviveAReloadFromTheSavedCopy) {
  store = std::make_shared<StoreGoneAfterReplace>();
  saved->profiles = {{"global", {hop("openai", "stale")}}};
  auto model = live();
  model->selectPrimaryModel("openai m2");
  model->save();
  EXPECT_EQ(model->source(), Source::saved("gone"));
  EXPECT_EQ(model->hops(), std::vector<RoutingHop>{hop("openai", "m2")});
  EXPECT_EQ(model->status(), Status::saved("Saved OpenAI and the global profile (1 hop)."));
}

}  // namespace
}  // namespace PlexmoorCore
