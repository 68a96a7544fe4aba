#ifndef PLEXMOOR_TESTING_PLAN_WINDOWS_H_
#define PLEXMOOR_TESTING_PLAN_WINDOWS_H_

#include <optional>
#include <string>
#include <utility>

#include "PlexmoorCore/clocks.h"
#include "PlexmoorCore/plan_window.h"

namespace PlexmoorTesting {

// A "5h" window of `accountLabel` with the given figures; every other member keeps its
// default, for the test to set.
inline PlexmoorCore::PlanWindow planWindow(
    std::string id, std::string accountLabel, std::optional<double> used,
    std::optional<double> limit, std::optional<PlexmoorCore::Date> resetsAt = std::nullopt,
    bool absent = false) {
  PlexmoorCore::PlanWindow w;
  w.id = std::move(id);
  w.accountLabel = std::move(accountLabel);
  w.kind = "5h";
  w.used = used;
  w.limit = limit;
  w.resetsAt = resetsAt;
  w.absent = absent;
  return w;
}

}  // namespace PlexmoorTesting

#endif  // PLEXMOOR_TESTING_PLAN_WINDOWS_H_
