/*
 * Drives UsageModel with fake readers that return fixed lists or throw at a chosen call, a
 * FixedClock held at kNow, and an observer that counts notifications per property name. The tests
 * cover the fallback order and its Source texts, and that a partly failed read assigns nothing.
 * They also check notification counts for equal reloads, the 5-second refresh rule, the order and
 * filtering of upcoming resets, and the saturating price total.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "PlexmoorCore/PlexmoorCore.h"
#include "PlexmoorTesting/plan_windows.h"

namespace PlexmoorCore {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Fixed instant for every test. The events' reset text below is this instant plus two hours, the
// same as the working reader's window reset.
const Date kNow = *RFC3339::parse("2026-03-01T05:55:00Z");

// A plan window for account "Work" counted in requests; `absent` marks a window with no current
// reading.
PlanWindow window(std::string id, std::optional<double> used, std::optional<double> limit,
                  std::optional<Date> resetsAt = std::nullopt, bool absent = false) {
  PlanWindow w = PlexmoorTesting::planWindow(std::move(id), "Work", used, limit, resetsAt, absent);
  w.unit = "requests";
  return w;
}

RequestUsageRow row(std::string id, std::int64_t micros) {
  RequestUsageRow r;
  r.id = std::move(id);
  r.listPriceMicros = micros;
  return r;
}

// A reader with fixed contents that can fail at any of its three calls.
class FakeReader : public UsageReading {
 public:
  // Only windows() counts calls; it is the first call of each apply(), so `calls` counts read
  // attempts.
  std::vector<PlanWindow> windows() const override {
    ++calls;
    // failAt chooses which of the three calls throws: 1 windows, 2 rows, 3 events. Call 3 throws a
    // LedgerReadError, whose text the tests expect as query(message: "F").
    if (failAt == 1) throw std::runtime_error(failure);
    return windowList;
  }
  std::vector<RequestUsageRow> requestRows(std::int64_t limit) const override {
    lastLimit = limit;
    if (failAt == 2) throw std::runtime_error(failure);
    return rows;
  }
  std::vector<ThresholdEvent> thresholdEvents() const override {
    if (failAt == 3) throw LedgerReadError::query(failure);
    return events;
  }

  std::vector<PlanWindow> windowList;
  std::vector<RequestUsageRow> rows;
  std::vector<ThresholdEvent> events;
  int failAt = 0;  // 0: never
  std::string failure = "boom";
  // mutable because the overrides are const.
  mutable int calls = 0;
  mutable std::int64_t lastLimit = 0;
};

// Inherits both interfaces, so the model's dynamic_cast finds ExecutionCapabilityReading.
class FakeLiveReader : public FakeReader, public ExecutionCapabilityReading {
 public:
  std::vector<ExecutionCapability> capabilities() const override {
    // Throwing an int checks that failureOf catches any type.
    if (capabilitiesFail) throw 42;  // not even a standard exception
    return capabilityList;
  }
  std::vector<ExecutionCapability> capabilityList;
  bool capabilitiesFail = false;
};

// One window at 80 of 100 resetting in 2h, two rows totalling 4000 micros, and events at bands 50
// and 75. This gives one band group and one banner, at 75.
std::shared_ptr<FakeReader> workingReader(std::string window_id = "w") {
  auto reader = std::make_shared<FakeReader>();
  reader->windowList = {window(window_id, 80, 100, kNow + hours(2))};
  reader->rows = {row("ru_2", 2500), row("ru_1", 1500)};
  reader->events = {ThresholdEvent{"te_1", window_id, 50, "2026-03-01T07:55:00Z", "x"},
                    ThresholdEvent{"te_2", window_id, 75, "2026-03-01T07:55:00Z", "x"}};
  return reader;
}

class UsageModelTest : public ::testing::Test {
 protected:
  std::unique_ptr<UsageModel> make(std::shared_ptr<const UsageReading> live,
                                   std::shared_ptr<const UsageReading> saved) {
    // Request limit 50, which AppliesTheReadersListsWithTheRequestLimit expects the reader to
    // receive.
    auto model = std::make_unique<UsageModel>(std::move(live), std::move(saved), clock_, 50);
    // Counts every notification by property name so the tests can check how often each one fired.
    model->addObserver([this](std::string_view property) { ++heard_[std::string(property)]; });
    return model;
  }

  std::shared_ptr<FixedClock> clock_ = std::make_shared<FixedClock>(kNow);
  std::map<std::string, int> heard_;
};

TEST_F(UsageModelTest, ConstructionReadsNothing) {
  auto live = workingReader();
  auto model = make(live, nullptr);
  EXPECT_EQ(live->calls, 0);
  EXPECT_EQ(model->source(), UsageModel::Source::notLoaded());
  EXPECT_EQ(model->source().description(), "Not loaded");
  EXPECT_TRUE(model->windows().empty());
  EXPECT_EQ(model->executionCapabilities(), std::nullopt);
  EXPECT_EQ(model->requestLimit(), 50);
  EXPECT_TRUE(heard_.empty());
}

TEST_F(UsageModelTest, SourcesAndFallback) {
  auto failing = [](int step, std::string text) {
    auto reader = workingReader();
    reader->failAt = step;
    reader->failure = std::move(text);
    return reader;
  };
  struct Case {
    const char* name;
    std::shared_ptr<FakeReader> live;
    std::shared_ptr<FakeReader> saved;
    UsageModel::Source source;
    const char* description;
    bool filled;
  } cases[] = {
      {"neither reader", nullptr, nullptr, UsageModel::Source::unavailable("no usage source"),
       "No usage could be read (no usage source).", false},
      {"only a saved reader", nullptr, workingReader(),
       UsageModel::Source::ledger("no gateway socket"),
       "Gateway not reachable (no gateway socket). Showing usage saved in the ledger.", true},
      {"live fails, saved works", failing(1, "E"), workingReader(), UsageModel::Source::ledger("E"),
       "Gateway not reachable (E). Showing usage saved in the ledger.", true},
      {"both fail", failing(2, "E"), failing(3, "F"),
       UsageModel::Source::unavailable("E; query(message: \"F\")"),
       "No usage could be read (E; query(message: \"F\")).", false},
      {"only a failing saved reader", nullptr, failing(1, "F"),
       UsageModel::Source::unavailable("F"), "No usage could be read (F).", false},
      {"live works", workingReader(), failing(1, "unused"), UsageModel::Source::gateway(),
       "Live from the gateway socket", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = make(c.live, c.saved);
    model->reload();
    EXPECT_EQ(model->source(), c.source);
    EXPECT_EQ(model->source().description(), c.description);
    EXPECT_EQ(model->windows().size(), c.filled ? 1u : 0u);
    EXPECT_EQ(model->requests().size(), c.filled ? 2u : 0u);
    EXPECT_EQ(model->bandGroups().size(), c.filled ? 1u : 0u);
    EXPECT_EQ(model->banners().size(), c.filled ? 1u : 0u);
    // FakeReader is not a capability reader, so capabilities stay nullopt in every case.
    EXPECT_EQ(model->executionCapabilities(), std::nullopt);  // no capability reader here
  }
}

TEST_F(UsageModelTest, AppliesTheReadersListsWithTheRequestLimit) {
  auto live = workingReader();
  // The absent window still becomes a line, but only otherWindows() returns it.
  live->windowList.push_back(window("absent", 1, 2, std::nullopt, true));
  auto model = make(live, nullptr);
  model->reload();
  EXPECT_EQ(live->lastLimit, 50);
  ASSERT_EQ(model->windows().size(), 2u);
  EXPECT_EQ(model->windows()[0], UsageWindowLine(live->windowList[0], kNow));
  EXPECT_EQ(model->requests(), live->rows);
  EXPECT_EQ(model->bandGroups(), ThresholdBandGroup::groups(live->events, live->windowList, kNow));
  ASSERT_EQ(model->banners().size(), 1u);
  EXPECT_EQ(model->banners()[0].percent, 75);
  EXPECT_EQ(model->presentWindows().size(), 1u);
  EXPECT_EQ(model->otherWindows().size(), 1u);
  EXPECT_EQ(model->otherWindows()[0].id, "absent");
  // 2500 + 1500 = 4000 micros.
  EXPECT_EQ(model->listPriceTotalMicros(), 4000);
}

TEST_F(UsageModelTest, AReaderFailingAfterItsFirstCallsAssignsNothingOfIt) {
  // Steps 2 and 3 fail after windows() has already succeeded. The live windows must never reach
  // the model: one "windows" notification, with the saved values.
  for (int step : {2, 3}) {
    SCOPED_TRACE(step);
    heard_.clear();
    auto live = workingReader("live");
    live->failAt = step;
    auto model = make(live, workingReader("saved"));
    model->reload();
    ASSERT_EQ(model->windows().size(), 1u);
    EXPECT_EQ(model->windows()[0].id, "saved");
    EXPECT_EQ(model->bandGroups()[0].windowID, "saved");
    // Each list changed once, straight to the saved reader's values.
    EXPECT_EQ(heard_["windows"], 1);
    EXPECT_EQ(heard_["bandGroups"], 1);
  }
}

TEST_F(UsageModelTest, ListsStayUntilBothReadersFail) {
  auto live = workingReader();
  auto saved = workingReader("saved");
  auto model = make(live, saved);
  model->reload();
  // Live now fails, so the saved reader's lists replace the live ones.
  live->failAt = 1;
  model->reload();
  EXPECT_EQ(model->windows()[0].id, "saved");
  // Saved fails too, so every list is emptied and both "boom" texts are joined.
  saved->failAt = 2;
  model->reload();
  EXPECT_TRUE(model->windows().empty());
  EXPECT_TRUE(model->requests().empty());
  EXPECT_TRUE(model->bandGroups().empty());
  EXPECT_TRUE(model->banners().empty());
  EXPECT_EQ(model->source(), UsageModel::Source::unavailable("boom; boom"));
}

TEST_F(UsageModelTest, CapabilitiesOnlyFromALiveReaderThatReadsThem) {
  auto live = std::make_shared<FakeLiveReader>();
  live->windowList = {window("w", 1, 2)};
  ExecutionCapability capability;
  capability.id = "gateway:openai";
  live->capabilityList = {capability};
  auto model = make(live, workingReader());
  model->reload();
  EXPECT_EQ(model->source(), UsageModel::Source::gateway());
  ASSERT_TRUE(model->executionCapabilities());
  ASSERT_EQ(model->executionCapabilities()->size(), 1u);
  EXPECT_EQ(model->executionCapabilities()->front().id, "gateway:openai");

  live->capabilitiesFail = true;
  // capabilities() now throws 42, so they become nullopt while the source stays gateway.
  model->reloadCapabilities();
  EXPECT_EQ(model->executionCapabilities(), std::nullopt);
  EXPECT_EQ(model->source(), UsageModel::Source::gateway());

  live->capabilitiesFail = false;
  model->reload();
  EXPECT_TRUE(model->executionCapabilities());
  // Falling back to the ledger clears them.
  live->failAt = 1;
  // Live fails, so the ledger answers and the capabilities are cleared.
  model->reload();
  EXPECT_EQ(model->source(), UsageModel::Source::ledger("boom"));
  EXPECT_EQ(model->executionCapabilities(), std::nullopt);
}

TEST_F(UsageModelTest, EqualReloadsNotifyOnceButCapabilitiesEveryTime) {
  auto live = std::make_shared<FakeLiveReader>();
  // A window with infinite used and limit is included; the single "windows" notification shows its
  // line still compares equal across reloads.
  live->windowList = {window("w", 80, 100, kNow + hours(1)),
                      window("inf", std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::infinity())};
  live->rows = {row("ru_1", 10)};
  live->events = {ThresholdEvent{"te_1", "w", 75, "2026-03-01T06:55:00Z", "x"}};
  auto model = make(live, nullptr);
  model->reload();
  model->reload();
  model->reload();
  // Three identical reloads notify once per list but three times for capabilities, which use
  // assignAlways.
  for (const char* property : {"source", "windows", "requests", "bandGroups", "banners"}) {
    SCOPED_TRACE(property);
    EXPECT_EQ(heard_[property], 1);
  }
  EXPECT_EQ(heard_["executionCapabilities"], 3);

  // "w", "w" again, then nullopt: the duplicate does not notify, which leaves 2.
  model->setInspectedWindowID("w");
  model->setInspectedWindowID("w");
  model->setInspectedWindowID(std::nullopt);
  EXPECT_EQ(heard_["inspectedWindowID"], 2);
}

TEST_F(UsageModelTest, RefreshIfNeededWaitsFiveSeconds) {
  auto live = workingReader();
  auto model = make(live, nullptr);
  model->refreshIfNeeded();
  EXPECT_EQ(live->calls, 1);
  struct Step {
    const char* name;
    Date::duration advance;
    int calls;
  } steps[] = {
      {"4.9 s later", milliseconds(4900), 1},
      {"5.0 s later", milliseconds(100), 2},
      {"at once", milliseconds(0), 2},
      {"clock went back", -seconds(1), 3},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    clock_->date += s.advance;
    model->refreshIfNeeded();
    EXPECT_EQ(live->calls, s.calls);
  }

  // A failed reload counts as a read: no retry within 5 seconds.
  live->failAt = 1;
  // 6 s after the last read, this reload fails but still sets the time of the last read.
  clock_->date += seconds(6);
  model->refreshIfNeeded();
  EXPECT_EQ(live->calls, 4);
  live->failAt = 0;
  // Only 2 s after the failed read, so there is no retry and the source stays unavailable.
  clock_->date += seconds(2);
  model->refreshIfNeeded();
  EXPECT_EQ(live->calls, 4);
  EXPECT_EQ(model->source().kind, UsageModel::Source::Case::unavailable);
}

TEST_F(UsageModelTest, UpcomingResets) {
  auto live = workingReader();
  // "due" resets at now and "past" before it. "absent", "unreported" and "nolimit" reset at +1h
  // but are left out as not measured, and "noreset" has no reset time.
  live->windowList = {
      window("late", 10, 100, kNow + hours(3)),
      window("b", 10, 100, kNow + hours(1)),
      window("a", 20, 100, kNow + hours(1)),
      window("due", 30, 100, kNow),
      window("past", 30, 100, kNow - hours(1)),
      window("absent", 30, 100, kNow + hours(1), true),
      window("unreported", std::nullopt, 100, kNow + hours(1)),
      window("nolimit", 3, 0, kNow + hours(1)),
      window("noreset", 30, 100),
  };
  auto model = make(live, nullptr);
  model->reload();
  std::vector<std::string> ids;
  for (const auto& reset : model->upcomingResets()) {
    ids.push_back(reset.id());
    EXPECT_EQ(reset.date, *reset.window.resetsAt);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "late"}));
  // The reset time is compared with the clock at the time of asking.
  clock_->date += hours(2);
  ASSERT_EQ(model->upcomingResets().size(), 1u);
  EXPECT_EQ(model->upcomingResets()[0].id(), "late");
}

TEST_F(UsageModelTest, ListPriceTotalSaturates) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* name;
    std::vector<RequestUsageRow> rows;
    std::int64_t total;
  } cases[] = {
      {"no rows", {}, 0},
      {"sum", {row("a", 1500), row("b", 0), row("c", 2500)}, 4000},
      {"past the top", {row("a", kMax), row("b", 1)}, kMax},
      {"past the bottom", {row("a", kMin), row("b", -1)}, kMin},
      {"back inside from the top", {row("a", kMax), row("b", 1), row("c", -1)}, kMax},
      {"back inside from both ends",
       {row("a", kMax), row("b", kMax), row("c", kMin), row("d", kMin)},
       -2},
      {"out of range at the end", {row("a", kMax), row("b", kMax), row("c", kMin), row("d", 2)},
       kMax},
      {"out of range below at the end",
       {row("a", kMin), row("b", kMin), row("c", kMax), row("d", -3)},
       kMin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto live = workingReader();
    live->rows = c.rows;
    auto model = make(live, nullptr);
    model->reload();
    EXPECT_EQ(model->listPriceTotalMicros(), c.total);
  }
}

TEST(UsageModelNotesTest, FixedTexts) {
  // absentNote is compared whole; the other notes only by their start or end.
  EXPECT_EQ(UsageModel::absentNote,
            "An absent window has no current reading. It is listed as absent and never shown "
            "as 0%.");
  EXPECT_TRUE(UsageModel::capResetNote.starts_with("Request-cap counters reset when"));
  EXPECT_TRUE(UsageModel::capResetNote.ends_with("do not reset on restart."));
  EXPECT_TRUE(UsageModel::listPriceNote.ends_with("from the tokens the upstream reported."));
  EXPECT_TRUE(UsageModel::alertNote.ends_with("Notification Center permission."));
}

}  // namespace
}  // namespace PlexmoorCore
