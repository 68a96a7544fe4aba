/*
 * Reads usage data from the ledger's SQLite file. Request rows and threshold events each go
 * through ReadOnlySQLite::readTable with their own query, an optional step that binds parameters,
 * and a decoder that turns each result row into a record by column position. Plan windows are read
 * by a SQLiteLedgerReader built on the same path.
 */
#include "PlexmoorCore/sqlite_usage_reader.h"

#include <sqlite3.h>

#include "PlexmoorCore/read_only_sqlite.h"
#include "PlexmoorCore/sqlite_ledger_reader.h"

namespace PlexmoorCore {
namespace {

// The decoder reads these columns by index 0 to 8, so the SELECT order must match it. Ordering by
// rowid descending and then applying LIMIT keeps the newest rows first: with rowids 1 to 5 and a
// limit of 2, the result is rows 5 and 4.
constexpr const char* kRequestRowsQuery =
    "SELECT id, created_at, provider, model, input_tokens, output_tokens, cached_tokens, "
    "list_price_micros, fidelity\n"
    "FROM request_usage ORDER BY rowid DESC LIMIT ?";

// There is no LIMIT, so every event is read, oldest first.
constexpr const char* kThresholdEventsQuery =
    "SELECT id, window_id, percent, resets_at, created_at FROM threshold_event ORDER BY rowid";

}  // namespace

std::vector<PlanWindow> SQLiteUsageReader::windows() const {
  return SQLiteLedgerReader(path).windows();
}

std::vector<RequestUsageRow> SQLiteUsageReader::requestRows(std::int64_t limit) const {
  return ReadOnlySQLite::readTable<RequestUsageRow>(
      path, "request_usage", kRequestRowsQuery,
      [limit](sqlite3_stmt* stmt) {
        // SQLite treats a negative LIMIT as no limit at all. Clamping to 0 makes a limit of -3
        // bind 0, which reads no rows.
        return sqlite3_bind_int64(stmt, 1, limit < 0 ? 0 : static_cast<sqlite3_int64>(limit));
      },
      [](sqlite3_stmt* stmt) {
        RequestUsageRow row;
        row.id = columnText(stmt, 0);
        row.createdAt = columnText(stmt, 1);
        row.provider = columnText(stmt, 2);
        row.model = columnText(stmt, 3);
        row.inputTokens = sqlite3_column_int64(stmt, 4);
        row.outputTokens = sqlite3_column_int64(stmt, 5);
        row.cachedTokens = sqlite3_column_int64(stmt, 6);
        row.listPriceMicros = sqlite3_column_int64(stmt, 7);
        row.fidelity = columnText(stmt, 8);
        return row;
      });
}

std::vector<ThresholdEvent> SQLiteUsageReader::thresholdEvents() const {
  return ReadOnlySQLite::readTable<ThresholdEvent>(
      path, "threshold_event", kThresholdEventsQuery, nullptr, [](sqlite3_stmt* stmt) {
        ThresholdEvent event;
        event.id = columnText(stmt, 0);
        event.windowID = columnText(stmt, 1);
        event.percent = sqlite3_column_int64(stmt, 2);
        // Only a non-NULL resets_at is copied, so a NULL leaves resetsAt as it was
        // default-constructed.
        if (sqlite3_column_type(stmt, 3) != SQLITE_NULL) {
          event.resetsAt = columnText(stmt, 3);
        }
        event.createdAt = columnText(stmt, 4);
        return event;
      });
}

}  // namespace PlexmoorCore
