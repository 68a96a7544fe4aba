/*
 * Implements the keychain interface on an in-memory map keyed by (service, account). `write` and
 * `read` log the call before checking whether the account is scripted to fail, so a failed call
 * still appears in `calls`. The provider helpers go straight to the map using
 * KeychainItem::provider's service and account, with no logging and no failure checks.
 */
#include "PlexmoorTesting/memory_keychain.h"

#include <stdexcept>

#include "PlexmoorCore/keychain_item.h"

namespace PlexmoorTesting {

void MemoryKeychain::write(const std::string& value, const std::string& service,
                           const std::string& account) {
  calls.push_back("write " + account);
  if (auto it = failWrites.find(account); it != failWrites.end()) {
    throw std::runtime_error(it->second);
  }
  // Failures are keyed by account alone, so one entry fails that account under every service.
  items[{service, account}] = value;
}

std::optional<std::string> MemoryKeychain::read(const std::string& service,
                                                const std::string& account) {
  calls.push_back("read " + account);
  if (auto it = failReads.find(account); it != failReads.end()) {
    throw std::runtime_error(it->second);
  }
  auto it = items.find({service, account});
  if (it == items.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> MemoryKeychain::providerKey(const std::string& slug) const {
  PlexmoorCore::KeychainItem item = PlexmoorCore::KeychainItem::provider(slug);
  auto it = items.find({item.service, item.account});
  if (it == items.end()) return std::nullopt;
  return it->second;
}

void MemoryKeychain::setProviderKey(const std::string& slug, std::string value) {
  PlexmoorCore::KeychainItem item = PlexmoorCore::KeychainItem::provider(slug);
  items[{item.service, item.account}] = std::move(value);
}

}  // namespace PlexmoorTesting
