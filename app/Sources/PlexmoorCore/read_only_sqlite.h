#ifndef PLEXMOOR_CORE_READ_ONLY_SQLITE_H_
#define PLEXMOOR_CORE_READ_ONLY_SQLITE_H_

#include <memory>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace PlexmoorCore {

struct SQLiteCloser {
  void operator()(sqlite3* db) const noexcept;
};

// An open SQLite connection; closed when the handle goes away, on every path.
using SQLiteConnection = std::unique_ptr<sqlite3, SQLiteCloser>;

struct SQLiteFinalizer {
  void operator()(sqlite3_stmt* stmt) const noexcept;
};

// A prepared statement; finalized when it goes away.
using SQLiteStatement = std::unique_ptr<sqlite3_stmt, SQLiteFinalizer>;

// The text of a result column; NULL reads as empty text.
std::string columnText(sqlite3_stmt* stmt, int column);

// The one way every desktop reader opens the ledger: read-only with a 1000 ms busy
// timeout and no other setting. When a first count query reports that the database
// cannot be opened (as inside a sandbox that cannot create the WAL index) and no "-wal"
// file lies beside it, the file is opened again as an immutable database through a
// percent-encoded file URI. Throws LedgerReadError.
struct ReadOnlySQLite {
  static SQLiteConnection open(const std::string& path);

  // Whether `table` is an ordinary table of the database. Throws LedgerReadError::query,
  // also when the check itself cannot run to its end (a busy or locked file), so that a
  // table is never taken for missing on a failed read.
  static bool tableExists(sqlite3* db, std::string_view table);
};

}  // namespace PlexmoorCore

#endif  // PLEXMOOR_CORE_READ_ONLY_SQLITE_H_
