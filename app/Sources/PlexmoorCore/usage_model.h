#ifndef PLEXMOOR_CORE_USAGE_MODEL_H_
#define PLEXMOOR_CORE_USAGE_MODEL_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "PlexmoorCore/clocks.h"
#include "PlexmoorCore/execution_capability.h"
#include "PlexmoorCore/observation.h"
#include "PlexmoorCore/threshold_bands.h"
#include "PlexmoorCore/usage_presentation.h"
#include "PlexmoorCore/usage_records.h"

namespace PlexmoorCore {

// The state behind the usage screen: plan windows as lines, the newest request rows, the
// threshold band groups and banners, and the gateway's execution capabilities. Reads the
// live gateway first and the ledger file when that fails. Main thread only; construction
// reads nothing and no operation throws.
//
// Observed properties: "source", "windows", "requests", "bandGroups", "banners",
// "executionCapabilities" (notifies on every assignment) and "inspectedWindowID".
class UsageModel : public Observable {
 public:
  // Where the shown usage came from.
  struct Source {
    enum class Case { ledger, unavailable, notLoaded, gateway };

    static Source ledger(std::string reason) { return Source{Case::ledger, std::move(reason)}; }
    static Source unavailable(std::string reason) {
      return Source{Case::unavailable, std::move(reason)};
    }
    static Source notLoaded() { return Source{Case::notLoaded, {}}; }
    static Source gateway() { return Source{Case::gateway, {}}; }

    Case kind = Case::notLoaded;
    // Only for ledger and unavailable.
    std::string reason;

    bool operator==(const Source&) const = default;
    std::string description() const;
  };

  // A measured line that resets later, with its reset time.
  struct UpcomingReset {
    UsageWindowLine window;
    Date date;

    bool operator==(const UpcomingReset&) const = default;
    const std::string& id() const { return window.id; }
  };

  static constexpr std::string_view capResetNote =
      "Request-cap counters reset when the gateway restarts. The counts that block a "
      "fallback hop are kept in gateway memory and start at 0 in a new gateway process, so "
      "a hop blocked by its cap can be used again until the new process reaches the cap. "
      "The request-cap windows listed here are the ledger's count of 2xx requests and do "
      "not reset on restart.";
  static constexpr std::string_view absentNote =
      "An absent window has no current reading. It is listed as absent and never shown as "
      "0%.";
  static constexpr std::string_view listPriceNote =
      "Cost is the list price from the gateway price table (list_price_micros), not a "
      "billed invoice. Fidelity observed means the gateway computed it from the tokens the "
      "upstream reported.";
  static constexpr std::string_view alertNote =
      "Threshold alerts appear in this app only, once per window, band (50, 75, 90), and "
      "reset. Plexmoor does not ask for Notification Center permission.";

  // Either reader may be null. Capabilities are read only when `live` is also an
  // ExecutionCapabilityReading. The app passes a request limit from 1 to 1000.
  UsageModel(std::shared_ptr<const UsageReading> live, std::shared_ptr<const UsageReading> saved,
             std::shared_ptr<const ClockProviding> clock, std::int64_t requestLimit);

  const Source& source() const { return source_; }
  const std::vector<UsageWindowLine>& windows() const { return windows_; }
  const std::vector<RequestUsageRow>& requests() const { return requests_; }
  const std::vector<ThresholdBandGroup>& bandGroups() const { return band_groups_; }
  const std::vector<ThresholdBanner>& banners() const { return banners_; }
  const std::optional<std::vector<ExecutionCapability>>& executionCapabilities() const {
    return execution_capabilities_;
  }
  // Set by the app for the window the user inspects; the model never reads it.
  const std::optional<std::string>& inspectedWindowID() const { return inspected_window_id_; }
  void setInspectedWindowID(std::optional<std::string> id);
  std::int64_t requestLimit() const { return request_limit_; }

  // The measured lines, and the others, each in their order.
  std::vector<UsageWindowLine> presentWindows() const;
  std::vector<UsageWindowLine> otherWindows() const;
  // Measured lines whose reset lies after now, soonest first, equal times by id.
  std::vector<UpcomingReset> upcomingResets() const;
  // The sum of the rows' list prices; saturates at the ends of the 64-bit range.
  std::int64_t listPriceTotalMicros() const;

  // Reads everything again: the live reader, else the saved one. A failure ends up in
  // `source`.
  void reload();
  // reload() unless the last one is less than 5 seconds old.
  void refreshIfNeeded();
  // Reads the capabilities again from the live reader; none when it cannot.
  void reloadCapabilities();

 private:
  // Reads all three lists before changing anything; the failure text, or none.
  std::optional<std::string> apply(const UsageReading& reader);

  std::shared_ptr<const UsageReading> live_;
  std::shared_ptr<const UsageReading> saved_;
  std::shared_ptr<const ClockProviding> clock_;
  std::int64_t request_limit_;

  Source source_;
  std::vector<UsageWindowLine> windows_;
  std::vector<RequestUsageRow> requests_;
  std::vector<ThresholdBandGroup> band_groups_;
  std::vector<ThresholdBanner> banners_;
  std::optional<std::vector<ExecutionCapability>> execution_capabilities_;
  std::optional<std::string> inspected_window_id_;
  std::optional<Date> last_read_;
};

}  // namespace PlexmoorCore

#endif  // PLEXMOOR_CORE_USAGE_MODEL_H_
