#ifndef PLEXMOOR_CORE_STUDIO_RUNS_H_
#define PLEXMOOR_CORE_STUDIO_RUNS_H_

#include <array>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace PlexmoorCore {

// The desktop mirrors of the gateway's supervised-run records. They decode the gateway's
// JSON key for key (absent and null alike; missing optional texts take the defaults noted
// below) and encode with absent optional values left out. Decoding throws DecodingError.

// One supervised run. Missing project_path, goal_hash, worktree, started_at and
// updated_at read as empty texts; id and status are required.
struct StudioRun {
  // Every run status, in the gateway's order.
  static constexpr std::array<std::string_view, 5> statuses{"running", "suspended", "rejected",
                                                            "completed", "failed"};

  std::string id;
  std::string projectPath;
  std::string goalHash;
  std::string worktree;
  std::string status;
  std::string startedAt;
  std::optional<std::string> finishedAt;
  std::string updatedAt;

  static StudioRun decode(const boost::json::value& value);
  // Members "id", "worktree", "status", "project_path", "goal_hash", "started_at",
  // "finished_at" (only when present), "updated_at".
  boost::json::object encode() const;

  bool operator==(const StudioRun&) const = default;
};

// One agent of a run. name and kind are required; the rest default to empty.
struct StudioRunAgent {
  std::string name;
  std::string kind;
  std::string model;
  std::string command;
  std::vector<std::string> args;

  static StudioRunAgent decode(const boost::json::value& value);
  // All five members, always: "name", "kind", "model", "command", "args".
  boost::json::object encode() const;

  bool operator==(const StudioRunAgent&) const = default;
};

// An approval request on a run. task_id, agent, reviewer and decided_at are optional;
// every other member is required.
struct StudioApproval {
  std::string id;
  std::string runID;
  std::string scope;
  std::string requestHash;
  std::optional<std::string> taskID;
  std::optional<std::string> agent;
  std::string decision;
  std::optional<std::string> reviewer;
  std::string createdAt;
  std::optional<std::string> decidedAt;

  // Exactly "pending"; letter case counts.
  bool isPending() const { return decision == "pending"; }

  static StudioApproval decode(const boost::json::value& value);
  // "id", "scope", "agent", "decision", "reviewer", "run_id", "request_hash", "task_id",
  // "created_at", "decided_at"; absent optional values left out.
  boost::json::object encode() const;

  bool operator==(const StudioApproval&) const = default;
};

// One tool-permission audit entry. Only approval_id is optional.
struct StudioAudit {
  std::string id;
  std::string runID;
  std::string createdAt;
  std::string agent;
  std::string toolName;
  std::string permission;
  std::string summary;
  std::string gitRevision;
  std::optional<std::string> approvalID;

  static StudioAudit decode(const boost::json::value& value);
  // "id", "agent", "permission", "summary", "run_id", "created_at", "tool_name",
  // "git_revision", "approval_id" (only when present).
  boost::json::object encode() const;

  bool operator==(const StudioAudit&) const = default;
};

// A run with its agents and approvals. The gateway writes the run's members at the top
// level of the same object; missing or null "agents" and "approvals" read as empty lists.
struct StudioRunDetail {
  StudioRun run;
  std::vector<StudioRunAgent> agents;
  std::vector<StudioApproval> approvals;

  static StudioRunDetail decode(const boost::json::value& value);

  bool operator==(const StudioRunDetail&) const = default;
};

// The body that creates a run.
struct StudioRunRequest {
  std::string id;
  std::string projectPath;
  std::string goal;
  std::string status;
  std::vector<StudioRunAgent> agents;

  // Always all five: "id", "goal", "status", "agents", "project_path".
  boost::json::object encode() const;

  bool operator==(const StudioRunRequest&) const = default;
};

// The body that opens an approval on a run.
struct StudioApprovalRequest {
  std::string id;
  std::string scope;
  std::string requestHash;
  std::string taskID;
  std::string agent;

  // Always all five: "id", "scope", "agent", "request_hash", "task_id".
  boost::json::object encode() const;

  bool operator==(const StudioApprovalRequest&) const = default;
};

// A run that is not stored. Its text is "no run with id " followed by the id.
class RunReadError : public std::exception {
 public:
  static RunReadError notFound(std::string id);

  const std::string& id() const { return id_; }
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  bool operator==(const RunReadError& other) const { return id_ == other.id_; }

 private:
  explicit RunReadError(std::string id);

  std::string id_;
  std::string description_;
};

// Reading supervised runs, from the live gateway or the ledger file. Every call may throw.
class RunReading {
 public:
  virtual ~RunReading() = default;
  // Newest first, at most `limit` (none for a limit of 0 or less).
  virtual std::vector<StudioRun> runs(std::int64_t limit) const = 0;
  // Throws RunReadError::notFound (or the source's own error) for an id not stored.
  virtual StudioRunDetail runDetail(const std::string& id) const = 0;
  // Approvals still pending, of every run, oldest first.
  virtual std::vector<StudioApproval> pendingApprovals() const = 0;
  // The run's audit entries, oldest first.
  virtual std::vector<StudioAudit> audit(const std::string& runID) const = 0;
};

// Shared. Creating runs and opening and deciding their approvals on the live gateway.
// Every call may throw.
class RunWriting {
 public:
  virtual ~RunWriting() = default;
  virtual StudioRunDetail createRun(const StudioRunRequest& request) = 0;
  virtual StudioApproval openApproval(const std::string& runID,
                                      const StudioApprovalRequest& request) = 0;
  // `decision` is "approved" or "rejected".
  virtual StudioApproval decideApproval(const std::string& id, const std::string& decision,
                                        const std::string& reviewer) = 0;
};

}  // namespace PlexmoorCore

#endif  // PLEXMOOR_CORE_STUDIO_RUNS_H_
