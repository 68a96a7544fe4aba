/*
 * Decodes and encodes the desktop copies of the gateway's provider, update and routing records
 * with json::ObjectReader. Each decode reads members by their wire names and fills defaults for
 * absent optional ones, and decodeList wraps it for arrays. encodeAll turns a vector into an array
 * by calling each record's toJSON; the free toJSON overloads and RoutingProfile's hops both go
 * through it.
 */
#include "PlexmoorCore/connection_records.h"

#include <boost/json/array.hpp>

#include "PlexmoorCore/hashing.h"
#include "PlexmoorCore/json_coding.h"

namespace PlexmoorCore {
namespace {

// Works for any record type with a toJSON member; reserving first avoids regrowing the array.
template <typename T>
boost::json::array encodeAll(const std::vector<T>& items) {
  boost::json::array out;
  out.reserve(items.size());
  for (const T& item : items) out.emplace_back(item.toJSON());
  return out;
}

}  // namespace

ProviderConfig ProviderConfig::decode(const boost::json::value& value) {
  json::ObjectReader r(value, "ProviderConfig");
  ProviderConfig c;
  c.slug = r.requiredString("slug");
  // Absent flags read false and absent caps read zero, so a sparse record decodes as a disabled
  // provider with no caps.
  c.enabled = r.optionalBool("enabled").value_or(false);
  c.baseURL = r.optionalString("base_url").value_or("");
  c.tier = r.optionalString("tier").value_or("");
  c.dailyRequestCap = r.optionalInt("daily_request_cap").value_or(0);
  c.monthlyRequestCap = r.optionalInt("monthly_request_cap").value_or(0);
  c.models = r.optionalStrings("models").value_or(std::vector<std::string>{});
  c.local = r.optionalBool("local").value_or(false);
  c.tierA = r.optionalBool("tier_a").value_or(false);
  c.hasKey = r.optionalBool("has_key").value_or(false);
  return c;
}

std::vector<ProviderConfig> ProviderConfig::decodeList(const boost::json::value& value) {
  return json::decodeList<ProviderConfig>(value, "ProviderConfig list", &ProviderConfig::decode);
}

boost::json::object ProviderConfig::toJSON() const {
  boost::json::object o;
  o["slug"] = slug;
  o["enabled"] = enabled;
  o["tier"] = tier;
  o["models"] = json::stringArray(models);
  o["local"] = local;
  o["base_url"] = baseURL;
  o["daily_request_cap"] = dailyRequestCap;
  o["monthly_request_cap"] = monthlyRequestCap;
  o["tier_a"] = tierA;
  o["has_key"] = hasKey;
  return o;
}

ProviderUpdate ProviderUpdate::decode(const boost::json::value& value) {
  json::ObjectReader r(value, "ProviderUpdate");
  ProviderUpdate u;
  u.enabled = r.optionalBool("enabled").value_or(true);
  // base_url stays optional rather than defaulting to empty, so toJSON can tell an absent member
  // from an empty string and leave it out.
  u.baseURL = r.optionalString("base_url");
  u.tier = r.optionalString("tier").value_or("");
  u.dailyRequestCap = r.optionalInt("daily_request_cap").value_or(0);
  u.monthlyRequestCap = r.optionalInt("monthly_request_cap").value_or(0);
  u.models = r.optionalStrings("models").value_or(std::vector<std::string>{});
  return u;
}

boost::json::object ProviderUpdate::toJSON() const {
  boost::json::object o;
  o["enabled"] = enabled;
  // A decoded body without base_url encodes without it again, while every other member is always
  // written.
  if (baseURL) o["base_url"] = *baseURL;
  o["tier"] = tier;
  o["daily_request_cap"] = dailyRequestCap;
  o["monthly_request_cap"] = monthlyRequestCap;
  o["models"] = json::stringArray(models);
  return o;
}

RoutingHop RoutingHop::decode(const boost::json::value& value) {
  json::ObjectReader r(value, "RoutingHop");
  RoutingHop h;
  h.provider = r.requiredString("provider");
  h.model = r.requiredString("model");
  h.tier = r.optionalString("tier").value_or("");
  // capacityPlan stays none when absent, so toJSON omits it for a hop that never had a plan.
  h.capacityPlan = r.optionalString("capacity_plan");
  h.allowPaidFallback = r.optionalBool("allow_paid_fallback").value_or(false);
  return h;
}

std::vector<RoutingHop> RoutingHop::decodeList(const boost::json::value& value) {
  return json::decodeList<RoutingHop>(value, "RoutingHop list", &RoutingHop::decode);
}

boost::json::object RoutingHop::toJSON() const {
  boost::json::object o;
  o["provider"] = provider;
  o["model"] = model;
  o["tier"] = tier;
  if (capacityPlan) o["capacity_plan"] = *capacityPlan;
  o["allow_paid_fallback"] = allowPaidFallback;
  return o;
}

RoutingProfile RoutingProfile::decode(const boost::json::value& value) {
  json::ObjectReader r(value, "RoutingProfile");
  RoutingProfile p;
  p.scope = r.requiredString("scope");
  // hops must be present as an array, and each element decodes through RoutingHop::decode, so one
  // bad hop fails the whole profile.
  p.hops = r.requiredArray<RoutingHop>("hops", &RoutingHop::decode);
  return p;
}

std::vector<RoutingProfile> RoutingProfile::decodeList(const boost::json::value& value) {
  return json::decodeList<RoutingProfile>(value, "RoutingProfile list", &RoutingProfile::decode);
}

boost::json::object RoutingProfile::toJSON() const {
  boost::json::object o;
  o["scope"] = scope;
  // Nested hops encode through encodeAll, in list order.
  o["hops"] = encodeAll(hops);
  return o;
}

// Plain arrays; no wrapper object is added here.
boost::json::array toJSON(const std::vector<ProviderConfig>& providers) {
  return encodeAll(providers);
}
boost::json::array toJSON(const std::vector<RoutingHop>& hops) { return encodeAll(hops); }
boost::json::array toJSON(const std::vector<RoutingProfile>& profiles) {
  return encodeAll(profiles);
}

}  // namespace PlexmoorCore

// Hashes the same five members that operator== compares, so equal hops hash equal.
std::size_t std::hash<PlexmoorCore::RoutingHop>::operator()(
    const PlexmoorCore::RoutingHop& hop) const noexcept {
  std::size_t seed = 0;
  PlexmoorCore::hashCombine(seed, hop.provider);
  PlexmoorCore::hashCombine(seed, hop.model);
  PlexmoorCore::hashCombine(seed, hop.tier);
  PlexmoorCore::hashCombine(seed, hop.capacityPlan);
  PlexmoorCore::hashCombine(seed, hop.allowPaidFallback);
  return seed;
}
