/*
 * Wraps the provider, routing-profile, secret and capability routes as ManagementClient members,
 * each one a single `get`, `put` or `post` whose reply is decoded into PlexmoorCore types.
 * Provider and capability lists arrive under "data". Routing profiles arrive under "profiles",
 * both when read and in the reply to a replace.
 */
#include <boost/json/object.hpp>

#include "PlexmoorTesting/management_client.h"

namespace PlexmoorTesting {
namespace {

// The "profiles" member of a profiles reply.
const boost::json::value& profilesOf(const boost::json::value& reply) {
  // A reply that is not an object and a reply missing the member both end in the same
  // runtime_error, so callers never get a dangling reference.
  const boost::json::object* o = reply.if_object();
  const boost::json::value* profiles = o != nullptr ? o->if_contains("profiles") : nullptr;
  if (profiles == nullptr) throw std::runtime_error("reply has no \"profiles\" member");
  return *profiles;
}

}  // namespace

std::vector<PlexmoorCore::ProviderConfig> ManagementClient::providers() {
  return PlexmoorCore::ProviderConfig::decodeList(data(get("/v1/providers")));
}

PlexmoorCore::ProviderConfig ManagementClient::updateProvider(
    const PlexmoorCore::ProviderUpdate& update) {
  return PlexmoorCore::ProviderConfig::decode(
      put("/v1/providers/" + pathSegment(update.slug), update.toJSON()));
}

std::vector<PlexmoorCore::RoutingProfile> ManagementClient::profiles() {
  return PlexmoorCore::RoutingProfile::decodeList(profilesOf(get("/v1/routing-profiles")));
}

std::vector<PlexmoorCore::RoutingProfile> ManagementClient::replaceProfiles(
    const std::vector<PlexmoorCore::RoutingProfile>& profiles) {
  boost::json::object body;
  body["profiles"] = PlexmoorCore::toJSON(profiles);
  return PlexmoorCore::RoutingProfile::decodeList(profilesOf(put("/v1/routing-profiles", body)));
}

// The key travels only in the request body and the reply is discarded. A refusal still surfaces as
// ManagementError from `call`.
void ManagementClient::pushKey(const std::string& key, const std::string& slug) {
  boost::json::object body;
  body["key"] = key;
  post("/v1/providers/" + pathSegment(slug) + "/secret", body);
}

std::vector<PlexmoorCore::ExecutionCapability> ManagementClient::capabilities() const {
  return PlexmoorCore::ExecutionCapability::decodeList(data(get("/v1/capabilities")));
}

}  // namespace PlexmoorTesting
