#include "ledger/vfs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ledger/ledger.h"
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

// A transaction that ends without a commit leaves nothing to be written later:
// two ledgers on one file, a large write on one that spills and then fails,
// writes committed by the other, and a further write on the first.
TEST(LogWritesTest, AFailedLargeWriteLeavesNoFramesBehind) {
  TempDir dir;
  const std::string path = dir.File("ledger.sqlite");
  std::unique_ptr<DB> a = testing::MustOpen(path);
  std::unique_ptr<DB> b = testing::MustOpen(path);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  {
    RawDB raw(path);
    raw.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  const base::Context ctx = base::Context::Background();
  // About 2.8 MB of profiles whose last one repeats the first one's scope.
  std::vector<routing::Profile> profiles;
  for (int i = 0; i < 250; ++i) {
    routing::Profile p;
    p.Scope = "project:p" + std::to_string(i);
    for (int h = 0; h < 100; ++h) {
      p.Hops.push_back(
          {"", "openai", "model-" + std::to_string(h) + std::string(80, 'x'), "payg", false});
    }
    profiles.push_back(std::move(p));
  }
  profiles.push_back(profiles.front());
  EXPECT_FALSE(a->SaveRoutingProfiles(ctx, profiles).ok());

  ProxiedRequest req;
  req.Provider = "openai";
  req.Model = "m";
  req.DailyRequestCap = 100000;
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(b->RecordProxied(ctx, req).ok());
  ASSERT_TRUE(a->RecordProxied(ctx, req).ok());
  RawDB raw(path);
  EXPECT_EQ(raw.One("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(raw.One("SELECT count(*) FROM request_usage"), "401");
  EXPECT_EQ(raw.One("SELECT count(*) FROM routing_profile"), "0");
}

}  // namespace
}  // namespace ledger
