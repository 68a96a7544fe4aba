#ifndef PLEXMOOR_TESTING_MEMORY_KEYCHAIN_H_
#define PLEXMOOR_TESTING_MEMORY_KEYCHAIN_H_

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "PlexmoorCore/collaborators.h"

namespace PlexmoorTesting {

// A Keychain held in memory, standing in for the desktop app's store. Accounts listed in
// `failReads` or `failWrites` fail with the text given there; every call is logged as
// "read <account>" or "write <account>".
class MemoryKeychain : public PlexmoorCore::KeychainStoring {
 public:
  void write(const std::string& value, const std::string& service,
             const std::string& account) override;
  std::optional<std::string> read(const std::string& service, const std::string& account) override;

  // The stored value of a provider's key, if any.
  std::optional<std::string> providerKey(const std::string& slug) const;
  void setProviderKey(const std::string& slug, std::string value);

  std::map<std::pair<std::string, std::string>, std::string> items;
  std::map<std::string, std::string> failReads;
  std::map<std::string, std::string> failWrites;
  std::vector<std::string> calls;
};

}  // namespace PlexmoorTesting

#endif  // PLEXMOOR_TESTING_MEMORY_KEYCHAIN_H_
