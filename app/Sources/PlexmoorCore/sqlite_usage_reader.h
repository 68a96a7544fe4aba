#ifndef PLEXMOOR_CORE_SQLITE_USAGE_READER_H_
#define PLEXMOOR_CORE_SQLITE_USAGE_READER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "PlexmoorCore/plan_window.h"
#include "PlexmoorCore/usage_records.h"

namespace PlexmoorCore {

// Reads usage from the ledger file. Holds only the path; each call opens its own
// read-only connection and closes it before returning. Failures are LedgerReadError.
struct SQLiteUsageReader final : UsageReading {
  explicit SQLiteUsageReader(std::string path) : path(std::move(path)) {}

  // As SQLiteLedgerReader: a missing file fails with the open error.
  std::vector<PlanWindow> windows() const override;
  // A missing file or table reads as an empty list; a negative limit reads no rows.
  std::vector<RequestUsageRow> requestRows(std::int64_t limit) const override;
  // In insertion order; a missing file or table reads as an empty list.
  std::vector<ThresholdEvent> thresholdEvents() const override;

  std::string path;
};

}  // namespace PlexmoorCore

#endif  // PLEXMOOR_CORE_SQLITE_USAGE_READER_H_
