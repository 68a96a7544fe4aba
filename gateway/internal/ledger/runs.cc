// Run records: supervised runs with their agents, approvals, cost attribution and
// tool-permission audits.
#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "base/text.h"
#include "base/time.h"
#include "ledger/ledger.h"
#include "ledger/store.h"
#include "secrets/secrets.h"

namespace ledger {

namespace {

using internal::Conn;
using internal::Stmt;
using internal::Wrapf;

// Byte limits for the one-line fields checked by checkField and for the absolute paths checked by
// checkAbsPath.
constexpr std::size_t maxField = 128;
constexpr std::size_t maxPath = 4096;
// maxArgs caps how many args one agent may have. kMaxCommand caps the bytes of its command and of
// each arg, and kMaxAgents caps the agents of one run.
constexpr std::size_t maxArgs = 64;
constexpr std::size_t kMaxAgents = 64;
constexpr std::size_t kMaxCommand = 4096;

// Shared by SetRunStatus and Runs, so both reject an unknown status with the same text.
constexpr std::string_view kStatusMessage =
    "status must be running, suspended, rejected, completed, or failed";

// These build RunErrors that carry a kind, so callers can tell invalid input, missing rows and
// conflicts apart from store failures, which arrive wrapped by Wrapf.
base::Error Invalid(std::string msg) { return NewRunError(ErrInvalid, std::move(msg)); }
base::Error NoRun() { return NewRunError(ErrNotFound, "no run with that id"); }
base::Error NoApproval() { return NewRunError(ErrNotFound, "no approval with that id"); }

// running and suspended are the only non-terminal states. IsTerminal marks the other three, after
// which SetRunStatus and CreateApproval refuse changes.
bool IsRunStatus(std::string_view s) {
  return s == "running" || s == "suspended" || s == "rejected" || s == "completed" || s == "failed";
}
bool IsTerminal(std::string_view s) { return s == "rejected" || s == "completed" || s == "failed"; }

// An empty value passes unless it is required. Otherwise the value must fit in maxField bytes and
// contain no NUL, CR or LF. The explicit length 3 in the string_view keeps the NUL in the search
// set, where a plain literal would end before it.
base::Error checkField(std::string_view name, std::string_view value, bool required) {
  if (value.empty()) {
    return required ? Invalid(std::string(name) + " is required") : base::Error();
  }
  if (value.size() > maxField) {
    return Invalid(std::string(name) + " is longer than " + std::to_string(maxField) + " bytes");
  }
  if (value.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    return Invalid(std::string(name) + " must be one line");
  }
  return {};
}

// The first character must be a letter or digit; later ones may also be '.', '_', ':' or '-'. So
// "run_a" passes, while "_a" and "-x" fail on their first character.
bool IDChar(char c, bool first) {
  bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  return alnum || (!first && (c == '.' || c == '_' || c == ':' || c == '-'));
}

// An empty id passes so that callers can generate one. Otherwise the loop stops at the first
// disallowed character, and it never runs when the length is over 128.
base::Error checkID(std::string_view name, std::string_view value) {
  if (value.empty()) return {};
  bool ok = value.size() <= 128;
  for (std::size_t i = 0; ok && i < value.size(); ++i) ok = IDChar(value[i], i == 0);
  if (!ok) {
    return Invalid(std::string(name) + " must be 1 to 128 letters, digits, '.', '_', ':', or '-'");
  }
  return {};
}

base::Error checkAbsPath(std::string_view name, std::string_view value, bool required) {
  if (value.empty()) {
    return required ? Invalid(std::string(name) + " is required") : base::Error();
  }
  // Absolute here means only that the first byte is '/'. A value longer than maxPath or holding a
  // NUL gets the same message.
  if (value.size() > maxPath || value.find('\0') != std::string_view::npos || value[0] != '/') {
    return Invalid(std::string(name) + " must be an absolute path");
  }
  return {};
}

// Cuts s to at most 512 bytes without splitting a UTF-8 sequence.
std::string bound(std::string s) {
  // MaxAuditSummary is the cap. j starts three bytes short to leave room for the three-byte marker
  // appended below. It then steps back over UTF-8 continuation bytes (10xxxxxx), so the cut lands
  // on the start of a sequence. If j falls on the second byte of a two-byte character, it moves
  // back one and that character is dropped whole.
  if (s.size() <= MaxAuditSummary) return s;
  std::size_t j = MaxAuditSummary - 3;
  while (j > 0 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) --j;
  s.resize(j);
  s += "\xE2\x80\xA6";
  return s;
}

// Puts sep only between items, so an empty vector gives an empty string. It is used to list the
// running run ids in checkRunLimit's message.
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The column order here must match the positional reads in ReadRun and the ?1 to ?7 values in
// CreateRun's insert. finished_at is the only column read as optional.
constexpr const char* kRunColumns =
    "id, project_path, goal_hash, worktree, status, started_at, finished_at, updated_at";

Run ReadRun(const Stmt& st) {
  return Run{st.Text(0), st.Text(1), st.Text(2),    st.Text(3),
             st.Text(4), st.Text(5), st.OptText(6), st.Text(7)};
}

constexpr const char* kApprovalColumns =
    "id, run_id, scope, request_hash, task_id, agent, decision, reviewer, created_at, decided_at";

// task_id, agent, reviewer and decided_at (indexes 4, 5, 7 and 9) are read as optionals; the other
// columns are read as plain text.
Approval ReadApproval(const Stmt& st) {
  return Approval{st.Text(0),    st.Text(1), st.Text(2),    st.Text(3), st.OptText(4),
                  st.OptText(5), st.Text(6), st.OptText(7), st.Text(8), st.OptText(9)};
}

// The run with this id, or nullopt; an error when the query fails.
base::Result<std::optional<Run>> LoadRun(Conn& conn, std::string_view id) {
  // SetRunStatus and CreateApproval call this on the writer connection, while RunDetail calls it
  // on a reader lease.
  auto st = conn.Prepare(std::string("SELECT ") + kRunColumns + " FROM run WHERE id = ?1");
  if (!st.ok()) return st.error();
  st->Bind(1, id);
  auto row = st->Step();
  if (!row.ok()) return row.error();
  if (!*row) return std::optional<Run>();
  return std::optional<Run>(ReadRun(*st));
}

// Same shape as LoadRun, but for the approval table; the optional is empty when the id is unknown.
base::Result<std::optional<Approval>> LoadApproval(Conn& conn, std::string_view id) {
  auto st =
      conn.Prepare(std::string("SELECT ") + kApprovalColumns + " FROM approval WHERE id = ?1");
  if (!st.ok()) return st.error();
  st->Bind(1, id);
  auto row = st->Step();
  if (!row.ok()) return row.error();
  if (!*row) return std::optional<Approval>();
  return std::optional<Approval>(ReadApproval(*st));
}

// Collects the running runs other than except and fails with ErrRunLimit once MaxRunningRuns of
// them already run. SetRunStatus passes the run's own id so the run is not counted against itself,
// and CreateRun passes an empty string. On failure the message lists the ids found, in rowid
// order.
base::Error checkRunLimit(Conn& conn, std::string_view except) {
  auto st = conn.Prepare("SELECT id FROM run WHERE status = 'running' AND id != ?1 ORDER BY rowid");
  if (!st.ok()) return st.error();
  st->Bind(1, except);
  std::vector<std::string> running;
  for (;;) {
    auto row = st->Step();
    if (!row.ok()) return row.error();
    if (!*row) break;
    running.push_back(st->Text(0));
  }
  if (running.size() >= static_cast<std::size_t>(MaxRunningRuns)) {
    return NewRunError(ErrRunLimit,
                       "run limit reached: at most 2 runs may be running at once (the limit is "
                       "two); running now: " +
                           Join(running, ", "));
  }
  return {};
}

// Whether a row with this id exists in `table` (a fixed name of this file).
base::Result<bool> RowExists(Conn& conn, const char* sql, std::string_view a,
                             std::string_view b = {}) {
  // The second parameter is bound only when it is non-empty, which serves the two-placeholder
  // approval query. Step's true means the query returned a row.
  auto st = conn.Prepare(sql);
  if (!st.ok()) return st.error();
  st->Bind(1, a);
  if (!b.empty()) st->Bind(2, b);
  return st->Step();
}

// Normalises the input in place before CreateRun stores it. It trims the id and goal hash,
// generates a run_ id when none is given, defaults the status to running, and redacts agent
// commands and args.
base::Error validate(RunInput& in) {
  in.ID = std::string(base::TrimSpace(in.ID));
  in.GoalHash = std::string(base::TrimSpace(in.GoalHash));
  if (auto err = checkID("id", in.ID); !err.ok()) return err;
  // The id is generated only after checkID, which accepts an empty id.
  if (in.ID.empty()) in.ID = base::RandomHexID("run_", 8);
  if (auto err = checkAbsPath("project_path", in.ProjectPath, true); !err.ok()) return err;
  if (auto err = checkAbsPath("worktree", in.Worktree, false); !err.ok()) return err;
  // An explicit goal_hash takes precedence and must pass the id rules. Otherwise the SHA-256 hex
  // of the goal is used. The goal is hashed untrimmed, so the same text with different surrounding
  // spaces gives a different hash.
  if (!in.GoalHash.empty()) {
    if (auto err = checkID("goal_hash", in.GoalHash); !err.ok()) return err;
  } else if (!base::TrimSpace(in.Goal).empty()) {
    in.GoalHash = base::SHA256Hex(in.Goal);
  } else {
    return Invalid("goal or goal_hash is required");
  }
  if (in.Status.empty()) in.Status = "running";
  // Only running and suspended may be a starting state; the terminal states are reached through
  // SetRunStatus.
  if (in.Status != "running" && in.Status != "suspended") {
    return Invalid("a new run's status must be running or suspended");
  }
  if (in.Agents.size() > kMaxAgents) {
    return Invalid("a run has at most " + std::to_string(kMaxAgents) + " agents");
  }
  // A repeated name fails the whole input, so agent names are unique within one run.
  std::set<std::string, std::less<>> names;
  for (RunAgent& a : in.Agents) {
    if (auto err = checkField("agent name", a.Name, true); !err.ok()) return err;
    if (!names.insert(a.Name).second) return Invalid("agent names must be unique");
    if (a.Kind != "gateway" && a.Kind != "acp") return Invalid("agent kind must be gateway or acp");
    if (auto err = checkField("agent model", a.Model, false); !err.ok()) return err;
    if (a.Command.size() > kMaxCommand || a.Args.size() > maxArgs) {
      return Invalid("agent command is too long or has more than " + std::to_string(maxArgs) +
                     " args");
    }
    for (const std::string& arg : a.Args) {
      if (arg.size() > kMaxCommand) {
        return Invalid("an agent arg is longer than " + std::to_string(kMaxCommand) + " bytes");
      }
    }
    // Redaction happens after the length checks, so the limits apply to the text as given, while
    // the stored text may differ from it.
    a.Command = secrets::Redact(a.Command);
    for (std::string& arg : a.Args) arg = secrets::Redact(arg);
  }
  return {};
}

}  // namespace

// Validation runs before the lock and the lease are taken. Holding runMu_ and running everything
// inside one InTx call puts the id check, the running limit check and the run and agent inserts in
// one transaction.
base::Result<Run> DB::CreateRun(const base::Context& ctx, RunInput in) {
  if (auto err = validate(in); !err.ok()) return err;
  std::lock_guard<std::mutex> hold(runMu_);
  auto lease = pool().Writer(ctx);
  if (!lease.ok()) return Wrapf("store run", lease.error());
  Run run{in.ID, in.ProjectPath, in.GoalHash, in.Worktree, in.Status, "", std::nullopt, ""};
  // Both timestamps take the same instant. finished_at stays NULL until the run reaches a terminal
  // status.
  run.StartedAt = run.UpdatedAt = base::FormatRFC3339(now());
  base::Error err = internal::InTx(**lease, ctx, [&](Conn& c) -> base::Error {
    auto exists = RowExists(c, "SELECT 1 FROM run WHERE id = ?1", run.ID);
    if (!exists.ok()) return Wrapf("store run", exists.error());
    // An id that already exists is a conflict, whether the id was given or generated.
    if (*exists) return NewRunError(ErrConflict, "a run with that id already exists");
    if (run.Status == "running") {
      if (auto lim = checkRunLimit(c, ""); !lim.ok()) {
        // A RunError from the limit check passes through unchanged so that callers can match its
        // kind; only store failures are wrapped.
        return base::As<RunError>(lim) ? lim : Wrapf("store run", lim);
      }
    }
    auto st = c.Prepare(std::string("INSERT INTO run (") + kRunColumns +
                        ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL, ?7)");
    if (!st.ok()) return Wrapf("store run", st.error());
    st->Bind(1, run.ID).Bind(2, run.ProjectPath).Bind(3, run.GoalHash).Bind(4, run.Worktree);
    st->Bind(5, run.Status).Bind(6, run.StartedAt).Bind(7, run.UpdatedAt);
    if (auto e = st->Run(); !e.ok()) return Wrapf("store run", e);
    // Each agent's position is its index in the input, which RunDetail orders by. Args are stored
    // as one encoded string array.
    for (std::size_t i = 0; i < in.Agents.size(); ++i) {
      const RunAgent& a = in.Agents[i];
      auto ag = c.Prepare(
          "INSERT INTO run_agent (run_id, position, name, kind, model, command, args) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
      if (!ag.ok()) return Wrapf("store run agent", ag.error());
      ag->Bind(1, run.ID).Bind(2, static_cast<std::int64_t>(i)).Bind(3, a.Name).Bind(4, a.Kind);
      ag->Bind(5, a.Model).Bind(6, a.Command).Bind(7, internal::EncodeStringArray(a.Args));
      if (auto e = ag->Run(); !e.ok()) return Wrapf("store run agent", e);
    }
    return {};
  });
  if (!err.ok()) return err;
  return run;
}

// Moves a run to a new status and can record its worktree. Terminal runs are frozen: repeating the
// same terminal status, with no worktree or the same one, returns the stored run unchanged, and
// any other request is a conflict.
base::Result<Run> DB::SetRunStatus(const base::Context& ctx, std::string_view id,
                                   std::string_view status, std::string_view worktree) {
  if (!IsRunStatus(status)) return Invalid(std::string(kStatusMessage));
  if (auto err = checkAbsPath("worktree", worktree, false); !err.ok()) return err;
  std::lock_guard<std::mutex> hold(runMu_);
  auto lease = pool().Writer(ctx);
  if (!lease.ok()) return Wrapf("store run status", lease.error());
  Run run;
  base::Error err = internal::InTx(**lease, ctx, [&](Conn& c) -> base::Error {
    auto loaded = LoadRun(c, id);
    if (!loaded.ok()) return Wrapf("read run", loaded.error());
    if (!loaded->has_value()) return NoRun();
    run = **loaded;
    if (IsTerminal(run.Status)) {
      if (status == run.Status && (worktree.empty() || worktree == run.Worktree)) return {};
      return NewRunError(ErrConflict, "the run is already " + run.Status + " and cannot change");
    }
    // The limit is checked only on a transition into running. A running run set to running again
    // skips the check, and the own-id exclusion in checkRunLimit covers the rest.
    if (status == "running" && run.Status != "running") {
      if (auto lim = checkRunLimit(c, id); !lim.ok()) {
        return base::As<RunError>(lim) ? lim : Wrapf("store run status", lim);
      }
    }
    run.Status = std::string(status);
    run.UpdatedAt = base::FormatRFC3339(now());
    // An empty worktree keeps the stored value rather than clearing it.
    if (!worktree.empty()) run.Worktree = std::string(worktree);
    // finished_at is set only on entering a terminal status, and it then equals updated_at.
    // Otherwise the loaded value, NULL for a non-terminal run, is written back.
    if (IsTerminal(run.Status)) run.FinishedAt = run.UpdatedAt;
    auto st = c.Prepare(
        "UPDATE run SET status = ?2, worktree = ?3, finished_at = ?4, updated_at = ?5 "
        "WHERE id = ?1");
    if (!st.ok()) return Wrapf("store run status", st.error());
    st->Bind(1, run.ID).Bind(2, run.Status).Bind(3, run.Worktree).Bind(4, run.FinishedAt);
    st->Bind(5, run.UpdatedAt);
    if (auto e = st->Run(); !e.ok()) return Wrapf("store run status", e);
    return {};
  });
  if (!err.ok()) return err;
  return run;
}

// A non-empty status filters the list, and the ?1 = '' test turns the filter off when status is
// empty. Rows come newest first by rowid. The limit is bound as given, with no clamping here.
base::Result<std::vector<Run>> DB::Runs(const base::Context& ctx, std::string_view status,
                                        std::int64_t limit) {
  if (!status.empty() && !IsRunStatus(status)) return Invalid(std::string(kStatusMessage));
  auto lease = pool().Reader(ctx);
  if (!lease.ok()) return Wrapf("list runs", lease.error());
  auto st = (*lease)->Prepare(std::string("SELECT ") + kRunColumns +
                              " FROM run WHERE ?1 = '' OR status = ?1 ORDER BY rowid DESC "
                              "LIMIT ?2");
  if (!st.ok()) return Wrapf("list runs", st.error());
  st->Bind(1, status).Bind(2, limit);
  std::vector<Run> out;
  for (;;) {
    auto row = st->Step();
    if (!row.ok()) return Wrapf("list runs", row.error());
    if (!*row) break;
    out.push_back(ReadRun(*st));
  }
  return out;
}

// Reads the run and its agents, in position order, on one reader lease. It then lists every
// approval of the run through Approvals. The inner block ends that lease before Approvals takes
// its own. Agent args that fail to decode fail the whole detail, and the error names the agent.
base::Result<RunDetail> DB::RunDetail(const base::Context& ctx, std::string_view id) {
  ledger::RunDetail d;
  {
    auto lease = pool().Reader(ctx);
    if (!lease.ok()) return Wrapf("read run", lease.error());
    auto loaded = LoadRun(**lease, id);
    if (!loaded.ok()) return Wrapf("read run", loaded.error());
    if (!loaded->has_value()) return NoRun();
    d.run = **loaded;
    auto st = (*lease)->Prepare(
        "SELECT name, kind, model, command, args FROM run_agent WHERE run_id = ?1 "
        "ORDER BY position");
    if (!st.ok()) return Wrapf("read run agents", st.error());
    st->Bind(1, id);
    for (;;) {
      auto row = st->Step();
      if (!row.ok()) return Wrapf("read run agents", row.error());
      if (!*row) break;
      RunAgent a{st->Text(0), st->Text(1), st->Text(2), st->Text(3), {}};
      base::Error bad = internal::DecodeStringArray(st->TextView(4), &a.Args);
      if (!bad.ok()) return Wrapf("run agent " + base::Quote(a.Name) + " args", bad);
      d.Agents.push_back(std::move(a));
    }
  }
  auto approvals = Approvals(ctx, id, "");
  if (!approvals.ok()) return approvals.error();
  d.Approvals = std::move(approvals).value();
  return d;
}

// Creates a pending approval, or returns the existing one when the caller repeats an id; the bool
// is true only when a row was inserted. The repeat check comes before the run checks. So an
// identical repeat returns the stored approval even if the run has since ended or the approval was
// decided.
base::Result<std::pair<ledger::Approval, bool>> DB::CreateApproval(const base::Context& ctx,
                                                                   std::string_view runID,
                                                                   ApprovalInput in) {
  in.ID = std::string(base::TrimSpace(in.ID));
  if (auto err = checkID("id", in.ID); !err.ok()) return err;
  if (in.Scope != "plan" && in.Scope != "task_round" && in.Scope != "task_dispatch" &&
      in.Scope != "tool_call") {
    return Invalid("scope must be plan, task_round, task_dispatch, or tool_call");
  }
  if (auto err = checkField("request_hash", in.RequestHash, true); !err.ok()) return err;
  if (auto err = checkField("task_id", in.TaskID, false); !err.ok()) return err;
  if (auto err = checkField("agent", in.Agent, false); !err.ok()) return err;

  // runMu_ serialises this lookup-then-insert with CreateRun and SetRunStatus, which take the same
  // mutex.
  std::lock_guard<std::mutex> hold(runMu_);
  auto lease = pool().Writer(ctx);
  if (!lease.ok()) return Wrapf("store approval", lease.error());
  Conn& c = **lease;
  if (!in.ID.empty()) {
    auto existing = LoadApproval(c, in.ID);
    if (!existing.ok()) return Wrapf("read approval", existing.error());
    if (existing->has_value()) {
      const ledger::Approval& a = **existing;
      // An empty task_id or agent in the input compares equal to a stored NULL, matching how they
      // are stored below. A difference in any field makes the reuse of the id a conflict.
      bool same = a.RunID == runID && a.Scope == in.Scope && a.RequestHash == in.RequestHash &&
                  a.TaskID.value_or("") == in.TaskID && a.Agent.value_or("") == in.Agent;
      if (!same) {
        return NewRunError(ErrConflict, "an approval with that id exists for a different request");
      }
      return std::make_pair(a, false);
    }
  } else {
    in.ID = base::RandomHexID("apr_", 8);
  }
  auto run = LoadRun(c, runID);
  if (!run.ok()) return Wrapf("read run", run.error());
  if (!run->has_value()) return NoRun();
  // A terminal run takes no new approvals. This is checked only after the repeat case has been
  // handled.
  if (IsTerminal((*run)->Status)) {
    return NewRunError(ErrConflict,
                       "the run is already " + (*run)->Status + " and takes no new approvals");
  }
  ledger::Approval a;
  a.ID = in.ID;
  a.RunID = std::string(runID);
  a.Scope = in.Scope;
  a.RequestHash = in.RequestHash;
  // An empty task or agent leaves the optional unset, which the insert binds in place of an empty
  // string.
  if (!in.TaskID.empty()) a.TaskID = in.TaskID;
  if (!in.Agent.empty()) a.Agent = in.Agent;
  a.Decision = "pending";
  a.CreatedAt = base::FormatRFC3339(now());
  auto st = c.Prepare(std::string("INSERT INTO approval (") + kApprovalColumns +
                      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'pending', NULL, ?7, NULL)");
  if (!st.ok()) return Wrapf("store approval", st.error());
  st->Bind(1, a.ID).Bind(2, a.RunID).Bind(3, a.Scope).Bind(4, a.RequestHash).Bind(5, a.TaskID);
  st->Bind(6, a.Agent).Bind(7, a.CreatedAt);
  if (auto e = st->Run(); !e.ok()) return Wrapf("store approval", e);
  return std::make_pair(std::move(a), true);
}

// Returns one approval by id; an unknown id gives ErrNotFound through NoApproval.
base::Result<Approval> DB::Approval(const base::Context& ctx, std::string_view id) {
  auto lease = pool().Reader(ctx);
  if (!lease.ok()) return Wrapf("read approval", lease.error());
  auto a = LoadApproval(**lease, id);
  if (!a.ok()) return Wrapf("read approval", a.error());
  if (!a->has_value()) return NoApproval();
  return **a;
}

// An empty runID or decision means no filter on that column, so Approvals(ctx, "", "") lists every
// approval in insertion order. An unknown run id yields an empty list, not an error.
base::Result<std::vector<Approval>> DB::Approvals(const base::Context& ctx, std::string_view runID,
                                                  std::string_view decision) {
  if (!decision.empty() && decision != "pending" && decision != "approved" &&
      decision != "rejected") {
    return Invalid("decision must be pending, approved, or rejected");
  }
  auto lease = pool().Reader(ctx);
  if (!lease.ok()) return Wrapf("list approvals", lease.error());
  auto st = (*lease)->Prepare(std::string("SELECT ") + kApprovalColumns +
                              " FROM approval WHERE (?1 = '' OR run_id = ?1) AND "
                              "(?2 = '' OR decision = ?2) ORDER BY rowid");
  if (!st.ok()) return Wrapf("list approvals", st.error());
  st->Bind(1, runID).Bind(2, decision);
  std::vector<ledger::Approval> out;
  for (;;) {
    auto row = st->Step();
    if (!row.ok()) return Wrapf("list approvals", row.error());
    if (!*row) break;
    out.push_back(ReadApproval(*st));
  }
  return out;
}

// Records a decision only once. The verb and past forms are both accepted and stored as approved
// or rejected. The update touches only a pending row and, when a request_hash is given, only a row
// with that hash. Afterwards the row is read again to tell why nothing changed.
base::Result<Approval> DB::DecideApproval(const base::Context& ctx, std::string_view id,
                                          const DecisionInput& in) {
  std::string decision;
  if (in.Decision == "approve" || in.Decision == "approved") {
    decision = "approved";
  } else if (in.Decision == "reject" || in.Decision == "rejected") {
    decision = "rejected";
  } else {
    return Invalid("decision must be approved or rejected");
  }
  if (auto err = checkField("reviewer", in.Reviewer, false); !err.ok()) return err;
  if (auto err = checkField("request_hash", in.RequestHash, false); !err.ok()) return err;

  // The writer lease is scoped to this block, so it ends before Approval takes a reader lease.
  std::int64_t changed = 0;
  {
    auto lease = pool().Writer(ctx);
    if (!lease.ok()) return Wrapf("store decision", lease.error());
    auto st = (*lease)->Prepare(
        "UPDATE approval SET decision = ?2, reviewer = ?3, decided_at = ?4 "
        "WHERE id = ?1 AND decision = 'pending' AND (?5 = '' OR request_hash = ?5)");
    if (!st.ok()) return Wrapf("store decision", st.error());
    std::optional<std::string> reviewer;
    // An empty reviewer is bound as an empty optional rather than as an empty string.
    if (!in.Reviewer.empty()) reviewer = in.Reviewer;
    st->Bind(1, id).Bind(2, decision).Bind(3, reviewer).Bind(4, base::FormatRFC3339(now()));
    st->Bind(5, in.RequestHash);
    if (auto e = st->Run(); !e.ok()) return Wrapf("store decision", e);
    changed = st->Changes();
  }
  auto a = Approval(ctx, id);
  if (!a.ok()) return a.error();
  // Exactly one changed row means this call made the decision. Otherwise, a missing id returns
  // NoApproval from Approval, a row that is still pending means the hash filter excluded it, and
  // any other decision means the approval was already decided, even when it matches the requested
  // one.
  if (changed == 1) return a;
  if (a->Decision == "pending") {
    return NewRunError(ErrConflict, "request_hash does not match the approval");
  }
  return NewRunError(ErrAlreadyDecided,
                     "approval is already " + a->Decision + "; a decision cannot be changed");
}

// Records one cost attribution row for a run. list_price_micros is allowed only for tokens usage
// and must not be negative, and token counts must not be negative either. The run must exist, and
// a given request_usage_id must name a stored request_usage row.
base::Result<Cost> DB::AddCost(const base::Context& ctx, std::string_view runID,
                               const CostInput& in) {
  if (auto e = checkField("agent", in.Agent, true); !e.ok()) return e;
  if (auto e = checkField("phase", in.Phase, true); !e.ok()) return e;
  if (auto e = checkField("task_id", in.TaskID, false); !e.ok()) return e;
  if (auto e = checkField("model", in.Model, false); !e.ok()) return e;
  if (auto e = checkField("request_usage_id", in.RequestUsageID, false); !e.ok()) return e;
  if (in.UsageKind != "tokens" && in.UsageKind != "acp_context_delta" &&
      in.UsageKind != "unmetered") {
    return Invalid("usage_kind must be tokens, acp_context_delta, or unmetered");
  }
  if (in.ListPriceMicros && (in.UsageKind != "tokens" || *in.ListPriceMicros < 0)) {
    return Invalid(
        "list_price_micros must be null unless usage_kind is tokens, and never negative");
  }
  if (in.InputTokens < 0 || in.OutputTokens < 0) {
    return Invalid("token counts must not be negative");
  }
  auto lease = pool().Writer(ctx);
  if (!lease.ok()) return Wrapf("store cost attribution", lease.error());
  Conn& c = **lease;
  auto run = RowExists(c, "SELECT 1 FROM run WHERE id = ?1", runID);
  if (!run.ok()) return Wrapf("read run", run.error());
  if (!*run) return NoRun();
  if (!in.RequestUsageID.empty()) {
    auto usage = RowExists(c, "SELECT 1 FROM request_usage WHERE id = ?1", in.RequestUsageID);
    if (!usage.ok()) return Wrapf("read request usage", usage.error());
    if (!*usage) return Invalid("request_usage_id names no request_usage row");
  }
  Cost out;
  // Each call gets a fresh random ca_ id, so repeating a call stores a second row.
  out.ID = base::RandomHexID("ca_", 8);
  out.RunID = std::string(runID);
  out.CreatedAt = base::FormatRFC3339(now());
  out.Agent = in.Agent;
  if (!in.TaskID.empty()) out.TaskID = in.TaskID;
  out.Phase = in.Phase;
  out.UsageKind = in.UsageKind;
  // An empty model is stored as the text unreported rather than as an empty string.
  out.Model = in.Model.empty() ? "unreported" : in.Model;
  out.InputTokens = in.InputTokens;
  out.OutputTokens = in.OutputTokens;
  out.ListPriceMicros = in.ListPriceMicros;
  if (!in.RequestUsageID.empty()) out.RequestUsageID = in.RequestUsageID;
  auto st = c.Prepare(
      "INSERT INTO cost_attribution (id, run_id, created_at, agent, task_id, phase, usage_kind, "
      "model, input_tokens, output_tokens, list_price_micros, request_usage_id) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
  if (!st.ok()) return Wrapf("store cost attribution", st.error());
  st->Bind(1, out.ID).Bind(2, out.RunID).Bind(3, out.CreatedAt).Bind(4, out.Agent);
  st->Bind(5, out.TaskID).Bind(6, out.Phase).Bind(7, out.UsageKind).Bind(8, out.Model);
  st->Bind(9, out.InputTokens).Bind(10, out.OutputTokens);
  // The optional price becomes either its value or SQL NULL.
  if (out.ListPriceMicros) {
    st->Bind(11, *out.ListPriceMicros);
  } else {
    st->BindNull(11);
  }
  st->Bind(12, out.RequestUsageID);
  if (auto e = st->Run(); !e.ok()) return Wrapf("store cost attribution", e);
  return out;
}

// An unknown run fails with NoRun, so an empty list always means an existing run that has no
// costs.
base::Result<std::vector<Cost>> DB::Costs(const base::Context& ctx, std::string_view runID) {
  auto lease = pool().Reader(ctx);
  if (!lease.ok()) return Wrapf("list cost attribution", lease.error());
  auto run = RowExists(**lease, "SELECT 1 FROM run WHERE id = ?1", runID);
  if (!run.ok()) return Wrapf("read run", run.error());
  if (!*run) return NoRun();
  auto st = (*lease)->Prepare(
      "SELECT id, run_id, created_at, agent, task_id, phase, usage_kind, model, input_tokens, "
      "output_tokens, list_price_micros, request_usage_id FROM cost_attribution "
      "WHERE run_id = ?1 ORDER BY rowid");
  if (!st.ok()) return Wrapf("list cost attribution", st.error());
  st->Bind(1, runID);
  std::vector<Cost> out;
  for (;;) {
    auto row = st->Step();
    if (!row.ok()) return Wrapf("list cost attribution", row.error());
    if (!*row) break;
    Cost c{st->Text(0), st->Text(1), st->Text(2), st->Text(3), st->OptText(4), st->Text(5),
           st->Text(6), st->Text(7), st->Int(8),  st->Int(9),  std::nullopt,   st->OptText(11)};
    // Column 10 is read only when it is not NULL, which keeps ListPriceMicros unset for rows
    // stored without a price.
    if (!st->IsNull(10)) c.ListPriceMicros = st->Int(10);
    out.push_back(std::move(c));
  }
  return out;
}

// Records a tool-permission audit. An approval_id must belong to this same run, not merely exist.
// The tool name, summary and git revision are redacted before storage, and the summary is then cut
// by bound, so the length cap applies to the redacted text.
base::Result<Audit> DB::AddAudit(const base::Context& ctx, std::string_view runID,
                                 const AuditInput& in) {
  if (auto e = checkField("agent", in.Agent, true); !e.ok()) return e;
  if (auto e = checkField("tool_name", in.ToolName, true); !e.ok()) return e;
  if (auto e = checkField("git_revision", in.GitRevision, false); !e.ok()) return e;
  if (auto e = checkField("approval_id", in.ApprovalID, false); !e.ok()) return e;
  if (in.Permission != "denied" && in.Permission != "approved" && in.Permission != "cancelled") {
    return Invalid("permission must be denied, approved, or cancelled");
  }
  auto lease = pool().Writer(ctx);
  if (!lease.ok()) return Wrapf("store audit", lease.error());
  Conn& c = **lease;
  auto run = RowExists(c, "SELECT 1 FROM run WHERE id = ?1", runID);
  if (!run.ok()) return Wrapf("read run", run.error());
  if (!*run) return NoRun();
  if (!in.ApprovalID.empty()) {
    auto found =
        RowExists(c, "SELECT 1 FROM approval WHERE id = ?1 AND run_id = ?2", in.ApprovalID, runID);
    if (!found.ok()) return Wrapf("read approval", found.error());
    if (!*found) return Invalid("approval_id names no approval of this run");
  }
  Audit out;
  out.ID = base::RandomHexID("au_", 8);
  out.RunID = std::string(runID);
  out.CreatedAt = base::FormatRFC3339(now());
  out.Agent = in.Agent;
  out.ToolName = secrets::Redact(in.ToolName);
  out.Permission = in.Permission;
  out.Summary = bound(secrets::Redact(in.Summary));
  out.GitRevision = secrets::Redact(in.GitRevision);
  if (!in.ApprovalID.empty()) out.ApprovalID = in.ApprovalID;
  auto st = c.Prepare(
      "INSERT INTO acp_audit (id, run_id, created_at, agent, tool_name, permission, summary, "
      "git_revision, approval_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  if (!st.ok()) return Wrapf("store audit", st.error());
  st->Bind(1, out.ID).Bind(2, out.RunID).Bind(3, out.CreatedAt).Bind(4, out.Agent);
  st->Bind(5, out.ToolName).Bind(6, out.Permission).Bind(7, out.Summary);
  st->Bind(8, out.GitRevision).Bind(9, out.ApprovalID);
  if (auto e = st->Run(); !e.ok()) return Wrapf("store audit", e);
  return out;
}

// Lists the audits of one run in insertion order. An unknown run gives NoRun, and a run without
// audits gives an empty list.
base::Result<std::vector<Audit>> DB::Audits(const base::Context& ctx, std::string_view runID) {
  auto lease = pool().Reader(ctx);
  if (!lease.ok()) return Wrapf("list audits", lease.error());
  auto run = RowExists(**lease, "SELECT 1 FROM run WHERE id = ?1", runID);
  if (!run.ok()) return Wrapf("read run", run.error());
  if (!*run) return NoRun();
  auto st = (*lease)->Prepare(
      "SELECT id, run_id, created_at, agent, tool_name, permission, summary, git_revision, "
      "approval_id FROM acp_audit WHERE run_id = ?1 ORDER BY rowid");
  if (!st.ok()) return Wrapf("list audits", st.error());
  st->Bind(1, runID);
  std::vector<Audit> out;
  for (;;) {
    auto row = st->Step();
    if (!row.ok()) return Wrapf("list audits", row.error());
    if (!*row) break;
    out.push_back(Audit{st->Text(0), st->Text(1), st->Text(2), st->Text(3), st->Text(4),
                        st->Text(5), st->Text(6), st->Text(7), st->OptText(8)});
  }
  return out;
}

}  // namespace ledger
