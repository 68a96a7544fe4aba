#ifndef PLEXMOOR_CORE_USAGE_PRESENTATION_H_
#define PLEXMOOR_CORE_USAGE_PRESENTATION_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "PlexmoorCore/clocks.h"
#include "PlexmoorCore/plan_window.h"

namespace PlexmoorCore {

// The formatting rules the usage texts share. Fixed English, independent of the
// process locale; times in UTC.
struct UsageFormat {
  // Whole values below 10^15 as integers ("42"); others rounded to two decimals in the
  // shortest form with a point ("2.5", "0.13", "3.0"). Larger magnitudes in the shortest
  // form that reads back, non-finite values as "inf", "-inf" or "nan".
  static std::string number(double value);
  // RFC 3339 in UTC with whole seconds and "Z"; a fraction is dropped (rounded down,
  // also before 1970).
  static std::string timestamp(Date date);
  // "$1.234567", "-$0.000005".
  static std::string listPrice(std::int64_t micros);
  // "no reset time", "reset due at <timestamp>" or "resets in <countdown> at <timestamp>".
  static std::string reset(std::optional<Date> date, Date now);
};

// One plan window as the usage screen shows it.
struct UsageWindowLine {
  // What the window's figures amount to.
  struct Reading {
    enum class Case { measured, absent, notReported, noLimit };

    static Reading measured(std::int64_t percent, double fraction) {
      return Reading{Case::measured, percent, fraction};
    }
    static Reading absent() { return Reading{Case::absent}; }
    static Reading notReported() { return Reading{Case::notReported}; }
    static Reading noLimit() { return Reading{Case::noLimit}; }

    Case kind = Case::absent;
    // Only for measured: the rounded percent and used / limit, not clamped.
    std::int64_t percent = 0;
    double fraction = 0;

    // By case and, for measured, values. Fractions that are not numbers are equal, so
    // a line always equals itself.
    bool operator==(const Reading& other) const;
  };

  UsageWindowLine() = default;
  UsageWindowLine(const PlanWindow& window, Date now);

  std::string id;
  // Account label, a space, kind.
  std::string title;
  std::string kind;
  std::string unit;
  Fidelity fidelity = Fidelity::exact;
  Reading reading;
  std::optional<std::string> planID;
  std::string provider;
  std::string planName;
  // e.g. "70 requests remaining"; none when it cannot be said.
  std::optional<std::string> remainingText;
  std::string amountText;
  std::string resetText;
  std::optional<Date> resetsAt;
  std::string resetSummary;

  bool operator==(const UsageWindowLine&) const = default;

  bool isMeasured() const { return reading.kind == Reading::Case::measured; }
  // "42%" for a measured line.
  std::optional<std::string> percentText() const;
  // The fraction clamped to 0...1; 0 when not measured or not a number.
  double fill() const;
  // The spoken summary.
  std::string accessibilityValue() const;

  // The measurable windows tightest first, then the others by id; all share `now`.
  static std::vector<UsageWindowLine> lines(const std::vector<PlanWindow>& windows, Date now);
};

}  // namespace PlexmoorCore

template <>
struct std::hash<PlexmoorCore::UsageWindowLine> {
  std::size_t operator()(const PlexmoorCore::UsageWindowLine& line) const noexcept;
};

#endif  // PLEXMOOR_CORE_USAGE_PRESENTATION_H_
