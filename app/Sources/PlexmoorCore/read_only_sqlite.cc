/*
 * Opens the ledger read-only and runs one query on it. open refuses a path that is not a regular
 * file, connects with a busy timeout and probes with a count query. On SQLITE_CANTOPEN with no
 * "-wal" file beside the database, it reconnects through the immutable file URI that immutableURI
 * builds. forEachRow chains fileMissing, open, tableExists, prepare, bind and step, and throws
 * LedgerReadError on any failure except a missing file or table. The deleters close connections
 * and finalize statements when their handles go out of scope.
 */
#include "PlexmoorCore/read_only_sqlite.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "PlexmoorCore/ledger_read_error.h"

namespace PlexmoorCore {
namespace {

// How long each connection waits on a locked database before a step gives up with SQLITE_BUSY.
constexpr int kBusyTimeoutMs = 1000;

SQLiteConnection connect(const std::string& target, int flags) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(target.c_str(), &raw, flags, nullptr);
  // The handle is owned before the result is checked, since sqlite3_open_v2 may return a handle
  // even on failure and the throw must still close it.
  SQLiteConnection db(raw);
  if (rc != SQLITE_OK) {
    // A handle, when present, carries SQLite's precise message; without one only a generic text is
    // left.
    std::string message = raw != nullptr ? sqlite3_errmsg(raw) : "cannot open";
    throw LedgerReadError::open(target, message);
  }
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  return db;
}

// 0 when the first statement reads; otherwise its primary result code.
int probe(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  // Opening is lazy, so this first read is what finds a file that cannot be opened or is not a
  // database.
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master", -1, &stmt, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(stmt);
    // Masking with 0xff reduces an extended result code to its primary one, so any CANTOPEN
    // variant compares equal to SQLITE_CANTOPEN in open.
    return sqlite3_errcode(db) & 0xff;
  }
  int rc = sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  return rc == SQLITE_ROW ? 0 : rc & 0xff;
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Characters a URL path may carry unencoded (as the platform's URL path set, which leaves
// out ";"); "?", "#" and "%" are always encoded.
bool pathAllowed(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case '-':
    case '.':
    case '/':
    case ':':
    case '=':
    case '@':
    case '_':
    case '~':
      return true;
    default:
      return false;
  }
}

std::string immutableURI(const std::string& path) {
  // Each byte that is not allowed goes out as "%" and two upper-case hex digits of its value. A
  // space (0x20) becomes "%20" and "?" becomes "%3F", so a path character can never start the
  // query part of the URI.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (char ch : path) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (pathAllowed(c)) {
      uri += ch;
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xf];
    }
  }
  // immutable=1 tells SQLite the file will not change, so it takes no locks and builds no WAL
  // index.
  uri += "?immutable=1";
  return uri;
}

}  // namespace

void SQLiteCloser::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }

void SQLiteFinalizer::operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }

// The pointer is tested rather than the column type, so only a NULL gives nothing. The byte count
// is read after sqlite3_column_text, so it measures the text form of the value.
std::optional<std::string> optionalColumnText(sqlite3_stmt* stmt, int column) {
  const unsigned char* value = sqlite3_column_text(stmt, column);
  if (value == nullptr) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(value), sqlite3_column_bytes(stmt, column));
}

std::string columnText(sqlite3_stmt* stmt, int column) {
  return optionalColumnText(stmt, column).value_or(std::string());
}

SQLiteConnection ReadOnlySQLite::open(const std::string& path) {
  // SQLite opens a FIFO blocking and may wait forever, so only a regular file (links
  // followed) is handed to it; a path that cannot be examined is left to SQLite to report.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    // The error carries SQLite's own text for CANTOPEN, the same text a failed open of such a path
    // would report.
    throw LedgerReadError::open(path, sqlite3_errstr(SQLITE_CANTOPEN));
  }
  SQLiteConnection db = connect(path, SQLITE_OPEN_READONLY);
  // The "-wal" check keeps the immutable reopen to a database with no write-ahead log file beside
  // it.
  if (probe(db.get()) == SQLITE_CANTOPEN && !fileExists(path + "-wal")) {
    // The first connection is closed before the second one opens.
    db.reset();
    return connect(immutableURI(path), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
  }
  return db;
}

bool ReadOnlySQLite::tableExists(sqlite3* db, std::string_view table) {
  sqlite3_stmt* stmt = nullptr;
  // The name goes in as a bound parameter, and type = 'table' leaves out views and indexes of the
  // same name.
  if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", -1,
                         &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    throw LedgerReadError::query(sqlite3_errmsg(db));
  }
  // From here the statement is finalized on every throw.
  SQLiteStatement owned(stmt);
  // An unbound name would match no table and read as missing.
  if (sqlite3_bind_text(stmt, 1, table.data(), static_cast<int>(table.size()), SQLITE_TRANSIENT) !=
      SQLITE_OK) {
    throw LedgerReadError::query(sqlite3_errmsg(db));
  }
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) return true;
  // Any other result, such as SQLITE_BUSY after the timeout, is a failure and never reads as a
  // missing table.
  if (rc == SQLITE_DONE) return false;
  throw LedgerReadError::query(sqlite3_errmsg(db));
}

bool ReadOnlySQLite::fileMissing(const std::string& path) {
  std::error_code ec;
  // Only a definite "does not exist" counts as missing; an error sets ec and leaves the path for
  // open to report.
  return !std::filesystem::exists(path, ec) && !ec;
}

void ReadOnlySQLite::forEachRow(const std::string& path, std::string_view table,
                                const std::string& sql, const Binder& bind,
                                const std::function<void(sqlite3_stmt*)>& each) {
  if (fileMissing(path)) return;
  SQLiteConnection db = open(path);
  if (!tableExists(db.get(), table)) return;
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &raw, nullptr);
  SQLiteStatement stmt(raw);
  // SQLITE_OK with a null statement means the text held no statement at all, which is also a
  // failure.
  if (rc != SQLITE_OK || raw == nullptr) throw LedgerReadError::query(sqlite3_errmsg(db.get()));
  // An empty Binder skips binding entirely.
  if (bind && bind(raw) != SQLITE_OK) throw LedgerReadError::query(sqlite3_errmsg(db.get()));
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) each(raw);
  // The loop stops on the first result that is not a row. Anything but DONE throws, even though
  // `each` has already run for the earlier rows.
  if (rc != SQLITE_DONE) throw LedgerReadError::query(sqlite3_errmsg(db.get()));
}

}  // namespace PlexmoorCore
