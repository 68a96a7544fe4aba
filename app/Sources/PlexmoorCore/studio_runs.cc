/*
 * Converts the gateway's supervised-run records between boost::json values and the Studio structs.
 * Decoding goes through json::ObjectReader, whose required and optional reads set which members
 * may be missing. Encoding writes optional members only when they hold a value. StudioRunDetail
 * reads the run's members from the same object as its agents and approvals, sharing decodeRun with
 * StudioRun::decode.
 */
#include "PlexmoorCore/studio_runs.h"

#include "PlexmoorCore/json_coding.h"

namespace PlexmoorCore {
namespace {

// An empty optional leaves the key out entirely; an empty string that is present is still written.
void putOptional(boost::json::object& out, std::string_view key,
                 const std::optional<std::string>& value) {
  if (value) out[key] = *value;
}

// Takes a reader rather than a value, so StudioRunDetail::decode can reuse the reader it already
// made for the same object. Missing optional texts become "", except finishedAt, which stays
// empty.
StudioRun decodeRun(const json::ObjectReader& r) {
  StudioRun run;
  run.id = r.requiredString("id");
  run.projectPath = r.optionalString("project_path").value_or("");
  run.goalHash = r.optionalString("goal_hash").value_or("");
  run.worktree = r.optionalString("worktree").value_or("");
  run.status = r.requiredString("status");
  run.startedAt = r.optionalString("started_at").value_or("");
  run.finishedAt = r.optionalString("finished_at");
  run.updatedAt = r.optionalString("updated_at").value_or("");
  return run;
}

}  // namespace

StudioRun StudioRun::decode(const boost::json::value& value) {
  return decodeRun(json::ObjectReader(value, "StudioRun"));
}

// Texts that decoding turned from missing into "" are written back as "", so the JSON differs from
// the input even though the decoded structs compare equal.
boost::json::object StudioRun::encode() const {
  boost::json::object out;
  out["id"] = id;
  out["worktree"] = worktree;
  out["status"] = status;
  out["project_path"] = projectPath;
  out["goal_hash"] = goalHash;
  out["started_at"] = startedAt;
  putOptional(out, "finished_at", finishedAt);
  out["updated_at"] = updatedAt;
  return out;
}

// A missing args list reads as an empty vector.
StudioRunAgent StudioRunAgent::decode(const boost::json::value& value) {
  json::ObjectReader r(value, "StudioRunAgent");
  StudioRunAgent agent;
  agent.name = r.requiredString("name");
  agent.kind = r.requiredString("kind");
  agent.model = r.optionalString("model").value_or("");
  agent.command = r.optionalString("command").value_or("");
  agent.args = r.optionalStrings("args").value_or(std::vector<std::string>{});
  return agent;
}

boost::json::object StudioRunAgent::encode() const {
  boost::json::object out;
  out["name"] = name;
  out["kind"] = kind;
  out["model"] = model;
  out["command"] = command;
  out["args"] = json::stringArray(args);
  return out;
}

// decision is required and kept as given; isPending compares it exactly.
StudioApproval StudioApproval::decode(const boost::json::value& value) {
  json::ObjectReader r(value, "StudioApproval");
  StudioApproval a;
  a.id = r.requiredString("id");
  a.runID = r.requiredString("run_id");
  a.scope = r.requiredString("scope");
  a.requestHash = r.requiredString("request_hash");
  a.taskID = r.optionalString("task_id");
  a.agent = r.optionalString("agent");
  a.decision = r.requiredString("decision");
  a.reviewer = r.optionalString("reviewer");
  a.createdAt = r.requiredString("created_at");
  a.decidedAt = r.optionalString("decided_at");
  return a;
}

// boost::json::object keeps insertion order, so the serialized key order follows these
// assignments.
boost::json::object StudioApproval::encode() const {
  boost::json::object out;
  out["id"] = id;
  out["scope"] = scope;
  putOptional(out, "agent", agent);
  out["decision"] = decision;
  putOptional(out, "reviewer", reviewer);
  out["run_id"] = runID;
  out["request_hash"] = requestHash;
  putOptional(out, "task_id", taskID);
  out["created_at"] = createdAt;
  putOptional(out, "decided_at", decidedAt);
  return out;
}

// Every member but approval_id is required, so a row without a summary or git_revision fails to
// decode instead of reading as empty.
StudioAudit StudioAudit::decode(const boost::json::value& value) {
  json::ObjectReader r(value, "StudioAudit");
  StudioAudit a;
  a.id = r.requiredString("id");
  a.runID = r.requiredString("run_id");
  a.createdAt = r.requiredString("created_at");
  a.agent = r.requiredString("agent");
  a.toolName = r.requiredString("tool_name");
  a.permission = r.requiredString("permission");
  a.summary = r.requiredString("summary");
  a.gitRevision = r.requiredString("git_revision");
  a.approvalID = r.optionalString("approval_id");
  return a;
}

boost::json::object StudioAudit::encode() const {
  boost::json::object out;
  out["id"] = id;
  out["agent"] = agent;
  out["permission"] = permission;
  out["summary"] = summary;
  out["run_id"] = runID;
  out["created_at"] = createdAt;
  out["tool_name"] = toolName;
  out["git_revision"] = gitRevision;
  putOptional(out, "approval_id", approvalID);
  return out;
}

// The run's members sit at the top level of this object next to "agents" and "approvals". Each
// element of those lists goes through its type's own decode.
StudioRunDetail StudioRunDetail::decode(const boost::json::value& value) {
  json::ObjectReader r(value, "StudioRunDetail");
  StudioRunDetail detail;
  detail.run = decodeRun(r);
  detail.agents = r.optionalArray<StudioRunAgent>("agents", &StudioRunAgent::decode)
                      .value_or(std::vector<StudioRunAgent>{});
  detail.approvals = r.optionalArray<StudioApproval>("approvals", &StudioApproval::decode)
                         .value_or(std::vector<StudioApproval>{});
  return detail;
}

// Each agent is encoded with all five of its members, empty ones included.
boost::json::object StudioRunRequest::encode() const {
  boost::json::object out;
  out["id"] = id;
  out["goal"] = goal;
  out["status"] = status;
  boost::json::array list;
  list.reserve(agents.size());
  for (const StudioRunAgent& agent : agents) list.emplace_back(agent.encode());
  out["agents"] = std::move(list);
  out["project_path"] = projectPath;
  return out;
}

// Empty texts are still written, so the body always has all five keys.
boost::json::object StudioApprovalRequest::encode() const {
  boost::json::object out;
  out["id"] = id;
  out["scope"] = scope;
  out["agent"] = agent;
  out["request_hash"] = requestHash;
  out["task_id"] = taskID;
  return out;
}

// description_ is built from id_ and not from the parameter, which has already been moved from.
// This works because id_ is declared before description_ and is initialized first.
RunReadError::RunReadError(std::string id)
    : id_(std::move(id)), description_("no run with id " + id_) {}

// The constructor is private, so this factory is the only way to make the error.
RunReadError RunReadError::notFound(std::string id) { return RunReadError(std::move(id)); }

}  // namespace PlexmoorCore
