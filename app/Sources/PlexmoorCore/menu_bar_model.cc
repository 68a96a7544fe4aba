/*
 * Holds the state the menu bar shows and turns user actions into calls on the ledger reader,
 * Keychain, gateway, login item and clock. Most state changes go through assign, assignAlways or
 * mutate under a property name. Most collaborator failures are caught and stored as error text or
 * as a per-provider key status. Keys are written to the Keychain first and pushed to the gateway
 * only while it runs. Starting the gateway refreshes and pushes every stored key.
 */
#include "PlexmoorCore/menu_bar_model.h"

#include <algorithm>
#include <utility>

#include "PlexmoorCore/error_text.h"
#include "PlexmoorCore/hashing.h"
#include "PlexmoorCore/keychain_item.h"
#include "PlexmoorCore/stored_keys.h"
#include "PlexmoorCore/white_space.h"

namespace PlexmoorCore {

MenuBarModel::MenuBarModel(std::unique_ptr<LedgerReading> ledger,
                           std::shared_ptr<KeychainStoring> keychain,
                           std::shared_ptr<GatewayControlling> gateway,
                           std::shared_ptr<LoginItemControlling> loginItem,
                           std::unique_ptr<ClockProviding> clock,
                           std::vector<std::string> availableModels,
                           std::optional<std::string> globalDefaultModel)
    : available_models_(std::move(availableModels)),
      global_default_model_(std::move(globalDefaultModel)),
      buttons_{{"chatgpt", "ChatGPT", true, false}, {"xai-oauth", "xAI (Grok)", true, false}},
      tier_c_providers_(TierCProvider::all()),
      ledger_(std::move(ledger)),
      keychain_(std::move(keychain)),
      gateway_(std::move(gateway)),
      login_item_(std::move(loginItem)),
      clock_(std::move(clock)) {
  // Both flags are read before refresh, which rereads only the gateway flag; every member,
  // including ledger_ and clock_, is initialized by now.
  launch_at_login_ = login_item_->isEnabled();
  gateway_running_ = gateway_->isRunning();
  refresh();
}

void MenuBarModel::refresh() {
  assign(gateway_running_, gateway_->isRunning(), "gatewayRunning");
  std::vector<PlanWindow> windows;
  try {
    windows = ledger_->windows();
    assign(ledger_error_, std::nullopt, "ledgerError");
  } catch (...) {
    // A failing ledger still yields a snapshot, built from no windows, so rows and label are reset
    // rather than left stale.
    windows.clear();
    assign(ledger_error_, currentErrorText(), "ledgerError");
  }
  WidgetSnapshot snapshot = WidgetSnapshot::make(windows, clock_->now());
  assign(widget_snapshot_, snapshot, "widgetSnapshot");
  assign(rows_, snapshot.medium, "rows");
  assign(status_label_, snapshot.label, "statusLabel");
}

void MenuBarModel::replaceLedger(std::unique_ptr<LedgerReading> ledger) {
  // Readers cannot be compared, so a new one always notifies.
  assignAlways(ledger_, std::move(ledger), "ledger");
  refresh();
}

void MenuBarModel::selectGlobalDefaultModel(const std::string& model) {
  // Names outside available_models_ are ignored without any error state.
  if (std::find(available_models_.begin(), available_models_.end(), model) ==
      available_models_.end()) {
    return;
  }
  assign(global_default_model_, model, "globalDefaultModel");
}

void MenuBarModel::connectTierA(const std::string&) {}

void MenuBarModel::addKey(const std::string& key, const std::string& provider) {
  const bool known = std::any_of(tier_c_providers_.begin(), tier_c_providers_.end(),
                                 [&](const TierCProvider& p) { return p.slug == provider; });
  // A slug that is not among the Tier C providers is dropped without any status.
  if (!known) return;
  const std::string trimmed(trimmingWhiteSpace(key));
  if (trimmed.empty()) {
    setKeyStatus(provider, KeyStatus::failed("the key is empty"));
    return;
  }
  const KeychainItem item = KeychainItem::provider(provider);
  try {
    keychain_->write(trimmed, item.service, item.account);
  } catch (...) {
    // The untrimmed key as typed is passed to redactingKey, and no push is tried after a failed
    // write.
    setKeyStatus(provider, KeyStatus::failed("Keychain write failed (" +
                                             redactingKey(currentErrorText(), key) + ")"));
    return;
  }
  // The key is saved before this check, so with the gateway stopped it stays stored for
  // pushStoredKeys on the next start.
  if (gateway_->isRunning()) {
    push(trimmed, provider, key);
  } else {
    setKeyStatus(provider, KeyStatus::savedGatewayStopped());
  }
}

void MenuBarModel::push(const std::string& key, const std::string& slug,
                        const std::string& redactFrom) {
  // `redactFrom` is the text stripped from error messages, which may differ from the trimmed `key`
  // that is sent.
  try {
    gateway_->pushKey(key, slug);
  } catch (...) {
    setKeyStatus(slug, KeyStatus::savedPushFailed(redactingKey(currentErrorText(), redactFrom)));
    return;
  }
  setKeyStatus(slug, KeyStatus::pushed());
}

void MenuBarModel::startGateway() {
  try {
    gateway_->start();
    assign(gateway_error_, std::nullopt, "gatewayError");
  } catch (...) {
    assign(gateway_error_, currentErrorText(), "gatewayError");
  }
  // The running flag is reread even after a failure, and only a running gateway triggers the
  // refresh and the key push.
  assign(gateway_running_, gateway_->isRunning(), "gatewayRunning");
  if (gateway_running_) {
    refresh();
    pushStoredKeys();
  }
}

void MenuBarModel::pushStoredKeys() {
  std::vector<std::string> slugs;
  for (const TierCProvider& p : tier_c_providers_) slugs.push_back(p.slug);
  std::map<std::string, KeyStatus> statuses = StoredKeys::push(
      slugs, *keychain_,
      [this](const std::string& key, const std::string& slug) { gateway_->pushKey(key, slug); });
  mutate(key_status_, "keyStatus", [&](std::map<std::string, KeyStatus>& map) {
    // Only slugs that StoredKeys::push returned are replaced; other entries keep their last
    // status.
    for (auto& [slug, status] : statuses) map.insert_or_assign(slug, std::move(status));
  });
}

void MenuBarModel::stopGateway() {
  // Unlike startGateway, there is no try here: an exception from stop reaches the caller before
  // gatewayRunning is reread.
  gateway_->stop();
  assign(gateway_running_, gateway_->isRunning(), "gatewayRunning");
}

void MenuBarModel::setLaunchAtLogin(bool enabled) {
  try {
    login_item_->setEnabled(enabled);
    assign(launch_at_login_error_, std::nullopt, "launchAtLoginError");
  } catch (...) {
    assign(launch_at_login_error_, currentErrorText(), "launchAtLoginError");
  }
  // Reading isEnabled back means that after a failed change launchAtLogin shows the real setting,
  // not the requested one.
  assign(launch_at_login_, login_item_->isEnabled(), "launchAtLogin");
}

void MenuBarModel::setKeyStatus(const std::string& slug, KeyStatus status) {
  mutate(key_status_, "keyStatus", [&](std::map<std::string, KeyStatus>& map) {
    map.insert_or_assign(slug, std::move(status));
  });
}

}  // namespace PlexmoorCore

std::size_t std::hash<PlexmoorCore::TierAConnectButton>::operator()(
    const PlexmoorCore::TierAConnectButton& button) const noexcept {
  std::size_t seed = 0;
  // All four fields are combined in a fixed order, so buttons equal field by field hash alike.
  PlexmoorCore::hashCombine(seed, button.slug);
  PlexmoorCore::hashCombine(seed, button.title);
  PlexmoorCore::hashCombine(seed, button.isVisible);
  PlexmoorCore::hashCombine(seed, button.isEnabled);
  return seed;
}
