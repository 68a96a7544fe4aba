/*
 * Builds what the menu bar and widget show from the plan windows. Expired windows are dropped, the
 * rest become ranked rows and a label, and the small list copies the first rows of the medium
 * list.
 */
#include "PlexmoorCore/widget_snapshot.h"

#include <algorithm>

#include "PlexmoorCore/hashing.h"

namespace PlexmoorCore {

WidgetSnapshot WidgetSnapshot::make(const std::vector<PlanWindow>& windows, Date now) {
  std::vector<PlanWindow> kept;
  for (const PlanWindow& window : windows) {
    // Windows with no reset time are always kept; a reset exactly at `now` counts as expired.
    if (!window.resetsAt || *window.resetsAt > now) kept.push_back(window);
  }
  WidgetSnapshot snapshot;
  snapshot.medium = DropdownRow::rows(kept, now);
  snapshot.label = StatusLabel::text(kept);
  // With fewer rows than smallCount, `small` takes them all; for example, 2 rows give 2.
  std::size_t count = std::min(snapshot.medium.size(), smallCount);
  snapshot.small.assign(snapshot.medium.begin(), snapshot.medium.begin() + count);
  return snapshot;
}

WidgetSnapshot WidgetSnapshot::load(const LedgerReading& reader, const ClockProviding& clock) {
  std::vector<PlanWindow> windows = reader.windows();
  return make(windows, clock.now());
}

}  // namespace PlexmoorCore

std::size_t std::hash<PlexmoorCore::WidgetSnapshot>::operator()(
    const PlexmoorCore::WidgetSnapshot& snapshot) const noexcept {
  // Every compared field is fed in a fixed order, so snapshots that compare equal also hash equal.
  std::size_t seed = 0;
  PlexmoorCore::hashCombine(seed, snapshot.label);
  for (const auto& row : snapshot.small) PlexmoorCore::hashCombine(seed, row);
  for (const auto& row : snapshot.medium) PlexmoorCore::hashCombine(seed, row);
  return seed;
}
