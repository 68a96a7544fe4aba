/*
 * Exercises the usage ledger against the LedgerTest fixture's database. It covers proxied requests
 * and their request-cap windows, measured windows, threshold band events, account and plan
 * listings, and plan headroom. Helper methods build a request for provider openai, record it and
 * find windows by id through the public readers. RawDB opens the same file to add triggers, rows
 * or deletions outside the store. The fixture's clock reads 12:00 on the tests' day, as
 * ZeroTimeMeansNow and the default observed_at values show, so explicit request times decide
 * period ends.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "ledger/ledger.h"
#include "ledger/ledger_testing.h"

namespace ledger {
namespace {

using testing::At;
using testing::RawDB;

class UsageTest : public testing::LedgerTest {
 protected:
  // Builds a request for openai model gpt-4.1 with 100 input and 10 output tokens, tier payg, the
  // given caps and an explicit time. A cap of 0 turns that window off.
  ProxiedRequest Req(std::int64_t daily, std::int64_t monthly, const char* at) {
    ProxiedRequest r;
    r.Provider = "openai";
    r.Model = "gpt-4.1";
    r.Input = 100;
    r.Output = 10;
    r.Tier = "payg";
    r.DailyRequestCap = daily;
    r.MonthlyRequestCap = monthly;
    r.At = At(at);
    return r;
  }
  // Records a request and returns only its new threshold events. A failure is reported as a test
  // failure and yields no events, so callers can go on.
  std::vector<ThresholdEvent> Record(const ProxiedRequest& r) {
    base::Result<ProxiedRecord> rec = db_->RecordProxied(ctx_, r);
    EXPECT_TRUE(rec.ok()) << rec.error().text();
    return rec.ok() ? rec->Events : std::vector<ThresholdEvent>{};
  }
  // Lists every window and picks the one with this id. Tests use nullopt to show that a window was
  // never created.
  std::optional<Window> FindWindow(const std::string& id) {
    base::Result<std::vector<Window>> ws = db_->Windows(ctx_);
    EXPECT_TRUE(ws.ok());
    for (const Window& w : *ws) {
      if (w.ID == id) return w;
    }
    return std::nullopt;
  }
  // Reduces events to their bands so expectations compare plain numbers in order.
  static std::vector<int> Percents(const std::vector<ThresholdEvent>& evs) {
    std::vector<int> out;
    for (const ThresholdEvent& e : evs) out.push_back(e.Percent);
    return out;
  }
  // A measured manual 5h window for plan "plan", resetting five hours after the fixture's clock.
  // Because the source is manual, PlanHeadroom counts it only for payg and local accounts.
  Window Measured(const std::string& id, double used, std::optional<double> limit) {
    Window w;
    w.ID = id;
    w.PlanID = "plan";
    w.Kind = "5h";
    w.Used = used;
    w.Limit = limit;
    w.Unit = "percent";
    w.ResetsAt = "2026-03-07T17:00:00Z";
    w.Source = "manual";
    w.Fidelity = "exact";
    return w;
  }
  // Windows must name an existing plan, so tests that store windows first create account "acct"
  // with plan "plan" under the given tier.
  void EnsurePlan(const std::string& tier = "payg") {
    ASSERT_TRUE(db_->EnsureAccountPlan(ctx_, Account{"acct", "openai", "Work", tier},
                                       Plan{"plan", "acct", "Team"})
                    .ok());
  }
};

// One request with a daily cap of 10 and no monthly cap. Used 1 of 10 is 10 percent, below every
// band, so there is no event. The id is "ru_" plus 16 characters, 19 in all. Only the daily window
// is created, resetting at the next UTC midnight, and the gateway account takes its label from the
// provider.
TEST_F(UsageTest, FirstRequestOfTheDayCreatesTheWindow) {
  base::Result<ProxiedRecord> rec = db_->RecordProxied(ctx_, Req(10, 0, "2026-03-07T09:30:15Z"));
  ASSERT_TRUE(rec.ok()) << rec.error().text();
  EXPECT_TRUE(rec->Events.empty());
  EXPECT_EQ(rec->Usage.ID.rfind("ru_", 0), 0u);
  EXPECT_EQ(rec->Usage.ID.size(), 19u);
  EXPECT_EQ(rec->Usage.CreatedAt, "2026-03-07T09:30:15Z");
  EXPECT_EQ(rec->Usage.ListPriceMicros, 280);
  EXPECT_EQ(rec->Usage.Fidelity, "observed");

  std::optional<Window> w = FindWindow("gateway:openai:daily");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(ToJSON(*w),
            R"({"id":"gateway:openai:daily","plan_id":"gateway:openai","kind":"requests","used":1,)"
            R"("limit":10,"unit":"requests","resets_at":"2026-03-08T00:00:00Z","source":"gateway",)"
            R"("fidelity":"observed","observed_at":"2026-03-07T09:30:15Z","absent":false})");
  EXPECT_FALSE(FindWindow("gateway:openai:monthly").has_value());
  base::Result<std::vector<AccountPlans>> accounts = db_->Accounts(ctx_);
  ASSERT_TRUE(accounts.ok());
  EXPECT_EQ(
      ToJSON(*accounts),
      R"([{"id":"gateway:openai","provider":"openai","label":"openai","tier":"payg",)"
      R"("plans":[{"id":"gateway:openai","account_id":"gateway:openai","name":"request caps"}]}])");
}

// Each case uses its own provider, so its window starts from zero. With cap 10, request 5 reaches
// 50 (500 against 50 times 10), request 8 reaches 75 and request 9 reaches 90; requests 10 to 12
// find 90 already stored for the same reset. Cap 1 goes straight to 90. With cap 2 the second
// request jumps to 90, so 75 is never recorded.
TEST_F(UsageTest, BandsOfADailyCap) {
  struct Case {
    const char* name;
    std::int64_t cap;
    int requests;
    std::vector<std::vector<int>> want;  // events per request
  };
  const Case cases[] = {
      {"cap 10", 10, 12, {{}, {}, {}, {}, {50}, {}, {}, {75}, {90}, {}, {}, {}}},
      {"cap 1 records 90 alone", 1, 2, {{90}, {}}},
      {"cap 2 skips 75", 2, 3, {{50}, {90}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProxiedRequest r = Req(c.cap, 0, "2026-03-07T10:00:00Z");
    r.Provider = std::string("p") + std::to_string(c.cap);
    for (int i = 0; i < c.requests; ++i) {
      SCOPED_TRACE("request " + std::to_string(i + 1));
      std::vector<ThresholdEvent> evs = Record(r);
      EXPECT_EQ(Percents(evs), c.want[i]);
      for (const ThresholdEvent& e : evs) {
        EXPECT_EQ(e.WindowID, "gateway:" + r.Provider + ":daily");
        EXPECT_EQ(e.ResetsAt, "2026-03-08T00:00:00Z");
        EXPECT_EQ(e.CreatedAt, "2026-03-07T10:00:00Z");
      }
    }
    std::optional<Window> w = FindWindow("gateway:" + r.Provider + ":daily");
    ASSERT_TRUE(w.has_value());
    // Used keeps counting past the cap; only the events stop.
    EXPECT_EQ(w->Used, c.requests);
  }
}

// The first step is one second before midnight, so its daily window resets a second later. The
// second step lands exactly on that reset, which counts as ended: the daily count restarts at 1
// and records 50 again under the new reset, while the monthly count goes on to 2 of 4. At step
// four the daily count of 3 stays at the stored 90, and monthly 4 of 4 reaches 90. The month
// boundary restarts both windows: daily 1 of 2 records 50 and monthly 1 of 4 records nothing, then
// 2 of 4 records 50.
TEST_F(UsageTest, WindowsStartAgainAfterTheDayAndMonthEnd) {
  // Daily cap 2, monthly cap 4, across a day boundary and then a month boundary.
  struct Step {
    const char* at;
    double daily_used;
    double monthly_used;
    std::vector<std::string> events;  // "window:percent"
  };
  const Step steps[] = {
      {"2026-01-30T23:59:59Z", 1, 1, {"daily:50"}},
      {"2026-01-31T00:00:00Z", 1, 2, {"daily:50", "monthly:50"}},
      {"2026-01-31T12:00:00Z", 2, 3, {"daily:90", "monthly:75"}},
      {"2026-01-31T23:59:59Z", 3, 4, {"monthly:90"}},
      {"2026-02-01T00:00:00Z", 1, 1, {"daily:50"}},
      {"2026-02-01T00:00:01Z", 2, 2, {"daily:90", "monthly:50"}},
  };
  // Expected reset times after each step, in step order. Events carry the same reset as their
  // window.
  const char* daily_resets[] = {"2026-01-31T00:00:00Z", "2026-02-01T00:00:00Z",
                                "2026-02-01T00:00:00Z", "2026-02-01T00:00:00Z",
                                "2026-02-02T00:00:00Z", "2026-02-02T00:00:00Z"};
  const char* monthly_resets[] = {"2026-02-01T00:00:00Z", "2026-02-01T00:00:00Z",
                                  "2026-02-01T00:00:00Z", "2026-02-01T00:00:00Z",
                                  "2026-03-01T00:00:00Z", "2026-03-01T00:00:00Z"};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(s.at);
    std::vector<std::string> got;
    for (const ThresholdEvent& e : Record(Req(2, 4, s.at))) {
      const std::string kind = e.WindowID == "gateway:openai:daily" ? "daily" : "monthly";
      got.push_back(kind + ":" + std::to_string(e.Percent));
      EXPECT_EQ(e.ResetsAt, kind == "daily" ? daily_resets[i] : monthly_resets[i]);
    }
    EXPECT_EQ(got, s.events);
    std::optional<Window> d = FindWindow("gateway:openai:daily");
    std::optional<Window> m = FindWindow("gateway:openai:monthly");
    ASSERT_TRUE(d && m);
    EXPECT_EQ(d->Used, s.daily_used);
    EXPECT_EQ(m->Used, s.monthly_used);
    EXPECT_EQ(d->ResetsAt, daily_resets[i]);
    EXPECT_EQ(m->ResetsAt, monthly_resets[i]);
    // The monthly window is stored with kind "monthly", while the daily one uses "requests".
    EXPECT_EQ(m->Kind, "monthly");
  }
}

// The month after December carries into January of the next year.
TEST_F(UsageTest, DecemberRollsIntoTheNextYear) {
  Record(Req(0, 100, "2026-12-31T23:00:00Z"));
  std::optional<Window> m = FindWindow("gateway:openai:monthly");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->ResetsAt, "2027-01-01T00:00:00Z");
}

// Without caps no account, plan or window is created. After two capped requests, removing both
// caps flags the windows absent at the third request's time. The windows keep used 2, limit 10 and
// their reset.
TEST_F(UsageTest, NoCapsCreateNothingAndARemovedCapMarksWindowsAbsentOnce) {
  Record(Req(0, 0, "2026-03-07T10:00:00Z"));
  base::Result<std::vector<AccountPlans>> accounts = db_->Accounts(ctx_);
  ASSERT_TRUE(accounts.ok());
  EXPECT_TRUE(accounts->empty());
  base::Result<std::vector<Window>> none = db_->Windows(ctx_);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  Record(Req(10, 20, "2026-03-07T10:00:00Z"));
  Record(Req(10, 20, "2026-03-07T10:05:00Z"));
  Record(Req(0, 0, "2026-03-07T11:00:00Z"));
  for (const char* id : {"gateway:openai:daily", "gateway:openai:monthly"}) {
    SCOPED_TRACE(id);
    std::optional<Window> w = FindWindow(id);
    ASSERT_TRUE(w.has_value());
    EXPECT_TRUE(w->Absent);
    EXPECT_EQ(w->Used, 2);
    EXPECT_EQ(w->ObservedAt, "2026-03-07T11:00:00Z");
  }
  EXPECT_EQ(FindWindow("gateway:openai:daily")->Limit, 10);
  EXPECT_EQ(FindWindow("gateway:openai:daily")->ResetsAt, "2026-03-08T00:00:00Z");
  // Already absent: a later request without caps changes nothing.
  Record(Req(0, 0, "2026-03-07T12:00:00Z"));
  EXPECT_EQ(FindWindow("gateway:openai:daily")->ObservedAt, "2026-03-07T11:00:00Z");
  // A cap again counts on (the absent flag does not reset the count).
  Record(Req(10, 0, "2026-03-07T13:00:00Z"));
  // Used goes from the kept 2 to 3 because the stored reset is still ahead. The monthly cap is
  // still 0, so that window stays absent.
  std::optional<Window> d = FindWindow("gateway:openai:daily");
  EXPECT_FALSE(d->Absent);
  EXPECT_EQ(d->Used, 3);
  EXPECT_TRUE(FindWindow("gateway:openai:monthly")->Absent);
}

// The invalid tier "weird" is stored as payg on the first request. The later "local" is ignored
// because the account insert does nothing on conflict.
TEST_F(UsageTest, AccountTierIsKeptAsFirstStored) {
  ProxiedRequest r = Req(5, 0, "2026-03-07T10:00:00Z");
  r.Tier = "weird";
  Record(r);
  r.Tier = "local";
  Record(r);
  base::Result<std::vector<AccountPlans>> accounts = db_->Accounts(ctx_);
  ASSERT_TRUE(accounts.ok());
  ASSERT_EQ(accounts->size(), 1u);
  EXPECT_EQ((*accounts)[0].Tier, "payg");
}

// Negative counts are stored as zero, and pricing zero tokens gives 0.
TEST_F(UsageTest, NegativeTokensAreStoredAsZero) {
  ProxiedRequest r = Req(0, 0, "2026-03-07T10:00:00Z");
  r.Input = -1;
  r.Output = -2;
  r.Cached = -3;
  base::Result<ProxiedRecord> rec = db_->RecordProxied(ctx_, r);
  ASSERT_TRUE(rec.ok());
  base::Result<std::vector<RequestUsage>> rows = db_->RequestUsages(ctx_, 5);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(ToJSON((*rows)[0]),
            R"({"id":")" + rec->Usage.ID +
                R"(","created_at":"2026-03-07T10:00:00Z","provider":"openai","model":"gpt-4.1",)"
                R"("input_tokens":0,"output_tokens":0,"cached_tokens":0,"list_price_micros":0,)"
                R"("fidelity":"observed"})");
}

// A default At falls back to the store's clock, which the fixture fixes at 12:00.
TEST_F(UsageTest, ZeroTimeMeansNow) {
  ProxiedRequest r = Req(3, 0, "2026-03-07T10:00:00Z");
  r.At = base::Time{};
  base::Result<ProxiedRecord> rec = db_->RecordProxied(ctx_, r);
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->Usage.CreatedAt, "2026-03-07T12:00:00Z");
}

// The trigger aborts every insert into window, so the failure comes after the usage and account
// rows were inserted in the same transaction. Both tables stay empty, which shows the whole write
// was rolled back. The error text shows the wrapping: step name, colon, then the cause.
TEST_F(UsageTest, AFailedWriteLeavesNoTrace) {
  {
    RawDB raw(path_);
    raw.Exec(
        "CREATE TRIGGER fail_window BEFORE INSERT ON window BEGIN SELECT RAISE(ABORT, 'boom'); "
        "END");
  }
  base::Result<ProxiedRecord> rec = db_->RecordProxied(ctx_, Req(10, 0, "2026-03-07T10:00:00Z"));
  ASSERT_FALSE(rec.ok());
  EXPECT_EQ(rec.error().text(), "store request-cap window: boom");
  RawDB raw(path_);
  EXPECT_EQ(raw.One("SELECT count(*) FROM request_usage"), "0");
  EXPECT_EQ(raw.One("SELECT count(*) FROM account"), "0");
  // The writer is usable afterwards.
  raw.Exec("DROP TRIGGER fail_window");
  EXPECT_TRUE(db_->RecordProxied(ctx_, Req(10, 0, "2026-03-07T10:00:00Z")).ok());
}

// All five requests share one timestamp, so the newest-first order comes from rowid, not
// created_at. A limit of 0 gives an empty list.
TEST_F(UsageTest, RequestUsagesNewestFirstWithLimit) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    base::Result<ProxiedRecord> rec = db_->RecordProxied(ctx_, Req(0, 0, "2026-03-07T10:00:00Z"));
    ASSERT_TRUE(rec.ok());
    ids.push_back(rec->Usage.ID);
  }
  base::Result<std::vector<RequestUsage>> rows = db_->RequestUsages(ctx_, 3);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].ID, ids[4]);
  EXPECT_EQ((*rows)[1].ID, ids[3]);
  EXPECT_EQ((*rows)[2].ID, ids[2]);
  base::Result<std::vector<RequestUsage>> empty_db = db_->RequestUsages(ctx_, 0);
  ASSERT_TRUE(empty_db.ok());
  EXPECT_TRUE(empty_db->empty());
}

// Used 90 of 100 crosses 50, 75 and 90 at once, and each band is returned and stored. A later 95
// with the same reset finds them all stored and adds none.
TEST_F(UsageTest, PutWindowRecordsEveryCrossedBandOnce) {
  EnsurePlan();
  base::Result<std::vector<ThresholdEvent>> evs = db_->PutWindow(ctx_, Measured("w", 90, 100));
  ASSERT_TRUE(evs.ok()) << evs.error().text();
  EXPECT_EQ(Percents(*evs), (std::vector<int>{50, 75, 90}));
  EXPECT_EQ((*evs)[0].ResetsAt, "2026-03-07T17:00:00Z");
  base::Result<std::vector<ThresholdEvent>> again = db_->PutWindow(ctx_, Measured("w", 95, 100));
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->empty());
  // Events come back in insertion order.
  base::Result<std::vector<ThresholdEvent>> all = db_->ThresholdEvents(ctx_);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(Percents(*all), (std::vector<int>{50, 75, 90}));
  EXPECT_EQ(ToJSON((*all)[0]),
            R"({"id":")" + (*all)[0].ID +
                R"(","window_id":"w","percent":50,)"
                R"("resets_at":"2026-03-07T17:00:00Z","created_at":"2026-03-07T12:00:00Z"})");

  // Null reset times count as equal, so they are not recorded twice either.
  Window no_reset = Measured("n", 60, 100);
  no_reset.ResetsAt.reset();
  base::Result<std::vector<ThresholdEvent>> first = db_->PutWindow(ctx_, no_reset);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(Percents(*first), (std::vector<int>{50}));
  EXPECT_EQ(ToJSON((*first)[0]), R"({"id":")" + (*first)[0].ID +
                                     R"(","window_id":"n","percent":50,"resets_at":null,)"
                                     R"("created_at":"2026-03-07T12:00:00Z"})");
  EXPECT_TRUE(db_->PutWindow(ctx_, no_reset)->empty());
  // A new reset time records the bands again; no limit or limit 0 records none.
  Window next = Measured("w", 80, 100);
  // A new reset for window w starts fresh band keys: 80 of 100 records 50 and 75 again, but not
  // 90.
  next.ResetsAt = "2026-03-07T22:00:00Z";
  EXPECT_EQ(Percents(*db_->PutWindow(ctx_, next)), (std::vector<int>{50, 75}));
  // A missing limit and a zero limit both skip band recording, even at 90 used.
  EXPECT_TRUE(db_->PutWindow(ctx_, Measured("x", 90, std::nullopt))->empty());
  EXPECT_TRUE(db_->PutWindow(ctx_, Measured("y", 90, 0))->empty());
}

// An absent update on a measured window changes kind and observed_at but keeps used 40, limit 100
// and the old reset. It ignores the 99, 500 and new reset it carried, and it records no events.
TEST_F(UsageTest, PutWindowAbsentKeepsStoredFigures) {
  EnsurePlan();
  ASSERT_TRUE(db_->PutWindow(ctx_, Measured("w", 40, 100)).ok());
  Window absent = Measured("w", 99, 500);
  absent.Absent = true;
  absent.Kind = "7d";
  absent.ResetsAt = "2026-04-01T00:00:00Z";
  absent.ObservedAt = "2026-03-07T11:00:00Z";
  base::Result<std::vector<ThresholdEvent>> evs = db_->PutWindow(ctx_, absent);
  ASSERT_TRUE(evs.ok());
  EXPECT_TRUE(evs->empty());
  std::optional<Window> w = FindWindow("w");
  ASSERT_TRUE(w.has_value());
  EXPECT_TRUE(w->Absent);
  EXPECT_EQ(w->Used, 40);
  EXPECT_EQ(w->Limit, 100);
  EXPECT_EQ(w->ResetsAt, "2026-03-07T17:00:00Z");
  EXPECT_EQ(w->Kind, "7d");
  EXPECT_EQ(w->ObservedAt, "2026-03-07T11:00:00Z");

  // A new absent window is inserted with used null but with limit and reset from the input. Its
  // observed_at defaults to the store clock.
  Window fresh = Measured("new", 5, 10);
  fresh.Absent = true;
  ASSERT_TRUE(db_->PutWindow(ctx_, fresh).ok());
  std::optional<Window> n = FindWindow("new");
  ASSERT_TRUE(n.has_value());
  EXPECT_FALSE(n->Used.has_value());
  EXPECT_EQ(n->ObservedAt, "2026-03-07T12:00:00Z");
  EXPECT_EQ(ToJSON(*n),
            R"({"id":"new","plan_id":"plan","kind":"5h","used":null,"limit":10,)"
            R"("unit":"percent","resets_at":"2026-03-07T17:00:00Z","source":"manual",)"
            R"("fidelity":"exact","observed_at":"2026-03-07T12:00:00Z","absent":true})");

  // Measured again: every column replaced and absent cleared.
  ASSERT_TRUE(db_->PutWindow(ctx_, Measured("w", 10, 100)).ok());
  EXPECT_FALSE(FindWindow("w")->Absent);
  EXPECT_EQ(FindWindow("w")->Kind, "5h");
}

// Each case changes one field of a valid window and expects the message of the first failing
// check. The unknown plan passes validation, then fails in the store on the foreign key, wrapped
// as "store window".
TEST_F(UsageTest, PutWindowValidation) {
  EnsurePlan();
  struct Case {
    const char* name;
    std::function<void(Window&)> edit;
    const char* want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"no id", [](Window& w) { w.ID.clear(); }, "window needs id, plan_id, unit, and source"},
      {"no plan", [](Window& w) { w.PlanID.clear(); },
       "window needs id, plan_id, unit, and source"},
      {"no unit", [](Window& w) { w.Unit.clear(); }, "window needs id, plan_id, unit, and source"},
      {"no source", [](Window& w) { w.Source.clear(); },
       "window needs id, plan_id, unit, and source"},
      {"bad kind", [](Window& w) { w.Kind = "daily"; },
       "window kind \"daily\" is not 5h, 7d, weekly, monthly, or requests"},
      {"bad fidelity", [](Window& w) { w.Fidelity = "Exact"; },
       "window fidelity \"Exact\" is not exact, observed, or estimated"},
      {"measured without used", [](Window& w) { w.Used.reset(); }, "a measured window needs used"},
      {"infinite used", [inf](Window& w) { w.Used = inf; }, "window used and limit must be finite"},
      {"NaN limit", [](Window& w) { w.Limit = std::nan(""); },
       "window used and limit must be finite"},
      {"unknown plan", [](Window& w) { w.PlanID = "nope"; },
       "store window: FOREIGN KEY constraint failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Window w = Measured("v", 1, 10);
    c.edit(w);
    base::Result<std::vector<ThresholdEvent>> r = db_->PutWindow(ctx_, w);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.want);
  }
  // An absent window drops an infinite used instead of failing on it.
  Window absent = Measured("v", inf, 10);
  // Absent drops used before the finiteness check, so the infinity never reaches it.
  absent.Absent = true;
  EXPECT_TRUE(db_->PutWindow(ctx_, absent).ok());
}

// The validation cases are each rejected before any write. Then the same account is passed again
// with a new label and tier, and an existing plan with a new name. The stored account keeps Work
// and payg, plan a2 keeps Team, and only the new plan a1 is added. The listing is sorted by
// account id and then plan id.
TEST_F(UsageTest, EnsureAccountPlan) {
  struct Case {
    const char* name;
    Account a;
    Plan p;
    const char* want;
  };
  const char* kNeeds =
      "account needs id, provider, and label; plan needs id, name, and that account";
  const Case cases[] = {
      {"no account id", {"", "x", "X", "payg"}, {"p", "", "P"}, kNeeds},
      {"no provider", {"a", "", "X", "payg"}, {"p", "a", "P"}, kNeeds},
      {"no label", {"a", "x", "", "payg"}, {"p", "a", "P"}, kNeeds},
      {"no plan id", {"a", "x", "X", "payg"}, {"", "a", "P"}, kNeeds},
      {"no plan name", {"a", "x", "X", "payg"}, {"p", "a", ""}, kNeeds},
      {"other account", {"a", "x", "X", "payg"}, {"p", "b", "P"}, kNeeds},
      {"bad tier",
       {"a", "x", "X", "free"},
       {"p", "a", "P"},
       "account tier \"free\" is not included, payg, or local"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = db_->EnsureAccountPlan(ctx_, c.a, c.p);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.text(), c.want);
  }
  ASSERT_TRUE(
      db_->EnsureAccountPlan(ctx_, {"b", "anthropic", "Claude", "included"}, {"b2", "b", "Max"})
          .ok());
  ASSERT_TRUE(
      db_->EnsureAccountPlan(ctx_, {"a", "openai", "Work", "payg"}, {"a2", "a", "Team"}).ok());
  ASSERT_TRUE(
      db_->EnsureAccountPlan(ctx_, {"a", "openai", "Renamed", "local"}, {"a1", "a", "Solo"}).ok());
  ASSERT_TRUE(
      db_->EnsureAccountPlan(ctx_, {"a", "openai", "Work", "payg"}, {"a2", "a", "Renamed"}).ok());
  {
    // A plan whose account is gone is not listed.
    RawDB raw(path_);
    raw.Exec("INSERT INTO plan VALUES ('orphan', 'ghost', 'Lost')");
  }
  base::Result<std::vector<AccountPlans>> accounts = db_->Accounts(ctx_);
  ASSERT_TRUE(accounts.ok()) << accounts.error().text();
  EXPECT_EQ(
      ToJSON(*accounts),
      R"([{"id":"a","provider":"openai","label":"Work","tier":"payg","plans":[)"
      R"({"id":"a1","account_id":"a","name":"Solo"},{"id":"a2","account_id":"a","name":"Team"}]},)"
      R"({"id":"b","provider":"anthropic","label":"Claude","tier":"included","plans":[)"
      R"({"id":"b2","account_id":"b","name":"Max"}]}])");
}

// An account row added directly, with no plan, is listed with an empty plans array rather than
// left out.
TEST_F(UsageTest, AccountWithoutPlansListsAnEmptyList) {
  RawDB raw(path_);
  raw.Exec("INSERT INTO account VALUES ('solo', 'xai', 'Grok', 'payg')");
  base::Result<std::vector<AccountPlans>> accounts = db_->Accounts(ctx_);
  ASSERT_TRUE(accounts.ok());
  EXPECT_EQ(ToJSON(*accounts),
            R"([{"id":"solo","provider":"xai","label":"Grok","tier":"payg","plans":[]}])");
}

// With no window the plan is unknown with score 0. Window w1, 30 of 100 observed an hour earlier,
// gives 1 - 0.3 = 0.7. Both provider and tier must match the account.
TEST_F(UsageTest, PlanHeadroom) {
  const base::Time now = At("2026-03-07T12:00:00Z");
  auto put = [&](Window w, const char* observed) {
    w.ObservedAt = observed;
    base::Result<std::vector<ThresholdEvent>> r = db_->PutWindow(ctx_, w);
    ASSERT_TRUE(r.ok()) << r.error().text();
  };
  EnsurePlan("payg");
  Headroom h = db_->PlanHeadroom(ctx_, "openai", "payg", "plan", now);
  EXPECT_FALSE(h.Known);
  EXPECT_EQ(h.Score, 0);

  put(Measured("w1", 30, 100), "2026-03-07T11:00:00Z");
  h = db_->PlanHeadroom(ctx_, "openai", "payg", "plan", now);
  EXPECT_TRUE(h.Known);
  EXPECT_DOUBLE_EQ(h.Score, 0.7);
  // Wrong provider or tier: nothing considered.
  EXPECT_FALSE(db_->PlanHeadroom(ctx_, "anthropic", "payg", "plan", now).Known);
  EXPECT_FALSE(db_->PlanHeadroom(ctx_, "openai", "local", "plan", now).Known);

  // A status-line window never counts.
  Window status = Measured("w2", 99, 100);
  // Any source other than gateway or manual is filtered out before the freshness count. This
  // two-day-old window therefore neither lowers the score nor makes the plan unknown.
  status.Source = "claude-statusline";
  put(status, "2026-03-05T12:00:00Z");
  EXPECT_DOUBLE_EQ(db_->PlanHeadroom(ctx_, "openai", "payg", "plan", now).Score, 0.7);

  // The smallest remaining fraction wins; over the limit is negative.
  put(Measured("w3", 120, 100), "2026-03-06T12:00:00Z");  // exactly one day old: fresh
  // 120 of 100 gives 1 - 1.2 = -0.2, below 0.7, so the minimum moves. An observation exactly one
  // day old still passes the inclusive BETWEEN.
  h = db_->PlanHeadroom(ctx_, "openai", "payg", "plan", now);
  EXPECT_TRUE(h.Known);
  EXPECT_DOUBLE_EQ(h.Score, -0.2);

  // One stale window makes the whole plan unknown.
  put(Measured("w4", 10, 100), "2026-03-05T11:59:59Z");
  // w4 is one second older than a day, so it counts as unusable and the plan becomes unknown
  // although the other windows are fresh.
  EXPECT_FALSE(db_->PlanHeadroom(ctx_, "openai", "payg", "plan", now).Known);
}

// Each case starts from one local-tier window, 25 of 100 observed an hour before now, changed by
// one edit. A usable window gives 1 - 0.25 = 0.75; any other case gives the default 0.
TEST_F(UsageTest, PlanHeadroomFreshness) {
  const base::Time now = At("2026-03-07T12:00:00Z");
  struct Case {
    const char* name;
    std::function<void(Window&)> edit;
    bool known;
  };
  // An observation one second after now falls outside the BETWEEN, and a reset equal to now is not
  // after it. A null or unreadable reset, a null or zero limit, negative used, and absent each
  // fail one condition of the usable test.
  const Case cases[] = {
      {"fresh", [](Window&) {}, true},
      {"observed in the future", [](Window& w) { w.ObservedAt = "2026-03-07T12:00:01Z"; }, false},
      {"observed exactly now", [](Window& w) { w.ObservedAt = "2026-03-07T12:00:00Z"; }, true},
      {"two days old", [](Window& w) { w.ObservedAt = "2026-03-05T12:00:00Z"; }, false},
      {"reset passed", [](Window& w) { w.ResetsAt = "2026-03-07T12:00:00Z"; }, false},
      {"no reset time", [](Window& w) { w.ResetsAt.reset(); }, false},
      {"unreadable reset", [](Window& w) { w.ResetsAt = "soon"; }, false},
      {"no limit", [](Window& w) { w.Limit.reset(); }, false},
      {"zero limit", [](Window& w) { w.Limit = 0; }, false},
      {"negative used", [](Window& w) { w.Used = -1; }, false},
      {"absent", [](Window& w) { w.Absent = true; }, false},
      {"offset times compare as instants",
       [](Window& w) {
         // 13:30 at +02:00 is 11:30 UTC, within the last day, and 13:30 at +01:00 is 12:30 UTC,
         // after now. Both pass once julianday converts them to instants.
         w.ObservedAt = "2026-03-07T13:30:00+02:00";
         w.ResetsAt = "2026-03-07T13:30:00+01:00";
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Deleting directly keeps windows from earlier cases out of the count. EnsurePlan can repeat
    // because its inserts do nothing on conflict.
    RawDB(path_).Exec("DELETE FROM window");
    EnsurePlan("local");
    Window w = Measured("w", 25, 100);
    w.ObservedAt = "2026-03-07T11:00:00Z";
    c.edit(w);
    ASSERT_TRUE(db_->PutWindow(ctx_, w).ok());
    Headroom h = db_->PlanHeadroom(ctx_, "openai", "local", "plan", now);
    EXPECT_EQ(h.Known, c.known);
    EXPECT_DOUBLE_EQ(h.Score, c.known ? 0.75 : 0);
  }
}

// A manual window on an included account is filtered out, leaving no window, so the plan is
// unknown. A gateway window counts for any tier: one request against a cap of 10, observed half an
// hour before now and resetting at the next midnight, gives 1 - 0.1 = 0.9.
TEST_F(UsageTest, PlanHeadroomIgnoresManualWindowsOfIncludedAccounts) {
  const base::Time now = At("2026-03-07T12:00:00Z");
  EnsurePlan("included");
  Window w = Measured("w", 10, 100);
  w.ObservedAt = "2026-03-07T11:00:00Z";
  ASSERT_TRUE(db_->PutWindow(ctx_, w).ok());
  EXPECT_FALSE(db_->PlanHeadroom(ctx_, "openai", "included", "plan", now).Known);
  // Gateway request-cap windows count for any tier.
  ProxiedRequest r = Req(10, 0, "2026-03-07T11:30:00Z");
  r.Tier = "included";
  r.Provider = "gemini";
  Record(r);
  Headroom h = db_->PlanHeadroom(ctx_, "gemini", "included", "gateway:gemini", now);
  EXPECT_TRUE(h.Known);
  EXPECT_DOUBLE_EQ(h.Score, 0.9);
}

}  // namespace
}  // namespace ledger
