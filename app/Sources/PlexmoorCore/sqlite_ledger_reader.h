#ifndef PLEXMOOR_CORE_SQLITE_LEDGER_READER_H_
#define PLEXMOOR_CORE_SQLITE_LEDGER_READER_H_

#include <string>
#include <vector>

#include "PlexmoorCore/collaborators.h"
#include "PlexmoorCore/plan_window.h"

namespace PlexmoorCore {

// Reads the plan windows of every account from the ledger file. Holds only the path;
// each call opens its own read-only connection and closes it before returning.
struct SQLiteLedgerReader final : LedgerReading {
  explicit SQLiteLedgerReader(std::string path) : path(std::move(path)) {}

  // Every window in ascending id. A missing file fails with LedgerReadError::open, a
  // missing table with LedgerReadError::query; rows with an unknown fidelity are skipped.
  std::vector<PlanWindow> windows() const override;

  std::string path;
};

}  // namespace PlexmoorCore

#endif  // PLEXMOOR_CORE_SQLITE_LEDGER_READER_H_
