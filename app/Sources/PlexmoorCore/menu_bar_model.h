#ifndef PLEXMOOR_CORE_MENU_BAR_MODEL_H_
#define PLEXMOOR_CORE_MENU_BAR_MODEL_H_

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PlexmoorCore/allowance_rows.h"
#include "PlexmoorCore/clocks.h"
#include "PlexmoorCore/collaborators.h"
#include "PlexmoorCore/observation.h"
#include "PlexmoorCore/provider_catalog.h"
#include "PlexmoorCore/widget_snapshot.h"

namespace PlexmoorCore {

// A subscription sign-in button of the menu bar.
struct TierAConnectButton {
  std::string slug;
  std::string title;
  bool isVisible = false;
  bool isEnabled = false;

  bool operator==(const TierAConnectButton&) const = default;
  const std::string& id() const { return slug; }
};

// The state behind the menu-bar item: the status label and allowance rows read from the
// ledger file, the gateway's running state with start and stop, launch at login, the
// global default model, adding API keys and the outcome per provider. Main thread only.
// Observers hear "statusLabel", "rows", "widgetSnapshot", "ledgerError",
// "globalDefaultModel", "launchAtLogin", "launchAtLoginError", "keyStatus",
// "gatewayRunning", "gatewayError" and "ledger". No operation throws: a collaborator's
// failure is kept as text.
class MenuBarModel : public Observable {
 public:
  // Every collaborator must be non-null. Reads the login item and the gateway's state,
  // then refreshes.
  MenuBarModel(std::unique_ptr<LedgerReading> ledger, std::shared_ptr<KeychainStoring> keychain,
               std::shared_ptr<GatewayControlling> gateway,
               std::shared_ptr<LoginItemControlling> loginItem,
               std::unique_ptr<ClockProviding> clock, std::vector<std::string> availableModels,
               std::optional<std::string> globalDefaultModel);

  const std::string& statusLabel() const { return status_label_; }
  const std::vector<DropdownRow>& rows() const { return rows_; }
  const WidgetSnapshot& widgetSnapshot() const { return widget_snapshot_; }
  const std::optional<std::string>& ledgerError() const { return ledger_error_; }
  const std::vector<std::string>& availableModels() const { return available_models_; }
  const std::optional<std::string>& globalDefaultModel() const { return global_default_model_; }
  bool tierAOAuth() const { return false; }
  const std::vector<TierAConnectButton>& tierAConnectButtons() const { return buttons_; }
  bool launchAtLogin() const { return launch_at_login_; }
  const std::optional<std::string>& launchAtLoginError() const { return launch_at_login_error_; }
  const std::vector<TierCProvider>& tierCProviders() const { return tier_c_providers_; }
  const std::map<std::string, KeyStatus>& keyStatus() const { return key_status_; }
  bool gatewayRunning() const { return gateway_running_; }
  const std::optional<std::string>& gatewayError() const { return gateway_error_; }

  // Reads the gateway's state and the ledger's windows again.
  void refresh();
  void replaceLedger(std::unique_ptr<LedgerReading> ledger);
  // Takes `model` only when it is one of availableModels exactly.
  void selectGlobalDefaultModel(const std::string& model);
  // Subscription sign-in is not available in this version: does nothing.
  void connectTierA(const std::string& slug);
  // Stores a key of an API-key provider, trimmed, and sends it when the gateway runs.
  // Other slugs are ignored.
  void addKey(const std::string& key, const std::string& provider);
  void startGateway();
  void stopGateway();
  void setLaunchAtLogin(bool enabled);

 private:
  void setKeyStatus(const std::string& slug, KeyStatus status);
  // `redactFrom` is the key as the user gave it, so that neither form shows in an error.
  void push(const std::string& key, const std::string& slug, const std::string& redactFrom);
  void pushStoredKeys();

  std::string status_label_{StatusLabel::empty};
  std::vector<DropdownRow> rows_;
  WidgetSnapshot widget_snapshot_;
  std::optional<std::string> ledger_error_;
  std::vector<std::string> available_models_;
  std::optional<std::string> global_default_model_;
  std::vector<TierAConnectButton> buttons_;
  bool launch_at_login_ = false;
  std::optional<std::string> launch_at_login_error_;
  std::vector<TierCProvider> tier_c_providers_;
  std::map<std::string, KeyStatus> key_status_;
  bool gateway_running_ = false;
  std::optional<std::string> gateway_error_;
  std::unique_ptr<LedgerReading> ledger_;
  std::shared_ptr<KeychainStoring> keychain_;
  std::shared_ptr<GatewayControlling> gateway_;
  std::shared_ptr<LoginItemControlling> login_item_;
  std::unique_ptr<ClockProviding> clock_;
};

}  // namespace PlexmoorCore

template <>
struct std::hash<PlexmoorCore::TierAConnectButton> {
  std::size_t operator()(const PlexmoorCore::TierAConnectButton& button) const noexcept;
};

#endif  // PLEXMOOR_CORE_MENU_BAR_MODEL_H_
