#ifndef PLEXMOOR_CORE_CONNECTIONS_SETTINGS_MODEL_H_
#define PLEXMOOR_CORE_CONNECTIONS_SETTINGS_MODEL_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "PlexmoorCore/collaborators.h"
#include "PlexmoorCore/connection_records.h"
#include "PlexmoorCore/observation.h"
#include "PlexmoorCore/provider_catalog.h"

namespace PlexmoorCore {

// The state behind the connections settings: the catalog's providers with their
// configuration (live from the gateway, else the copy saved in the ledger file), a draft
// of one provider, the routing profile of one scope, and the save of all of it to the
// gateway. Main thread only. Observers hear "providers", "source", "status", "keyStatus",
// "selectedSlug", "draft", "hops", "otherProfiles", "editingScope", "scopeInput",
// "loadedProfiles", "profileIndex" and "hasLoaded". No operation throws: a collaborator's
// failure is kept as text in `source`, `status` or `keyStatus`.
class SettingsModel : public Observable {
 public:
  // Where the shown configuration came from.
  struct Source {
    enum class Case { saved, unavailable, notLoaded, gateway };

    static Source saved(std::string reason) { return {Case::saved, std::move(reason)}; }
    static Source unavailable(std::string reason) { return {Case::unavailable, std::move(reason)}; }
    static Source notLoaded() { return {Case::notLoaded, {}}; }
    static Source gateway() { return {Case::gateway, {}}; }

    // The line shown to the user.
    std::string description() const;
    bool operator==(const Source&) const = default;

    Case kind = Case::notLoaded;
    // The failure texts of the first two cases.
    std::string reason;
  };

  // The outcome line of the last action.
  struct Status {
    enum class Case { saved, info, failed };

    static Status saved(std::string text) { return {Case::saved, std::move(text)}; }
    static Status info(std::string text) { return {Case::info, std::move(text)}; }
    static Status failed(std::string text) { return {Case::failed, std::move(text)}; }

    const std::string& message() const { return text; }
    bool isError() const { return kind == Case::failed; }
    bool operator==(const Status&) const = default;

    Case kind = Case::info;
    std::string text;
  };

  // The editable copy of one provider; every field is text as the user types it.
  struct ProviderDraft {
    std::string slug;
    bool enabled = false;
    std::string baseURL;
    std::string tier;
    // Model names separated by commas or white space.
    std::string models;
    std::string dailyCap;
    std::string monthlyCap;
    // A new API key; never filled from a configuration.
    std::string key;

    bool operator==(const ProviderDraft&) const = default;

    // `models` cut at commas and white space, empty pieces dropped, each name once at
    // its first place.
    std::vector<std::string> modelList() const;
    static ProviderDraft from(const ProviderConfig& config);
  };

  // One model a routing hop can use.
  struct ModelChoice {
    std::string provider;
    std::string model;
    std::string tier;

    bool operator==(const ModelChoice&) const = default;
    // Provider, a space, model.
    std::string id() const { return provider + " " + model; }
    // Provider, "/", model.
    std::string title() const { return provider + "/" + model; }
  };

  static constexpr std::string_view emptyModelListText =
      "No models to pick: no provider is enabled with a model list.";
  static constexpr std::string_view capResetNote =
      "Request-cap counts are kept in gateway memory and start over when the gateway "
      "restarts.";
  static constexpr std::string_view fallbackRuleNote =
      "Only an upstream 429 moves to a later hop, and only to a hop with allow_paid_fallback "
      "on that is under its caps. A missing key is a 401, not a hop.";

  // `store` and `keychain` must be non-null; `saved` may be null. Reads nothing.
  SettingsModel(std::shared_ptr<GatewayConfigStoring> store,
                std::unique_ptr<SavedConfigReading> saved,
                std::shared_ptr<KeychainStoring> keychain);

  const std::vector<CatalogProvider>& catalog() const { return catalog_; }
  const std::vector<TierAProvider>& tierAProviders() const { return tier_a_providers_; }
  const std::vector<ProviderConfig>& providers() const { return providers_; }
  const Source& source() const { return source_; }
  const std::optional<Status>& status() const { return status_; }
  const std::map<std::string, KeyStatus>& keyStatus() const { return key_status_; }
  const std::string& selectedSlug() const { return selected_slug_; }
  const ProviderDraft& draft() const { return draft_; }
  const std::vector<RoutingHop>& hops() const { return hops_; }
  const std::string& editingScope() const { return editing_scope_; }
  const std::string& scopeInput() const { return scope_input_; }

  // The app's edit of the draft, as the user types; always notifies "draft". The draft
  // stays the selected provider's: an edit of its slug is undone.
  void editDraft(const std::function<void(ProviderDraft&)>& edit);
  // The scope text the user types; always notifies "scopeInput".
  void setScopeInput(std::string text);

  // True exactly when the configuration came from the running gateway.
  bool isLive() const { return source_.kind == Source::Case::gateway; }
  // The catalog row of selectedSlug, else the first row.
  const CatalogProvider& selectedProvider() const;
  // `providers` with the draft applied to its provider.
  std::vector<ProviderConfig> effectiveProviders() const;
  // The first of effectiveProviders with the slug.
  std::optional<ProviderConfig> config(std::string_view slug) const;
  // One choice per model of each enabled provider that is not a sign-in provider.
  std::vector<ModelChoice> modelChoices() const;
  // "0 (no cap)" for 0, else the number.
  static std::string capText(std::int64_t cap);
  // A cap field: spaces and tabs around it ignored, empty is 0, else a decimal integer
  // of 0 or more that fits 64 bits; none when invalid.
  static std::optional<std::int64_t> cap(std::string_view text);

  // Reads the gateway, else the saved copy, and shows what was read.
  void reload();
  void selectProvider(const std::string& slug);
  // Sends every key kept in the Keychain to the running gateway again.
  void pushStoredSecrets();

  // Opens the scope typed in scopeInput for editing.
  void openScope();
  // Puts the choice first, carrying over the first hop's paid-fallback flag.
  void selectPrimaryModel(const std::string& choiceID);
  void addFallbackHop(const std::string& choiceID);
  // Positions outside the hop list do nothing.
  void setCapacityPlan(const std::string& plan, std::ptrdiff_t at);
  void removeHop(std::ptrdiff_t at);
  void setAllowPaidFallback(bool allow, std::ptrdiff_t at);
  // Stores the draft provider, its new key and the whole profile list on the gateway.
  void save();

  std::optional<std::string> primaryChoiceID() const;
  // The first hop as provider/model, or "none selected".
  std::string primaryModelTitle() const;
  // The hop's route, tier, and caps or the sign-in note; empty outside the hop list.
  std::string hopSummary(std::ptrdiff_t at) const;

 private:
  void apply(const std::vector<ProviderConfig>& providers,
             const std::vector<RoutingProfile>& profiles);
  void resetDraft(bool keepKey);
  void loadProfile(const std::vector<RoutingProfile>& profiles);
  void setKeyStatus(const std::string& slug, KeyStatus status);
  // The tier the draft's provider update carries: as typed, or the row's default.
  std::string draftUpdateTier() const;
  // The tier a hop to this provider carries.
  std::string hopTier(const ProviderConfig& config) const;
  const RoutingHop* hopAt(std::ptrdiff_t at) const;

  std::vector<CatalogProvider> catalog_;
  std::vector<TierAProvider> tier_a_providers_;
  std::vector<ProviderConfig> providers_;
  Source source_;
  std::optional<Status> status_;
  std::map<std::string, KeyStatus> key_status_;
  std::string selected_slug_;
  ProviderDraft draft_;
  std::vector<RoutingHop> hops_;
  std::vector<RoutingProfile> other_profiles_;
  std::string editing_scope_{RoutingProfile::globalScope};
  std::string scope_input_{RoutingProfile::globalScope};
  std::vector<RoutingProfile> loaded_profiles_;
  std::size_t profile_index_ = 0;
  bool has_loaded_ = false;
  std::shared_ptr<GatewayConfigStoring> store_;
  std::unique_ptr<SavedConfigReading> saved_;
  std::shared_ptr<KeychainStoring> keychain_;
};

}  // namespace PlexmoorCore

template <>
struct std::hash<PlexmoorCore::SettingsModel::ModelChoice> {
  std::size_t operator()(const PlexmoorCore::SettingsModel::ModelChoice& choice) const noexcept;
};

#endif  // PLEXMOOR_CORE_CONNECTIONS_SETTINGS_MODEL_H_
