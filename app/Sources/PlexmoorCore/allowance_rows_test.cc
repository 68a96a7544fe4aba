/*
 * Tests the allowance ranking, the status label, the countdown text, the dropdown rows, and the
 * widget snapshot, both as built directly and as loaded through a fake ledger and a counting
 * clock. Every helper window is a Claude window marked observed, and all times are offsets from
 * one fixed instant, so the expected labels and countdowns are exact strings.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "PlexmoorCore/PlexmoorCore.h"
#include "PlexmoorTesting/plan_windows.h"

namespace PlexmoorCore {
namespace {

const Date kNow = *RFC3339::parse("2026-12-15T12:00:00Z");

// Whole-second offsets from kNow; negative values give resets that have already passed.
Date at(int seconds_from_now) { return kNow + std::chrono::seconds(seconds_from_now); }

PlanWindow window(std::string id, double used, double limit,
                  std::optional<Date> resets = std::nullopt) {
  PlanWindow w = PlexmoorTesting::planWindow(std::move(id), "Claude", used, limit, resets);
  // Marked observed so that the badge check in the row test reads observed.
  w.fidelity = Fidelity::observed;
  return w;
}

std::vector<std::string> ids(const std::vector<PlanWindow>& windows) {
  std::vector<std::string> out;
  for (const auto& w : windows) out.push_back(w.id);
  return out;
}

std::vector<std::string> ids(const std::vector<DropdownRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

TEST(WindowRankingTest, OrdersByFractionThenResetThenId) {
  using V = std::vector<std::string>;
  // In the first case, half has the earliest reset yet ranks last, because fraction is compared
  // before reset.
  struct Case {
    const char* name;
    std::vector<PlanWindow> windows;
    V order;
  } cases[] = {
      {"fraction, then the earlier reset",
       {window("half", 5, 10, at(60)), window("late", 9, 10, at(7200)),
        window("soon", 9, 10, at(600))},
       V{"soon", "late", "half"}},
      {"a reset time before none",
       {window("a-none", 1, 2), window("b-reset", 1, 2, at(60))},
       V{"b-reset", "a-none"}},
      {"both without reset: smaller id", {window("b", 1, 2), window("a", 1, 2)}, V{"a", "b"}},
      {"same reset: smaller id", {window("z", 1, 2, at(5)), window("y", 1, 2, at(5))}, V{"y", "z"}},
      {"ineligible windows are left out",
       {window("zero-limit", 1, 0), window("ok", 1, 4), window("neg-limit", 1, -1)},
       V{"ok"}},
      {"over the limit first, negative last",
       {window("neg", -1, 10), window("over", 12, 10), window("mid", 5, 10)},
       V{"over", "mid", "neg"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(WindowRanking::ranked(c.windows)), c.order);
    // tightest must match the head of ranked in every case.
    EXPECT_EQ(WindowRanking::tightest(c.windows)->id, c.order.front());
  }
  PlanWindow absent = window("absent", 9, 10);
  // An absent window is ineligible even with a high fraction, so nothing is tightest.
  absent.absent = true;
  EXPECT_EQ(WindowRanking::tightest({absent}), std::nullopt);
  // Equal on every key: input order stays.
  PlanWindow first = window("same", 1, 2);
  PlanWindow second = first;
  // Only the label differs, and no ranking key reads it, so Claude staying first shows that the
  // sort is stable.
  second.accountLabel = "Other";
  EXPECT_EQ(WindowRanking::ranked({first, second})[0].accountLabel, "Claude");
}

TEST(WindowRankingTest, FractionsThatAreNotNumbersSortLast) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // kInf over kInf is NaN and kInf over 1 is infinite. So inf ranks first and low next, and the
  // two NaN windows come last, ordered by id since neither has a reset.
  std::vector<PlanWindow> windows = {window("nan1", kInf, kInf), window("low", 1, 10),
                                     window("inf", kInf, 1), window("nan0", kInf, kInf)};
  EXPECT_EQ(ids(WindowRanking::ranked(windows)),
            (std::vector<std::string>{"inf", "low", "nan0", "nan1"}));
}

TEST(StatusLabelTest, TightestWindowOrPlexmoor) {
  PlanWindow w = window("w", 42, 100);
  w.accountLabel = "Claude Max";
  // 42 of 100 is tighter than 1 of 100, so its label wins; the helper's kind shows as 5h.
  EXPECT_EQ(StatusLabel::text({window("x", 1, 100), w}), "Claude Max 5h 42%");
  EXPECT_EQ(StatusLabel::text({}), "Plexmoor");
  // A zero limit makes the only window ineligible, which gives the plain label.
  EXPECT_EQ(StatusLabel::text({window("z", 1, 0)}), "Plexmoor");
  // Windows whose reset has passed still count here.
  EXPECT_EQ(StatusLabel::text({window("old", 1, 2, at(-60))}), "Claude 5h 50%");
}

TEST(DropdownRowTest, CountdownTexts) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    std::optional<double> seconds;
    const char* text;
  } cases[] = {
      {std::nullopt, "no reset time"},
      {0, "resetting"},
      {-5, "resetting"},
      {std::nan(""), "resetting"},
      {0.5, "<1m"},
      {59, "<1m"},
      {60, "1m"},
      {3599, "59m"},
      {3600, "1h 0m"},
      {86399, "23h 59m"},
      {86400, "1d 0h"},
      {86400 + 3600 + 60 + 1, "1d 1h"},
      {3 * 86400 + 23 * 3600 + 59 * 60, "3d 23h"},
      {kInf, "6405119470038038d 18h"},
      {1e300, "6405119470038038d 18h"},
  };
  // The last two cases overflow int64 minutes and both saturate to the same text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DropdownRow::countdownText(c.seconds), c.text);
  }
}

TEST(DropdownRowTest, RowsCarryPercentBarAndCountdown) {
  // over has used above its limit, neg has a negative used, and zero has a zero limit that drops
  // it, which leaves two rows.
  std::vector<PlanWindow> windows = {window("over", 12, 10, at(3600)), window("neg", -1, 10),
                                     window("zero", 1, 0)};
  std::vector<DropdownRow> rows = DropdownRow::rows(windows, kNow);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "over");
  EXPECT_EQ(rows[0].title, "Claude 5h");
  EXPECT_EQ(rows[0].percent, 120);
  EXPECT_EQ(rows[0].percentText(), "120%");
  EXPECT_EQ(rows[0].barFill, 1);
  EXPECT_EQ(rows[0].secondsUntilReset, 3600);
  EXPECT_EQ(rows[0].countdown, "1h 0m");
  EXPECT_EQ(rows[0].fidelityBadge(), "observed");
  EXPECT_EQ(rows[1].percent, -10);
  EXPECT_EQ(rows[1].barFill, 0);
  EXPECT_EQ(rows[1].secondsUntilReset, std::nullopt);
  EXPECT_EQ(rows[1].countdown, "no reset time");
  // A reset in the past gives a negative count.
  EXPECT_EQ(DropdownRow::rows({window("past", 1, 2, at(-30))}, kNow)[0].secondsUntilReset, -30);
  // Infinite over infinite draws an empty bar.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // inf over inf is NaN, and the clamp turns NaN into an empty bar.
  EXPECT_EQ(DropdownRow::rows({window("nan", kInf, kInf)}, kNow)[0].barFill, 0);
}

TEST(WidgetSnapshotTest, MakeDropsPassedResetsAndCutsTheSmallList) {
  WidgetSnapshot empty = WidgetSnapshot::make({}, kNow);
  EXPECT_EQ(empty.label, "Plexmoor");
  EXPECT_TRUE(empty.small.empty());
  EXPECT_TRUE(empty.medium.empty());

  std::vector<PlanWindow> five = {window("a", 1, 10), window("b", 2, 10), window("c", 3, 10),
                                  window("d", 4, 10), window("e", 5, 10)};
  WidgetSnapshot snapshot = WidgetSnapshot::make(five, kNow);
  // The five windows rank e down to a by fraction; medium keeps all of them and small keeps the
  // first three.
  EXPECT_EQ(ids(snapshot.medium), (std::vector<std::string>{"e", "d", "c", "b", "a"}));
  EXPECT_EQ(ids(snapshot.small), (std::vector<std::string>{"e", "d", "c"}));
  EXPECT_EQ(snapshot.label, "Claude 5h 50%");

  std::vector<PlanWindow> three(five.begin(), five.begin() + 3);
  WidgetSnapshot small = WidgetSnapshot::make(three, kNow);
  // With three or fewer windows the two lists are the same.
  EXPECT_EQ(small.small, small.medium);

  // A window that reset exactly now is gone from the rows and from the label.
  std::vector<PlanWindow> resetting = {window("now", 9, 10, kNow), window("stays", 1, 10),
                                       window("later", 2, 10, at(1))};
  // now resets exactly at kNow and later one second after it. make drops now, so the label moves
  // on to later at 2 of 10.
  WidgetSnapshot snap = WidgetSnapshot::make(resetting, kNow);
  EXPECT_EQ(ids(snap.medium), (std::vector<std::string>{"later", "stays"}));
  EXPECT_EQ(snap.label, "Claude 5h 20%");
}

class FakeReader : public LedgerReading {
 public:
  std::vector<PlanWindow> windows() const override {
    // Counted before the throw, so a failed read still counts; calls is mutable because windows()
    // is const.
    ++calls;
    if (fail) throw LedgerReadError::query("boom");
    return result;
  }
  std::vector<PlanWindow> result;
  bool fail = false;
  mutable int calls = 0;
};

// Counts now() calls to show when load reads the clock.
class CountingClock : public ClockProviding {
 public:
  Date now() const override {
    ++calls;
    return kNow;
  }
  mutable int calls = 0;
};

TEST(WidgetSnapshotTest, LoadReadsTheLedgerThenTheClockOnce) {
  FakeReader reader;
  reader.result = {window("a", 1, 4, at(120))};
  CountingClock clock;
  WidgetSnapshot snapshot = WidgetSnapshot::load(reader, clock);
  EXPECT_EQ(clock.calls, 1);
  ASSERT_EQ(snapshot.medium.size(), 1u);
  EXPECT_EQ(snapshot.medium[0].countdown, "2m");
  EXPECT_EQ(snapshot, WidgetSnapshot::make(reader.result, kNow));

  reader.fail = true;
  EXPECT_THROW(WidgetSnapshot::load(reader, clock), LedgerReadError);
  // The ledger throws before the clock is read, so the count stays at one: load reads the ledger
  // first.
  EXPECT_EQ(clock.calls, 1);
}

}  // namespace
}  // namespace PlexmoorCore
