#ifndef PLEXMOOR_CORE_SQLITE_CONFIG_READER_H_
#define PLEXMOOR_CORE_SQLITE_CONFIG_READER_H_

#include <string>
#include <utility>
#include <vector>

#include "PlexmoorCore/collaborators.h"
#include "PlexmoorCore/connection_records.h"

namespace PlexmoorCore {

// Reads the provider configuration and routing profiles the gateway last saved in its
// ledger file. Holds only the path; each call opens its own read-only connection, which
// the gateway's writes may briefly hold up, and closes it before returning. A missing
// file or table reads as an empty list; other failures throw LedgerReadError and return
// no rows.
struct SQLiteConfigReader final : SavedConfigReading {
  explicit SQLiteConfigReader(std::string path) : path(std::move(path)) {}

  // Ascending by slug. `local` comes from the catalog; `tierA` and `hasKey` are false,
  // as the ledger records neither. A row whose models do not decode has no models.
  std::vector<ProviderConfig> savedProviders() const override;
  // In saved order. A row whose hops do not decode has no hops.
  std::vector<RoutingProfile> savedProfiles() const override;

  std::string path;
};

}  // namespace PlexmoorCore

#endif  // PLEXMOOR_CORE_SQLITE_CONFIG_READER_H_
