#ifndef PLEXMOOR_CORE_STORED_KEYS_H_
#define PLEXMOOR_CORE_STORED_KEYS_H_

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "PlexmoorCore/collaborators.h"
#include "PlexmoorCore/provider_catalog.h"

namespace PlexmoorCore {

// `text` with every occurrence of `key` without the white space around it replaced by
// "[redacted]". That covers an error quoting the key as given and one quoting it
// trimmed (the gateway trims the keys it is pushed).
std::string redactingKey(std::string_view text, std::string_view key);

// Hands the provider keys kept in the Keychain to the running gateway again, which holds
// upstream keys in memory only.
struct StoredKeys {
  // Sends one key for one provider slug; throws when the gateway does not take it.
  using PushStep = std::function<void(const std::string& key, const std::string& slug)>;

  // For each slug in order: reads its Keychain entry and pushes a non-empty key. The
  // result has an entry for each slug that had a key or whose read failed (a later
  // occurrence of a slug wins); it never holds a key text. Never throws.
  static std::map<std::string, KeyStatus> push(const std::vector<std::string>& slugs,
                                               KeychainStoring& keychain, const PushStep& push);
};

}  // namespace PlexmoorCore

#endif  // PLEXMOOR_CORE_STORED_KEYS_H_
