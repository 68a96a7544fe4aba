#ifndef PLEXMOOR_CORE_USAGE_RECORDS_H_
#define PLEXMOOR_CORE_USAGE_RECORDS_H_

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "PlexmoorCore/plan_window.h"

namespace PlexmoorCore {

// One request an upstream answered with success, as the gateway recorded it. Timestamps
// stay text: they are shown as stored.
struct RequestUsageRow {
  std::string id;
  std::string createdAt;
  std::string provider;
  std::string model;
  std::int64_t inputTokens = 0;
  std::int64_t outputTokens = 0;
  std::int64_t cachedTokens = 0;
  // USD micros.
  std::int64_t listPriceMicros = 0;
  std::string fidelity;

  bool operator==(const RequestUsageRow&) const = default;

  // The texts of the usage screen (defined with the usage presentation).
  // provider "/" model.
  std::string route() const;
  // The list price in dollars, e.g. $0.005700.
  std::string listPriceText() const;
  // e.g. 1200 in (200 cached), 350 out.
  std::string tokensText() const;
  std::string accessibilityValue() const;

  // Every member is required; null or another JSON type fails. Throws DecodingError.
  static RequestUsageRow decode(const boost::json::value& value);
  boost::json::object toJSON() const;
};

// One recorded crossing of a threshold band (50, 75 or 90) by a window.
struct ThresholdEvent {
  std::string id;
  std::string windowID;
  std::int64_t percent = 0;
  // The reset time of the window's period when the band was crossed, as recorded.
  std::optional<std::string> resetsAt;
  std::string createdAt;

  bool operator==(const ThresholdEvent&) const = default;

  // "resets_at" may be absent or null. Throws DecodingError.
  static ThresholdEvent decode(const boost::json::value& value);
  // Leaves "resets_at" out when there is none.
  boost::json::object toJSON() const;
};

// Where the usage model reads windows, request rows and threshold events. Each call
// throws on failure.
class UsageReading {
 public:
  virtual ~UsageReading() = default;
  // Every plan window known to the source.
  virtual std::vector<PlanWindow> windows() const = 0;
  // The newest rows first, at most `limit` of them.
  virtual std::vector<RequestUsageRow> requestRows(std::int64_t limit) const = 0;
  // Every event in the order recorded: band groups are listed by their first event.
  virtual std::vector<ThresholdEvent> thresholdEvents() const = 0;
};

}  // namespace PlexmoorCore

#endif  // PLEXMOOR_CORE_USAGE_RECORDS_H_
