#ifndef PLEXMOOR_TESTING_MANAGEMENT_CLIENT_H_
#define PLEXMOOR_TESTING_MANAGEMENT_CLIENT_H_

#include <boost/json/value.hpp>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "PlexmoorCore/collaborators.h"
#include "PlexmoorCore/connection_records.h"
#include "PlexmoorCore/execution_capability.h"
#include "PlexmoorCore/studio_runs.h"
#include "PlexmoorCore/usage_records.h"

namespace PlexmoorTesting {

// A management call the gateway refused: its HTTP status, error code and message. The
// text (`what()`) is the gateway's message alone, as a model would show it.
class ManagementError : public std::runtime_error {
 public:
  ManagementError(int status, std::string code, const std::string& message)
      : std::runtime_error(message), status_(status), code_(std::move(code)) {}
  int status() const { return status_; }
  const std::string& code() const { return code_; }

 private:
  int status_;
  std::string code_;
};

struct HTTPReply {
  int status = 0;
  std::string body;
};

// A test-only client of the gateway's management API over its unix socket: one
// connection per call, with a 10-second limit on each read and write. It stands in for
// the desktop app's own client, so the models' end-to-end tests speak to the real
// gateway through the collaborator interfaces.
class ManagementClient : public PlexmoorCore::GatewayConfigStoring,
                         public PlexmoorCore::ExecutionCapabilityReading,
                         public PlexmoorCore::RunReading,
                         public PlexmoorCore::RunWriting,
                         public PlexmoorCore::UsageReading {
 public:
  explicit ManagementClient(std::string socketPath);
  ~ManagementClient() override = default;

  // GatewayConfigStoring: lists unwrapped from "data", profiles wrapped in and unwrapped
  // from "profiles", the slug in the path. Throws ManagementError or DecodingError.
  std::vector<PlexmoorCore::ProviderConfig> providers() override;
  PlexmoorCore::ProviderConfig updateProvider(const PlexmoorCore::ProviderUpdate& update) override;
  std::vector<PlexmoorCore::RoutingProfile> profiles() override;
  std::vector<PlexmoorCore::RoutingProfile> replaceProfiles(
      const std::vector<PlexmoorCore::RoutingProfile>& profiles) override;
  void pushKey(const std::string& key, const std::string& slug) override;

  // ExecutionCapabilityReading.
  std::vector<PlexmoorCore::ExecutionCapability> capabilities() const override;

  // UsageReading, in the ledger reader's orders: windows joined with their accounts and
  // plans (a window of an unlisted plan or with an unknown fidelity is left out), rows
  // newest first (none for a limit below 1), events as recorded. Throws ManagementError
  // or DecodingError.
  std::vector<PlexmoorCore::PlanWindow> windows() const override;
  std::vector<PlexmoorCore::RequestUsageRow> requestRows(std::int64_t limit) const override;
  std::vector<PlexmoorCore::ThresholdEvent> thresholdEvents() const override;

  // One raw exchange. Throws std::runtime_error when the socket cannot be reached or the
  // answer cannot be read.
  HTTPReply send(std::string_view method, std::string_view target,
                 std::string_view body = {}) const;

  // A JSON exchange: a 2xx answer's body parsed (null when empty); any other status
  // throws ManagementError with the gateway's error code and message.
  boost::json::value call(std::string_view method, std::string_view target,
                          const boost::json::value* body = nullptr) const;
  boost::json::value get(std::string_view target) const { return call("GET", target); }
  boost::json::value post(std::string_view target, const boost::json::value& body) const {
    return call("POST", target, &body);
  }
  boost::json::value put(std::string_view target, const boost::json::value& body) const {
    return call("PUT", target, &body);
  }

  // The "data" member of a list reply. Throws std::runtime_error when it has none.
  static const boost::json::value& data(const boost::json::value& reply);

  // `segment` percent-encoded for one path segment.
  static std::string pathSegment(std::string_view segment);

  const std::string& socketPath() const { return socket_path_; }

  // Runs and approvals over the run routes (management_client_runs.cc). Failures throw
  // ManagementError with the gateway's message.
  std::vector<PlexmoorCore::StudioRun> runs(std::int64_t limit) const override;
  PlexmoorCore::StudioRunDetail runDetail(const std::string& id) const override;
  std::vector<PlexmoorCore::StudioApproval> pendingApprovals() const override;
  std::vector<PlexmoorCore::StudioAudit> audit(const std::string& runID) const override;
  PlexmoorCore::StudioRunDetail createRun(const PlexmoorCore::StudioRunRequest& request) override;
  PlexmoorCore::StudioApproval openApproval(
      const std::string& runID, const PlexmoorCore::StudioApprovalRequest& request) override;
  PlexmoorCore::StudioApproval decideApproval(const std::string& id, const std::string& decision,
                                              const std::string& reviewer) override;

 private:
  std::string socket_path_;
};

}  // namespace PlexmoorTesting

#endif  // PLEXMOOR_TESTING_MANAGEMENT_CLIENT_H_
