/*
 * Implements the run-reading and run-writing interfaces over the gateway's run and approval
 * routes, so studio model tests can drive the real gateway. Each method is one exchange through
 * `get` or `post`, with ids percent-encoded as path segments. Replies are decoded by the
 * PlexmoorCore record decoders, and list routes are first unwrapped from their "data" member.
 */
#include <boost/json/object.hpp>
#include <functional>

#include "PlexmoorCore/json_coding.h"
#include "PlexmoorTesting/management_client.h"

namespace PlexmoorTesting {
namespace {

using PlexmoorCore::StudioApproval;
using PlexmoorCore::StudioAudit;
using PlexmoorCore::StudioRun;
using PlexmoorCore::StudioRunDetail;

// The gateway takes list limits from 1 to 1000.
constexpr std::int64_t kMaxLimit = 1000;

}  // namespace

std::vector<StudioRun> ManagementClient::runs(std::int64_t limit) const {
  // A non-positive limit returns an empty list without contacting the gateway. Larger limits are
  // clamped, so runs(5000) asks for limit=1000.
  if (limit <= 0) return {};
  const std::int64_t bounded = limit < kMaxLimit ? limit : kMaxLimit;
  return PlexmoorCore::json::decodeList<StudioRun>(
      data(get("/v1/runs?limit=" + std::to_string(bounded))), "runs", &StudioRun::decode);
}

StudioRunDetail ManagementClient::runDetail(const std::string& id) const {
  return StudioRunDetail::decode(get("/v1/runs/" + pathSegment(id)));
}

std::vector<StudioApproval> ManagementClient::pendingApprovals() const {
  return PlexmoorCore::json::decodeList<StudioApproval>(data(get("/v1/approvals?decision=pending")),
                                                        "approvals", &StudioApproval::decode);
}

std::vector<StudioAudit> ManagementClient::audit(const std::string& runID) const {
  return PlexmoorCore::json::decodeList<StudioAudit>(
      data(get("/v1/runs/" + pathSegment(runID) + "/audit")), "audit", &StudioAudit::decode);
}

StudioRunDetail ManagementClient::createRun(const PlexmoorCore::StudioRunRequest& request) {
  return StudioRunDetail::decode(post("/v1/runs", request.encode()));
}

StudioApproval ManagementClient::openApproval(const std::string& runID,
                                              const PlexmoorCore::StudioApprovalRequest& request) {
  return StudioApproval::decode(
      post("/v1/runs/" + pathSegment(runID) + "/approvals", request.encode()));
}

StudioApproval ManagementClient::decideApproval(const std::string& id, const std::string& decision,
                                                const std::string& reviewer) {
  // The decision and reviewer are passed through as given. The gateway decides what it accepts,
  // and a refusal comes back as ManagementError.
  boost::json::object body;
  body["decision"] = decision;
  body["reviewer"] = reviewer;
  return StudioApproval::decode(post("/v1/approvals/" + pathSegment(id) + "/decision", body));
}

}  // namespace PlexmoorTesting
