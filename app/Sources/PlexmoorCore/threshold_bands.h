#ifndef PLEXMOOR_CORE_THRESHOLD_BANDS_H_
#define PLEXMOOR_CORE_THRESHOLD_BANDS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "PlexmoorCore/clocks.h"
#include "PlexmoorCore/plan_window.h"
#include "PlexmoorCore/usage_records.h"

namespace PlexmoorCore {

// The bands one window reached in one period.
struct ThresholdBandGroup {
  std::string windowID;
  // The window's title; the window id when no window with that id is known.
  std::string title;
  // The events' reset time exactly as they carry it.
  std::optional<std::string> resetsAt;
  // The distinct percents reached, ascending.
  std::vector<std::int64_t> bands;
  // Whether the group is the window's running period.
  bool isCurrent = false;

  bool operator==(const ThresholdBandGroup&) const = default;

  // windowID "|" resetsAt (empty when none).
  std::string id() const;
  // "resets_at <text>" or "no resets_at".
  std::string periodText() const;

  // One group per window id and reset text, in the order of their first events. Texts
  // naming one instant in different forms make different groups.
  static std::vector<ThresholdBandGroup> groups(const std::vector<ThresholdEvent>& events,
                                                const std::vector<PlanWindow>& windows, Date now);
};

// The in-app alert of one current group: its highest band.
struct ThresholdBanner {
  std::string windowID;
  std::string title;
  std::int64_t percent = 0;
  // e.g. Work 5h reached 90% of its limit (resets in 2h 5m at 2026-03-01T08:00:00Z).
  std::string message;

  bool operator==(const ThresholdBanner&) const = default;

  const std::string& id() const { return windowID; }

  static std::vector<ThresholdBanner> banners(const std::vector<ThresholdBandGroup>& groups,
                                              const std::vector<PlanWindow>& windows, Date now);
};

}  // namespace PlexmoorCore

template <>
struct std::hash<PlexmoorCore::ThresholdBandGroup> {
  std::size_t operator()(const PlexmoorCore::ThresholdBandGroup& group) const noexcept;
};

template <>
struct std::hash<PlexmoorCore::ThresholdBanner> {
  std::size_t operator()(const PlexmoorCore::ThresholdBanner& banner) const noexcept;
};

#endif  // PLEXMOOR_CORE_THRESHOLD_BANDS_H_
