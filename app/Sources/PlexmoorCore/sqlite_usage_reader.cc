#include "PlexmoorCore/sqlite_usage_reader.h"

#include <sqlite3.h>

#include <filesystem>
#include <functional>

#include "PlexmoorCore/ledger_read_error.h"
#include "PlexmoorCore/read_only_sqlite.h"
#include "PlexmoorCore/sqlite_ledger_reader.h"

namespace PlexmoorCore {
namespace {

constexpr const char* kRequestRowsQuery =
    "SELECT id, created_at, provider, model, input_tokens, output_tokens, cached_tokens, "
    "list_price_micros, fidelity\n"
    "FROM request_usage ORDER BY rowid DESC LIMIT ?";

constexpr const char* kThresholdEventsQuery =
    "SELECT id, window_id, percent, resets_at, created_at FROM threshold_event ORDER BY rowid";

// Runs `sql` over `table` of the ledger at `path`, handing each row to `read`. A missing
// file or table gives no rows; every other failure throws and drops what was read.
template <typename Row>
std::vector<Row> readTable(const std::string& path, const char* table, const char* sql,
                           const std::function<int(sqlite3_stmt*)>& bind,
                           const std::function<Row(sqlite3_stmt*)>& read) {
  std::error_code ec;
  // A path that cannot be examined is left for the opener to report, not read as empty.
  if (!std::filesystem::exists(path, ec) && !ec) return {};
  SQLiteConnection db = ReadOnlySQLite::open(path);
  if (!ReadOnlySQLite::tableExists(db.get(), table)) return {};
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db.get(), sql, -1, &raw, nullptr);
  SQLiteStatement stmt(raw);
  if (rc != SQLITE_OK || raw == nullptr) throw LedgerReadError::query(sqlite3_errmsg(db.get()));
  if (bind && bind(raw) != SQLITE_OK) throw LedgerReadError::query(sqlite3_errmsg(db.get()));
  std::vector<Row> rows;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) rows.push_back(read(raw));
  if (rc != SQLITE_DONE) throw LedgerReadError::query(sqlite3_errmsg(db.get()));
  return rows;
}

}  // namespace

std::vector<PlanWindow> SQLiteUsageReader::windows() const {
  return SQLiteLedgerReader(path).windows();
}

std::vector<RequestUsageRow> SQLiteUsageReader::requestRows(std::int64_t limit) const {
  return readTable<RequestUsageRow>(
      path, "request_usage", kRequestRowsQuery,
      [limit](sqlite3_stmt* stmt) {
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
  return readTable<ThresholdEvent>(path, "threshold_event", kThresholdEventsQuery, nullptr,
                                   [](sqlite3_stmt* stmt) {
                                     ThresholdEvent event;
                                     event.id = columnText(stmt, 0);
                                     event.windowID = columnText(stmt, 1);
                                     event.percent = sqlite3_column_int64(stmt, 2);
                                     if (sqlite3_column_type(stmt, 3) != SQLITE_NULL) {
                                       event.resetsAt = columnText(stmt, 3);
                                     }
                                     event.createdAt = columnText(stmt, 4);
                                     return event;
                                   });
}

}  // namespace PlexmoorCore
