/*
 * Table tests for grouping threshold events into periods and for the banners built from current
 * groups. Each case lists events and plan windows, then the expected groups (title left out) and
 * the percents of the banners they yield. The tests fix a clock, kNow, and build events and
 * windows with small helpers, so each case varies only the window id, the percent, the reset text
 * and the window's reset.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "PlexmoorCore/PlexmoorCore.h"

namespace PlexmoorCore {
namespace {

using std::chrono::hours;

// The fixed clock. kReset lies after it and kEarlier before it, so groups for kReset can be
// current while groups for kEarlier are past.
const Date kNow = *RFC3339::parse("2026-03-01T05:55:00Z");
constexpr const char* kReset = "2026-03-02T00:00:00Z";
constexpr const char* kEarlier = "2026-03-01T00:00:00Z";

// The static counter gives each event a distinct id; the creation time is the same for every
// event.
ThresholdEvent event(std::string window, std::int64_t percent,
                     std::optional<std::string> resetsAt) {
  static int counter = 0;
  return ThresholdEvent{"te_" + std::to_string(++counter), std::move(window), percent,
                        std::move(resetsAt), "2026-03-01T01:00:00Z"};
}

// Every window gets account "Work" and kind "5h", which gives the title "Work 5h" seen in the
// title and message tests.
PlanWindow window(std::string id, std::optional<Date> resetsAt, bool absent = false) {
  PlanWindow w;
  w.id = std::move(id);
  w.accountLabel = "Work";
  w.kind = "5h";
  w.used = 80;
  w.limit = 100;
  w.resetsAt = resetsAt;
  w.absent = absent;
  return w;
}

// Leaves out the title so that cases compare only the grouping and the current flag.
struct GroupView {
  std::string windowID;
  std::optional<std::string> resetsAt;
  std::vector<std::int64_t> bands;
  bool isCurrent;
  bool operator==(const GroupView&) const = default;
};

// Lets the test framework print a readable group when the views differ.
void PrintTo(const GroupView& g, std::ostream* os) {
  *os << g.windowID << "|" << g.resetsAt.value_or("<none>") << " bands";
  for (auto b : g.bands) *os << " " << b;
  *os << (g.isCurrent ? " current" : " past");
}

TEST(ThresholdBandGroupTest, GroupsAndCurrentPeriods) {
  const Date reset = *RFC3339::parse(kReset);
  struct Case {
    const char* name;
    std::vector<ThresholdEvent> events;
    std::vector<PlanWindow> windows;
    std::vector<GroupView> groups;
    std::vector<std::int64_t> bannerPercents;
  } cases[] = {
      {"two bands of the current period",
       {event("w", 50, kReset), event("w", 75, kReset)},
       {window("w", reset)},
       {{"w", kReset, {50, 75}, true}},
       {75}},
      {"bands sorted and distinct",
       {event("w", 75, kReset), event("w", 50, kReset), event("w", 75, kReset)},
       {window("w", reset)},
       {{"w", kReset, {50, 75}, true}},
       {75}},
      {"previous period first, not current",
       {event("w", 90, kEarlier), event("w", 50, kReset)},
       {window("w", reset)},
       {{"w", kEarlier, {90}, false}, {"w", kReset, {50}, true}},
       {50}},
      {"unknown window",
       {event("gone", 50, kReset)},
       {window("w", reset)},
       {{"gone", kReset, {50}, false}},
       {}},
      {"absent window",
       {event("w", 50, kReset)},
       {window("w", reset, true)},
       {{"w", kReset, {50}, false}},
       {}},
      {"reset equals now",
       {event("w", 50, "2026-03-01T05:55:00Z")},
       {window("w", kNow)},
       {{"w", "2026-03-01T05:55:00Z", {50}, false}},
       {}},
      {"reset text not a time",
       {event("w", 50, "tomorrow")},
       {window("w", reset)},
       {{"w", "tomorrow", {50}, false}},
       {}},
      {"window reset differs from the event's",
       {event("w", 50, kReset)},
       {window("w", reset + hours(1))},
       {{"w", kReset, {50}, false}},
       {}},
      {"no reset text, window without reset",
       {event("w", 90, std::nullopt)},
       {window("w", std::nullopt)},
       {{"w", std::nullopt, {90}, true}},
       {90}},
      {"no reset text, window with reset",
       {event("w", 90, std::nullopt)},
       {window("w", reset)},
       {{"w", std::nullopt, {90}, false}},
       {}},
      {"one instant in two forms",
       {event("w", 50, kReset), event("w", 75, "2026-03-02T00:00:00.000Z")},
       {window("w", reset)},
       {{"w", kReset, {50}, true}, {"w", "2026-03-02T00:00:00.000Z", {75}, true}},
       {50, 75}},
      {"absent and empty reset texts stay apart",
       {event("w", 50, std::nullopt), event("w", 75, "")},
       {window("w", std::nullopt)},
       {{"w", std::nullopt, {50}, true}, {"w", "", {75}, false}},
       {50}},
      {"ids holding the separator stay apart",
       {event("a|b", 50, "c"), event("a", 75, "b|c")},
       {},
       {{"a|b", "c", {50}, false}, {"a", "b|c", {75}, false}},
       {}},
      {"first window of a repeated id wins",
       {event("w", 50, kReset)},
       {window("w", reset), window("w", std::nullopt, true)},
       {{"w", kReset, {50}, true}},
       {50}},
      {"no events", {}, {window("w", reset)}, {}, {}},
  };
  // Grouping runs first, and its output feeds `banners` with the same windows and clock, so each
  // case checks both stages.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ThresholdBandGroup> groups = ThresholdBandGroup::groups(c.events, c.windows, kNow);
    std::vector<GroupView> views;
    for (const ThresholdBandGroup& g : groups) {
      views.push_back({g.windowID, g.resetsAt, g.bands, g.isCurrent});
    }
    EXPECT_EQ(views, c.groups);
    std::vector<std::int64_t> percents;
    for (const ThresholdBanner& b : ThresholdBanner::banners(groups, c.windows, kNow)) {
      percents.push_back(b.percent);
    }
    EXPECT_EQ(percents, c.bannerPercents);
  }
}

// A known window supplies the title while an unknown id is used as it stands. A missing reset text
// leaves `id` ending in a bare "|" and gives "no resets_at".
TEST(ThresholdBandGroupTest, TitlesIdsAndPeriodTexts) {
  std::vector<PlanWindow> windows = {window("w", RFC3339::parse(kReset))};
  std::vector<ThresholdBandGroup> groups = ThresholdBandGroup::groups(
      {event("w", 50, kReset), event("x", 50, std::nullopt)}, windows, kNow);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].title, "Work 5h");
  EXPECT_EQ(groups[0].id(), "w|2026-03-02T00:00:00Z");
  EXPECT_EQ(groups[0].periodText(), "resets_at 2026-03-02T00:00:00Z");
  EXPECT_EQ(groups[1].title, "x");
  EXPECT_EQ(groups[1].id(), "x|");
  EXPECT_EQ(groups[1].periodText(), "no resets_at");
}

TEST(ThresholdBannerTest, MessagesNameTheHighestBandAndTheReset) {
  // The events' reset text names the same instant as kNow plus 2h 5m, so the w group is current
  // and its message shows that remaining time.
  const Date reset = kNow + hours(2) + std::chrono::minutes(5);
  std::vector<PlanWindow> windows = {window("w", reset), window("n", std::nullopt)};
  windows[1].kind = "7d";
  std::vector<ThresholdBandGroup> groups = ThresholdBandGroup::groups(
      {event("w", 75, "2026-03-01T08:00:00Z"), event("w", 90, "2026-03-01T08:00:00Z"),
       event("n", 50, std::nullopt)},
      windows, kNow);
  std::vector<ThresholdBanner> banners = ThresholdBanner::banners(groups, windows, kNow);
  ASSERT_EQ(banners.size(), 2u);
  EXPECT_EQ(banners[0], (ThresholdBanner{"w", "Work 5h", 90,
                                         "Work 5h reached 90% of its limit (resets in 2h 5m at "
                                         "2026-03-01T08:00:00Z)."}));
  EXPECT_EQ(banners[0].id(), "w");
  // Window n has no reset time and its events carry no reset text, so the group is current and the
  // message says there is no reset time.
  EXPECT_EQ(banners[1].message, "Work 7d reached 50% of its limit (no reset time).");

  // A current group without bands gives no banner; one without a window says so.
  ThresholdBandGroup empty{"w", "Work 5h", std::nullopt, {}, true};
  // Neither group comes from `groups`: the empty one is skipped, and the orphan has no window, so
  // its reset is shown as absent.
  ThresholdBandGroup orphan{"gone", "gone", std::nullopt, {75}, true};
  banners = ThresholdBanner::banners({empty, orphan}, windows, kNow);
  ASSERT_EQ(banners.size(), 1u);
  EXPECT_EQ(banners[0].message, "gone reached 75% of its limit (no reset time).");
}

}  // namespace
}  // namespace PlexmoorCore
