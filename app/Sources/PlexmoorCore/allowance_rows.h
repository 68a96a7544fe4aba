#ifndef PLEXMOOR_CORE_ALLOWANCE_ROWS_H_
#define PLEXMOOR_CORE_ALLOWANCE_ROWS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "PlexmoorCore/clocks.h"
#include "PlexmoorCore/plan_window.h"

namespace PlexmoorCore {

// Orders measured windows from tightest to loosest: the larger used fraction first, then
// the earlier reset (a window with a reset before one without), then the smaller id.
// Windows whose fraction is not a number come last.
struct WindowRanking {
  static std::vector<PlanWindow> ranked(const std::vector<PlanWindow>& windows);
  static std::optional<PlanWindow> tightest(const std::vector<PlanWindow>& windows);
};

// The short status text of the menu bar and the widget.
struct StatusLabel {
  static constexpr std::string_view empty = "Plexmoor";

  // "<account label> <kind> <percent>%" of the tightest window, or `empty`.
  static std::string text(const std::vector<PlanWindow>& windows);
};

// One allowance row of the menu-bar list and the widget.
struct DropdownRow {
  std::string id;
  std::string title;
  std::int64_t percent = 0;
  // used / limit clamped to 0...1.
  double barFill = 0;
  // Negative when the reset lies in the past; none without a reset time.
  std::optional<double> secondsUntilReset;
  std::string countdown;
  Fidelity fidelity = Fidelity::exact;

  bool operator==(const DropdownRow&) const = default;

  // The percent and "%", as in 42%.
  std::string percentText() const;
  // "exact", "observed" or "estimated".
  std::string_view fidelityBadge() const { return rawValue(fidelity); }

  // "no reset time", "resetting", "<1m", "59m", "1h 0m", "1d 0h", ...
  // (The field above takes the plain name, so this is countdownText.)
  static std::string countdownText(std::optional<double> seconds);
  // One row per eligible window, tightest first.
  static std::vector<DropdownRow> rows(const std::vector<PlanWindow>& windows, Date now);
};

}  // namespace PlexmoorCore

template <>
struct std::hash<PlexmoorCore::DropdownRow> {
  std::size_t operator()(const PlexmoorCore::DropdownRow& row) const noexcept;
};

#endif  // PLEXMOOR_CORE_ALLOWANCE_ROWS_H_
