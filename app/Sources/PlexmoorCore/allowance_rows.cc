/*
 * Turns plan windows into the menu bar's ranked allowance rows and status text. Every public entry
 * point starts from rankedMeasures, which keeps the eligible windows, pairs each with its
 * used/limit fraction and stable-sorts them with tighter. ranked, tightest, StatusLabel::text and
 * DropdownRow::rows then copy or format from that order. Measured holds pointers into the caller's
 * vector, so each result is copied out before the function returns.
 */
#include "PlexmoorCore/allowance_rows.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "PlexmoorCore/hashing.h"

namespace PlexmoorCore {
namespace {

// A window paired with its used fraction, computed once so the sort never divides again.
struct Measured {
  const PlanWindow* window;
  double fraction;
};

// True when `a` is tighter than `b`. A strict weak order even with fractions that are
// not numbers, which sort after every other fraction.
bool tighter(const Measured& a, const Measured& b) {
  bool a_nan = std::isnan(a.fraction);
  bool b_nan = std::isnan(b.fraction);
  // Exactly one fraction is NaN here, and the non-NaN one counts as tighter, so NaN windows such
  // as infinite over infinite go last.
  if (a_nan != b_nan) return b_nan;
  // Two NaN fractions skip this test and fall through to the reset and id keys, so even they get a
  // strict order.
  if (!a_nan && a.fraction != b.fraction) return a.fraction > b.fraction;
  const auto& ra = a.window->resetsAt;
  const auto& rb = b.window->resetsAt;
  if (ra && rb) {
    if (*ra != *rb) return *ra < *rb;
  } else if (ra.has_value() != rb.has_value()) {
    return ra.has_value();
  }
  return a.window->id < b.window->id;
}

std::vector<Measured> rankedMeasures(const std::vector<PlanWindow>& windows) {
  std::vector<Measured> measured;
  for (const PlanWindow& window : windows) {
    // Only windows passing isEligible get a fraction. An infinite used over a finite limit gives
    // an infinite fraction, which ranks first.
    if (window.isEligible()) measured.push_back({&window, *window.used / *window.limit});
  }
  // Stable, so windows that are equal on every key keep their input order.
  std::stable_sort(measured.begin(), measured.end(), tighter);
  return measured;
}

}  // namespace

std::vector<PlanWindow> WindowRanking::ranked(const std::vector<PlanWindow>& windows) {
  std::vector<PlanWindow> result;
  for (const Measured& m : rankedMeasures(windows)) result.push_back(*m.window);
  return result;
}

std::optional<PlanWindow> WindowRanking::tightest(const std::vector<PlanWindow>& windows) {
  std::vector<Measured> measured = rankedMeasures(windows);
  if (measured.empty()) return std::nullopt;
  return *measured.front().window;
}

std::string StatusLabel::text(const std::vector<PlanWindow>& windows) {
  std::optional<PlanWindow> top = WindowRanking::tightest(windows);
  if (!top) return std::string(empty);
  std::optional<std::int64_t> percent = top->percent();
  // A tightest window without a percent yields the plain label; the next window is not tried.
  if (!percent) return std::string(empty);
  return top->accountLabel + " " + top->kind + " " + std::to_string(*percent) + "%";
}

std::string DropdownRow::percentText() const { return std::to_string(percent) + "%"; }

std::string DropdownRow::countdownText(std::optional<double> seconds) {
  if (!seconds) return "no reset time";
  double s = *seconds;
  if (!(s > 0)) return "resetting";
  // Whole minutes; beyond the 64-bit range (or infinite) the count saturates.
  double whole = std::trunc(s / 60);
  // 9223372036854775808.0 is 2^63, the first double outside int64. Casting it or anything larger
  // would be undefined, so it saturates instead; infinity gives 6405119470038038d 18h.
  std::int64_t m = whole >= 9223372036854775808.0 ? std::numeric_limits<std::int64_t>::max()
                                                  : static_cast<std::int64_t>(whole);
  if (m < 1) return "<1m";
  if (m < 60) return std::to_string(m) + "m";
  if (m < 1440) return std::to_string(m / 60) + "h " + std::to_string(m % 60) + "m";
  // For example, 90061 s is 1501 whole minutes: 1501/1440 is 1 day, and the 61 minutes left give 1
  // hour, so the text is 1d 1h.
  return std::to_string(m / 1440) + "d " + std::to_string((m % 1440) / 60) + "h";
}

std::vector<DropdownRow> DropdownRow::rows(const std::vector<PlanWindow>& windows, Date now) {
  std::vector<DropdownRow> rows;
  for (const Measured& m : rankedMeasures(windows)) {
    const PlanWindow& window = *m.window;
    DropdownRow row;
    row.id = window.id;
    row.title = window.accountLabel + " " + window.kind;
    row.percent = window.percent().value_or(0);
    // A fraction that is not a number draws an empty bar.
    row.barFill = m.fraction > 1 ? 1 : (m.fraction > 0 ? m.fraction : 0);
    // Measured from now, so a reset in the past gives a negative count, which countdownText shows
    // as resetting.
    if (window.resetsAt) row.secondsUntilReset = secondsBetween(now, *window.resetsAt);
    row.countdown = countdownText(row.secondsUntilReset);
    row.fidelity = window.fidelity;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace PlexmoorCore

std::size_t std::hash<PlexmoorCore::DropdownRow>::operator()(
    const PlexmoorCore::DropdownRow& row) const noexcept {
  using PlexmoorCore::hashCombine;
  std::size_t seed = 0;
  // Hashes every field that operator== compares, so equal rows hash equal.
  hashCombine(seed, row.id);
  hashCombine(seed, row.title);
  hashCombine(seed, row.percent);
  hashCombine(seed, row.barFill);
  hashCombine(seed, row.secondsUntilReset);
  hashCombine(seed, row.countdown);
  hashCombine(seed, PlexmoorCore::rawValue(row.fidelity));
  return seed;
}
