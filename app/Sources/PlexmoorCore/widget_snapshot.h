#ifndef PLEXMOOR_CORE_WIDGET_SNAPSHOT_H_
#define PLEXMOOR_CORE_WIDGET_SNAPSHOT_H_

#include <cstddef>
#include <string>
#include <vector>

#include "PlexmoorCore/allowance_rows.h"
#include "PlexmoorCore/clocks.h"
#include "PlexmoorCore/collaborators.h"
#include "PlexmoorCore/plan_window.h"

namespace PlexmoorCore {

// The status label and the allowance rows that the menu bar and the widget show.
struct WidgetSnapshot {
  static constexpr std::size_t smallCount = 3;

  std::string label{StatusLabel::empty};
  // The first smallCount rows of `medium`.
  std::vector<DropdownRow> small;
  // Every row, tightest first.
  std::vector<DropdownRow> medium;

  bool operator==(const WidgetSnapshot&) const = default;

  // Drops windows whose reset time is not later than `now`, then ranks the rest.
  static WidgetSnapshot make(const std::vector<PlanWindow>& windows, Date now);
  // Reads the windows first (its failure propagates, the clock is not read), then the
  // clock once.
  static WidgetSnapshot load(const LedgerReading& reader, const ClockProviding& clock);
};

}  // namespace PlexmoorCore

template <>
struct std::hash<PlexmoorCore::WidgetSnapshot> {
  std::size_t operator()(const PlexmoorCore::WidgetSnapshot& snapshot) const noexcept;
};

#endif  // PLEXMOOR_CORE_WIDGET_SNAPSHOT_H_
