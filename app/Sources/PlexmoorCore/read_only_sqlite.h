#ifndef PLEXMOOR_CORE_READ_ONLY_SQLITE_H_
#define PLEXMOOR_CORE_READ_ONLY_SQLITE_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The text of a result column, or nothing for NULL.
std::optional<std::string> optionalColumnText(sqlite3_stmt* stmt, int column);

// The one way every desktop reader opens the ledger: read-only with a 1000 ms busy
// timeout and no other setting. When a first count query reports that the database
// cannot be opened (as inside a sandbox that cannot create the WAL index) and no "-wal"
// file lies beside it, the file is opened again as an immutable database through a
// percent-encoded file URI. A path that is not a regular file (links followed: a FIFO,
// directory, socket or device) fails at once as an open error. Throws LedgerReadError.
struct ReadOnlySQLite {
  static SQLiteConnection open(const std::string& path);

  // Whether `table` is an ordinary table of the database. Throws LedgerReadError::query,
  // also when the check itself cannot run to its end (a busy or locked file), so that a
  // table is never taken for missing on a failed read.
  static bool tableExists(sqlite3* db, std::string_view table);

  // Whether nothing at all lies at `path`. A path that cannot be examined (a symlink loop,
  // no permission, a name too long) is not missing: opening it reports the failure.
  static bool fileMissing(const std::string& path);

  // Binds a statement's parameters; anything but SQLITE_OK fails the read, since an
  // unbound parameter would read as NULL and match nothing.
  using Binder = std::function<int(sqlite3_stmt*)>;

  // Runs `sql` on a connection of its own to the ledger at `path`, handing each row to
  // `each`. A missing file (as fileMissing) or a missing `table` gives no rows; every
  // other failure throws LedgerReadError.
  static void forEachRow(const std::string& path, std::string_view table, const std::string& sql,
                         const Binder& bind, const std::function<void(sqlite3_stmt*)>& each);

  // forEachRow collected into records; a failure drops what was read.
  template <typename Row>
  static std::vector<Row> readTable(const std::string& path, std::string_view table,
                                    const std::string& sql, const Binder& bind,
                                    const std::function<Row(sqlite3_stmt*)>& row) {
    std::vector<Row> rows;
    forEachRow(path, table, sql, bind, [&](sqlite3_stmt* stmt) { rows.push_back(row(stmt)); });
    return rows;
  }
};

}  // namespace PlexmoorCore

#endif  // PLEXMOOR_CORE_READ_ONLY_SQLITE_H_
