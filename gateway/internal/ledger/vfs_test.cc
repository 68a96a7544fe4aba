#include "ledger/vfs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "ledger/ledger_testing.h"
#include "ledger/store.h"

namespace ledger {
namespace {

using internal::Conn;
using internal::Pool;
using testing::OpenPool;
using testing::RawDB;
using testing::TempDir;

// A pool over a new ledger with one scratch table; null (and a failure) when
// that fails.
std::unique_ptr<Pool> PoolWithTable(const std::string& path, const char* create) {
  std::unique_ptr<Pool> pool = OpenPool(path);
  if (pool == nullptr) return nullptr;
  base::Error err =
      pool->Write(base::Context::Background(), [&](Conn& c) { return c.Exec(create); });
  EXPECT_TRUE(err.ok()) << err.text();
  return err.ok() ? std::move(pool) : nullptr;
}

// What a crash would leave: the file and its log as they are on disk now, the
// log's index rebuilt from the log alone, through SQLite's default file layer.
std::unique_ptr<RawDB> CopyAsCrashed(const TempDir& dir, const std::string& path) {
  const std::string copy = dir.File("crashed.sqlite");
  std::filesystem::copy_file(path, copy);
  std::filesystem::copy_file(path + "-wal", copy + "-wal");
  return std::make_unique<RawDB>(copy);
}

// The frames of each transaction reach the log together and before SQLite
// publishes them: a copy of the files taken right after the commits recovers
// every row, also after a transaction larger than the page cache whose spilled
// pages changed again (SQLite then writes their checksums a second time).
TEST(LogWritesTest, CommittedFramesAreInTheLogBeforeTheCommitReturns) {
  struct Case {
    const char* name;
    int transactions;
    int rows;   // per transaction
    int bytes;  // per row
    bool spill;
  };
  const Case cases[] = {
      {"small transactions of a few pages", 40, 4, 3000, false},
      {"one transaction past the page cache, changed again", 1, 300, 1000, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    const std::string path = dir.File("ledger.sqlite");
    std::unique_ptr<Pool> pool =
        PoolWithTable(path, "CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)");
    ASSERT_NE(pool, nullptr);
    const base::Context ctx = base::Context::Background();

    const internal::LogWrites before = internal::CountLogWrites();
    for (int t = 0; t < tc.transactions; ++t) {
      base::Error err = pool->Write(ctx, [&](Conn& c) -> base::Error {
        if (tc.spill) {
          if (base::Error e = c.Exec("PRAGMA cache_size = 10"); !e.ok()) return e;
        }
        const std::string insert =
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
            "WHERE i < " +
            std::to_string(tc.rows) + ") INSERT INTO t (v) SELECT zeroblob(" +
            std::to_string(tc.bytes) + ") FROM n";
        if (base::Error e = c.Exec(insert.c_str()); !e.ok()) return e;
        if (!tc.spill) return {};
        return c.Exec("UPDATE t SET v = randomblob(length(v))");
      });
      ASSERT_TRUE(err.ok()) << err.text();
    }
    const internal::LogWrites after = internal::CountLogWrites();
    if (!tc.spill) {
      // Four or more frames a transaction, two writes each from SQLite; two
      // writes at each commit reach the file.
      EXPECT_GE(after.received - before.received, 8 * tc.transactions);
      EXPECT_LE(after.issued - before.issued, 2 * tc.transactions + 2);
    }

    std::unique_ptr<RawDB> crashed = CopyAsCrashed(dir, path);
    EXPECT_EQ(crashed->One("SELECT count(*) FROM t"), std::to_string(tc.transactions * tc.rows));
    EXPECT_EQ(crashed->One("SELECT count(*) FROM t WHERE length(v) = " + std::to_string(tc.bytes)),
              std::to_string(tc.transactions * tc.rows));
    if (tc.spill) {
      EXPECT_EQ(crashed->One("SELECT count(*) FROM t WHERE v = zeroblob(length(v))"), "0");
    }
    EXPECT_EQ(crashed->One("PRAGMA integrity_check"), "ok");
  }
}

// A reader on SQLite's default file layer (as the desktop reads the file) that
// reads while transactions commit sees each one whole or not at all.
TEST(LogWritesTest, AReaderOnTheDefaultLayerSeesWholeTransactions) {
  TempDir dir;
  const std::string path = dir.File("ledger.sqlite");
  std::unique_ptr<Pool> pool = PoolWithTable(path, "CREATE TABLE t (tx INTEGER, v BLOB)");
  ASSERT_NE(pool, nullptr);
  const base::Context ctx = base::Context::Background();
  constexpr int kTransactions = 200;
  constexpr int kRows = 6;  // a few pages each
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int tx = 0; tx < kTransactions; ++tx) {
      base::Error err = pool->Write(ctx, [&](Conn& c) -> base::Error {
        const std::string insert =
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
            std::to_string(kRows) + ") INSERT INTO t SELECT " + std::to_string(tx) +
            ", randomblob(1500) FROM n";
        return c.Exec(insert.c_str());
      });
      EXPECT_TRUE(err.ok()) << err.text();
    }
    done = true;
  });
  RawDB reader(path);
  int reads = 0;
  std::string broken;
  while (broken.empty() && (!done || reads == 0)) {
    ++reads;
    for (const std::string& row :
         reader.Rows("SELECT tx, count(*) FROM t GROUP BY tx HAVING count(*) <> " +
                     std::to_string(kRows))) {
      broken = row;
    }
  }
  writer.join();
  EXPECT_EQ(broken, "") << "a transaction seen in part (tx|rows) after " << reads << " reads";
  EXPECT_EQ(reader.One("SELECT count(*) FROM t"), std::to_string(kTransactions * kRows));
  EXPECT_EQ(reader.One("PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace ledger
