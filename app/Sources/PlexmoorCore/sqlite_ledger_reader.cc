/*
 * Turns each row of the ledger's window table, joined to its plan and account, into a PlanWindow.
 * windows() opens a fresh read-only connection, prepares the join and steps through the rows,
 * reading columns by position. The select list and the column indices below must therefore change
 * together. A failure to prepare the query, or a step that ends in anything other than done,
 * becomes a LedgerReadError query error.
 */
#include "PlexmoorCore/sqlite_ledger_reader.h"

#include <sqlite3.h>

#include "PlexmoorCore/ledger_read_error.h"
#include "PlexmoorCore/read_only_sqlite.h"
#include "PlexmoorCore/rfc3339.h"

namespace PlexmoorCore {
namespace {

// limit is quoted because LIMIT is an SQL keyword. ORDER BY w.id gives callers the ascending-id
// order they rely on.
constexpr const char* kWindowsQuery =
    "SELECT w.id, a.label, a.provider, p.name, w.kind, w.used, w.\"limit\", w.unit,\n"
    "       w.resets_at, w.fidelity, w.absent, p.id\n"
    "FROM window w\n"
    "JOIN plan p ON p.id = w.plan_id\n"
    "JOIN account a ON a.id = p.account_id\n"
    "ORDER BY w.id";

// Keeps NULL apart from zero. sqlite3_column_double alone would read NULL as 0.0, while
// non-numeric text such as 'lots' still reads as 0.0.
std::optional<double> number(sqlite3_stmt* stmt, int column) {
  if (sqlite3_column_type(stmt, column) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_double(stmt, column);
}

}  // namespace

std::vector<PlanWindow> SQLiteLedgerReader::windows() const {
  SQLiteConnection db = ReadOnlySQLite::open(path);
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db.get(), kWindowsQuery, -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    throw LedgerReadError::query(sqlite3_errmsg(db.get()));
  }
  SQLiteStatement stmt(raw);
  std::vector<PlanWindow> windows;
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    std::optional<Fidelity> fidelity = fidelityFromRaw(columnText(stmt.get(), 9));
    // Fidelity is checked before any other column, so a row whose fidelity is NULL (read as empty
    // text) or an unknown spelling is dropped without building a window.
    if (!fidelity) continue;
    PlanWindow window;
    window.id = columnText(stmt.get(), 0);
    window.accountLabel = columnText(stmt.get(), 1);
    window.provider = columnText(stmt.get(), 2);
    window.planName = columnText(stmt.get(), 3);
    window.kind = columnText(stmt.get(), 4);
    window.unit = columnText(stmt.get(), 7);
    if (sqlite3_column_type(stmt.get(), 11) != SQLITE_NULL)
      window.planID = columnText(stmt.get(), 11);
    window.used = number(stmt.get(), 5);
    window.limit = number(stmt.get(), 6);
    if (sqlite3_column_type(stmt.get(), 8) != SQLITE_NULL) {
      window.resetsAt = RFC3339::parse(columnText(stmt.get(), 8));
    }
    window.fidelity = *fidelity;
    window.absent = sqlite3_column_int64(stmt.get(), 10) != 0;
    windows.push_back(std::move(window));
  }
  // If the loop stops on a busy or corrupt file, this throws instead of returning the rows read so
  // far.
  if (rc != SQLITE_DONE) throw LedgerReadError::query(sqlite3_errmsg(db.get()));
  return windows;
}

}  // namespace PlexmoorCore
