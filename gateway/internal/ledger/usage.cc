/*
 * Records proxied requests and measured usage windows in a SQLite store, and reads them back for
 * listings and headroom checks. RecordProxied builds a usage record with NewProxiedRecord, then
 * runs StoreProxied inside one write transaction. StoreProxied inserts the usage row, creates the
 * gateway account and plan when a cap is set, and counts the request in a daily and a monthly
 * request-cap window through CountRequest. PutWindow stores a window measured elsewhere. Both
 * paths record crossed percentage bands through InsertBand, which skips a band already stored for
 * the same window and reset time. PlanHeadroom reduces one plan's windows to a single remaining
 * fraction.
 */
#include <chrono>
#include <cmath>
#include <string>

#include "base/text.h"
#include "base/time.h"
#include "ledger/ledger.h"
#include "ledger/store.h"

namespace ledger {

namespace {

using internal::Conn;
using internal::Stmt;
using internal::Wrapf;

// Prefix of every gateway plan id and, through RequestWindowIDs, of its window ids; provider
// "openai" gives plan "gateway:openai".
constexpr std::string_view kGatewayPrefix = "gateway:";

// Accepted account tiers. StoreProxied falls back to "payg" for any other value, while
// EnsureAccountPlan rejects it.
bool IsTier(std::string_view t) { return t == "included" || t == "payg" || t == "local"; }

// Accepted window kinds. CountRequest stores "requests" for the daily window and "monthly" for the
// monthly one.
bool IsWindowKind(std::string_view k) {
  return k == "5h" || k == "7d" || k == "weekly" || k == "monthly" || k == "requests";
}

// Comparisons are exact and case-sensitive, so "Exact" is rejected.
bool IsFidelity(std::string_view f) { return f == "exact" || f == "observed" || f == "estimated"; }

// Floors now to its UTC day and adds one day, so 09:30:15 gives the following midnight. A time
// exactly at midnight gives the next midnight, not itself.
base::Time NextUTCMidnight(base::Time now) {
  auto day = std::chrono::floor<std::chrono::days>(now);
  return base::Time(day + std::chrono::days(1));
}

// Adds one month to the year and month of now's UTC day and returns the first instant of that
// month. year_month arithmetic carries the year, so December gives January 1 of the next year.
base::Time NextUTCMonth(base::Time now) {
  std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(now)};
  std::chrono::year_month next = ymd.year() / ymd.month() + std::chrono::months(1);
  return base::Time(std::chrono::sys_days(next / std::chrono::day(1)));
}

// Runs one prepared statement to its end, wrapping a failure in `what`.
template <class BindFn>
base::Error RunStmt(Conn& c, std::string_view sql, std::string_view what, BindFn&& bind) {
  base::Result<Stmt> st = c.Prepare(sql);
  if (!st.ok()) return Wrapf(what, st.error());
  // The bind callback returns nothing, so binding cannot report an error here; only Prepare and
  // Run failures are wrapped with what.
  bind(*st);
  if (base::Error err = st->Run(); !err.ok()) return Wrapf(what, err);
  return {};
}

// Records one band of a window unless it was recorded for the same reset time (two
// null reset times count as equal). Sets *inserted when a row was added.
base::Result<std::optional<ThresholdEvent>> InsertBand(Conn& c, std::string_view window_id,
                                                       int percent,
                                                       const std::optional<std::string>& resets_at,
                                                       const std::string& now) {
  ThresholdEvent ev;
  // The id is generated before the insert and is dropped when the band already exists.
  ev.ID = base::RandomHexID("te_", 8);
  ev.WindowID = std::string(window_id);
  ev.Percent = percent;
  ev.ResetsAt = resets_at;
  ev.CreatedAt = now;
  // The duplicate check and the insert are a single statement, so no separate read is needed
  // within the caller's transaction.
  base::Result<Stmt> st = c.Prepare(
      "INSERT INTO threshold_event (id, window_id, percent, resets_at, created_at) "
      "SELECT ?1, ?2, ?3, ?4, ?5 WHERE NOT EXISTS (SELECT 1 FROM threshold_event "
      "WHERE window_id = ?2 AND percent = ?3 AND resets_at IS ?4)");
  if (!st.ok()) return Wrapf("store threshold event", st.error());
  st->Bind(1, ev.ID).Bind(2, window_id).Bind(3, percent).Bind(4, resets_at).Bind(5, now);
  if (base::Error err = st->Run(); !err.ok()) return Wrapf("store threshold event", err);
  // Changes is 0 when NOT EXISTS found an earlier row. The empty optional then means nothing new
  // was recorded, which is not an error.
  if (st->Changes() != 1) return std::optional<ThresholdEvent>();
  return std::optional<ThresholdEvent>(std::move(ev));
}

// Counts one request against a request-cap window, or marks the window absent when
// its cap is gone.
base::Error CountRequest(Conn& c, const std::string& window_id, const std::string& plan_id,
                         std::string_view kind, std::int64_t cap, base::Time period_end,
                         base::Time now, const std::string& now_text,
                         std::vector<ThresholdEvent>* events) {
  // These defaults describe a missing row: not there, no count, no reset time, not absent.
  bool exists = false;
  std::optional<double> used;
  std::optional<std::string> resets_at;
  bool absent = false;
  {
    base::Result<Stmt> st = c.Prepare("SELECT used, resets_at, absent FROM window WHERE id = ?1");
    if (!st.ok()) return Wrapf("read request-cap window", st.error());
    st->BindView(1, window_id);
    base::Result<bool> row = st->Step();
    if (!row.ok()) return Wrapf("read request-cap window", row.error());
    if (*row) {
      exists = true;
      used = st->OptDouble(0);
      resets_at = st->OptText(1);
      absent = st->Int(2) != 0;
    }
  }

  // A cap of zero or below means the cap is off. An existing window is only flagged absent,
  // keeping its used, limit and reset time, and no window is created for a cap that is off. A
  // window already absent is left untouched, so its observed_at keeps the time it was first
  // marked.
  if (cap <= 0) {
    if (!exists || absent) return {};
    return RunStmt(c, "UPDATE window SET absent = 1, observed_at = ?2 WHERE id = ?1",
                   "store request-cap window",
                   [&](Stmt& s) { s.Bind(1, window_id).Bind(2, now_text); });
  }

  // The stored period has ended when its reset time parses and is not after now, so a reset
  // exactly equal to now counts as ended. An unparseable reset time leaves ended false.
  bool ended = false;
  if (resets_at) {
    base::Result<base::Time> t = base::ParseRFC3339(*resets_at);
    ended = t.ok() && !(*t > now);
  }
  // Counting restarts at 1 for a new row, a null used or an ended period; otherwise it adds one to
  // the stored value. The absent flag plays no part here, so a cap that returns within the same
  // period counts on from the kept value, for example from 2 to 3.
  const double count = exists && used && !ended ? *used + 1 : 1;
  // The reset written is always the end of the current period. A restarted window therefore moves
  // its reset forward by one day or one month.
  const std::string end_text = base::FormatRFC3339(period_end);
  // The upsert overwrites every column and clears absent, so a window re-enabled by a cap becomes
  // measured again.
  base::Error err = RunStmt(
      c,
      "INSERT INTO window (id, plan_id, kind, used, \"limit\", unit, resets_at, source, fidelity, "
      "observed_at, absent) VALUES (?1, ?2, ?3, ?4, ?5, 'requests', ?6, 'gateway', 'observed', ?7, "
      "0) ON CONFLICT(id) DO UPDATE SET plan_id = excluded.plan_id, kind = excluded.kind, "
      "used = excluded.used, \"limit\" = excluded.\"limit\", unit = excluded.unit, "
      "resets_at = excluded.resets_at, source = excluded.source, fidelity = excluded.fidelity, "
      "observed_at = excluded.observed_at, absent = 0",
      "store request-cap window", [&](Stmt& s) {
        s.Bind(1, window_id)
            .Bind(2, plan_id)
            .Bind(3, kind)
            .Bind(4, count)
            .Bind(5, static_cast<double>(cap))
            .Bind(6, end_text)
            .Bind(7, now_text);
      });
  if (!err.ok()) return err;

  // top becomes the last band in Bands whose share of the cap the count reaches, compared as count
  // times 100 against band times cap to avoid a division. With bands 50, 75 and 90 and cap 10,
  // count 8 gives 800: that reaches 750 but not 900, so top is 75. Only that one band is recorded.
  // With cap 2, the second request gives 200 against 180 for band 90, so band 75 is never recorded
  // for that period.
  int top = 0;
  for (int band : Bands) {
    if (count * 100 >= static_cast<double>(band) * static_cast<double>(cap)) top = band;
  }
  // Below the first band nothing is written. A band already stored under this reset time adds
  // nothing in InsertBand, so counts past the cap do not repeat the event.
  if (top == 0) return {};
  base::Result<std::optional<ThresholdEvent>> ev =
      InsertBand(c, window_id, top, end_text, now_text);
  if (!ev.ok()) return ev.error();
  if (*ev) events->push_back(std::move(**ev));
  return {};
}

}  // namespace

// Both ids extend the plan id: provider "openai" gives "gateway:openai:daily" and
// "gateway:openai:monthly".
RequestWindowIDs::RequestWindowIDs(std::string_view provider) {
  Daily = RequestPlanID(provider) + ":daily";
  Monthly = RequestPlanID(provider) + ":monthly";
}

std::string RequestPlanID(std::string_view provider) {
  std::string id(kGatewayPrefix);
  id += provider;
  return id;
}

ProxiedRecord DB::NewProxiedRecord(const ProxiedRequest& req, base::Time* at) {
  // A default-constructed At means no time was given, so the store's clock is used. The chosen
  // instant is handed back through at, so StoreProxied computes period ends from the same instant
  // as created_at.
  const base::Time now = req.At == base::Time{} ? this->now() : req.At;
  *at = now;
  const std::string now_text = base::FormatRFC3339(now);
  ProxiedRecord rec;
  RequestUsage& u = rec.Usage;
  u.ID = base::RandomHexID("ru_", 8);
  u.CreatedAt = now_text;
  u.Provider = req.Provider;
  u.Model = req.Model;
  // Negative token counts are clamped to zero before pricing, so the cost matches the stored
  // counts.
  u.InputTokens = req.Input < 0 ? 0 : req.Input;
  u.OutputTokens = req.Output < 0 ? 0 : req.Output;
  u.CachedTokens = req.Cached < 0 ? 0 : req.Cached;
  u.ListPriceMicros =
      Prices()->Cost(req.Provider, req.Model, u.InputTokens, u.OutputTokens, u.CachedTokens);
  u.Fidelity = "observed";
  return rec;
}

// The statements of one usage record, inside the caller's transaction.
base::Error DB::StoreProxied(Conn& c, const ProxiedRequest& req, base::Time now,
                             ProxiedRecord& rec) {
  // References into rec, which the caller keeps alive across the transaction. CreatedAt is the
  // text form of now set by NewProxiedRecord.
  const std::string& now_text = rec.Usage.CreatedAt;
  const RequestUsage& u = rec.Usage;
  // Cleared first so the record carries only events recorded by this run.
  rec.Events.clear();
  // The usage row goes first, so the transaction holds the write lock before any
  // window count is read.
  base::Error e = RunStmt(
      c,
      "INSERT INTO request_usage (id, created_at, provider, model, input_tokens, output_tokens, "
      "cached_tokens, list_price_micros, fidelity) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      "store request usage", [&](Stmt& s) {
        s.BindView(1, u.ID)
            .BindView(2, u.CreatedAt)
            .BindView(3, u.Provider)
            .BindView(4, u.Model)
            .Bind(5, u.InputTokens)
            .Bind(6, u.OutputTokens)
            .Bind(7, u.CachedTokens)
            .Bind(8, u.ListPriceMicros)
            .BindView(9, u.Fidelity);
      });
  if (!e.ok()) return e;

  const std::string plan_id = RequestPlanID(req.Provider);
  // Account and plan rows are created only once some cap is set; the plan row must exist before
  // any window row names it as plan_id. Both inserts do nothing on conflict, so the tier and label
  // of the first insert are kept. The label repeats the provider through ?2.
  if (req.DailyRequestCap > 0 || req.MonthlyRequestCap > 0) {
    e = RunStmt(
        c,
        "INSERT INTO account (id, provider, label, tier) VALUES (?1, ?2, ?2, ?3) "
        "ON CONFLICT(id) DO NOTHING",
        "store request-cap account", [&](Stmt& s) {
          s.Bind(1, plan_id).Bind(2, req.Provider).Bind(3, IsTier(req.Tier) ? req.Tier : "payg");
        });
    if (!e.ok()) return e;
    e = RunStmt(c,
                "INSERT INTO plan (id, account_id, name) VALUES (?1, ?1, 'request caps') "
                "ON CONFLICT(id) DO NOTHING",
                "store request-cap plan", [&](Stmt& s) { s.Bind(1, plan_id); });
    if (!e.ok()) return e;
  }
  // Both windows are visited even when a cap is zero, so that a removed cap marks its window
  // absent. The daily window is counted first, and a daily error returns before the monthly window
  // is touched.
  const RequestWindowIDs ids(req.Provider);
  e = CountRequest(c, ids.Daily, plan_id, "requests", req.DailyRequestCap, NextUTCMidnight(now),
                   now, now_text, &rec.Events);
  if (!e.ok()) return e;
  return CountRequest(c, ids.Monthly, plan_id, "monthly", req.MonthlyRequestCap, NextUTCMonth(now),
                      now, now_text, &rec.Events);
}

base::Result<ProxiedRecord> DB::RecordProxied(const base::Context& ctx, const ProxiedRequest& req) {
  base::Time now;
  ProxiedRecord rec = NewProxiedRecord(req, &now);
  // On failure only the error is returned and the record built above is discarded.
  base::Error err =
      pool().Write(ctx, [&](Conn& c) -> base::Error { return StoreProxied(c, req, now, rec); });
  if (!err.ok()) return err;
  return rec;
}

base::Result<std::vector<ThresholdEvent>> DB::PutWindow(const base::Context& ctx,
                                                        const Window& in) {
  // Checks run before any write, in this order: required text, kind, fidelity, used, finiteness.
  // The first failure is returned.
  if (in.ID.empty() || in.PlanID.empty() || in.Unit.empty() || in.Source.empty()) {
    return base::Error::New("window needs id, plan_id, unit, and source");
  }
  if (!IsWindowKind(in.Kind)) {
    return base::Error::New("window kind " + base::Quote(in.Kind) +
                            " is not 5h, 7d, weekly, monthly, or requests");
  }
  if (!IsFidelity(in.Fidelity)) {
    return base::Error::New("window fidelity " + base::Quote(in.Fidelity) +
                            " is not exact, observed, or estimated");
  }
  Window w = in;
  // An absent window stores no used value, so a non-finite used on an absent window is dropped
  // rather than rejected. A measured window must carry used.
  if (w.Absent) {
    w.Used.reset();
  } else if (!w.Used) {
    return base::Error::New("a measured window needs used");
  }
  // A null limit is allowed; only values that are present must be finite.
  if ((w.Used && !std::isfinite(*w.Used)) || (w.Limit && !std::isfinite(*w.Limit))) {
    return base::Error::New("window used and limit must be finite");
  }
  const std::string now_text = base::FormatRFC3339(now());
  // observed_at defaults to the store clock's time, the same text stamped on any new events.
  if (w.ObservedAt.empty()) w.ObservedAt = now_text;

  std::vector<ThresholdEvent> events;
  base::Error err = pool().Write(ctx, [&](Conn& c) -> base::Error {
    // Cleared inside the callback so the result holds only rows from this run of it.
    events.clear();
    // In the absent branch the conflict clause keeps the stored used, limit and resets_at, and
    // refreshes only plan, kind, unit, source, fidelity and observed_at. A new absent row still
    // takes limit and resets_at from the input, with used null. The measured branch replaces every
    // column and clears absent.
    const char* sql =
        w.Absent
            ? "INSERT INTO window (id, plan_id, kind, used, \"limit\", unit, resets_at, source, "
              "fidelity, observed_at, absent) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 1) "
              "ON CONFLICT(id) DO UPDATE SET plan_id = excluded.plan_id, kind = excluded.kind, "
              "unit = excluded.unit, source = excluded.source, fidelity = excluded.fidelity, "
              "observed_at = excluded.observed_at, absent = 1"
            : "INSERT INTO window (id, plan_id, kind, used, \"limit\", unit, resets_at, source, "
              "fidelity, observed_at, absent) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 0) "
              "ON CONFLICT(id) DO UPDATE SET plan_id = excluded.plan_id, kind = excluded.kind, "
              "used = excluded.used, \"limit\" = excluded.\"limit\", unit = excluded.unit, "
              "resets_at = excluded.resets_at, source = excluded.source, "
              "fidelity = excluded.fidelity, observed_at = excluded.observed_at, absent = 0";
    base::Error e = RunStmt(c, sql, "store window", [&](Stmt& s) {
      s.Bind(1, w.ID)
          .Bind(2, w.PlanID)
          .Bind(3, w.Kind)
          .Bind(4, w.Used)
          .Bind(5, w.Limit)
          .Bind(6, w.Unit)
          .Bind(7, w.ResetsAt)
          .Bind(8, w.Source)
          .Bind(9, w.Fidelity)
          .Bind(10, w.ObservedAt);
    });
    if (!e.ok()) return e;
    // Bands are recorded only for a measured window with a positive limit; a null or zero limit
    // records none.
    if (w.Absent || !w.Limit || !(*w.Limit > 0)) return {};
    // Unlike CountRequest, every reached band is recorded, and the loop stops at the first band
    // the value does not reach. Used 80 of 100 gives 8000, which reaches 5000 and 7500 but not
    // 9000, so bands 50 and 75 are recorded. Bands are keyed by the window's own resets_at, so a
    // new reset time records them again.
    for (int band : Bands) {
      if (100 * *w.Used < band * *w.Limit) break;
      base::Result<std::optional<ThresholdEvent>> ev =
          InsertBand(c, w.ID, band, w.ResetsAt, now_text);
      if (!ev.ok()) return ev.error();
      if (*ev) events.push_back(std::move(**ev));
    }
    return {};
  });
  if (!err.ok()) return err;
  return events;
}

base::Error DB::EnsureAccountPlan(const base::Context& ctx, const Account& account,
                                  const Plan& plan) {
  // The plan must belong to the account passed with it. Both ids, the provider, the label and the
  // plan name must be non-empty.
  if (account.ID.empty() || account.Provider.empty() || account.Label.empty() || plan.ID.empty() ||
      plan.Name.empty() || plan.AccountID != account.ID) {
    return base::Error::New(
        "account needs id, provider, and label; plan needs id, name, and that account");
  }
  if (!IsTier(account.Tier)) {
    return base::Error::New("account tier " + base::Quote(account.Tier) +
                            " is not included, payg, or local");
  }
  // Both inserts do nothing on conflict, so an existing account or plan keeps its first values and
  // only new ids are added. The account is inserted first, so the plan's account row exists when
  // the plan is written.
  return pool().Write(ctx, [&](Conn& c) -> base::Error {
    base::Error e =
        RunStmt(c,
                "INSERT INTO account (id, provider, label, tier) VALUES (?1, ?2, ?3, ?4) "
                "ON CONFLICT(id) DO NOTHING",
                "store account", [&](Stmt& s) {
                  s.Bind(1, account.ID)
                      .Bind(2, account.Provider)
                      .Bind(3, account.Label)
                      .Bind(4, account.Tier);
                });
    if (!e.ok()) return e;
    return RunStmt(c,
                   "INSERT INTO plan (id, account_id, name) VALUES (?1, ?2, ?3) "
                   "ON CONFLICT(id) DO NOTHING",
                   "store plan",
                   [&](Stmt& s) { s.Bind(1, plan.ID).Bind(2, plan.AccountID).Bind(3, plan.Name); });
  });
}

base::Result<std::vector<AccountPlans>> DB::Accounts(const base::Context& ctx) {
  base::Result<internal::Lease> lease = pool().Reader(ctx);
  if (!lease.ok()) return Wrapf("list accounts", lease.error());
  Conn& c = **lease;
  // One read transaction, so accounts and plans come from one snapshot.
  if (base::Error e = internal::BeginTx(c, "BEGIN"); !e.ok()) return Wrapf("list accounts", e);
  std::vector<AccountPlans> out;
  {
    base::Result<Stmt> st = c.Prepare("SELECT id, provider, label, tier FROM account ORDER BY id");
    if (!st.ok()) return Wrapf("list accounts", st.error());
    for (;;) {
      base::Result<bool> row = st->Step();
      if (!row.ok()) return Wrapf("list accounts", row.error());
      if (!*row) break;
      AccountPlans a;
      a.ID = st->Text(0);
      a.Provider = st->Text(1);
      a.Label = st->Text(2);
      a.Tier = st->Text(3);
      out.push_back(std::move(a));
    }
  }
  // The join drops plans whose account row is missing. Ordering by account_id and then id keeps
  // each account's plans in id order, matching the account order above.
  base::Result<Stmt> st = c.Prepare(
      "SELECT p.id, p.account_id, p.name FROM plan p JOIN account a ON a.id = p.account_id "
      "ORDER BY p.account_id, p.id");
  if (!st.ok()) return Wrapf("list plans", st.error());
  std::size_t i = 0;
  for (;;) {
    base::Result<bool> row = st->Step();
    if (!row.ok()) return Wrapf("list plans", row.error());
    if (!*row) break;
    Plan p{st->Text(0), st->Text(1), st->Text(2)};
    // Both lists are sorted by account id, so one forward walk pairs them.
    while (i < out.size() && out[i].ID < p.AccountID) ++i;
    // An account with no plans keeps an empty Plans list. Because of the join, every plan here has
    // a matching account.
    if (i < out.size() && out[i].ID == p.AccountID) out[i].Plans.push_back(std::move(p));
  }
  return out;
}

base::Result<std::vector<Window>> DB::Windows(const base::Context& ctx) {
  base::Result<internal::Lease> lease = pool().Reader(ctx);
  if (!lease.ok()) return Wrapf("list windows", lease.error());
  base::Result<Stmt> st = (*lease)->Prepare(
      "SELECT id, plan_id, kind, used, \"limit\", unit, resets_at, source, fidelity, observed_at, "
      "absent FROM window ORDER BY id");
  if (!st.ok()) return Wrapf("list windows", st.error());
  std::vector<Window> out;
  for (;;) {
    base::Result<bool> row = st->Step();
    if (!row.ok()) return Wrapf("list windows", row.error());
    if (!*row) break;
    Window w;
    w.ID = st->Text(0);
    w.PlanID = st->Text(1);
    w.Kind = st->Text(2);
    w.Used = st->OptDouble(3);
    w.Limit = st->OptDouble(4);
    w.Unit = st->Text(5);
    w.ResetsAt = st->OptText(6);
    w.Source = st->Text(7);
    w.Fidelity = st->Text(8);
    w.ObservedAt = st->Text(9);
    w.Absent = st->Int(10) != 0;
    out.push_back(std::move(w));
  }
  return out;
}

base::Result<std::vector<ThresholdEvent>> DB::ThresholdEvents(const base::Context& ctx) {
  base::Result<internal::Lease> lease = pool().Reader(ctx);
  if (!lease.ok()) return Wrapf("list threshold events", lease.error());
  base::Result<Stmt> st = (*lease)->Prepare(
      "SELECT id, window_id, percent, resets_at, created_at FROM threshold_event ORDER BY rowid");
  if (!st.ok()) return Wrapf("list threshold events", st.error());
  std::vector<ThresholdEvent> out;
  for (;;) {
    base::Result<bool> row = st->Step();
    if (!row.ok()) return Wrapf("list threshold events", row.error());
    if (!*row) break;
    ThresholdEvent e;
    e.ID = st->Text(0);
    e.WindowID = st->Text(1);
    e.Percent = static_cast<int>(st->Int(2));
    e.ResetsAt = st->OptText(3);
    e.CreatedAt = st->Text(4);
    out.push_back(std::move(e));
  }
  return out;
}

base::Result<std::vector<RequestUsage>> DB::RequestUsages(const base::Context& ctx,
                                                          std::int64_t limit) {
  base::Result<internal::Lease> lease = pool().Reader(ctx);
  if (!lease.ok()) return Wrapf("list request usage", lease.error());
  base::Result<Stmt> st = (*lease)->Prepare(
      "SELECT id, created_at, provider, model, input_tokens, output_tokens, cached_tokens, "
      "list_price_micros, fidelity FROM request_usage ORDER BY rowid DESC LIMIT ?1");
  if (!st.ok()) return Wrapf("list request usage", st.error());
  st->Bind(1, limit);
  std::vector<RequestUsage> out;
  for (;;) {
    base::Result<bool> row = st->Step();
    if (!row.ok()) return Wrapf("list request usage", row.error());
    if (!*row) break;
    RequestUsage u;
    u.ID = st->Text(0);
    u.CreatedAt = st->Text(1);
    u.Provider = st->Text(2);
    u.Model = st->Text(3);
    u.InputTokens = st->Int(4);
    u.OutputTokens = st->Int(5);
    u.CachedTokens = st->Int(6);
    u.ListPriceMicros = st->Int(7);
    u.Fidelity = st->Text(8);
    out.push_back(std::move(u));
  }
  return out;
}

Headroom DB::PlanHeadroom(const base::Context& ctx, std::string_view provider,
                          std::string_view tier, std::string_view plan, base::Time now) {
  base::Result<internal::Lease> lease = pool().Reader(ctx);
  // Every failure, including a missing lease or a failed prepare, returns the default Headroom
  // instead of an error. The tests show that default as Known false and Score 0.
  if (!lease.ok()) return {};
  // For one plan the query returns three values: the number of matching windows, how many of them
  // are unusable, and the smallest remaining fraction 1 - used/limit. A window is usable only when
  // it is not absent, used is at least 0, limit is above 0, the reset is after now, and
  // observed_at lies within one day before now, both ends included. julianday compares instants
  // across offsets. A null or unreadable time makes julianday null, so the CASE falls to ELSE and
  // the window counts as unusable.
  base::Result<Stmt> st = (*lease)->Prepare(
      "SELECT count(*), "
      "coalesce(sum(CASE WHEN w.absent = 0 AND w.used >= 0 AND w.\"limit\" > 0 "
      "AND julianday(w.resets_at) > julianday(?4) "
      "AND julianday(w.observed_at) BETWEEN julianday(?4) - 1 AND julianday(?4) "
      "THEN 0 ELSE 1 END), 0), "
      "min(1.0 - w.used / w.\"limit\") "
      "FROM window w JOIN plan p ON p.id = w.plan_id JOIN account a ON a.id = p.account_id "
      "WHERE w.plan_id = ?1 AND a.provider = ?2 AND a.tier = ?3 "
      "AND (w.source = 'gateway' OR (w.source = 'manual' AND a.tier IN ('payg', 'local')))");
  if (!st.ok()) return {};
  st->Bind(1, plan).Bind(2, provider).Bind(3, tier).Bind(4, base::FormatRFC3339(now));
  base::Result<bool> row = st->Step();
  if (!row.ok() || !*row) return {};
  // Headroom is known only when at least one window matched, none is unusable and a minimum
  // exists. Windows at 30 of 100 and 120 of 100 give min(0.7, -0.2) = -0.2. One stale window makes
  // the whole plan unknown.
  if (st->Int(0) == 0 || st->Int(1) != 0 || st->IsNull(2)) return {};
  return Headroom{st->Double(2), true};
}

}  // namespace ledger
