#ifndef PLEXMOOR_CORE_CONNECTION_RECORDS_H_
#define PLEXMOOR_CORE_CONNECTION_RECORDS_H_

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace PlexmoorCore {

// The desktop copies of the gateway's provider and routing configuration, key for key.
// Decoders throw DecodingError naming the record and member: a required member absent or
// null, or any member of another JSON type, fails the record and the list holding it.
// Unknown members are ignored. Encoders write the members in the gateway's order.

// One provider as the management API lists it.
struct ProviderConfig {
  std::string slug{};
  bool enabled = false;
  std::string baseURL{};
  std::string tier{};
  std::int64_t dailyRequestCap = 0;
  std::int64_t monthlyRequestCap = 0;
  std::vector<std::string> models{};
  bool local = false;
  bool tierA = false;
  bool hasKey = false;

  bool operator==(const ProviderConfig&) const = default;
  const std::string& id() const { return slug; }

  // Only "slug" is required; a provider update's reply, which lacks the last three
  // members, decodes with them false.
  static ProviderConfig decode(const boost::json::value& value);
  static std::vector<ProviderConfig> decodeList(const boost::json::value& value);
  // All ten members, always.
  boost::json::object toJSON() const;
};

// The body that sets one provider's configuration. The slug names the provider in the
// request path and never travels in the body.
struct ProviderUpdate {
  std::string slug{};
  bool enabled = true;
  // None leaves "base_url" out of the body.
  std::optional<std::string> baseURL{};
  std::string tier{};
  std::int64_t dailyRequestCap = 0;
  std::int64_t monthlyRequestCap = 0;
  std::vector<std::string> models{};

  bool operator==(const ProviderUpdate&) const = default;

  // The slug is not read and stays empty; an absent "enabled" reads true.
  static ProviderUpdate decode(const boost::json::value& value);
  boost::json::object toJSON() const;
};

// One hop of a routing profile.
struct RoutingHop {
  std::string provider{};
  std::string model{};
  std::string tier{};
  // A plan id; none leaves "capacity_plan" out.
  std::optional<std::string> capacityPlan{};
  bool allowPaidFallback = false;

  bool operator==(const RoutingHop&) const = default;

  static RoutingHop decode(const boost::json::value& value);
  static std::vector<RoutingHop> decodeList(const boost::json::value& value);
  boost::json::object toJSON() const;
};

// One routing profile: a scope ("global", or a kind, a colon and a key) and its hops.
// On the management API the list travels inside {"profiles": [...]}; the record does not
// carry that wrapper.
struct RoutingProfile {
  static constexpr std::string_view globalScope = "global";

  std::string scope{};
  // Required; an empty list is accepted.
  std::vector<RoutingHop> hops{};

  bool operator==(const RoutingProfile&) const = default;

  static RoutingProfile decode(const boost::json::value& value);
  static std::vector<RoutingProfile> decodeList(const boost::json::value& value);
  boost::json::object toJSON() const;
};

// JSON arrays of the encoded records, in list order.
boost::json::array toJSON(const std::vector<ProviderConfig>& providers);
boost::json::array toJSON(const std::vector<RoutingHop>& hops);
boost::json::array toJSON(const std::vector<RoutingProfile>& profiles);

}  // namespace PlexmoorCore

template <>
struct std::hash<PlexmoorCore::RoutingHop> {
  std::size_t operator()(const PlexmoorCore::RoutingHop& hop) const noexcept;
};

#endif  // PLEXMOOR_CORE_CONNECTION_RECORDS_H_
