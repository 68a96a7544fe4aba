#ifndef PLEXMOOR_CORE_KEYCHAIN_ITEM_H_
#define PLEXMOOR_CORE_KEYCHAIN_ITEM_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace PlexmoorCore {

// Names one Keychain entry. The account is a fixed prefix with the argument appended
// unchanged: no trimming, case change or escaping.
struct KeychainItem {
  // The service of every credential the desktop side stores.
  static constexpr std::string_view credentialsService = "com.plexmoor.credentials";

  KeychainItem(std::string service, std::string account)
      : service(std::move(service)), account(std::move(account)) {}

  // Upstream key of a provider: account "provider:" + slug.
  static KeychainItem provider(std::string_view slug);
  // A client identifier: account "client:" + identifier.
  static KeychainItem client(std::string_view identifier);

  bool operator==(const KeychainItem&) const = default;

  std::string service;
  std::string account;
};

}  // namespace PlexmoorCore

template <>
struct std::hash<PlexmoorCore::KeychainItem> {
  std::size_t operator()(const PlexmoorCore::KeychainItem& item) const noexcept;
};

#endif  // PLEXMOOR_CORE_KEYCHAIN_ITEM_H_
