// The records against the real gateway: what its management API sends decodes, what
// the records encode is taken, and the ledger file it saved reads back the same.

#include <gtest/gtest.h>
#include <unicode/ucal.h>
#include <unicode/uloc.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>

#include "PlexmoorCore/PlexmoorCore.h"
#include "PlexmoorTesting/gateway_process.h"
#include "PlexmoorTesting/ledger_fixture.h"

namespace PlexmoorCore {
namespace {

using PlexmoorTesting::GatewayProcess;
using PlexmoorTesting::ManagementClient;
using PlexmoorTesting::TempDir;

// Linear scan by id. The returned pointer points into `list`, so it is valid only while that
// vector lives unchanged. Callers assert it is non-null before using it.
const ExecutionCapability* find(const std::vector<ExecutionCapability>& list,
                                const std::string& id) {
  for (const ExecutionCapability& c : list) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

// One body, because each phase relies on what earlier ones stored in the same gateway process.
// Configuration and usage feed the capability checks, and the final stop is what allows the ledger
// file to be read.
TEST(ConnectionRecordsEndToEndTest, LiveGatewayAndSavedLedgerAgree) {
  UErrorCode icu = U_ZERO_ERROR;
  // The previous default is copied before it is changed, so it can be restored at the end of the
  // test.
  const std::string savedLocale = uloc_getDefault();
  // Pins ICU's default locale so any locale-dependent text in the summaries checked below is
  // predictable.
  uloc_setDefault("en_US", &icu);
  ASSERT_TRUE(U_SUCCESS(icu));

  TempDir dir;
  GatewayProcess gateway(dir.path() / "home");
  auto client = std::make_shared<ManagementClient>(gateway.socketPath());
  // Both interfaces share ownership of the one client, so the test can also post raw JSON through
  // `client`.
  std::shared_ptr<GatewayConfigStoring> config = client;
  std::shared_ptr<ExecutionCapabilityReading> reader = client;

  // Configure two providers; the update's reply carries only the stored configuration.
  const ProviderConfig openai = config->updateProvider(
      {"openai", true, std::nullopt, "payg", 50, 1000, {"gpt-5", "gpt-5-mini"}});
  EXPECT_EQ(openai.slug, "openai");
  EXPECT_TRUE(openai.enabled);
  EXPECT_EQ(openai.dailyRequestCap, 50);
  EXPECT_EQ(openai.models, (std::vector<std::string>{"gpt-5", "gpt-5-mini"}));
  EXPECT_FALSE(openai.hasKey);
  config->updateProvider({"ollama", true, "http://127.0.0.1:11434/v1", "local", 0, 0, {"llama3"}});
  config->pushKey("sk-e2e-0123456789abcdef", "openai");

  // An unknown provider is refused with the gateway's own message.
  try {
    // Must throw ManagementError with status 404. Any other exception type, or no exception at
    // all, is recorded as a failure.
    config->updateProvider({"acme", true, std::nullopt, "payg", 0, 0, {}});
    ADD_FAILURE() << "stored an unknown provider";
  } catch (const PlexmoorTesting::ManagementError& e) {
    EXPECT_EQ(e.status(), 404) << e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }

  // A manual allowance and a status-line reading, so capabilities carry usage.
  const auto reset = std::chrono::system_clock::now() + std::chrono::hours(48);
  // 48 hours ahead keeps the reset in the future. Formatted in UTC as 20 characters plus the
  // terminator, well inside the 32-byte buffer.
  const std::time_t resetTime = std::chrono::system_clock::to_time_t(reset);
  std::tm utc{};
  gmtime_r(&resetTime, &utc);
  char resetText[32];
  std::strftime(resetText, sizeof resetText, "%Y-%m-%dT%H:%M:%SZ", &utc);
  boost::json::object allowance{
      {"provider", "anthropic"}, {"account", "me"},    {"plan", "max"}, {"kind", "5h"},
      {"unit", "percent"},       {"tier", "included"}, {"used", 10},    {"limit", 100},
      {"resets_at", resetText}};
  client->post("/v1/usage/allowances", allowance);
  // The status-line reading gives the same instant as whole seconds since the epoch rather than as
  // text.
  const auto resetSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(reset.time_since_epoch()).count();
  boost::json::object statusline{
      {"rate_limits", {{"five_hour", {{"used_percentage", 42.5}, {"resets_at", resetSeconds}}}}}};
  client->post("/v1/usage/statusline", statusline);

  // A two-hop profile with a capacity plan comes back equal.
  const std::string planID = "manual:anthropic:included:me:max";
  const std::vector<RoutingProfile> profiles = {
      {"global",
       {{"anthropic", "claude-sonnet", "included", planID, false},
        {"openai", "gpt-5", "payg", std::nullopt, true}}},
      {"role:reviewer", {{.provider = "ollama", .model = "llama3", .tier = "local"}}},
  };
  // The reply and a separate read are both compared, so the update path and the read path are each
  // checked.
  EXPECT_EQ(config->replaceProfiles(profiles), profiles);
  EXPECT_EQ(config->profiles(), profiles);

  // The built-in providers in slug order, each with its key state.
  const std::vector<ProviderConfig> live = config->providers();
  std::vector<std::string> slugs;
  for (const ProviderConfig& p : live) slugs.push_back(p.slug);
  // The live list holds every built-in provider in slug order, not only the two configured above.
  EXPECT_EQ(slugs, (std::vector<std::string>{"anthropic", "chatgpt", "dashscope", "gemini", "kimi",
                                             "nvidia", "ollama", "openai", "openrouter", "xai",
                                             "xai-oauth"}));
  for (const ProviderConfig& p : live) {
    SCOPED_TRACE(p.slug);
    EXPECT_EQ(p.hasKey, p.slug == "openai");
    EXPECT_EQ(p.local, p.slug == "ollama");
    EXPECT_EQ(p.tierA, p.slug == "chatgpt" || p.slug == "xai-oauth");
  }
  const auto liveOpenAI = std::find_if(live.begin(), live.end(),
                                       [](const ProviderConfig& p) { return p.slug == "openai"; });
  ASSERT_NE(liveOpenAI, live.end());
  // Compared with the update's reply rather than a literal, since the update sent no base URL.
  EXPECT_EQ(liveOpenAI->baseURL, openai.baseURL);
  EXPECT_EQ(liveOpenAI->monthlyRequestCap, 1000);

  // The capability entries and their texts.
  const std::vector<ExecutionCapability> caps = reader->capabilities();
  const ExecutionCapability* gw = find(caps, "gateway:openai");
  ASSERT_NE(gw, nullptr);
  EXPECT_EQ(gw->status, "configured");
  EXPECT_EQ(gw->identity, "api_key_present");
  EXPECT_EQ(gw->title(), "OpenAI");
  EXPECT_EQ(gw->fundingLabel(), "Separate API billing");
  EXPECT_EQ(gw->routeDetail(), "API key loaded. Requests can incur provider charges.");
  EXPECT_EQ(gw->modelDetail(), "gpt-5, gpt-5-mini");
  EXPECT_FALSE(gw->canRunOnPlan());
  const ExecutionCapability* local = find(caps, "gateway:ollama");
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->fundingLabel(), "Local model");
  EXPECT_EQ(local->routeDetail(), "Configured on this Mac.");
  const ExecutionCapability* dashscope = find(caps, "gateway:dashscope");
  ASSERT_NE(dashscope, nullptr);
  EXPECT_EQ(dashscope->toolDetail(), "Tool calls require non-streaming requests.");
  const ExecutionCapability* muse = find(caps, "subscription:muse");
  ASSERT_NE(muse, nullptr);
  EXPECT_EQ(muse->title(), "Muse");
  EXPECT_EQ(muse->fundingLabel(), "Plan execution unavailable");

  const ExecutionCapability* manual = find(caps, "ledger:manual:anthropic:included:me");
  ASSERT_NE(manual, nullptr);
  EXPECT_EQ(manual->title(), "anthropic / me");
  EXPECT_EQ(manual->fundingLabel(), "Usage only");
  EXPECT_EQ(manual->routeDetail(), "Reports allowances for this account.");
  ASSERT_TRUE(manual->plans && manual->plans->size() == 1);
  EXPECT_EQ((*manual->plans)[0].id, planID);
  ASSERT_TRUE(manual->usage && manual->usage->size() == 1);
  const std::string manualSummary = (*manual->usage)[0].summary();
  EXPECT_EQ(manualSummary.rfind("5h \u00b7 Manual estimate \u00b7 estimated \u00b7 read ", 0), 0u)
      << manualSummary;

  const ExecutionCapability* claude = find(caps, "ledger:claude-code");
  ASSERT_NE(claude, nullptr);
  EXPECT_EQ(claude->title(), "Claude");
  ASSERT_TRUE(claude->usage && claude->usage->size() == 2);
  EXPECT_EQ((*claude->usage)[0].kind, "5h");
  EXPECT_EQ((*claude->usage)[0].summary().rfind(
                "5h \u00b7 Claude Code status line \u00b7 exact \u00b7 read ", 0),
            0u)
      << (*claude->usage)[0].summary();
  EXPECT_EQ((*claude->usage)[1].summary(), "7d \u00b7 Claude Code status line \u00b7 no reading");

  // With the gateway stopped, the ledger file holds the same configuration.
  const std::vector<RoutingProfile> liveProfiles = config->profiles();
  // stop() returns the exit code; the process's stderr is shown if it is not 0.
  ASSERT_EQ(gateway.stop(), 0) << gateway.stderrText();
  SQLiteConfigReader saved(gateway.ledgerPath());
  const std::vector<ProviderConfig> savedProviders = saved.savedProviders();
  // Only the two providers sent through updateProvider are in the ledger; the rest of the live
  // list comes from the gateway's built-ins.
  ASSERT_EQ(savedProviders.size(), 2u);
  for (const ProviderConfig& s : savedProviders) {
    SCOPED_TRACE(s.slug);
    const auto it = std::find_if(live.begin(), live.end(),
                                 [&](const ProviderConfig& p) { return p.slug == s.slug; });
    ASSERT_NE(it, live.end());
    ProviderConfig expected = *it;
    expected.hasKey = false;  // the ledger never knows about keys
    EXPECT_EQ(s, expected);
  }
  EXPECT_EQ(saved.savedProfiles(), liveProfiles);

  uloc_setDefault(savedLocale.c_str(), &icu);
}

}  // namespace
}  // namespace PlexmoorCore
