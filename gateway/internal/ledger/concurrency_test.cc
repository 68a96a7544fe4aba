#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ledger/ledger.h"
#include "ledger/ledger_testing.h"
#include "ledger/store.h"
#include "ledger/vfs.h"

namespace ledger {
namespace {

using testing::At;
using testing::MustOpen;
using testing::OpenPool;
using testing::RawDB;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

ProxiedRequest CappedRequest(const char* provider) {
  ProxiedRequest r;
  r.Provider = provider;
  r.Model = "gpt-4.1";
  r.Input = 10;
  r.Output = 5;
  r.Tier = "payg";
  r.DailyRequestCap = 100;
  r.MonthlyRequestCap = 1000;
  r.At = At("2026-03-07T12:00:00Z");
  return r;
}

std::uintmax_t LogSize(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t n = std::filesystem::file_size(path + "-wal", ec);
  return ec ? 0 : n;
}

// One read as the desktop makes it: open the file read-only on SQLite's default
// file layer, read the latest request rows within `lasting` (as a read of many
// rows takes), close. Empty when it worked, else SQLite's message.
std::string DesktopRead(const std::string& path, std::chrono::milliseconds lasting) {
  sqlite3* db = nullptr;
  std::string err;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 1000);
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db,
                                "SELECT id, created_at, provider, model, input_tokens, "
                                "output_tokens FROM request_usage ORDER BY rowid DESC LIMIT 100",
                                -1, &st, nullptr);
    if (rc == SQLITE_OK) {
      const Clock::time_point until = Clock::now() + lasting;
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        std::this_thread::sleep_until(until);
      }
    }
    if (rc != SQLITE_DONE) err = sqlite3_errmsg(db);
    sqlite3_finalize(st);
  } else {
    err = db != nullptr ? sqlite3_errmsg(db) : "open failed";
  }
  sqlite3_close(db);
  return err;
}

// Threads writing proxied answers' rows as the gateway does (a 5 s deadline
// each) until stopped, noting failures and each write's time.
class Writers {
 public:
  Writers(DB& db, int threads) {
    for (int t = 0; t < threads; ++t) {
      threads_.emplace_back([this, &db, t] {
        for (int i = 0; !stop_; ++i) {
          RouteReceipt receipt;
          receipt.ID = "rr_" + std::to_string(t) + "_" + std::to_string(i);
          receipt.CreatedAt = "2026-03-07T12:00:00.5Z";
          receipt.RequestedModel = "gpt-4.1";
          receipt.Outcome = "served";
          const base::Context ctx =
              base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
          const Clock::time_point start = Clock::now();
          ProxiedWithReceipt r =
              db.RecordProxiedWithReceipt(ctx, CappedRequest("openai"), receipt, "");
          const Clock::duration took = Clock::now() - start;
          std::lock_guard<std::mutex> lock(mu_);
          if (!r.Usage.ok() || !r.Receipt.ok()) {
            errors_.push_back(!r.Usage.ok() ? r.Usage.error().text() : r.Receipt.text());
          }
          ++writes_;
          if (start >= since_) slowest_ = std::max(slowest_, took);
        }
      });
    }
  }
  ~Writers() { Stop(); }
  void Stop() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }
  // From now on, the slowest write is measured afresh.
  void MeasureFromNow() {
    std::lock_guard<std::mutex> lock(mu_);
    since_ = Clock::now();
    slowest_ = {};
  }
  std::vector<std::string> errors() {
    std::lock_guard<std::mutex> lock(mu_);
    return errors_;
  }
  std::int64_t writes() {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }
  Clock::duration slowest() {
    std::lock_guard<std::mutex> lock(mu_);
    return slowest_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> errors_;
  std::int64_t writes_ = 0;
  Clock::time_point since_{};
  Clock::duration slowest_{};
  std::vector<std::thread> threads_;
};

std::string First(const std::vector<std::string>& v) { return v.empty() ? "" : v.front(); }

TEST(ConcurrencyTest, ParallelRecordsAllCount) {
  TempDir dir;
  const std::string path = dir.File("ledger.sqlite");
  std::unique_ptr<DB> db = MustOpen(path);
  ASSERT_NE(db, nullptr);
  constexpr int kThreads = 50;
  std::atomic<int> failures{0};
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      base::Result<ProxiedRecord> r =
          db->RecordProxied(base::Context::Background(), CappedRequest("openai"));
      if (!r.ok()) {
        ++failures;
        errors[i] = r.error().text();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0) << errors[0];
  RawDB raw(path);
  EXPECT_EQ(raw.One("SELECT count(*) FROM request_usage"), "50");
  EXPECT_EQ(raw.One("SELECT used FROM window WHERE id = 'gateway:openai:daily'"), "50.0");
  EXPECT_EQ(raw.One("SELECT used FROM window WHERE id = 'gateway:openai:monthly'"), "50.0");
  EXPECT_EQ(raw.Rows("SELECT window_id, percent FROM threshold_event"),
            (std::vector<std::string>{"gateway:openai:daily|50"}));
}

// Two handles on one file have separate writer connections, so only SQLite's lock
// and busy timeout keep them apart; no write may fail with "database is locked".
TEST(ConcurrencyTest, TwoWritersNeverSeeALockedDatabase) {
  TempDir dir;
  const std::string path = dir.File("ledger.sqlite");
  std::unique_ptr<DB> a = MustOpen(path);
  std::unique_ptr<DB> b = MustOpen(path);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  base::Result<MintedClientKey> key = a->CreateClientKey(base::Context::Background(), "k");
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(a->EnsureAccountPlan(base::Context::Background(), {"acct", "openai", "W", "payg"},
                                   {"plan", "acct", "P"})
                  .ok());

  constexpr int kPerThread = 25;
  std::atomic<int> writes{0};
  std::mutex mu;
  std::vector<std::string> errors;
  auto note = [&](const base::Error& err) {
    if (err.ok()) {
      ++writes;
      return;
    }
    std::lock_guard<std::mutex> lock(mu);
    errors.push_back(err.text());
  };
  auto worker = [&](DB* db, int id) {
    const base::Context ctx = base::Context::Background();
    for (int i = 0; i < kPerThread; ++i) {
      switch ((id + i) % 4) {
        case 0: {
          base::Result<ProxiedRecord> r = db->RecordProxied(ctx, CappedRequest("openai"));
          note(r.ok() ? base::Error() : r.error());
          break;
        }
        case 1: {
          provider::Config cfg;
          cfg.Slug = "p" + std::to_string(id);
          cfg.BaseURL = "https://example.test";
          cfg.Tier = "payg";
          cfg.Models = {"m" + std::to_string(i)};
          note(db->SaveProviderConfig(ctx, cfg));
          break;
        }
        case 2: {
          RouteReceipt r;
          r.ID = "rr_" + std::to_string(id) + "_" + std::to_string(i);
          r.CreatedAt = "2026-03-07T12:00:00Z";
          r.RequestedModel = "m";
          r.Outcome = "served";
          note(db->RecordReceipt(ctx, r, ""));
          break;
        }
        default: {
          Window w;
          w.ID = "w" + std::to_string(id);
          w.PlanID = "plan";
          w.Kind = "5h";
          w.Used = i;
          w.Limit = 100;
          w.Unit = "percent";
          w.Source = "manual";
          w.Fidelity = "exact";
          base::Result<std::vector<ThresholdEvent>> r = db->PutWindow(ctx, w);
          note(r.ok() ? base::Error() : r.error());
          break;
        }
      }
      // Readers run alongside the writers.
      if (!db->VerifyClientKey(ctx, key->Secret)) note(base::Error::New("key not verified"));
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back(worker, a.get(), t);
    threads.emplace_back(worker, b.get(), t + 4);
  }
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(errors.empty()) << errors.size() << " failures, first: " << errors.front();
  EXPECT_EQ(writes.load(), 8 * kPerThread);
  RawDB raw(path);
  const std::string records = raw.One("SELECT count(*) FROM request_usage");
  EXPECT_EQ(raw.One("SELECT CAST(used AS INTEGER) FROM window WHERE id = 'gateway:openai:daily'"),
            records);
}

// Checkpoints run on a thread of their own, and under writes that never pause
// they hold the writer for one short pass once the log has grown large; without
// that the log would only grow.
TEST(ConcurrencyTest, WriteAheadLogIsCheckpointedInTheBackground) {
  // Four ledgers written side by side, as on a busy machine: their background
  // passes run long, and the writes never pause for one.
  constexpr int kLedgers = 4;
  constexpr int kRecords = 12000;
  TempDir dir;
  std::vector<std::uintmax_t> wal_sizes(kLedgers);
  std::vector<std::thread> writers;
  for (int l = 0; l < kLedgers; ++l) {
    writers.emplace_back([&, l] {
      const std::string path = dir.File("ledger" + std::to_string(l) + ".sqlite");
      std::unique_ptr<DB> db = MustOpen(path);
      ASSERT_NE(db, nullptr);
      // Each record changes about three pages, so the records would leave some
      // 36000 frames (148 MiB) in an unchecked log; the checkpoints start it over
      // soon after 8000, the passes still running while the writes go on.
      for (int i = 0; i < kRecords; ++i) {
        ASSERT_TRUE(db->RecordProxied(base::Context::Background(), CappedRequest("openai")).ok());
        if (i % 100 == 0) {
          wal_sizes[l] = std::max(wal_sizes[l], std::filesystem::file_size(path + "-wal"));
        }
      }
      EXPECT_TRUE(db->Close().ok());
      RawDB raw(path);
      EXPECT_EQ(raw.One("SELECT count(*) FROM request_usage"), std::to_string(kRecords));
    });
  }
  for (std::thread& w : writers) w.join();
  for (int l = 0; l < kLedgers; ++l) {
    SCOPED_TRACE("ledger " + std::to_string(l));
    EXPECT_LT(wal_sizes[l], 80u << 20) << wal_sizes[l];
  }
}

// A reader on SQLite's default file layer (as the desktop reads the file) holds an
// old snapshot for seconds while many threads write with a short deadline: no
// write waits for it, and once it has ended the log is copied back and cut short.
TEST(ConcurrencyTest, AReaderHoldingAnOldSnapshotHoldsNoWrite) {
  TempDir dir;
  const std::string path = dir.File("ledger.sqlite");
  std::unique_ptr<DB> db = MustOpen(path);
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(db->RecordProxied(base::Context::Background(), CappedRequest("openai")).ok());

  RawDB reader(path);
  reader.Exec("BEGIN");
  ASSERT_EQ(reader.One("SELECT count(*) FROM request_usage"), "1");

  constexpr int kThreads = 16;
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  std::atomic<int> records{0};
  std::mutex mu;
  std::vector<std::string> errors;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      provider::Config cfg;
      cfg.Slug = "p" + std::to_string(t);
      cfg.BaseURL = "https://example.test";
      cfg.Tier = "payg";
      cfg.Models.assign(400, std::string(100, 'm'));  // about ten pages a save
      for (int i = 0; !stop; ++i) {
        const base::Context ctx =
            base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(2));
        base::Error err;
        if (i % 4 == 0) {
          err = db->SaveProviderConfig(ctx, cfg);
        } else {
          base::Result<ProxiedRecord> r = db->RecordProxied(ctx, CappedRequest("openai"));
          if (r.ok()) ++records;
          if (!r.ok()) err = r.error();
        }
        if (err.ok()) {
          ++writes;
        } else {
          std::lock_guard<std::mutex> lock(mu);
          errors.push_back(err.text());
        }
      }
    });
  }
  // Seconds, and until the log has grown well past the size it is cut back from
  // (bounded).
  const auto start = std::chrono::steady_clock::now();
  std::uintmax_t held_log = 0;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    held_log = std::filesystem::file_size(path + "-wal");
    if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(3) &&
        held_log > (64u << 20)) {
      break;
    }
  }
  // The writes end with the reader, so what is left in the log afterwards is only
  // what the reader kept from being copied back.
  stop = true;
  for (std::thread& t : threads) t.join();
  reader.Exec("COMMIT");
  EXPECT_TRUE(errors.empty()) << errors.size() << " writes failed, first: " << errors.front();
  EXPECT_GT(writes.load(), 1000);
  EXPECT_GT(held_log, 64u << 20) << "the writes did not outgrow the reader's snapshot";

  // Bounded: the background checkpoints finish within moments of the reader.
  std::uintmax_t log = 0;
  for (int i = 0; i < 200; ++i) {
    log = std::filesystem::file_size(path + "-wal");
    if (log <= (1u << 20)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_LE(log, 1u << 20) << "the log of " << held_log << " bytes was not cut back";
  RawDB raw(path);
  EXPECT_EQ(raw.One("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(raw.One("SELECT count(*) FROM request_usage"), std::to_string(1 + records.load()));
}

// Desktop reads that open the file, read for some milliseconds and close, one
// after another from several threads, while the writes never pause: the log
// still starts over, and stays bounded.
TEST(ConcurrencyTest, ShortReadersComingAndGoingLeaveTheLogBounded) {
  TempDir dir;
  const std::string path = dir.File("ledger.sqlite");
  std::unique_ptr<DB> db = MustOpen(path);
  ASSERT_NE(db, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::mutex mu;
  std::vector<std::string> read_errors;
  std::vector<std::thread> readers;
  // Reads of 10 ms one after another, so that some reader is nearly always on the
  // log.
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        const std::string err = DesktopRead(path, std::chrono::milliseconds(10));
        ++reads;
        if (!err.empty()) {
          std::lock_guard<std::mutex> lock(mu);
          read_errors.push_back(err);
        }
      }
    });
  }
  Writers writers(*db, 8);
  std::uintmax_t peak = 0;
  for (const Clock::time_point end = Clock::now() + std::chrono::seconds(4); Clock::now() < end;) {
    peak = std::max(peak, LogSize(path));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  writers.Stop();
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_TRUE(writers.errors().empty()) << First(writers.errors());
  EXPECT_TRUE(read_errors.empty()) << First(read_errors);
  EXPECT_GT(writers.writes(), 2000);
  EXPECT_GT(reads.load(), 100);
  EXPECT_LT(peak, 128u << 20) << "the log grew to " << peak << " bytes";
}

// A reader holds an old snapshot while the log grows well past its bound; once it
// lets go, with the writes going on, the log is copied back and cut back in
// steps: no write waits long for that, and none fails.
TEST(ConcurrencyTest, ALongReadLetGoHoldsNoWriteLong) {
  TempDir dir;
  const std::string path = dir.File("ledger.sqlite");
  std::unique_ptr<DB> db = MustOpen(path);
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(db->RecordProxied(base::Context::Background(), CappedRequest("openai")).ok());
  auto reader = std::make_unique<RawDB>(path);
  reader->Exec("BEGIN");
  ASSERT_EQ(reader->One("SELECT count(*) FROM request_usage"), "1");

  Writers writers(*db, 8);
  std::uintmax_t held = 0;
  for (const Clock::time_point end = Clock::now() + std::chrono::seconds(30);
       Clock::now() < end && held <= 8 * internal::kMaxLogCut;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    held = LogSize(path);
  }
  ASSERT_GT(held, 8 * internal::kMaxLogCut) << "the writes did not outgrow the reader's snapshot";
  writers.MeasureFromNow();
  reader->Exec("COMMIT");
  reader.reset();

  // Bounded: the log is cut back while the writes go on.
  std::uintmax_t log = held;
  for (const Clock::time_point end = Clock::now() + std::chrono::seconds(30);
       Clock::now() < end && log > (48u << 20);) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log = LogSize(path);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  writers.Stop();
  EXPECT_LE(log, 48u << 20) << "the log of " << held << " bytes was not cut back";
  EXPECT_TRUE(writers.errors().empty()) << First(writers.errors());
  EXPECT_LT(writers.slowest(), std::chrono::seconds(1))
      << "a write waited "
      << std::chrono::duration_cast<std::chrono::milliseconds>(writers.slowest()).count() << " ms";
  EXPECT_LE(internal::CountLogWrites().largest_cut, internal::kMaxLogCut);
  RawDB raw(path);
  EXPECT_EQ(raw.One("PRAGMA integrity_check"), "ok");
}

// A reader that is on the log whenever the checkpointer tries to start it over,
// yet never far behind, keeps the log from starting over while it grows past the
// point where the writes would wait for the checkpointer. That growth is the
// reader's doing, and no write waits for it.
TEST(ConcurrencyTest, AReaderThatOutlastsEachHoldThrottlesNoWrite) {
  TempDir dir;
  const std::string path = dir.File("ledger.sqlite");
  std::unique_ptr<internal::Pool> pool = OpenPool(path);
  ASSERT_NE(pool, nullptr);
  const base::Context ctx = base::Context::Background();
  ASSERT_TRUE(
      pool->Write(ctx, [](internal::Conn& c) { return c.Exec("CREATE TABLE scratch (v BLOB)"); })
          .ok());
  // Each write adds some 500 frames; between two writes the reader moves on to
  // the newest snapshot, so a pass is never more than one write behind.
  std::unique_ptr<RawDB> reader;
  for (int i = 0; i < 48 && LogSize(path) < (96u << 20); ++i) {
    auto next = std::make_unique<RawDB>(path);
    next->Exec("BEGIN");
    next->One("SELECT count(*) FROM scratch");
    reader = std::move(next);
    base::Error err = pool->Write(ctx, [](internal::Conn& c) {
      return c.Exec(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
          "INSERT INTO scratch SELECT zeroblob(3500) FROM n");
    });
    ASSERT_TRUE(err.ok()) << err.text();
  }
  EXPECT_GT(LogSize(path), 80u << 20) << "the log started over despite the reader";
  EXPECT_EQ(pool->throttled(), 0);
  reader.reset();
}

}  // namespace
}  // namespace ledger
