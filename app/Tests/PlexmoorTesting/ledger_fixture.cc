/*
 * Test fixtures for a temporary directory and a SQLite ledger file. TempDir makes a unique
 * directory and removes it recursively when destroyed. LedgerFile opens or creates the database,
 * turns off synchronous writes, optionally switches to WAL, and applies a strict or loose schema.
 * add then inserts an account, a plan and a window for each row, with ids derived from the row id,
 * building the SQL as text with quoted literals.
 */
#include "PlexmoorTesting/ledger_fixture.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace PlexmoorTesting {
namespace {

// Quotes text as an SQL literal by doubling each single quote: it's becomes 'it''s'.
std::string sqlText(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// CHECK constraints reject unknown tiers, kinds and fidelities, so a row with kind 'hourly' fails
// to insert and add throws.
constexpr const char* kStrictSchema = R"sql(
CREATE TABLE IF NOT EXISTS account (
  id TEXT PRIMARY KEY,
  provider TEXT NOT NULL,
  label TEXT NOT NULL,
  tier TEXT NOT NULL CHECK (tier IN ('included', 'payg', 'local'))
);
CREATE TABLE IF NOT EXISTS plan (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES account(id),
  name TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS window (
  id TEXT PRIMARY KEY,
  plan_id TEXT NOT NULL REFERENCES plan(id),
  kind TEXT NOT NULL CHECK (kind IN ('5h', '7d', 'weekly', 'monthly', 'requests')),
  used REAL,
  "limit" REAL,
  unit TEXT NOT NULL,
  resets_at TEXT,
  source TEXT NOT NULL,
  fidelity TEXT NOT NULL CHECK (fidelity IN ('exact', 'observed', 'estimated')),
  observed_at TEXT NOT NULL,
  absent INTEGER NOT NULL DEFAULT 0
);
PRAGMA user_version = 5;
)sql";

// The same tables without the checks, standing for a file that other tools wrote.
constexpr const char* kLooseSchema = R"sql(
CREATE TABLE IF NOT EXISTS account (id TEXT PRIMARY KEY, provider TEXT, label TEXT, tier TEXT);
CREATE TABLE IF NOT EXISTS plan (id TEXT PRIMARY KEY, account_id TEXT, name TEXT);
CREATE TABLE IF NOT EXISTS window (id TEXT PRIMARY KEY, plan_id TEXT, kind TEXT, used REAL, "limit" REAL,
  unit TEXT, resets_at TEXT, source TEXT, fidelity TEXT, observed_at TEXT, absent INTEGER);
PRAGMA user_version = 5;
)sql";

}  // namespace

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in place, so afterwards the string holds the created
  // path.
  std::string pattern = (std::filesystem::temp_directory_path() / "plexmoor-app-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Removal errors are ignored so the destructor never throws.
  std::filesystem::remove_all(path_, ignored);
}

LedgerFile::LedgerFile(std::string path, bool wal, bool strict) : path_(std::move(path)) {
  if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    throw std::runtime_error("open fixture ledger");
  }
  exec("PRAGMA synchronous = OFF");
  if (wal) exec("PRAGMA journal_mode = WAL");
  // IF NOT EXISTS lets a second LedgerFile open an existing file without failing.
  exec(strict ? kStrictSchema : kLooseSchema);
}

LedgerFile::~LedgerFile() { close(); }

void LedgerFile::close() {
  // db_ is nulled, so a close followed by the destructor closes only once.
  if (db_ != nullptr) sqlite3_close(db_);
  db_ = nullptr;
}

void LedgerFile::exec(const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    // sqlite3_exec may leave error null, so a fallback message is used; freeing null is a no-op.
    std::string message = error != nullptr ? error : "unknown";
    sqlite3_free(error);
    throw std::runtime_error("fixture sql: " + message + " in " + sql);
  }
}

void LedgerFile::add(const WindowRow& row) {
  // Each row gets its own account and plan, so two rows with the same id collide on the primary
  // keys and the insert throws.
  std::string account = "acct:" + row.id;
  std::string plan = "plan:" + row.id;
  exec("INSERT INTO account (id, provider, label, tier) VALUES (" + sqlText(account) + ", " +
       sqlText(row.provider) + ", " + sqlText(row.accountLabel) + ", 'included')");
  exec("INSERT INTO plan (id, account_id, name) VALUES (" + sqlText(plan) + ", " +
       sqlText(account) + ", " + sqlText(row.planName) + ")");
  // used, limit and fidelity are spliced in unquoted, so they must already be valid SQL text. A
  // missing resetsAt becomes NULL, and source and observed_at are fixed values.
  exec(
      "INSERT INTO window (id, plan_id, kind, used, \"limit\", unit, resets_at, source, "
      "fidelity, observed_at, absent) VALUES (" +
      sqlText(row.id) + ", " + sqlText(plan) + ", " + sqlText(row.kind) + ", " + row.used + ", " +
      row.limit + ", " + sqlText(row.unit) + ", " +
      (row.resetsAt ? sqlText(*row.resetsAt) : "NULL") + ", 'manual', " + row.fidelity +
      ", '2026-12-15T12:00:00Z', " + std::to_string(row.absent) + ")");
}

}  // namespace PlexmoorTesting
