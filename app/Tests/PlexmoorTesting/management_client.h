#ifndef PLEXMOOR_TESTING_MANAGEMENT_CLIENT_H_
#define PLEXMOOR_TESTING_MANAGEMENT_CLIENT_H_

#include <boost/json/value.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "PlexmoorCore/studio_runs.h"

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
class ManagementClient : public PlexmoorCore::RunReading, public PlexmoorCore::RunWriting {
 public:
  explicit ManagementClient(std::string socketPath);
  virtual ~ManagementClient() = default;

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
