/*
 * Holds the state behind the usage screen, refilled by reload(), which tries the live reader first
 * and then the saved one. Each attempt goes through apply(). It reads windows, request rows and
 * threshold events into locals before assigning anything, so a reader that throws partway leaves
 * the model's lists as they were. Lines, band groups and banners are all built against one clock
 * reading, and banners are built from the band groups just assigned. Source records which reader
 * succeeded, or the joined failure texts. refreshIfNeeded() limits reload() by the time of the
 * last read, and capabilities are read only after a live success.
 */
#include "PlexmoorCore/usage_model.h"

#include <algorithm>
#include <limits>

#include "PlexmoorCore/collaborators.h"
#include "PlexmoorCore/error_text.h"

namespace PlexmoorCore {
namespace {

// Age in seconds below which refreshIfNeeded() skips the read; an age of exactly 5.0 reloads.
constexpr double kRefreshSeconds = 5.0;

// Runs `call` and turns anything it throws, of any type, into currentErrorText(); nullopt when
// nothing was thrown. Catching `...` keeps a reload going even when a reader throws a value that
// is not a std::exception.
template <typename F>
std::optional<std::string> failureOf(F&& call) {
  try {
    call();
    return std::nullopt;
  } catch (...) {
    return currentErrorText();
  }
}

}  // namespace

std::string UsageModel::Source::description() const {
  switch (kind) {
    case Case::ledger:
      return "Gateway not reachable (" + reason + "). Showing usage saved in the ledger.";
    case Case::unavailable:
      return "No usage could be read (" + reason + ").";
    case Case::notLoaded:
      return "Not loaded";
    case Case::gateway:
      return "Live from the gateway socket";
  }
  // Reached only for a kind outside the four enumerators; it then uses the not-loaded text.
  return "Not loaded";
}

UsageModel::UsageModel(std::shared_ptr<const UsageReading> live,
                       std::shared_ptr<const UsageReading> saved,
                       std::shared_ptr<const ClockProviding> clock, std::int64_t requestLimit)
    : live_(std::move(live)),
      saved_(std::move(saved)),
      clock_(std::move(clock)),
      request_limit_(requestLimit) {}

void UsageModel::setInspectedWindowID(std::optional<std::string> id) {
  assign(inspected_window_id_, std::move(id), "inspectedWindowID");
}

// Keeps the measured lines in their stored order; otherWindows() takes the rest, so together the
// two return every line exactly once.
std::vector<UsageWindowLine> UsageModel::presentWindows() const {
  std::vector<UsageWindowLine> lines;
  for (const UsageWindowLine& line : windows_) {
    if (line.isMeasured()) lines.push_back(line);
  }
  return lines;
}

std::vector<UsageWindowLine> UsageModel::otherWindows() const {
  std::vector<UsageWindowLine> lines;
  for (const UsageWindowLine& line : windows_) {
    if (!line.isMeasured()) lines.push_back(line);
  }
  return lines;
}

std::vector<UsageModel::UpcomingReset> UsageModel::upcomingResets() const {
  // Read once, so every line is compared with the same instant; a reset equal to now is not
  // upcoming, because the test below is strict.
  Date now = clock_->now();
  std::vector<UpcomingReset> resets;
  for (const UsageWindowLine& line : windows_) {
    if (line.isMeasured() && line.resetsAt && *line.resetsAt > now) {
      resets.push_back({line, *line.resetsAt});
    }
  }
  // Ties on the date fall back to the id, so lines "b" and "a" that both reset at now+1h come out
  // a, b, ahead of a line that resets at now+3h.
  std::stable_sort(resets.begin(), resets.end(),
                   [](const UpcomingReset& a, const UpcomingReset& b) {
                     if (a.date != b.date) return a.date < b.date;
                     return a.window.id < b.window.id;
                   });
  return resets;
}

std::int64_t UsageModel::listPriceTotalMicros() const {
  // Summed in 128 bits, which no number of rows can leave, so the total is exact
  // whenever it fits and saturates only when the whole sum is out of range.
  __extension__ typedef __int128 Wide;
  Wide total = 0;
  for (const RequestUsageRow& row : requests_) total += row.listPriceMicros;
  // Example: kMax plus 1 leaves a Wide total above the 64-bit maximum and returns kMax;
  // kMax+kMax+kMin+kMin is -2, which fits and is returned exactly.
  if (total > std::numeric_limits<std::int64_t>::max()) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (total < std::numeric_limits<std::int64_t>::min()) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(total);
}

// Reads in a fixed order: windows, then request rows capped at request_limit_, then threshold
// events. If any of them throws, it returns that text and assigns nothing.
std::optional<std::string> UsageModel::apply(const UsageReading& reader) {
  std::vector<PlanWindow> windows;
  std::vector<RequestUsageRow> rows;
  std::vector<ThresholdEvent> events;
  if (auto failure = failureOf([&] {
        windows = reader.windows();
        rows = reader.requestRows(request_limit_);
        events = reader.thresholdEvents();
      })) {
    return failure;
  }
  // Taken after the reads, so lines, groups and banners all use the same now.
  Date now = clock_->now();
  assign(windows_, UsageWindowLine::lines(windows, now), "windows");
  assign(requests_, std::move(rows), "requests");
  assign(band_groups_, ThresholdBandGroup::groups(events, windows, now), "bandGroups");
  // Reads band_groups_, which must already hold this read's groups, so this assignment has to come
  // after the one above.
  assign(banners_, ThresholdBanner::banners(band_groups_, windows, now), "banners");
  return std::nullopt;
}

void UsageModel::reload() {
  // A reload whose reads fail counts as a read too.
  last_read_ = clock_->now();
  // Failure texts in reader order, live first, then saved.
  std::vector<std::string> errors;
  if (live_) {
    std::optional<std::string> failure = apply(*live_);
    if (!failure) {
      assign(source_, Source::gateway(), "source");
      reloadCapabilities();
      return;
    }
    errors.push_back(std::move(*failure));
  }
  // Cleared before trying the saved reader, which gives no capabilities; assignAlways notifies
  // even when the value is already nullopt.
  assignAlways(execution_capabilities_, std::nullopt, "executionCapabilities");
  if (saved_) {
    std::optional<std::string> failure = apply(*saved_);
    if (!failure) {
      // With no live reader there is no error text, so the reason names the missing socket
      // instead.
      assign(source_, Source::ledger(errors.empty() ? "no gateway socket" : errors.front()),
             "source");
      return;
    }
    errors.push_back(std::move(*failure));
  }
  // Reached only when no reader succeeded. The lists are emptied so that stale data from an
  // earlier read is not shown as current.
  assign(windows_, std::vector<UsageWindowLine>(), "windows");
  assign(requests_, std::vector<RequestUsageRow>(), "requests");
  assign(band_groups_, std::vector<ThresholdBandGroup>(), "bandGroups");
  assign(banners_, std::vector<ThresholdBanner>(), "banners");
  std::string reason;
  for (const std::string& error : errors) {
    if (!reason.empty()) reason += "; ";
    reason += error;
  }
  // Failure texts "E" and "F" join as "E; F"; with neither reader present, the reason is "no usage
  // source".
  assign(source_, Source::unavailable(errors.empty() ? "no usage source" : reason), "source");
}

void UsageModel::refreshIfNeeded() {
  // last_read_ is empty until the first reload(), so the first call always reads.
  if (last_read_) {
    double age = secondsBetween(*last_read_, clock_->now());
    // A clock that went back, or an age that is not a number, reloads.
    if (age >= 0 && age < kRefreshSeconds) return;
  }
  reload();
}

void UsageModel::reloadCapabilities() {
  // The live reader gives capabilities only if it also implements ExecutionCapabilityReading; a
  // null live_ casts to nullptr too.
  const auto* reading = dynamic_cast<const ExecutionCapabilityReading*>(live_.get());
  if (reading == nullptr) {
    assignAlways(execution_capabilities_, std::nullopt, "executionCapabilities");
    return;
  }
  std::optional<std::vector<ExecutionCapability>> capabilities;
  // A failure is silent: the capabilities are simply none.
  failureOf([&] { capabilities = reading->capabilities(); });
  // Stays nullopt when capabilities() threw, since the lambda never reached the assignment.
  assignAlways(execution_capabilities_, std::move(capabilities), "executionCapabilities");
}

}  // namespace PlexmoorCore
