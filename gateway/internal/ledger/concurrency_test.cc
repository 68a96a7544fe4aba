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

namespace ledger {
namespace {

using testing::At;
using testing::MustOpen;
using testing::RawDB;
using testing::TempDir;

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

}  // namespace
}  // namespace ledger
