// The settings and menu-bar models against the real gateway: a save reaches it, its
// refusals come back as the status line, the saved copy in its ledger file stands in
// once it stops, and keys the menu bar takes reach it after a start.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "PlexmoorCore/PlexmoorCore.h"
#include "PlexmoorTesting/gateway_control.h"
#include "PlexmoorTesting/ledger_fixture.h"
#include "PlexmoorTesting/management_client.h"
#include "PlexmoorTesting/memory_keychain.h"

namespace PlexmoorCore {
namespace {

using PlexmoorTesting::GatewayProcessControl;
using PlexmoorTesting::ManagementClient;
using PlexmoorTesting::MemoryKeychain;
using PlexmoorTesting::TempDir;

std::optional<ProviderConfig> listed(ManagementClient& client, const std::string& slug) {
  for (ProviderConfig& p : client.providers()) {
    if (p.slug == slug) return p;
  }
  return std::nullopt;
}

class NoLoginItem : public LoginItemControlling {
 public:
  bool isEnabled() const override { return false; }
  void setEnabled(bool) override {}
};

TEST(SettingsEndToEndTest, SaveFallBackToTheLedgerAndPushKeysFromTheMenuBar) {
  TempDir dir;
  auto control = std::make_shared<GatewayProcessControl>(dir.path() / "home");
  control->start();
  const std::string socket = control->process()->socketPath();
  const std::string ledger = control->process()->ledgerPath();
  auto client = std::make_shared<ManagementClient>(socket);
  auto keychain = std::make_shared<MemoryKeychain>();

  SettingsModel model(client, std::make_unique<SQLiteConfigReader>(ledger), keychain);
  model.reload();
  ASSERT_EQ(model.source(), SettingsModel::Source::gateway());

  // A provider with a new key and a two-hop global profile.
  model.selectProvider("openai");
  model.editDraft([](auto& d) {
    d.enabled = true;
    d.models = "gpt-5, gpt-5-mini";
    d.dailyCap = " 50 ";
    d.key = " sk-live-1 ";
  });
  model.selectPrimaryModel("openai gpt-5");
  model.addFallbackHop("openai gpt-5-mini");
  model.setAllowPaidFallback(true, 1);
  model.save();
  ASSERT_EQ(model.status(), SettingsModel::Status::saved(
                                "Saved OpenAI and the global profile (2 hops). Key: Saved and "
                                "sent to the gateway."));
  EXPECT_EQ(keychain->providerKey("openai"), "sk-live-1");
  std::optional<ProviderConfig> openai = listed(*client, "openai");
  ASSERT_TRUE(openai);
  EXPECT_TRUE(openai->hasKey);
  EXPECT_EQ(openai->dailyRequestCap, 50);
  const std::vector<RoutingProfile> stored = client->profiles();
  const std::vector<RoutingProfile> want = {
      {"global",
       {{"openai", "gpt-5", "payg", std::nullopt, false},
        {"openai", "gpt-5-mini", "payg", std::nullopt, true}}}};
  EXPECT_EQ(stored, want);
  EXPECT_EQ(model.hops(), want[0].hops);

  // Seventeen hops: the provider update is stored, the profile list is refused.
  std::string models;
  for (int i = 1; i <= 17; ++i) models += "m" + std::to_string(i) + " ";
  model.editDraft([&](auto& d) { d.models = models; });
  model.selectPrimaryModel("openai m1");
  for (int i = 2; i <= 17; ++i) model.addFallbackHop("openai m" + std::to_string(i));
  ASSERT_EQ(model.hops().size(), 19u);
  model.removeHop(1);
  model.removeHop(1);
  model.save();
  EXPECT_EQ(model.status(),
            SettingsModel::Status::failed("OpenAI was saved, but the fallback profile was not: "
                                          "profile \"global\" needs 1 to 16 hops."));
  EXPECT_EQ(client->profiles(), stored);
  EXPECT_EQ(listed(*client, "openai")->models.size(), 17u);

  model.reload();
  std::vector<ProviderConfig> live = model.providers();
  const std::vector<RoutingHop> liveHops = model.hops();
  EXPECT_EQ(liveHops, want[0].hops);

  // With the gateway stopped a new model shows the copy saved in the ledger file, which
  // knows nothing of keys.
  control->stop();
  SettingsModel offline(client, std::make_unique<SQLiteConfigReader>(ledger), keychain);
  offline.reload();
  EXPECT_EQ(offline.source().kind, SettingsModel::Source::Case::saved);
  for (ProviderConfig& p : live) p.hasKey = false;
  EXPECT_EQ(offline.providers(), live);
  EXPECT_EQ(offline.hops(), liveHops);
  EXPECT_EQ(SQLiteConfigReader(ledger).savedProfiles(), stored);
  EXPECT_EQ(offline.selectedSlug(), "openai");
  offline.save();
  EXPECT_EQ(offline.status(), SettingsModel::Status::failed(
                                  "Start the gateway to save settings. Nothing was saved."));

  // The menu bar keeps a key while the gateway is stopped and pushes every stored key
  // after it started it.
  MenuBarModel menu(std::make_unique<SQLiteLedgerReader>(ledger), keychain, control,
                    std::make_shared<NoLoginItem>(), std::make_unique<SystemClock>(), {},
                    std::nullopt);
  EXPECT_FALSE(menu.gatewayRunning());
  menu.addKey("x-1\n", "xai");
  EXPECT_EQ(menu.keyStatus().at("xai"), KeyStatus::savedGatewayStopped());
  menu.startGateway();
  ASSERT_TRUE(menu.gatewayRunning()) << menu.gatewayError().value_or("");
  EXPECT_EQ(menu.keyStatus().at("xai"), KeyStatus::pushed());
  EXPECT_EQ(menu.keyStatus().at("openai"), KeyStatus::pushed());
  EXPECT_TRUE(listed(*client, "xai")->hasKey);
  EXPECT_TRUE(listed(*client, "openai")->hasKey);
  menu.addKey("g-1", "gemini");
  EXPECT_EQ(menu.keyStatus().at("gemini"), KeyStatus::pushed());
  EXPECT_TRUE(listed(*client, "gemini")->hasKey);
  menu.stopGateway();
  EXPECT_FALSE(menu.gatewayRunning());
}

}  // namespace
}  // namespace PlexmoorCore
