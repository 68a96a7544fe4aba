/*
 * Checks the usage texts against fixed expectations: the formatting helpers at edge values,
 * UsageWindowLine built from plan windows in each reading case, its equality and hashing when the
 * fraction is not a number, the order lines produces, and the request row texts. Every window is
 * read against the single instant kNow, so countdowns and reset decisions do not depend on the
 * clock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "PlexmoorCore/PlexmoorCore.h"
#include "PlexmoorTesting/plan_windows.h"

namespace PlexmoorCore {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using Case = UsageWindowLine::Reading::Case;

// Resets are placed relative to this instant; kNow + 2h 5m reads "2h 5m" and 08:00:00Z.
const Date kNow = *RFC3339::parse("2026-03-01T05:55:00Z");
constexpr double kInf = std::numeric_limits<double>::infinity();

// Covers both sides of 10^15, halves, values that round to a whole number or to zero, negative
// zero and the non-finite values.
TEST(UsageFormatTest, Number) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {42.0, "42"},
      {-0.0, "0"},
      {-7, "-7"},
      {999999999999999.0, "999999999999999"},
      {2.5, "2.5"},
      {0.125, "0.13"},
      {1234.5678, "1234.57"},
      {2.999, "3.0"},
      {0.001, "0.0"},
      {-0.001, "-0.0"},
      {-2.345, "-2.35"},
      {27.5, "27.5"},
      {1e15, "1e+15"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {kInf, "inf"},
      {-kInf, "-inf"},
      {std::nan(""), "nan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(UsageFormat::number(c.value), c.text);
  }
}

// Fractions are dropped, offsets converted to UTC, instants before 1970 step back a whole second,
// and both ends of the four-digit years are included.
TEST(UsageFormatTest, TimestampDropsTheFractionDownwards) {
  struct Case {
    Date date;
    const char* text;
  } cases[] = {
      {*RFC3339::parse("2026-03-01T08:00:00Z"), "2026-03-01T08:00:00Z"},
      {*RFC3339::parse("2026-03-01T08:00:00.999999Z"), "2026-03-01T08:00:00Z"},
      {*RFC3339::parse("2026-03-01T09:00:00+01:00"), "2026-03-01T08:00:00Z"},
      {Date(microseconds(-1)), "1969-12-31T23:59:59Z"},
      {Date(microseconds(-1500000)), "1969-12-31T23:59:58Z"},
      {*RFC3339::parse("0000-01-01T00:00:00Z"), "0000-01-01T00:00:00Z"},
      {*RFC3339::parse("9999-12-31T23:59:59.5Z"), "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(UsageFormat::timestamp(c.date), c.text);
  }
}

// Includes both ends of int64; the most negative value has no positive counterpart.
TEST(UsageFormatTest, ListPrice) {
  struct Case {
    std::int64_t micros;
    const char* text;
  } cases[] = {
      {1234567, "$1.234567"},
      {42, "$0.000042"},
      {0, "$0.000000"},
      {-5, "-$0.000005"},
      {999999, "$0.999999"},
      {1000000, "$1.000000"},
      {std::numeric_limits<std::int64_t>::min(), "-$9223372036854.775808"},
      {std::numeric_limits<std::int64_t>::max(), "$9223372036854.775807"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(UsageFormat::listPrice(c.micros), c.text);
  }
}

TEST(UsageFormatTest, Reset) {
  EXPECT_EQ(UsageFormat::reset(std::nullopt, kNow), "no reset time");
  EXPECT_EQ(UsageFormat::reset(kNow, kNow), "reset due at 2026-03-01T05:55:00Z");
  EXPECT_EQ(UsageFormat::reset(kNow - hours(1), kNow), "reset due at 2026-03-01T04:55:00Z");
  EXPECT_EQ(UsageFormat::reset(kNow + hours(2) + minutes(5), kNow),
            "resets in 2h 5m at 2026-03-01T08:00:00Z");
  // A reset under a minute away shows as "<1m" rather than a zero countdown.
  EXPECT_EQ(UsageFormat::reset(kNow + seconds(30), kNow), "resets in <1m at 2026-03-01T05:55:30Z");
}

// Builds a window with account label "Work" and fixed provider, plan and unit, so each case varies
// only usage, limit, reset and absence.
PlanWindow window(std::string id, std::optional<double> used, std::optional<double> limit,
                  std::optional<Date> resetsAt = std::nullopt, bool absent = false) {
  PlanWindow w = PlexmoorTesting::planWindow(std::move(id), "Work", used, limit, resetsAt, absent);
  w.provider = "anthropic";
  w.planID = "plan-1";
  w.planName = "Max";
  w.unit = "requests";
  return w;
}

TEST(UsageWindowLineTest, Lines) {
  const Date later = kNow + hours(2) + minutes(5);
  // One expected outcome per window; a null spoken text skips the accessibility check for that
  // case.
  struct Expect {
    const char* name;
    PlanWindow window;
    Case reading;
    std::int64_t percent;
    double fraction;
    const char* amount;
    std::optional<std::string> remaining;
    const char* resetText;
    const char* summary;
    double fill;
    const char* spoken;
  };
  // Fractional usage in dollars: 12.5 of 40 gives 31 percent, fraction 0.3125 and "27.5 USD
  // remaining".
  PlanWindow usd = window("usd", 12.5, 40, later);
  usd.unit = "USD";
  // Absent, with figures but no reset, kind 7d and observed fidelity, to check that the spoken
  // summary drops the reset text.
  PlanWindow seven = window("7d", 1, 2, std::nullopt, /*absent=*/true);
  seven.kind = "7d";
  seven.fidelity = Fidelity::observed;
  Expect cases[] = {
      {"measured", window("w", 30, 100, later), Case::measured, 30, 0.3, "30 of 100 requests",
       "70 requests remaining", "resets in 2h 5m at 2026-03-01T08:00:00Z", "Resets in 2h 5m", 0.3,
       "kind 5h, 30 of 100 requests, 30%, fidelity exact, resets in 2h 5m at "
       "2026-03-01T08:00:00Z"},
      {"over the limit", window("w", 120, 100, later), Case::measured, 120, 1.2,
       "120 of 100 requests", "0 requests remaining", "resets in 2h 5m at 2026-03-01T08:00:00Z",
       "Resets in 2h 5m", 1, nullptr},
      {"zero limit", window("w", 5, 0, later), Case::noLimit, 0, 0,
       "5 requests used, no positive limit", std::nullopt,
       "resets in 2h 5m at 2026-03-01T08:00:00Z", "Resets in 2h 5m", 0,
       "kind 5h, 5 requests used, no positive limit, no percent shown, fidelity exact, resets in "
       "2h 5m at 2026-03-01T08:00:00Z"},
      {"fractions", usd, Case::measured, 31, 0.3125, "12.5 of 40 USD", "27.5 USD remaining",
       "resets in 2h 5m at 2026-03-01T08:00:00Z", "Resets in 2h 5m", 0.3125, nullptr},
      {"no used value", window("w", std::nullopt, 100, later), Case::notReported, 0, 0,
       "no usage reported", std::nullopt, "resets in 2h 5m at 2026-03-01T08:00:00Z",
       "Resets in 2h 5m", 0, nullptr},
      {"absent with figures", window("w", 30, 100, later, true), Case::absent, 0, 0,
       "absent: no current reading", std::nullopt, "no current period", "Resets in 2h 5m", 0,
       nullptr},
      {"absent spoken", seven, Case::absent, 0, 0, "absent: no current reading", std::nullopt,
       "no current period", "Reset time unavailable", 0,
       "kind 7d, absent: no current reading, no percent shown, fidelity observed"},
      {"reset now", window("w", 30, 100, kNow), Case::measured, 30, 0.3, "30 of 100 requests",
       std::nullopt, "reset due at 2026-03-01T05:55:00Z", "Reset due", 0.3, nullptr},
      {"no reset time", window("w", 30, 100), Case::measured, 30, 0.3, "30 of 100 requests",
       "70 requests remaining", "no reset time", "Reset time unavailable", 0.3, nullptr},
      {"negative used", window("w", -10, 100), Case::measured, -10, -0.1, "-10 of 100 requests",
       "110 requests remaining", "no reset time", "Reset time unavailable", 0, nullptr},
  };
  // For each case, checks the copied fields, the reading case and values, and every derived text.
  for (const Expect& c : cases) {
    SCOPED_TRACE(c.name);
    UsageWindowLine line(c.window, kNow);
    EXPECT_EQ(line.id, c.window.id);
    EXPECT_EQ(line.title, "Work " + c.window.kind);
    EXPECT_EQ(line.kind, c.window.kind);
    EXPECT_EQ(line.unit, c.window.unit);
    EXPECT_EQ(line.fidelity, c.window.fidelity);
    EXPECT_EQ(line.planID, "plan-1");
    EXPECT_EQ(line.provider, "anthropic");
    EXPECT_EQ(line.planName, "Max");
    EXPECT_EQ(line.resetsAt, c.window.resetsAt);
    EXPECT_EQ(line.reading.kind, c.reading);
    if (c.reading == Case::measured) {
      EXPECT_EQ(line.reading, UsageWindowLine::Reading::measured(c.percent, c.fraction));
      EXPECT_EQ(line.percentText(), std::to_string(c.percent) + "%");
    } else {
      EXPECT_EQ(line.percentText(), std::nullopt);
    }
    EXPECT_EQ(line.isMeasured(), c.reading == Case::measured);
    EXPECT_EQ(line.amountText, c.amount);
    EXPECT_EQ(line.remainingText, c.remaining);
    EXPECT_EQ(line.resetText, c.resetText);
    EXPECT_EQ(line.resetSummary, c.summary);
    EXPECT_DOUBLE_EQ(line.fill(), c.fill);
    if (c.spoken != nullptr) {
      EXPECT_EQ(line.accessibilityValue(), c.spoken);
    }
  }
}

// Infinite used and limit make the fraction inf / inf, which is NaN; the line must still fill to
// 0, equal a copy of itself and hash the same.
TEST(UsageWindowLineTest, AFractionThatIsNotANumberShowsEmptyAndStaysEqual) {
  UsageWindowLine line(window("inf", kInf, kInf), kNow);
  ASSERT_EQ(line.reading.kind, Case::measured);
  EXPECT_TRUE(std::isnan(line.reading.fraction));
  EXPECT_EQ(line.fill(), 0);
  // inf - inf is NaN as well, which the constructor counts as nothing left.
  EXPECT_EQ(line.remainingText, "0 requests remaining");
  EXPECT_EQ(line.percentText(), "0%");
  EXPECT_EQ(line.amountText, "inf of inf requests");
  UsageWindowLine same(window("inf", kInf, kInf), kNow);
  EXPECT_EQ(line, same);
  EXPECT_EQ(std::hash<UsageWindowLine>{}(line), std::hash<UsageWindowLine>{}(same));
  // Different figures make lines unequal even with the same id.
  EXPECT_NE(line, UsageWindowLine(window("inf", 1, 2), kNow));
  // Other cases compare by case alone.
  EXPECT_EQ(UsageWindowLine::Reading::absent(), UsageWindowLine::Reading::absent());
  EXPECT_NE(UsageWindowLine::Reading::absent(), UsageWindowLine::Reading::noLimit());
  EXPECT_NE(UsageWindowLine::Reading::measured(1, 0.5), UsageWindowLine::Reading::measured(1, 0.6));
}

TEST(UsageWindowLineTest, RankedLinesFirstThenTheOthersById) {
  // Absent, unreported, measured and past-reset windows, given out of id order.
  std::vector<PlanWindow> windows = {
      window("z-absent", 1, 2, std::nullopt, true),
      window("c", 50, 100),
      window("a", std::nullopt, 100),
      window("b", 90, 100),
      window("past", 10, 100, kNow - hours(1)),
  };
  std::vector<std::string> ids;
  for (const UsageWindowLine& line : UsageWindowLine::lines(windows, kNow)) ids.push_back(line.id);
  // b, c and past come from the ranking, tightest first at 90, 50 and 10 percent; a and z-absent
  // are left over and follow by id.
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "c", "past", "a", "z-absent"}));

  std::vector<PlanWindow> three = {window("a", 1, 2, std::nullopt, true), window("c", 50, 100),
                                   window("b", 90, 100)};
  ids.clear();
  for (const UsageWindowLine& line : UsageWindowLine::lines(three, kNow)) ids.push_back(line.id);
  // The absent window goes last even though its id sorts first.
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_TRUE(UsageWindowLine::lines({}, kNow).empty());
}

TEST(RequestUsageRowTest, Texts) {
  // In member order: id, created at, provider, model, input 1200, output 350, cached 200, list
  // price 5700 micros, fidelity.
  RequestUsageRow row{"ru_1",    "2026-03-01T06:00:00Z", "openai", "gpt-4.1", 1200, 350, 200, 5700,
                      "observed"};
  EXPECT_EQ(row.route(), "openai/gpt-4.1");
  // 5700 micros is half a cent and a bit, shown with all six decimals.
  EXPECT_EQ(row.listPriceText(), "$0.005700");
  EXPECT_EQ(row.tokensText(), "1200 in (200 cached), 350 out");
  EXPECT_EQ(row.accessibilityValue(),
            "2026-03-01T06:00:00Z, 1200 in (200 cached), 350 out tokens, list price $0.005700 "
            "(list_price_micros 5700), fidelity observed");
}

}  // namespace
}  // namespace PlexmoorCore
