// The ledger writes on every proxied request's path: the usage record with its
// request-cap windows, and the routing receipt.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/context.h"
#include "ledger/ledger.h"

namespace {

class BenchLedger {
 public:
  BenchLedger() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ledger-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    base::Result<std::unique_ptr<ledger::DB>> db =
        ledger::DB::Open((dir_ / "ledger.sqlite").string());
    if (!db.ok()) std::abort();
    db_ = std::move(*db);
  }
  ~BenchLedger() {
    (void)db_->Close();
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ledger::DB& db() { return *db_; }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<ledger::DB> db_;
};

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
      break;
    }
    base::Error err = l.db().RecordReceipt(ctx, Receipt(n++, r->Usage.ID), "");
    if (!err.ok()) state.SkipWithError(err.text().c_str());
  }
}
BENCHMARK(BM_RecordRequest);
BENCHMARK(BM_RecordRequest)->Threads(4)->UseRealTime();

void BM_VerifyClientKey(benchmark::State& state) {
  BenchLedger l;
  const base::Context ctx = base::Context::Background();
  base::Result<ledger::MintedClientKey> key = l.db().CreateClientKey(ctx, "bench");
  if (!key.ok()) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(l.db().VerifyClientKey(ctx, key->Secret));
}
BENCHMARK(BM_VerifyClientKey);

}  // namespace
