#ifndef PLEXMOOR_CORE_SQLITE_RUN_READER_H_
#define PLEXMOOR_CORE_SQLITE_RUN_READER_H_

#include <string>
#include <vector>

#include "PlexmoorCore/studio_runs.h"

namespace PlexmoorCore {

// Reads supervised runs straight from the ledger file while the gateway cannot be
// reached. Holds only the path; every table is read on a read-only connection of its own,
// opened and closed within the call, so the gateway may write the file meanwhile. A
// missing file or table reads as empty (runDetail: RunReadError::notFound); open, prepare
// and step failures throw LedgerReadError and return no partial list.
struct SQLiteRunReader final : RunReading {
  explicit SQLiteRunReader(std::string path) : path(std::move(path)) {}

  std::vector<StudioRun> runs(std::int64_t limit) const override;
  StudioRunDetail runDetail(const std::string& id) const override;
  std::vector<StudioApproval> pendingApprovals() const override;
  std::vector<StudioAudit> audit(const std::string& runID) const override;

  std::string path;
};

}  // namespace PlexmoorCore

#endif  // PLEXMOOR_CORE_SQLITE_RUN_READER_H_
