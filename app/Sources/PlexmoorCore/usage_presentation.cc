/*
 * Turns plan windows and request rows into the fixed English texts the usage screen shows and
 * speaks. UsageFormat holds the shared number, timestamp, price and reset renderings. The
 * UsageWindowLine constructor sorts one window into a Reading case and fills its texts from those
 * helpers, all against a single `now`. lines builds the ordered list from the window ranking plus
 * the leftover windows. Equality and the std::hash specialization at the end are kept in step, so
 * a line whose fraction is not a number still equals and hashes like its copy.
 */
#include "PlexmoorCore/usage_presentation.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>

#include "PlexmoorCore/allowance_rows.h"
#include "PlexmoorCore/hashing.h"
#include "PlexmoorCore/usage_records.h"

namespace PlexmoorCore {
namespace {

// Produces the shortest text that reads back as the same double in the given format, independent
// of the locale.
std::string shortest(double value, std::chars_format format) {
  // Room for the fixed form of any finite double, whose integer part has at most 309 digits.
  char buffer[400];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, format);
  return std::string(buffer, result.ptr);
}

}  // namespace

std::string UsageFormat::number(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  double magnitude = std::fabs(value);
  // Below 10^15 the whole part fits in a long long, and scaling by 100 stays finite.
  if (magnitude < 1e15) {
    double whole = std::round(value);
    if (whole == value) {
      // Below 10^15 the value fits; negative zero prints as 0.
      long long integer = static_cast<long long>(whole);
      return std::to_string(integer);
    }
    // Rounds to hundredths, halves away from zero, and prints the shortest fixed form: 0.125
    // becomes 12.5, rounds to 13 and prints "0.13"; 2.999 gives 300 / 100 = 3, printed "3".
    std::string text = shortest(std::round(value * 100) / 100, std::chars_format::fixed);
    // A value that rounded to a whole number still shows it had a fraction: "3" becomes "3.0", and
    // -0.001, which rounds to negative zero and prints "-0", becomes "-0.0".
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  // From 10^15 a double's fraction is a multiple of 1/8, which rounding to hundredths
  // leaves as it is; skipping the scaling also keeps the largest values finite.
  return shortest(value, std::chars_format::general);
}

std::string UsageFormat::timestamp(Date date) {
  using namespace std::chrono;
  // Flooring moves instants before 1970 back rather than toward zero: -1.5 s becomes -2 s, read as
  // 23:59:58 on the previous day.
  auto seconds = floor<std::chrono::seconds>(date);
  // The day is floored as well, so the time of day handed to hh_mm_ss is never negative.
  auto day = floor<days>(seconds);
  year_month_day ymd{day};
  hh_mm_ss<std::chrono::seconds> time{seconds - day};
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(ymd.year()),
                unsigned(ymd.month()), unsigned(ymd.day()), int(time.hours().count()),
                int(time.minutes().count()), int(time.seconds().count()));
  return buffer;
}

std::string UsageFormat::listPrice(std::int64_t micros) {
  // The magnitude in unsigned arithmetic, so the most negative value needs no negation.
  std::uint64_t magnitude =
      micros < 0 ? 0 - static_cast<std::uint64_t>(micros) : static_cast<std::uint64_t>(micros);
  // The fraction is printed unpadded; the next lines left-pad it with zeros to six digits, so 5
  // micros becomes "000005".
  std::string fraction = std::to_string(magnitude % 1000000);
  std::string text = micros < 0 ? "-$" : "$";
  text += std::to_string(magnitude / 1000000);
  text += '.';
  text.append(6 - fraction.size(), '0');
  text += fraction;
  return text;
}

std::string UsageFormat::reset(std::optional<Date> date, Date now) {
  if (!date) return "no reset time";
  std::string countdown = DropdownRow::countdownText(secondsBetween(now, *date));
  // The countdown reads "resetting" for a reset at or before now, so that case shows the bare
  // timestamp instead of a countdown.
  if (countdown == "resetting") return "reset due at " + timestamp(*date);
  return "resets in " + countdown + " at " + timestamp(*date);
}

bool UsageWindowLine::Reading::operator==(const Reading& other) const {
  if (kind != other.kind) return false;
  // Cases other than measured carry no values, so matching kinds is enough.
  if (kind != Case::measured) return true;
  // Plain == is false for two NaNs; treating them as equal keeps the defaulted
  // UsageWindowLine::operator== reflexive.
  bool same_fraction =
      fraction == other.fraction || (std::isnan(fraction) && std::isnan(other.fraction));
  return percent == other.percent && same_fraction;
}

UsageWindowLine::UsageWindowLine(const PlanWindow& window, Date now)
    : id(window.id),
      title(window.accountLabel + " " + window.kind),
      kind(window.kind),
      unit(window.unit),
      fidelity(window.fidelity),
      planID(window.planID),
      provider(window.provider),
      planName(window.planName),
      resetsAt(window.resetsAt) {
  // A reset exactly at now does not count as in the future.
  bool future_reset = window.resetsAt && *window.resetsAt > now;
  // A remaining amount is stated only for a present window with a used figure and a positive limit
  // whose period has not reset; 30 of 100 with a reset two hours ahead gives "70 requests
  // remaining", the same window resetting at now gives none.
  if (!window.absent && window.used && window.limit && *window.limit > 0 &&
      (!window.resetsAt || future_reset)) {
    double left = *window.limit - *window.used;
    // Not a number (infinite used and limit) counts as nothing left.
    if (!(left > 0)) left = 0;
    remainingText = UsageFormat::number(left) + " " + window.unit + " remaining";
  }

  // The summary is set before the absent check, so an absent window with a future reset still
  // reads "Resets in ...".
  if (!window.resetsAt) {
    resetSummary = "Reset time unavailable";
  } else if (!future_reset) {
    resetSummary = "Reset due";
  } else {
    resetSummary = "Resets in " + DropdownRow::countdownText(secondsBetween(now, *window.resetsAt));
  }

  // An absent window ignores any used and limit figures it carries.
  if (window.absent) {
    reading = Reading::absent();
    amountText = "absent: no current reading";
    resetText = "no current period";
    return;
  }
  resetText = UsageFormat::reset(window.resetsAt, now);
  if (!window.used) {
    reading = Reading::notReported();
    amountText = "no usage reported";
  } else if (std::optional<std::int64_t> percent = window.percent()) {
    reading = Reading::measured(*percent, *window.used / *window.limit);
    amountText = UsageFormat::number(*window.used) + " of " + UsageFormat::number(*window.limit) +
                 " " + window.unit;
  } else {
    reading = Reading::noLimit();
    amountText = UsageFormat::number(*window.used) + " " + window.unit + " used, no positive limit";
  }
}

std::optional<std::string> UsageWindowLine::percentText() const {
  if (!isMeasured()) return std::nullopt;
  return std::to_string(reading.percent) + "%";
}

double UsageWindowLine::fill() const {
  if (!isMeasured()) return 0;
  double f = reading.fraction;
  // NaN fails both comparisons and yields 0; 1.2 clamps to 1 and -0.1 to 0.
  return f > 1 ? 1 : (f > 0 ? f : 0);
}

std::string UsageWindowLine::accessibilityValue() const {
  std::string text = "kind " + kind + ", " + amountText + ", ";
  // percentText always has a value on a measured line, which is why the dereference sits behind
  // isMeasured.
  text += isMeasured() ? *percentText() : "no percent shown";
  text += ", fidelity ";
  text += rawValue(fidelity);
  // An absent line has no current period, so its reset text is left out of the summary.
  if (reading.kind != Reading::Case::absent) text += ", " + resetText;
  return text;
}

std::vector<UsageWindowLine> UsageWindowLine::lines(const std::vector<PlanWindow>& windows,
                                                    Date now) {
  std::vector<PlanWindow> ranked = WindowRanking::ranked(windows);
  // Any input window whose id is among the ranked ids is not added again, including a second
  // window that shares a ranked id.
  std::set<std::string> ranked_ids;
  for (const PlanWindow& window : ranked) ranked_ids.insert(window.id);
  // Pointers into `windows`, which outlives this call, so nothing is copied before sorting.
  std::vector<const PlanWindow*> others;
  for (const PlanWindow& window : windows) {
    if (ranked_ids.count(window.id) == 0) others.push_back(&window);
  }
  // Stable, so windows with the same id keep their input order.
  std::stable_sort(others.begin(), others.end(),
                   [](const PlanWindow* a, const PlanWindow* b) { return a->id < b->id; });
  std::vector<UsageWindowLine> result;
  result.reserve(ranked.size() + others.size());
  // Ranked lines first in the ranking's order, then the rest; every line uses the same now.
  for (const PlanWindow& window : ranked) result.emplace_back(window, now);
  for (const PlanWindow* window : others) result.emplace_back(*window, now);
  return result;
}

std::string RequestUsageRow::route() const { return provider + "/" + model; }

std::string RequestUsageRow::listPriceText() const {
  return UsageFormat::listPrice(listPriceMicros);
}

std::string RequestUsageRow::tokensText() const {
  return std::to_string(inputTokens) + " in (" + std::to_string(cachedTokens) + " cached), " +
         std::to_string(outputTokens) + " out";
}

std::string RequestUsageRow::accessibilityValue() const {
  return createdAt + ", " + tokensText() + " tokens, list price " + listPriceText() +
         " (list_price_micros " + std::to_string(listPriceMicros) + "), fidelity " + fidelity;
}

}  // namespace PlexmoorCore

std::size_t std::hash<PlexmoorCore::UsageWindowLine>::operator()(
    const PlexmoorCore::UsageWindowLine& line) const noexcept {
  using PlexmoorCore::hashCombine;
  using Case = PlexmoorCore::UsageWindowLine::Reading::Case;
  // Combines the members operator== compares, so equal lines hash equally.
  std::size_t seed = 0;
  hashCombine(seed, line.id);
  hashCombine(seed, line.title);
  hashCombine(seed, line.kind);
  hashCombine(seed, line.unit);
  hashCombine(seed, PlexmoorCore::rawValue(line.fidelity));
  hashCombine(seed, static_cast<int>(line.reading.kind));
  // Percent and fraction only count for measured readings, as in Reading::operator==.
  if (line.reading.kind == Case::measured) {
    hashCombine(seed, line.reading.percent);
    // Every NaN hashes alike, as they compare equal.
    hashCombine(seed, std::isnan(line.reading.fraction) ? 0.0 : line.reading.fraction);
  }
  hashCombine(seed, line.planID);
  hashCombine(seed, line.provider);
  hashCombine(seed, line.planName);
  hashCombine(seed, line.remainingText);
  hashCombine(seed, line.amountText);
  hashCombine(seed, line.resetText);
  // The presence flag keeps a missing reset apart from a reset at the epoch.
  hashCombine(seed, line.resetsAt.has_value());
  if (line.resetsAt) hashCombine(seed, line.resetsAt->time_since_epoch().count());
  hashCombine(seed, line.resetSummary);
  return seed;
}
