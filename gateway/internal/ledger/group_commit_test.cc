#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <stdexcept>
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

base::Error InsertKey(Conn& c, const std::string& id, const std::string& hash) {
  base::Result<internal::Stmt> st = c.Prepare(
      "INSERT INTO client_key (id, name, key_hash, created_at) VALUES (?1, 'n', ?2, 'now')");
  if (!st.ok()) return st.error();
  st->Bind(1, id).Bind(2, hash);
  return st->Run();
}

// The first write holds the writer until every other caller has queued behind
// it, so those all share the next commit: one of them breaks a unique key, one
// writes two rows and then fails, one writes a row and throws, one comes with a
// cancelled context.
TEST(GroupCommitTest, QueuedWritesShareOneCommitAndFailAlone) {
  TempDir dir;
  const std::string path = dir.File("ledger.sqlite");
  std::unique_ptr<Pool> pool = OpenPool(path);
  ASSERT_NE(pool, nullptr);
  Pool& p = *pool;

  constexpr int kWriters = 40;
  constexpr int kDuplicate = 7;   // reuses the hash of key 0
  constexpr int kHalfDone = 19;   // inserts its row and a second, then fails
  constexpr int kThrows = 25;     // inserts its row, then throws
  constexpr int kCancelled = 31;  // its context ended before its turn
  const base::Context cancelled = base::Context::WithCancel(base::Context::Background());
  cancelled.Cancel();

  std::atomic<bool> others_queued{false};
  std::vector<base::Error> results(kWriters);
  auto write = [&](int i) {
    const std::string id = "ck_" + std::to_string(i);
    const base::Context& ctx = i == kCancelled ? cancelled : base::Context::Background();
    results[i] = p.Write(ctx, [&](Conn& c) -> base::Error {
      if (i == 0) {
        // Bounded: the others are started right away and only need to queue.
        for (int spin = 0; spin < 20000 && p.queued() < kWriters; ++spin) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        others_queued = p.queued() == kWriters;
      }
      std::string hash = i == kDuplicate ? "h0" : "h" + std::to_string(i);
      if (base::Error e = InsertKey(c, id, hash); !e.ok()) return e;
      if (i == kHalfDone) {
        if (base::Error e = InsertKey(c, id + "b", "h-extra"); !e.ok()) return e;
        return base::Error::New("refused after two rows");
      }
      if (i == kThrows) throw std::runtime_error("out of room");
      return {};
    });
  };
  const std::int64_t groups_before = p.groups();
  std::vector<std::thread> threads;
  threads.emplace_back(write, 0);
  while (p.queued() == 0) std::this_thread::yield();
  for (int i = 1; i < kWriters; ++i) threads.emplace_back(write, i);
  for (std::thread& t : threads) t.join();

  ASSERT_TRUE(others_queued.load()) << "the writers did not queue in time";
  EXPECT_EQ(p.groups() - groups_before, 2) << "the first write's commit and one for the rest";
  RawDB raw(path);
  for (int i = 0; i < kWriters; ++i) {
    SCOPED_TRACE("writer " + std::to_string(i));
    const std::string rows =
        raw.One("SELECT count(*) FROM client_key WHERE id = 'ck_" + std::to_string(i) + "'");
    if (i == kDuplicate) {
      EXPECT_NE(results[i].text().find("UNIQUE"), std::string::npos) << results[i].text();
      EXPECT_EQ(rows, "0");
    } else if (i == kHalfDone) {
      EXPECT_EQ(results[i].text(), "refused after two rows");
      EXPECT_EQ(rows, "0");
    } else if (i == kThrows) {
      EXPECT_EQ(results[i].text(), "write failed: out of room");
      EXPECT_EQ(rows, "0");
    } else if (i == kCancelled) {
      EXPECT_TRUE(results[i].Is(base::kCanceled)) << results[i].text();
      EXPECT_EQ(rows, "0");
    } else {
      EXPECT_TRUE(results[i].ok()) << results[i].text();
      EXPECT_EQ(rows, "1");
    }
  }
  EXPECT_EQ(raw.One("SELECT count(*) FROM client_key"), std::to_string(kWriters - 4));
  EXPECT_EQ(raw.One("SELECT count(*) FROM client_key WHERE key_hash = 'h-extra'"), "0");
}

// A write alone in its group runs without savepoints; a failure of the write or
// of one of its parts must still roll back exactly what it did.
TEST(GroupCommitTest, LoneWriteFailuresRollBackOnlyWhatFailed) {
  struct Case {
    const char* name;
    bool first_part_fails;  // its part writes a row, then fails
    bool write_fails;       // after both parts
    const char* want_err;
    const char* want_rows;  // ids left, in order
  };
  const Case cases[] = {
      {"all succeed", false, false, "", "ck_a,ck_b"},
      {"a part fails alone", true, false, "", "ck_b"},
      {"the write fails after its parts", false, true, "refused", ""},
      {"a part and the write fail", true, true, "refused", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    const std::string path = dir.File("ledger.sqlite");
    std::unique_ptr<Pool> pool = OpenPool(path);
    ASSERT_NE(pool, nullptr);
    int runs = 0;
    base::Error part_err;
    base::Error err = pool->Write(base::Context::Background(), [&](Conn& c) -> base::Error {
      ++runs;
      part_err = internal::InSavepoint(c, [&]() -> base::Error {
        if (base::Error e = InsertKey(c, "ck_a", "ha"); !e.ok()) return e;
        if (tc.first_part_fails) return base::Error::New("part refused");
        return {};
      });
      if (base::Error e = internal::InSavepoint(c, [&] { return InsertKey(c, "ck_b", "hb"); });
          !e.ok()) {
        return e;
      }
      if (tc.write_fails) return base::Error::New("refused");
      return {};
    });
    EXPECT_EQ(err.text(), tc.want_err);
    EXPECT_EQ(part_err.ok(), !tc.first_part_fails) << part_err.text();
    // A failed part runs the write again without it; a failed write is not run again.
    EXPECT_EQ(runs, tc.first_part_fails && !tc.write_fails ? 2 : 1);
    RawDB raw(path);
    EXPECT_EQ(raw.One("SELECT coalesce(group_concat(id, ','), '') FROM "
                      "(SELECT id FROM client_key ORDER BY id)"),
              tc.want_rows);
  }
}

// Checkpoints follow the growth of the log, not every commit once it is large.
TEST(GroupCommitTest, CheckpointsFollowTheGrowthOfTheLog) {
  TempDir dir;
  const std::string path = dir.File("ledger.sqlite");
  std::unique_ptr<Pool> pool = OpenPool(path);
  ASSERT_NE(pool, nullptr);
  constexpr int kWrites = 3000;
  const base::Context ctx = base::Context::Background();
  for (int i = 0; i < kWrites; ++i) {
    ASSERT_TRUE(pool->Write(ctx,
                            [&](Conn& c) {
                              return InsertKey(c, "ck_" + std::to_string(i),
                                               "h" + std::to_string(i));
                            })
                    .ok());
  }
  // A few pages per write and one checkpoint per thousand frames; counting every
  // commit past the threshold would give thousands.
  EXPECT_GE(pool->checkpoints(), 1);
  EXPECT_LE(pool->checkpoints(), kWrites / 100);
  RawDB raw(path);
  EXPECT_EQ(raw.One("SELECT count(*) FROM client_key"), std::to_string(kWrites));
}

// A waiter woken by a release while its context is being cancelled must not hold
// the pool's lock while it waits for the cancel callback, which takes that lock:
// the two would wait for each other, and every later lease with them.
TEST(GroupCommitTest, ReleaseRacingACancelledWaiterNeverHangsThePool) {
  TempDir dir;
  const std::string path = dir.File("ledger.sqlite");
  std::unique_ptr<Pool> pool = OpenPool(path);
  ASSERT_NE(pool, nullptr);
  Pool& p = *pool;
  std::promise<void> finished;
  std::thread run([&] {
    for (int i = 0; i < 3000; ++i) {
      base::Result<internal::Lease> held = p.Writer(base::Context::Background());
      if (!held.ok()) break;
      const base::Context ctx = base::Context::WithCancel(base::Context::Background());
      std::atomic<bool> go{false};
      std::thread waiter([&] { base::Result<internal::Lease> l = p.Writer(ctx); });
      std::thread canceller([&] {
        while (!go) std::this_thread::yield();
        ctx.Cancel();
      });
      for (int spin = 0; spin < 50; ++spin) std::this_thread::yield();
      go = true;
      { internal::Lease release = std::move(*held); }
      canceller.join();
      waiter.join();
    }
    finished.set_value();
  });
  if (finished.get_future().wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    ADD_FAILURE() << "the pool hung: a waiter and a cancel callback wait for each other";
    std::_Exit(1);  // the hung threads cannot be joined
  }
  run.join();
  base::Result<internal::Lease> again = p.Writer(base::Context::Background());
  EXPECT_TRUE(again.ok());
}

// A part of a write that comes after SQLite gave up the whole transaction (a
// full disk, an I/O error) must not run in a transaction of its own and commit
// while its caller is told it failed.
TEST(GroupCommitTest, PartAfterTheTransactionWasRolledBackIsNotCommittedAlone) {
  TempDir dir;
  const std::string path = dir.File("ledger.sqlite");
  std::unique_ptr<Pool> pool = OpenPool(path);
  ASSERT_NE(pool, nullptr);
  const base::Context ctx = base::Context::Background();
  base::Result<internal::Lease> lease = pool->Writer(ctx);
  ASSERT_TRUE(lease.ok());
  Conn& c = **lease;
  ASSERT_TRUE(c.Exec("BEGIN IMMEDIATE").ok());
  ASSERT_TRUE(internal::InSavepoint(c, [&] { return InsertKey(c, "ck_a", "ha"); }).ok());
  ASSERT_TRUE(c.Exec("ROLLBACK").ok());  // as SQLite does after such a failure
  base::Error err = internal::InSavepoint(c, [&] { return InsertKey(c, "ck_b", "hb"); });
  EXPECT_FALSE(err.ok());
  EXPECT_TRUE(sqlite3_get_autocommit(c.handle()));
  RawDB raw(path);
  EXPECT_EQ(raw.One("SELECT count(*) FROM client_key"), "0");
}

}  // namespace
}  // namespace ledger
