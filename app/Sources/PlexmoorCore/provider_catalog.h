#ifndef PLEXMOOR_CORE_PROVIDER_CATALOG_H_
#define PLEXMOOR_CORE_PROVIDER_CATALOG_H_

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "PlexmoorCore/connection_records.h"

namespace PlexmoorCore {

// The three tier texts of a provider configuration.
namespace ProviderTier {
inline constexpr std::string_view included = "included";
inline constexpr std::string_view payg = "payg";
inline constexpr std::string_view local = "local";
inline constexpr std::array<std::string_view, 3> all = {included, payg, local};
}  // namespace ProviderTier

// An API-key provider the menu bar offers for adding a key.
struct TierCProvider {
  std::string slug;
  std::string title;

  bool operator==(const TierCProvider&) const = default;

  // The eight API-key providers, in menu order.
  static const std::vector<TierCProvider>& all();
};

// A subscription sign-in provider, shown but never enabled in this version.
struct TierAProvider {
  std::string slug;
  std::string title;

  bool operator==(const TierAProvider&) const = default;

  bool isEnabled() const { return false; }
  const std::string& reason() const { return disabledReason(); }

  // The gateway's error code for these providers.
  static constexpr std::string_view disabledCode = "TIER_A_DISABLED";
  static const std::string& disabledReason();
  static const std::vector<TierAProvider>& all();
};

// One row of the editable provider list of the connections settings.
struct CatalogProvider {
  std::string slug;
  std::string title;
  // The base URL used while the provider has not been configured.
  std::string defaultBaseURL;
  // A local model server that needs no key.
  bool isLocal = false;

  bool operator==(const CatalogProvider&) const = default;

  const std::string& id() const { return slug; }
  bool needsKey() const { return !isLocal; }
  // "local" for a local row, else "payg".
  std::string defaultTier() const;
  // The configuration of a provider nobody has configured: disabled, the default base
  // and tier, no caps or models, no key.
  ProviderConfig unconfigured() const;
};

// The fixed catalog of upstream providers the desktop side knows, whatever the gateway
// reports. Built once, on first use; safe from any thread.
struct ProviderCatalog {
  // The eight API-key providers in menu order, then the local "ollama" row.
  static const std::vector<CatalogProvider>& editable();
  // The row whose slug equals `slug` exactly (case-sensitive).
  static std::optional<CatalogProvider> provider(std::string_view slug);
  // The row's title, else a sign-in provider's title, else `slug` unchanged.
  static std::string title(std::string_view slug);
};

// The outcome of saving one provider key. The reason carried by the first two cases has
// every occurrence of the key already replaced by "[redacted]".
class KeyStatus {
 public:
  enum class Case { savedPushFailed, failed, pushed, savedGatewayStopped };

  static KeyStatus savedPushFailed(std::string reason) {
    return KeyStatus(Case::savedPushFailed, std::move(reason));
  }
  static KeyStatus failed(std::string reason) { return KeyStatus(Case::failed, std::move(reason)); }
  static KeyStatus pushed() { return KeyStatus(Case::pushed, {}); }
  static KeyStatus savedGatewayStopped() { return KeyStatus(Case::savedGatewayStopped, {}); }

  Case kind() const { return kind_; }
  // The text of the first two cases; empty for the others.
  const std::string& reason() const { return reason_; }
  std::string message() const;

  bool operator==(const KeyStatus&) const = default;

 private:
  KeyStatus(Case kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}

  Case kind_;
  std::string reason_;
};

}  // namespace PlexmoorCore

template <>
struct std::hash<PlexmoorCore::TierCProvider> {
  std::size_t operator()(const PlexmoorCore::TierCProvider& p) const noexcept;
};
template <>
struct std::hash<PlexmoorCore::TierAProvider> {
  std::size_t operator()(const PlexmoorCore::TierAProvider& p) const noexcept;
};
template <>
struct std::hash<PlexmoorCore::CatalogProvider> {
  std::size_t operator()(const PlexmoorCore::CatalogProvider& p) const noexcept;
};

#endif  // PLEXMOOR_CORE_PROVIDER_CATALOG_H_
