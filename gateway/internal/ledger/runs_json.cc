// JSON forms of the run records and readers of their input bodies.
#include "base/json.h"
#include "ledger/ledger.h"

namespace ledger {

namespace {

using base::json::Writer;

// Writes the key and then the string value. The order of the calls in each writer sets the member
// order of the output, and the tests compare that output byte for byte.
void Str(Writer& w, std::string_view key, std::string_view v) {
  w.Key(key);
  w.String(v);
}
// The key is always written. The value goes through OptString, and the tests expect an empty
// optional to come out as null.
void Opt(Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.Key(key);
  w.OptString(v);
}

// Writes the run's members without braces so that WriteJSON for Run and for RunDetail can share
// them; RunDetail then adds its arrays inside the same object. Only goal_hash is emitted, never
// the goal text.
void RunMembers(Writer& w, const Run& v) {
  Str(w, "id", v.ID);
  Str(w, "project_path", v.ProjectPath);
  Str(w, "goal_hash", v.GoalHash);
  Str(w, "worktree", v.Worktree);
  Str(w, "status", v.Status);
  Str(w, "started_at", v.StartedAt);
  Opt(w, "finished_at", v.FinishedAt);
  Str(w, "updated_at", v.UpdatedAt);
}

// Builds an error that names the JSON kind actually found. Every reader returns it when the body
// is not an object, and ReadRunInput also returns it when "agents" is not an array.
base::Error NotObject(const base::json::Value& v) {
  return base::Error::New("json: cannot unmarshal " + std::string(base::json::KindName(v.kind())) +
                          " into Go value of type object");
}

// Reads each (name, field) pair with ReadString; the first failure wins.
template <class... Pairs>
base::Error Strings(const base::json::Value& v, Pairs... pairs) {
  // err starts out ok. The comma fold runs the pairs left to right and skips each ReadString once
  // err holds a failure, so the fields after the first bad one are never read and keep their
  // defaults.
  base::Error err;
  ((err.ok() ? (void)(err = base::json::ReadString(v, pairs.first, pairs.second)) : (void)0), ...);
  return err;
}

// Pairs a member name with its destination. T* has to convert to std::string*, so passing a field
// that is not a string fails to compile.
template <class T>
std::pair<std::string_view, std::string*> F(std::string_view name, T* field) {
  return {name, field};
}

// A null element gives an agent with every field empty, and the caller still appends it. A
// non-object element is refused. The tests expect a null "args" to leave Args empty.
base::Result<RunAgent> ReadAgent(const base::json::Value& v) {
  RunAgent a;
  if (v.is_null()) return a;
  if (!v.is_object()) return NotObject(v);
  if (auto err = Strings(v, F("name", &a.Name), F("kind", &a.Kind), F("model", &a.Model),
                         F("command", &a.Command));
      !err.ok()) {
    return err;
  }
  if (auto err = base::json::ReadStrings(v, "args", &a.Args); !err.ok()) return err;
  return a;
}

}  // namespace

void WriteJSON(Writer& w, const Run& v) {
  w.BeginObject();
  RunMembers(w, v);
  w.EndObject();
}

// "args" is always written as an array, even when it is empty ("args":[]), whereas the optional
// strings elsewhere come out as null.
void WriteJSON(Writer& w, const RunAgent& v) {
  w.BeginObject();
  Str(w, "name", v.Name);
  Str(w, "kind", v.Kind);
  Str(w, "model", v.Model);
  Str(w, "command", v.Command);
  w.Key("args");
  w.BeginArray();
  for (const std::string& a : v.Args) w.String(a);
  w.EndArray();
  w.EndObject();
}

// The run's members sit at the top level of the object, followed by the "agents" and "approvals"
// arrays, so a detail reads as a run with two extra keys.
void WriteJSON(Writer& w, const RunDetail& v) {
  w.BeginObject();
  RunMembers(w, v.run);
  w.Key("agents");
  WriteJSON(w, v.Agents);
  w.Key("approvals");
  WriteJSON(w, v.Approvals);
  w.EndObject();
}

void WriteJSON(Writer& w, const Approval& v) {
  w.BeginObject();
  Str(w, "id", v.ID);
  Str(w, "run_id", v.RunID);
  Str(w, "scope", v.Scope);
  Str(w, "request_hash", v.RequestHash);
  Opt(w, "task_id", v.TaskID);
  Opt(w, "agent", v.Agent);
  Str(w, "decision", v.Decision);
  Opt(w, "reviewer", v.Reviewer);
  Str(w, "created_at", v.CreatedAt);
  Opt(w, "decided_at", v.DecidedAt);
  w.EndObject();
}

// Both token counts are always written as integers. list_price_micros is written with OptInt and
// becomes null when it is absent.
void WriteJSON(Writer& w, const Cost& v) {
  w.BeginObject();
  Str(w, "id", v.ID);
  Str(w, "run_id", v.RunID);
  Str(w, "created_at", v.CreatedAt);
  Str(w, "agent", v.Agent);
  Opt(w, "task_id", v.TaskID);
  Str(w, "phase", v.Phase);
  Str(w, "usage_kind", v.UsageKind);
  Str(w, "model", v.Model);
  w.Key("input_tokens");
  w.Int(v.InputTokens);
  w.Key("output_tokens");
  w.Int(v.OutputTokens);
  w.Key("list_price_micros");
  w.OptInt(v.ListPriceMicros);
  Opt(w, "request_usage_id", v.RequestUsageID);
  w.EndObject();
}

void WriteJSON(Writer& w, const Audit& v) {
  w.BeginObject();
  Str(w, "id", v.ID);
  Str(w, "run_id", v.RunID);
  Str(w, "created_at", v.CreatedAt);
  Str(w, "agent", v.Agent);
  Str(w, "tool_name", v.ToolName);
  Str(w, "permission", v.Permission);
  Str(w, "summary", v.Summary);
  Str(w, "git_revision", v.GitRevision);
  Opt(w, "approval_id", v.ApprovalID);
  w.EndObject();
}

// A null body returns the defaults and leaves deciding what is required to later validation.
// "goal" is read here even though the JSON form of a run carries only goal_hash.
base::Result<RunInput> ReadRunInput(const base::json::Value& v) {
  RunInput in;
  if (v.is_null()) return in;
  if (!v.is_object()) return NotObject(v);
  if (auto err = Strings(v, F("id", &in.ID), F("project_path", &in.ProjectPath),
                         F("goal", &in.Goal), F("goal_hash", &in.GoalHash),
                         F("worktree", &in.Worktree), F("status", &in.Status));
      !err.ok()) {
    return err;
  }
  // A missing or null "agents" leaves the list empty. The first bad element returns its error, and
  // the agents read before it are dropped along with in.
  if (const base::json::Value* agents = v.Find("agents"); agents && !agents->is_null()) {
    if (!agents->is_array()) return NotObject(*agents);
    for (const base::json::Value& a : agents->items()) {
      auto agent = ReadAgent(a);
      if (!agent.ok()) return agent.error();
      in.Agents.push_back(std::move(agent).value());
    }
  }
  return in;
}

// Only string members are read. Decision, reviewer and timestamps cannot come from this body.
base::Result<ApprovalInput> ReadApprovalInput(const base::json::Value& v) {
  ApprovalInput in;
  if (v.is_null()) return in;
  if (!v.is_object()) return NotObject(v);
  if (auto err = Strings(v, F("id", &in.ID), F("scope", &in.Scope),
                         F("request_hash", &in.RequestHash), F("task_id", &in.TaskID),
                         F("agent", &in.Agent));
      !err.ok()) {
    return err;
  }
  return in;
}

base::Result<DecisionInput> ReadDecisionInput(const base::json::Value& v) {
  DecisionInput in;
  if (v.is_null()) return in;
  if (!v.is_object()) return NotObject(v);
  if (auto err = Strings(v, F("decision", &in.Decision), F("reviewer", &in.Reviewer),
                         F("request_hash", &in.RequestHash));
      !err.ok()) {
    return err;
  }
  return in;
}

// The strings are read first, then the integers. The tests expect a fractional input_tokens to be
// refused and a null list_price_micros to leave the optional empty.
base::Result<CostInput> ReadCostInput(const base::json::Value& v) {
  CostInput in;
  if (v.is_null()) return in;
  if (!v.is_object()) return NotObject(v);
  if (auto err = Strings(v, F("agent", &in.Agent), F("task_id", &in.TaskID),
                         F("phase", &in.Phase), F("usage_kind", &in.UsageKind),
                         F("model", &in.Model), F("request_usage_id", &in.RequestUsageID));
      !err.ok()) {
    return err;
  }
  // Each integer read returns at once on failure, so a bad input_tokens stops the read before
  // output_tokens is looked at.
  if (auto err = base::json::ReadInt64(v, "input_tokens", &in.InputTokens); !err.ok()) return err;
  if (auto err = base::json::ReadInt64(v, "output_tokens", &in.OutputTokens); !err.ok()) {
    return err;
  }
  if (auto err = base::json::ReadOptInt64(v, "list_price_micros", &in.ListPriceMicros);
      !err.ok()) {
    return err;
  }
  return in;
}

// approval_id is read like any other string here. Whether it names an approval of the run is
// checked later, in AddAudit.
base::Result<AuditInput> ReadAuditInput(const base::json::Value& v) {
  AuditInput in;
  if (v.is_null()) return in;
  if (!v.is_object()) return NotObject(v);
  if (auto err = Strings(v, F("agent", &in.Agent), F("tool_name", &in.ToolName),
                         F("permission", &in.Permission), F("summary", &in.Summary),
                         F("git_revision", &in.GitRevision), F("approval_id", &in.ApprovalID));
      !err.ok()) {
    return err;
  }
  return in;
}

}  // namespace ledger
