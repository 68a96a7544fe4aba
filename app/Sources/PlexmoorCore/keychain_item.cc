/*
 * Builds the credential Keychain items, which share one service and differ by account prefix. It
 * hashes an item from its service and then its account, the two fields its defaulted equality
 * compares.
 */
#include "PlexmoorCore/keychain_item.h"

#include "PlexmoorCore/hashing.h"

namespace PlexmoorCore {

KeychainItem KeychainItem::provider(std::string_view slug) {
  return KeychainItem(std::string(credentialsService), "provider:" + std::string(slug));
}

KeychainItem KeychainItem::client(std::string_view identifier) {
  return KeychainItem(std::string(credentialsService), "client:" + std::string(identifier));
}

}  // namespace PlexmoorCore

std::size_t std::hash<PlexmoorCore::KeychainItem>::operator()(
    const PlexmoorCore::KeychainItem& item) const noexcept {
  std::size_t seed = 0;
  PlexmoorCore::hashCombine(seed, item.service);
  PlexmoorCore::hashCombine(seed, item.account);
  return seed;
}
