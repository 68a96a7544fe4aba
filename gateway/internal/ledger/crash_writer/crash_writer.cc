// A process for the crash test: it writes through one ledger from many threads,
// with every kind of grouped write and large writes that spill out of the page
// cache and are then kept or fail, and prints a line for each write that was
// acknowledged, after its call returned. Beside them a reader holds snapshots
// for a while, so that the log grows long and is then copied and cut back
// while the writes go on. It runs until it is killed.
//
//   ledger_crash_writer PATH SEED
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "ledger/ledger.h"

namespace {

// One line per acknowledged write, in a single write(2), so lines never mix and
// every line in the pipe when the process dies was acknowledged.
void Ack(const std::string& line) {
  const std::string out = line + "\n";
  if (::write(STDOUT_FILENO, out.data(), out.size()) != static_cast<ssize_t>(out.size())) {
    std::_Exit(3);
  }
}

ledger::ProxiedRequest Request(int n) {
  ledger::ProxiedRequest r;
  r.Provider = n % 2 == 0 ? "openai" : "anthropic";
  r.Model = "m";
  r.Input = 10;
  r.Output = 5;
  r.Tier = "payg";
  r.DailyRequestCap = 1000000;
  r.MonthlyRequestCap = 10000000;
  return r;
}

ledger::RouteReceipt Receipt(const std::string& id) {
  ledger::RouteReceipt r;
  r.ID = id;
  r.CreatedAt = "2026-03-07T12:00:00Z";
  r.RequestedModel = "m";
  r.Outcome = "served";
  return r;
}

// About 2.5 MB of routing profiles, named "project:SEED.SEQ.I"; with a duplicate
// scope at the end the save fails after its pages have spilled.
std::vector<routing::Profile> LargeProfiles(unsigned seed, int seq, bool duplicate) {
  std::vector<routing::Profile> out;
  for (int i = 0; i < 250; ++i) {
    routing::Profile p;
    p.Scope =
        "project:" + std::to_string(seed) + "." + std::to_string(seq) + "." + std::to_string(i);
    for (int h = 0; h < 100; ++h) {
      p.Hops.push_back(
          {"", "openai", "model-" + std::to_string(h) + std::string(60, 'x'), "payg", false});
    }
    out.push_back(std::move(p));
  }
  if (duplicate) out.push_back(out.front());
  return out;
}

void SmallWrites(ledger::DB& db, int thread, unsigned seed) {
  std::mt19937 rng(seed);
  const base::Context bg = base::Context::Background();
  for (int n = 0;; ++n) {
    const std::string tag = std::to_string(thread) + "_" + std::to_string(n);
    switch (rng() % 8) {
      case 0:
      case 1: {
        base::Result<ledger::ProxiedRecord> r = db.RecordProxied(bg, Request(n));
        if (r.ok()) Ack("u " + r->Usage.ID);
        break;
      }
      case 2: {
        ledger::ProxiedWithReceipt r =
            db.RecordProxiedWithReceipt(bg, Request(n), Receipt("rr_" + tag), "");
        if (r.Usage.ok()) Ack("u " + r.Usage->Usage.ID);
        if (r.Receipt.ok()) Ack("r rr_" + tag);
        break;
      }
      case 3:
        if (db.RecordReceipt(bg, Receipt("rr_" + tag), "").ok()) Ack("r rr_" + tag);
        break;
      case 4: {
        // Fails on its unique id, in the same groups as the others.
        (void)db.RecordReceipt(bg, Receipt("rr_dup"), "");
        break;
      }
      case 5: {
        base::Result<ledger::MintedClientKey> k = db.CreateClientKey(bg, "k" + tag);
        if (k.ok()) Ack("k " + k->Key.ID);
        break;
      }
      case 6: {
        provider::Config cfg;
        cfg.Slug = "p" + tag;
        cfg.BaseURL = "https://example.test";
        cfg.Tier = "payg";
        cfg.Models = {"m"};
        if (db.SaveProviderConfig(bg, cfg).ok()) Ack("p " + cfg.Slug);
        break;
      }
      default: {
        ledger::Window w;
        w.ID = "w" + tag;
        w.PlanID = "plan";
        w.Kind = "5h";
        w.Used = 1;
        w.Limit = 100;
        w.Unit = "percent";
        w.Source = "manual";
        w.Fidelity = "exact";
        if (db.PutWindow(bg, w).ok()) Ack("w " + w.ID);
        break;
      }
    }
  }
}

// Large routing-profile saves: kept, failing on a duplicate scope, or cut off by
// a deadline while they run.
void LargeWrites(ledger::DB& db, unsigned seed) {
  std::mt19937 rng(seed * 17);
  for (int seq = 1;; ++seq) {
    const unsigned kind = rng() % 3;
    const std::vector<routing::Profile> profiles = LargeProfiles(seed, seq, kind == 1);
    const base::Context ctx =
        kind == 2 ? base::Context::WithTimeout(base::Context::Background(),
                                               std::chrono::microseconds(rng() % 20000))
                  : base::Context::Background();
    if (db.SaveRoutingProfiles(ctx, profiles).ok()) Ack("g " + std::to_string(seq));
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
  }
}

// Reads as the desktop does, on SQLite's default file layer, each holding its
// snapshot for up to half a second.
void Reads(const char* path, unsigned seed) {
  std::mt19937 rng(seed * 7);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 1000);
      sqlite3_exec(db, "BEGIN; SELECT count(*) FROM request_usage;", nullptr, nullptr, nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 500));
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: ledger_crash_writer PATH SEED\n");
    return 2;
  }
  const unsigned seed = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
  base::Result<std::unique_ptr<ledger::DB>> db = ledger::DB::Open(argv[1]);
  if (!db.ok()) {
    std::fprintf(stderr, "%s\n", db.error().text().c_str());
    return 1;
  }
  const base::Context bg = base::Context::Background();
  if (!(*db)->EnsureAccountPlan(bg, {"acct", "openai", "A", "payg"}, {"plan", "acct", "P"}).ok()) {
    return 1;
  }
  Ack("ready");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back(SmallWrites, std::ref(**db), t, seed * 31 + static_cast<unsigned>(t));
  }
  threads.emplace_back(LargeWrites, std::ref(**db), seed);
  threads.emplace_back(Reads, argv[1], seed);
  for (std::thread& t : threads) t.join();
  return 0;
}
