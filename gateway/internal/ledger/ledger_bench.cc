// The ledger writes on every proxied request's path: the usage record with its
// request-cap windows, and the routing receipt; and the restore of a large
// ledger from a backup.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "ledger/ledger.h"

namespace {

// Creates a private directory from a mkdtemp template and removes it with everything in it on
// destruction; a failure to create it aborts.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ledger-bench-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so tmpl holds the real path afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    // Removal errors go into ec, so the destructor never throws.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Aborts on failure, since a benchmark has no caller to report to.
std::unique_ptr<ledger::DB> MustOpen(const std::string& path) {
  base::Result<std::unique_ptr<ledger::DB>> db = ledger::DB::Open(path);
  if (!db.ok()) std::abort();
  return std::move(*db);
}

class BenchLedger {
 public:
  // dir_ is declared before db_, so the directory exists when db_ is opened and is removed only
  // after db_ is destroyed.
  BenchLedger() : db_(MustOpen(dir_.File("ledger.sqlite"))) {}
  ~BenchLedger() { (void)db_->Close(); }
  ledger::DB& db() { return *db_; }

 private:
  TempDir dir_;
  std::unique_ptr<ledger::DB> db_;
};

// Positive caps, unlike 0 or less, make each record count against the daily and monthly request
// caps; values this large keep a run's requests a tiny fraction of them.
ledger::ProxiedRequest Request() {
  ledger::ProxiedRequest r;
  r.Provider = "openai";
  r.Model = "gpt-4.1";
  r.Input = 1200;
  r.Output = 350;
  r.Cached = 200;
  r.Tier = "payg";
  r.DailyRequestCap = 1000000000;
  r.MonthlyRequestCap = 1000000000;
  return r;
}

// Only the id changes with n, so each call gives a new row; the usage id is passed in so a receipt
// can name the record just stored.
ledger::RouteReceipt Receipt(std::int64_t n, const std::string& usage_id) {
  ledger::RouteReceipt r;
  r.ID = "rr_" + std::to_string(n);
  r.CreatedAt = "2026-03-07T12:00:00.123456789Z";
  r.ClientID = "ck_0011223344556677";
  r.RequestedModel = "gpt-4.1";
  r.ScopeKind = "global";
  r.Reason = "profile_order";
  r.Outcome = "served";
  r.UsageID = usage_id;
  r.Attempts = {{"openai", "gpt-4.1", "payg", "served", 200}};
  return r;
}

void BM_RecordProxied(benchmark::State& state) {
  BenchLedger l;
  const base::Context ctx = base::Context::Background();
  const ledger::ProxiedRequest req = Request();
  for (auto _ : state) {
    base::Result<ledger::ProxiedRecord> r = l.db().RecordProxied(ctx, req);
    // A failure marks the benchmark skipped, but the loop goes on.
    if (!r.ok()) state.SkipWithError(r.error().text().c_str());
  }
}
BENCHMARK(BM_RecordProxied);

void BM_RecordReceipt(benchmark::State& state) {
  BenchLedger l;
  const base::Context ctx = base::Context::Background();
  std::int64_t n = 0;
  for (auto _ : state) {
    base::Error err = l.db().RecordReceipt(ctx, Receipt(n++, "ru_0011223344556677"), "");
    if (!err.ok()) state.SkipWithError(err.text().c_str());
  }
}
BENCHMARK(BM_RecordReceipt);

// One proxied request's whole ledger work, as the proxy does it: the usage record,
// then the receipt naming it.
void BM_RecordRequest(benchmark::State& state) {
  BenchLedger l;
  const base::Context ctx = base::Context::Background();
  const ledger::ProxiedRequest req = Request();
  std::int64_t n = 0;
  for (auto _ : state) {
    base::Result<ledger::ProxiedRecord> r = l.db().RecordProxied(ctx, req);
    if (!r.ok()) {
      state.SkipWithError(r.error().text().c_str());
      // Stops at a failed record, because the receipt would have no usage id to name.
      break;
    }
    base::Error err = l.db().RecordReceipt(ctx, Receipt(n++, r->Usage.ID), "");
    if (!err.ok()) state.SkipWithError(err.text().c_str());
  }
}
BENCHMARK(BM_RecordRequest);
// Each of the four threads runs this function and builds its own BenchLedger, so every thread
// writes its own file in its own directory; wall time is reported rather than per-thread CPU time.
BENCHMARK(BM_RecordRequest)->Threads(4)->UseRealTime();

void BM_VerifyClientKey(benchmark::State& state) {
  BenchLedger l;
  const base::Context ctx = base::Context::Background();
  base::Result<ledger::MintedClientKey> key = l.db().CreateClientKey(ctx, "bench");
  if (!key.ok()) std::abort();
  // Every iteration hashes the secret and runs one lookup; DoNotOptimize keeps the result from
  // being discarded.
  for (auto _ : state) benchmark::DoNotOptimize(l.db().VerifyClientKey(ctx, key->Secret));
}
BENCHMARK(BM_VerifyClientKey);

// ---- restore ----

void MustExec(sqlite3* db, const char* sql) {
  // Runs one or more statements and aborts on any failure.
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
}

// Random ids of the ledger's shapes, from a seeded generator so that a fill is
// the same on every run.
class Ids {
 public:
  explicit Ids(std::uint64_t seed) : rng_(seed) {}
  std::string Hex(const char* prefix, int digits) {
    std::string out = prefix;
    // Each draw supplies its low 4 bits, one hex digit.
    for (int i = 0; i < digits; ++i) out += "0123456789abcdef"[rng_() & 15];
    return out;
  }
  std::string Base32(const char* prefix, int chars) {
    std::string out = prefix;
    // The low 5 bits pick one of the 32 characters.
    for (int i = 0; i < chars; ++i) out += "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"[rng_() & 31];
    return out;
  }
  // n must be positive; the result lies in 0..n-1.
  std::uint64_t Next(std::uint64_t n) { return rng_() % n; }

 private:
  std::mt19937_64 rng_;
};

// A ledger as a gateway leaves it after `requests` proxied requests: a usage row
// and a receipt of one to three attempts each, a few in runs. Keys, runs and the
// request-cap windows go through the ledger; the bulk is direct SQL in one
// transaction, as only the restore is measured.
void FillLedger(const std::string& path, int requests, std::uint64_t seed) {
  struct Model {
    const char* provider;
    const char* model;
    const char* billing;
  };
  static constexpr Model kModels[] = {{"openai", "gpt-4.1", "payg"},
                                      {"anthropic", "claude-sonnet-4-5", "payg"},
                                      {"gemini", "gemini-2.5-pro", "payg"},
                                      {"ollama", "qwen3:8b", "local"}};
  const base::Context ctx = base::Context::Background();
  std::vector<std::string> keys;
  {
    std::unique_ptr<ledger::DB> db = MustOpen(path);
    // One record per provider goes through RecordProxied, so each provider's usage and request-cap
    // bookkeeping is made by the ledger itself.
    for (const Model& m : kModels) {
      ledger::ProxiedRequest req = Request();
      req.Provider = m.provider;
      req.Model = m.model;
      if (!db->RecordProxied(ctx, req).ok()) std::abort();
    }
    for (int i = 0; i < 3; ++i) {
      base::Result<ledger::MintedClientKey> key =
          db->CreateClientKey(ctx, i == 0 ? "plexmoor-runtime" : "cli-" + std::to_string(i));
      if (!key.ok()) std::abort();
      keys.push_back(key->Key.ID);
    }
    for (int i = 0; i < 8; ++i) {
      ledger::RunInput in;
      in.ProjectPath = "/Users/me/src/app";
      in.Goal = "goal " + std::to_string(seed) + "-" + std::to_string(i);
      in.Status = "suspended";
      in.Agents = {ledger::RunAgent{"coordinator", "gateway", "gpt-4.1", "", {}}};
      if (!db->CreateRun(ctx, in).ok()) std::abort();
    }
    // The ledger is closed before the file is opened directly, so the bulk insert does not share
    // the file with its pool.
    if (!db->Close().ok()) std::abort();
  }

  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
  // A negative cache_size is in kibibytes, here 512 MiB; foreign keys are enforced as rows go in,
  // and everything up to COMMIT is one transaction.
  MustExec(db, "PRAGMA cache_size = -524288; PRAGMA foreign_keys = ON; BEGIN");
  std::vector<std::string> runs;
  sqlite3_stmt* s = nullptr;
  // rowid order makes the run list, and so the runs picked by index, the same for a given seed.
  if (sqlite3_prepare_v2(db, "SELECT id FROM run ORDER BY rowid", -1, &s, nullptr) != SQLITE_OK) {
    std::abort();
  }
  while (sqlite3_step(s) == SQLITE_ROW) {
    runs.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
  }
  sqlite3_finalize(s);
  sqlite3_stmt* usage = nullptr;
  sqlite3_stmt* receipt = nullptr;
  if (sqlite3_prepare_v2(db,
                         "INSERT INTO request_usage (id, created_at, provider, model, "
                         "input_tokens, output_tokens, cached_tokens, list_price_micros, "
                         "fidelity) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'observed')",
                         -1, &usage, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db,
                         "INSERT INTO route_receipt (id, created_at, run_id, agent, client_id, "
                         "requested_model, scope_kind, reason, outcome, usage_id, attempts) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'served', ?9, ?10)",
                         -1, &receipt, nullptr) != SQLITE_OK) {
    std::abort();
  }
  auto text = [](sqlite3_stmt* st, int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed because several values are
    // temporaries that are gone before the step; the static kModels strings use SQLITE_STATIC
    // instead.
    sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  };
  Ids ids(seed);
  const base::Time start = base::FromUnixSeconds(1767225600);  // 2026-01-01
  // The order of the ids calls below decides the data a seed yields; adding or moving a call
  // changes every later row.
  for (int i = 0; i < requests; ++i) {
    const Model& m = kModels[ids.Next(std::size(kModels))];
    // Requests sit 7 seconds apart with a random sub-second offset, so times rise with i; at
    // 200000 requests, i * 7 reaches 1400000, well within int.
    const base::Time at = start + std::chrono::seconds(i * 7) +
                          std::chrono::nanoseconds(static_cast<std::int64_t>(ids.Next(1000000000)));
    const std::string usage_id = ids.Hex("ru_", 16);
    const std::int64_t input = 200 + static_cast<std::int64_t>(ids.Next(20000));
    const std::int64_t output = 20 + static_cast<std::int64_t>(ids.Next(2000));
    text(usage, 1, usage_id);
    text(usage, 2, base::FormatRFC3339(at));
    sqlite3_bind_text(usage, 3, m.provider, -1, SQLITE_STATIC);
    sqlite3_bind_text(usage, 4, m.model, -1, SQLITE_STATIC);
    sqlite3_bind_int64(usage, 5, input);
    sqlite3_bind_int64(usage, 6, output);
    // Cached tokens are a third of input, and the price is a plain formula: input 1200 and output
    // 350 give 1200*2 + 350*8 = 5200 micros.
    sqlite3_bind_int64(usage, 7, input / 3);
    sqlite3_bind_int64(usage, 8, input * 2 + output * 8);
    if (sqlite3_step(usage) != SQLITE_DONE) std::abort();
    // Reset lets the statement be stepped again; bindings survive it and are overwritten on the
    // next row.
    sqlite3_reset(usage);

    // Most receipts were served at once; some after a 429 or two.
    std::vector<ledger::RouteAttempt> attempts;
    // A draw below 7 of 10 means no failed attempt first; otherwise 1 + Next(2) gives one or two
    // rate-limited attempts, each on a random model, before the served one.
    for (std::uint64_t n = ids.Next(10) < 7 ? 0 : 1 + ids.Next(2); n > 0; --n) {
      const Model& other = kModels[ids.Next(std::size(kModels))];
      attempts.push_back({other.provider, other.model, other.billing, "rate_limited", 429});
    }
    attempts.push_back({m.provider, m.model, m.billing, "served", 200});
    // About one receipt in 50 belongs to a run: it names the coordinator agent, the first key and
    // scope "role".
    const bool linked = ids.Next(50) == 0;
    text(receipt, 1, ids.Base32("rr_", 26));
    text(receipt, 2, base::FormatRFC3339Nano(at));
    if (linked) {
      text(receipt, 3, runs[ids.Next(runs.size())]);
    } else {
      // A null is bound explicitly because a run id bound for an earlier linked row survives
      // reset.
      sqlite3_bind_null(receipt, 3);
    }
    sqlite3_bind_text(receipt, 4, linked ? "coordinator" : "", -1, SQLITE_STATIC);
    // Unlinked receipts use keys[1] or keys[2], never the first key.
    text(receipt, 5, linked ? keys[0] : keys[1 + ids.Next(keys.size() - 1)]);
    sqlite3_bind_text(receipt, 6, m.model, -1, SQLITE_STATIC);
    sqlite3_bind_text(receipt, 7, linked ? "role" : "global", -1, SQLITE_STATIC);
    // "profile_order" is used when at least one attempt failed before the served one.
    sqlite3_bind_text(receipt, 8, attempts.size() > 1 ? "profile_order" : "model_lookup", -1,
                      SQLITE_STATIC);
    text(receipt, 9, usage_id);
    // Attempts are stored as the JSON text ledger::ToJSON produces.
    text(receipt, 10, ledger::ToJSON(attempts));
    if (sqlite3_step(receipt) != SQLITE_DONE) std::abort();
    sqlite3_reset(receipt);
  }
  sqlite3_finalize(usage);
  sqlite3_finalize(receipt);
  MustExec(db, "COMMIT");
  if (sqlite3_close(db) != SQLITE_OK) std::abort();
}

// Restore of a backup of range(0) requests into a live ledger that holds as many
// of its own. s_per_100MB is the time of one restore per 100 MB of backup;
// inspect_s_per_100MB the part of it that inspecting the file takes (timed on its
// own), the rest being the staging, the upgrade and the refill.
void BM_Restore(benchmark::State& state) {
  TempDir dir;
  const std::string backup = dir.File("backup.sqlite");
  const std::string live = dir.File("ledger.sqlite");
  const int requests = static_cast<int>(state.range(0));
  {
    const std::string source = dir.File("source.sqlite");
    // Source and live are filled from different seeds, so the restore replaces rows with different
    // ones.
    FillLedger(source, requests, 1);
    std::unique_ptr<ledger::DB> db = MustOpen(source);
    if (!db->Backup(base::Context::Background(), backup).ok()) std::abort();
    (void)db->Close();
  }
  FillLedger(live, requests, 2);
  const double bytes = static_cast<double>(std::filesystem::file_size(backup));
  const base::Context ctx = base::Context::Background();
  const auto inspect_start = std::chrono::steady_clock::now();
  // Inspection is timed once, outside the measured loop.
  if (!ledger::InspectFile(ctx, backup).ok()) std::abort();
  const std::chrono::duration<double> inspect = std::chrono::steady_clock::now() - inspect_start;
  for (auto _ : state) {
    // Each restore starts on a ledger whose log has been copied back, as the
    // checkpoint of the previous one is not what is measured.
    state.PauseTiming();
    std::unique_ptr<ledger::DB> db = MustOpen(live);
    state.ResumeTiming();
    // dir.File("") gives the temp directory's path with a trailing separator, which serves as the
    // staging directory.
    base::Error err = db->Restore(ctx, backup, dir.File(""));
    state.PauseTiming();
    // Only the Restore call is timed; opening and closing the live ledger fall inside paused
    // spans.
    if (!err.ok()) state.SkipWithError(err.text().c_str());
    (void)db->Close();
    state.ResumeTiming();
  }
  state.counters["MB"] = bytes / 1e6;
  // Seconds divided by hundreds of megabytes: a 50 MB backup inspected in 0.2 s reads 0.2 / 0.5 =
  // 0.4.
  state.counters["inspect_s_per_100MB"] = inspect.count() / (bytes / 1e8);
  // kIsIterationInvariantRate multiplies the value by the iteration count and divides by elapsed
  // time, and kInvert turns the rate around: a 50 MB backup restored in 2 s gives 0.5 / 2 = 0.25,
  // reported as 4 s per 100 MB.
  state.counters["s_per_100MB"] = benchmark::Counter(
      bytes / 1e8, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
// A single size of 200000 requests, reported in milliseconds of wall time.
BENCHMARK(BM_Restore)->Arg(200000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
