/*
 * Maps the ledger tables run, run_agent, approval and acp_audit into the studio structs through
 * ReadOnlySQLite::readTable. Each call passes the file path, the table name, the SQL, an optional
 * binder for the single ? parameter and a row mapper. Each mapper reads columns by position, so a
 * select list and its mapper must change together. text reads NULL as an empty string, and
 * optionalText reads it as nullopt. runDetail makes three separate readTable calls, one per table.
 */
#include "PlexmoorCore/sqlite_run_reader.h"

#include <sqlite3.h>

#include <functional>
#include <memory>
#include <optional>

#include "PlexmoorCore/json_coding.h"
#include "PlexmoorCore/read_only_sqlite.h"

namespace PlexmoorCore {
namespace {

constexpr const char* kRunColumns =
    "SELECT id, project_path, goal_hash, worktree, status, started_at, finished_at, updated_at "
    "FROM run";
constexpr const char* kApprovalColumns =
    "SELECT id, run_id, scope, request_hash, task_id, agent, decision, reviewer, created_at, "
    "decided_at";

std::optional<std::string> optionalText(sqlite3_stmt* stmt, int column) {
  return optionalColumnText(stmt, column);
}

std::string text(sqlite3_stmt* stmt, int column) { return columnText(stmt, column); }

// The binder holds a reference to value, so the string must outlive the readTable call it is
// passed to. SQLITE_TRANSIENT makes SQLite copy the bytes when binding.
ReadOnlySQLite::Binder bindText(const std::string& value) {
  return [&value](sqlite3_stmt* stmt) {
    return sqlite3_bind_text64(stmt, 1, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  };
}

StudioRun runRow(sqlite3_stmt* s) {
  return StudioRun{text(s, 0), text(s, 1), text(s, 2),         text(s, 3),
                   text(s, 4), text(s, 5), optionalText(s, 6), text(s, 7)};
}

StudioApproval approvalRow(sqlite3_stmt* s) {
  return StudioApproval{text(s, 0),         text(s, 1),         text(s, 2), text(s, 3),
                        optionalText(s, 4), optionalText(s, 5), text(s, 6), optionalText(s, 7),
                        text(s, 8),         optionalText(s, 9)};
}

// The stored JSON array of strings; anything else reads as no arguments.
std::vector<std::string> argsOf(const std::optional<std::string>& stored) {
  // A NULL args column reads as an empty list without any parsing.
  if (!stored) return {};
  try {
    const boost::json::value v = json::parse(*stored);
    std::vector<std::string> out;
    // One non-string element drops the whole list. For example ["a", 1] reads as no arguments, not
    // as ["a"].
    for (const boost::json::value& item : json::asArray(v, "args")) {
      out.push_back(json::asString(item, "arg"));
    }
    return out;
  } catch (const DecodingError&) {
    return {};
  }
}

StudioRunAgent agentRow(sqlite3_stmt* s) {
  return StudioRunAgent{text(s, 0), text(s, 1), text(s, 2), text(s, 3), argsOf(optionalText(s, 4))};
}

StudioAudit auditRow(sqlite3_stmt* s) {
  return StudioAudit{text(s, 0), text(s, 1), text(s, 2), text(s, 3),        text(s, 4),
                     text(s, 5), text(s, 6), text(s, 7), optionalText(s, 8)};
}

}  // namespace

std::vector<StudioRun> SQLiteRunReader::runs(std::int64_t limit) const {
  // SQLite treats a negative LIMIT as no limit. Clamping to 0 makes a negative request return
  // nothing instead of every run.
  const sqlite3_int64 bound = limit < 0 ? 0 : limit;
  // ORDER BY rowid DESC lists the most recently inserted runs first.
  return ReadOnlySQLite::readTable<StudioRun>(
      path, "run", std::string(kRunColumns) + " ORDER BY rowid DESC LIMIT ?",
      [bound](sqlite3_stmt* stmt) { return sqlite3_bind_int64(stmt, 1, bound); }, runRow);
}

StudioRunDetail SQLiteRunReader::runDetail(const std::string& id) const {
  std::vector<StudioRun> found = ReadOnlySQLite::readTable<StudioRun>(
      path, "run", std::string(kRunColumns) + " WHERE id = ?", bindText(id), runRow);
  // An unknown id throws rather than returning an empty detail. The agent and approval reads below
  // run only for a run that exists.
  if (found.empty()) throw RunReadError::notFound(id);
  StudioRunDetail detail;
  detail.run = std::move(found.front());
  // Agents come back in their stored position order, not in insertion order.
  detail.agents = ReadOnlySQLite::readTable<StudioRunAgent>(
      path, "run_agent",
      "SELECT name, kind, model, command, args FROM run_agent WHERE run_id = ? ORDER BY position",
      bindText(id), agentRow);
  detail.approvals = ReadOnlySQLite::readTable<StudioApproval>(
      path, "approval",
      std::string(kApprovalColumns) + " FROM approval WHERE run_id = ? ORDER BY rowid",
      bindText(id), approvalRow);
  return detail;
}

// No parameter is bound, hence the null binder. Under SQLite's default binary collation the match
// on 'pending' is case-sensitive.
std::vector<StudioApproval> SQLiteRunReader::pendingApprovals() const {
  return ReadOnlySQLite::readTable<StudioApproval>(
      path, "approval",
      std::string(kApprovalColumns) + " FROM approval WHERE decision = 'pending' ORDER BY rowid",
      nullptr, approvalRow);
}

// Returns the rows for one run in insertion order. A run id with no rows gives an empty list.
std::vector<StudioAudit> SQLiteRunReader::audit(const std::string& runID) const {
  return ReadOnlySQLite::readTable<StudioAudit>(
      path, "acp_audit",
      "SELECT id, run_id, created_at, agent, tool_name, permission, "
      "summary, git_revision, approval_id\n"
      "FROM acp_audit WHERE run_id = ? ORDER BY rowid",
      bindText(runID), auditRow);
}

}  // namespace PlexmoorCore
