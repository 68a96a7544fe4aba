// Helpers shared by the ledger's tests: a temporary folder, raw SQLite access that
// bypasses the ledger (for fixtures and checks), and a pinned clock.
#ifndef PLEXMOOR_LEDGER_LEDGER_TESTING_H_
#define PLEXMOOR_LEDGER_LEDGER_TESTING_H_

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "ledger/ledger.h"
#include "ledger/store.h"

namespace ledger::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ledger-test-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    EXPECT_NE(p, nullptr);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A plain SQLite connection on a file, without the ledger's settings unless asked.
class RawDB {
 public:
  explicit RawDB(const std::string& path, bool foreign_keys = false) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
    Exec("PRAGMA synchronous = OFF");  // fixtures need no durability
    if (foreign_keys) Exec("PRAGMA foreign_keys = ON");
  }
  ~RawDB() { sqlite3_close(db_); }
  RawDB(const RawDB&) = delete;
  RawDB& operator=(const RawDB&) = delete;

  // Runs statements; returns SQLite's message on failure, empty on success.
  std::string TryExec(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    std::string msg = err != nullptr ? err : "";
    sqlite3_free(err);
    if (rc != SQLITE_OK && msg.empty()) msg = sqlite3_errstr(rc);
    return msg;
  }
  void Exec(const std::string& sql) { EXPECT_EQ(TryExec(sql), "") << sql; }

  // Every row of a query, each column as text ("NULL" for null), joined by "|".
  std::vector<std::string> Rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr), SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(db_);
    if (s == nullptr) return out;
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        if (i > 0) row += "|";
        const unsigned char* t = sqlite3_column_text(s, i);
        row += t == nullptr ? "NULL" : reinterpret_cast<const char*>(t);
      }
      out.push_back(row);
    }
    sqlite3_finalize(s);
    return out;
  }
  std::string One(const std::string& sql) {
    std::vector<std::string> rows = Rows(sql);
    return rows.empty() ? "<no row>" : rows[0];
  }

 private:
  sqlite3* db_ = nullptr;
};

inline base::Time At(const char* rfc3339) {
  base::Result<base::Time> t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.ok()) << rfc3339;
  return t.ok() ? *t : base::Time{};
}

inline std::unique_ptr<DB> MustOpen(const std::string& path) {
  base::Result<std::unique_ptr<DB>> db = DB::Open(path);
  EXPECT_TRUE(db.ok()) << db.error().text();
  return db.ok() ? std::move(*db) : nullptr;
}

// A pool of its own over a new ledger at path; null (and a failure) when either
// does not open.
inline std::unique_ptr<internal::Pool> OpenPool(const std::string& path) {
  if (MustOpen(path) == nullptr) return nullptr;
  base::Result<std::unique_ptr<internal::Pool>> pool = internal::Pool::Open(path);
  EXPECT_TRUE(pool.ok()) << pool.error().text();
  return pool.ok() ? std::move(*pool) : nullptr;
}

// A fresh ledger in a temporary folder with a pinned clock.
class LedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("ledger.sqlite");
    db_ = MustOpen(path_);
    ASSERT_NE(db_, nullptr);
    db_->SetNow([this] { return now_; });
  }
  void TearDown() override {
    if (db_) {
      EXPECT_TRUE(db_->Close().ok());
    }
  }

  base::Context ctx_ = base::Context::Background();
  TempDir dir_;
  std::string path_;
  std::unique_ptr<DB> db_;
  base::Time now_ = At("2026-03-07T12:00:00Z");
};

}  // namespace ledger::testing

#endif  // PLEXMOOR_LEDGER_LEDGER_TESTING_H_
