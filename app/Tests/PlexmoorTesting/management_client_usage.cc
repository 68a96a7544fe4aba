/*
 * Rebuilds plan-window records from two routes joined on plan id. The account list supplies each
 * plan's account label, provider and name, and the usage-window list supplies the figures.
 * Request-usage rows and threshold events come from their own routes and are decoded directly.
 * Every method is const and keeps no state between calls.
 */
#include <boost/json/object.hpp>
#include <map>
#include <utility>

#include "PlexmoorCore/json_coding.h"
#include "PlexmoorCore/rfc3339.h"
#include "PlexmoorTesting/management_client.h"

namespace PlexmoorTesting {
namespace {

namespace json = PlexmoorCore::json;

struct PlanOwner {
  std::string accountLabel;
  std::string provider;
  std::string planName;
};

// Plan id -> its account's label and provider and the plan's name.
std::map<std::string, PlanOwner> planOwners(const boost::json::value& accounts) {
  std::map<std::string, PlanOwner> owners;
  for (const boost::json::value& item : json::asArray(accounts, "accounts")) {
    json::ObjectReader account(item, "Account");
    std::string label = account.requiredString("label");
    std::string provider = account.requiredString("provider");
    // The identity converter keeps each plan as raw JSON, so it can be read with its own
    // ObjectReader below.
    for (const boost::json::value& p : account.requiredArray<boost::json::value>(
             "plans", [](const boost::json::value& v) { return v; })) {
      json::ObjectReader plan(p, "Plan");
      owners.emplace(plan.requiredString("id"),
                     PlanOwner{label, provider, plan.requiredString("name")});
    }
  }
  return owners;
}

}  // namespace

std::vector<PlexmoorCore::PlanWindow> ManagementClient::windows() const {
  std::map<std::string, PlanOwner> owners = planOwners(data(get("/v1/accounts")));
  const boost::json::value reply = get("/v1/usage/windows");
  std::vector<PlexmoorCore::PlanWindow> windows;
  for (const boost::json::value& item : json::asArray(data(reply), "usage windows")) {
    json::ObjectReader r(item, "Window");
    auto owner = owners.find(r.requiredString("plan_id"));
    std::optional<PlexmoorCore::Fidelity> fidelity =
        PlexmoorCore::fidelityFromRaw(r.requiredString("fidelity"));
    // A window whose plan is missing from the account list, or whose fidelity text fidelityFromRaw
    // does not recognize, is skipped rather than failing the whole list.
    if (owner == owners.end() || !fidelity) continue;
    PlexmoorCore::PlanWindow w;
    w.id = r.requiredString("id");
    w.accountLabel = owner->second.accountLabel;
    w.provider = owner->second.provider;
    w.planID = owner->first;
    w.planName = owner->second.planName;
    w.kind = r.requiredString("kind");
    w.used = r.optionalDouble("used");
    w.limit = r.optionalDouble("limit");
    w.unit = r.requiredString("unit");
    // When resets_at is absent, resetsAt keeps its default.
    if (std::optional<std::string> reset = r.optionalString("resets_at")) {
      w.resetsAt = PlexmoorCore::RFC3339::parse(*reset);
    }
    w.fidelity = *fidelity;
    w.absent = r.requiredBool("absent");
    windows.push_back(std::move(w));
  }
  return windows;
}

std::vector<PlexmoorCore::RequestUsageRow> ManagementClient::requestRows(std::int64_t limit) const {
  // Unlike runs(), this limit is not clamped. Only values below 1 short-circuit to an empty list.
  if (limit < 1) return {};
  return json::decodeList<PlexmoorCore::RequestUsageRow>(
      data(get("/v1/usage/requests?limit=" + std::to_string(limit))), "request usage",
      &PlexmoorCore::RequestUsageRow::decode);
}

std::vector<PlexmoorCore::ThresholdEvent> ManagementClient::thresholdEvents() const {
  return json::decodeList<PlexmoorCore::ThresholdEvent>(
      data(get("/v1/usage/events")), "threshold events", &PlexmoorCore::ThresholdEvent::decode);
}

}  // namespace PlexmoorTesting
