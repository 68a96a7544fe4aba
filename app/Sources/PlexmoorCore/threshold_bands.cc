/*
 * Groups threshold events by window id and exact reset text, and gathers each group's distinct
 * percents in ascending order. Each group is matched to the first plan window with its id, which
 * supplies the title and decides whether the group is the window's running period.
 * `ThresholdBanner::banners` turns each current group with bands into one alert message. The alert
 * names the group's highest band and the matched window's own reset time. The hash specialisations
 * mix every compared field, so equal values hash equally.
 */
#include "PlexmoorCore/threshold_bands.h"

#include <map>
#include <set>
#include <utility>

#include "PlexmoorCore/hashing.h"
#include "PlexmoorCore/rfc3339.h"
#include "PlexmoorCore/usage_presentation.h"

namespace PlexmoorCore {
namespace {

// The first window of a repeated id wins.
std::map<std::string, const PlanWindow*> indexByID(const std::vector<PlanWindow>& windows) {
  // `emplace` never overwrites an existing key, which is why a later window with a repeated id is
  // ignored.
  std::map<std::string, const PlanWindow*> index;
  for (const PlanWindow& window : windows) index.emplace(window.id, &window);
  return index;
}

// A group is current only when its window is known and not absent. With no reset text, the window
// must also have no reset. Otherwise the text must parse, equal the window's reset exactly and
// still lie after `now`. A reset equal to `now` is therefore already past.
bool isCurrentPeriod(const std::optional<std::string>& resetsAt, const PlanWindow* window,
                     Date now) {
  if (window == nullptr || window->absent) return false;
  if (!resetsAt) return !window->resetsAt;
  std::optional<Date> eventTime = RFC3339::parse(*resetsAt);
  if (!eventTime || !window->resetsAt || *window->resetsAt != *eventTime) return false;
  return *eventTime > now;
}

}  // namespace

std::string ThresholdBandGroup::id() const { return windowID + "|" + resetsAt.value_or(""); }

std::string ThresholdBandGroup::periodText() const {
  return resetsAt ? "resets_at " + *resetsAt : "no resets_at";
}

std::vector<ThresholdBandGroup> ThresholdBandGroup::groups(
    const std::vector<ThresholdEvent>& events, const std::vector<PlanWindow>& windows, Date now) {
  // Keyed by the id and the reset text as a pair, so that no absent, empty or "|"-holding
  // text can make two periods share a bucket.
  using Key = std::pair<std::string, std::optional<std::string>>;
  std::map<Key, std::size_t> bucket_of;
  std::vector<std::pair<Key, std::set<std::int64_t>>> buckets;
  // `bucket_of` maps each key to its index in `buckets`, so groups keep the order of their first
  // events. For example, events for window w at kEarlier and then kReset give the kEarlier group
  // first.
  for (const ThresholdEvent& event : events) {
    Key key{event.windowID, event.resetsAt};
    auto [it, inserted] = bucket_of.emplace(key, buckets.size());
    if (inserted) buckets.emplace_back(std::move(key), std::set<std::int64_t>());
    // The std::set drops repeated percents and keeps them sorted. Events 75, 50, 75 give bands
    // {50, 75}.
    buckets[it->second].second.insert(event.percent);
  }

  std::map<std::string, const PlanWindow*> index = indexByID(windows);
  std::vector<ThresholdBandGroup> result;
  result.reserve(buckets.size());
  for (auto& [key, percents] : buckets) {
    ThresholdBandGroup group;
    group.windowID = key.first;
    group.resetsAt = key.second;
    group.bands.assign(percents.begin(), percents.end());
    auto found = index.find(group.windowID);
    const PlanWindow* window = found == index.end() ? nullptr : found->second;
    // An unknown window id doubles as the title.
    group.title = window != nullptr ? window->title() : group.windowID;
    group.isCurrent = isCurrentPeriod(group.resetsAt, window, now);
    result.push_back(std::move(group));
  }
  return result;
}

std::vector<ThresholdBanner> ThresholdBanner::banners(const std::vector<ThresholdBandGroup>& groups,
                                                      const std::vector<PlanWindow>& windows,
                                                      Date now) {
  std::map<std::string, const PlanWindow*> index = indexByID(windows);
  std::vector<ThresholdBanner> result;
  for (const ThresholdBandGroup& group : groups) {
    // Past groups and groups without bands produce no banner.
    if (!group.isCurrent || group.bands.empty()) continue;
    auto found = index.find(group.windowID);
    std::optional<Date> reset;
    // The reset shown comes from the window, not from the group's text. With no matching window it
    // stays empty, which the formatter renders as "no reset time".
    if (found != index.end()) reset = found->second->resetsAt;
    ThresholdBanner banner;
    banner.windowID = group.windowID;
    banner.title = group.title;
    // Bands are ascending, so the last one is the highest reached.
    banner.percent = group.bands.back();
    banner.message = group.title + " reached " + std::to_string(banner.percent) +
                     "% of its limit (" + UsageFormat::reset(reset, now) + ").";
    result.push_back(std::move(banner));
  }
  return result;
}

}  // namespace PlexmoorCore

std::size_t std::hash<PlexmoorCore::ThresholdBandGroup>::operator()(
    const PlexmoorCore::ThresholdBandGroup& group) const noexcept {
  using PlexmoorCore::hashCombine;
  std::size_t seed = 0;
  hashCombine(seed, group.windowID);
  hashCombine(seed, group.title);
  hashCombine(seed, group.resetsAt);
  for (std::int64_t band : group.bands) hashCombine(seed, band);
  // The band count is mixed in after the bands themselves.
  hashCombine(seed, group.bands.size());
  hashCombine(seed, group.isCurrent);
  return seed;
}

std::size_t std::hash<PlexmoorCore::ThresholdBanner>::operator()(
    const PlexmoorCore::ThresholdBanner& banner) const noexcept {
  using PlexmoorCore::hashCombine;
  std::size_t seed = 0;
  hashCombine(seed, banner.windowID);
  hashCombine(seed, banner.title);
  hashCombine(seed, banner.percent);
  hashCombine(seed, banner.message);
  return seed;
}
