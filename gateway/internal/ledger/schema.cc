#include "ledger/schema.h"

#include <string>

#include "ledger/ledger.h"

namespace ledger::internal {

// Value checks are written as OR chains rather than IN lists: SQLite evaluates an
// IN list of three or more values by building a temporary table on every insert
// or update, which costs more than the rest of a request's ledger write.

namespace {

// Both the base CREATE and the rebuild in RelaxWindowUsed expand this list, so a column added here
// reaches both. used carries no NOT NULL, which is the state the rebuild converges on. "limit" is
// quoted because it is an SQL keyword. Macros ignore the enclosing namespace, so the #undef at the
// end of the file is what keeps the name from leaking into anything included later.
#define PLEXMOOR_WINDOW_COLUMNS                                                                    \
  "(\n"                                                                                            \
  "  id TEXT PRIMARY KEY,\n"                                                                       \
  "  plan_id TEXT NOT NULL REFERENCES plan(id),\n"                                                 \
  "  kind TEXT NOT NULL CHECK (kind = '5h' OR kind = '7d' OR kind = 'weekly' OR kind = 'monthly' " \
  "OR kind = 'requests'),\n"                                                                       \
  "  used REAL,\n"                                                                                 \
  "  \"limit\" REAL,\n"                                                                            \
  "  unit TEXT NOT NULL,\n"                                                                        \
  "  resets_at TEXT,\n"                                                                            \
  "  source TEXT NOT NULL,\n"                                                                      \
  "  fidelity TEXT NOT NULL CHECK (fidelity = 'exact' OR fidelity = 'observed' OR fidelity = "     \
  "'estimated'),\n"                                                                                \
  "  observed_at TEXT NOT NULL,\n"                                                                 \
  "  absent INTEGER NOT NULL DEFAULT 0\n"                                                          \
  ")"

}  // namespace

// Every statement uses IF NOT EXISTS, so running this on a file that already has the tables
// changes nothing. These six tables are the version-0 layout that Migrate starts from when
// user_version is 0. The unique index is named after secret_hash, and it keeps that name after
// step 2 renames the column, because SQLite's column rename rewrites the index to follow the
// column.
const char* const kBaseSchema =
    "CREATE TABLE IF NOT EXISTS account (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  provider TEXT NOT NULL,\n"
    "  label TEXT NOT NULL,\n"
    "  tier TEXT NOT NULL CHECK (tier = 'included' OR tier = 'payg' OR tier = 'local')\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS plan (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  account_id TEXT NOT NULL REFERENCES account(id),\n"
    "  name TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS window " PLEXMOOR_WINDOW_COLUMNS
    ";\n"
    "CREATE TABLE IF NOT EXISTS request_usage (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  created_at TEXT NOT NULL,\n"
    "  provider TEXT NOT NULL,\n"
    "  model TEXT NOT NULL,\n"
    "  input_tokens INTEGER NOT NULL,\n"
    "  output_tokens INTEGER NOT NULL,\n"
    "  cached_tokens INTEGER NOT NULL,\n"
    "  list_price_micros INTEGER NOT NULL,\n"
    "  fidelity TEXT NOT NULL DEFAULT 'observed'\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS threshold_event (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  window_id TEXT NOT NULL,\n"
    "  percent INTEGER NOT NULL CHECK (percent = 50 OR percent = 75 OR percent = 90),\n"
    "  resets_at TEXT,\n"
    "  created_at TEXT NOT NULL,\n"
    "  UNIQUE (window_id, percent, resets_at)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS client_key (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  name TEXT NOT NULL,\n"
    "  secret_hash TEXT NOT NULL,\n"
    "  created_at TEXT NOT NULL\n"
    ");\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS client_key_secret_hash ON client_key(secret_hash);\n";

// Migrate runs only the steps numbered above a file's user_version. Editing a step that has
// already shipped therefore never reaches files past it, and those files would differ from new
// ones. Steps 2, 4 and 5 are not guarded by IF NOT EXISTS, so running one of them twice fails. The
// version stamp is what keeps that from happening. The array size must match SchemaVersion,
// because Migrate indexes it by n - 1 up to that value.
const char* const kSteps[5] = {
    // 1: saved configuration.
    "CREATE TABLE IF NOT EXISTS provider_config (\n"
    "  slug TEXT PRIMARY KEY,\n"
    "  enabled INTEGER NOT NULL,\n"
    "  base_url TEXT NOT NULL,\n"
    "  tier TEXT NOT NULL CHECK (tier = 'included' OR tier = 'payg' OR tier = 'local'),\n"
    "  daily_request_cap INTEGER NOT NULL DEFAULT 0,\n"
    "  monthly_request_cap INTEGER NOT NULL DEFAULT 0,\n"
    "  models TEXT NOT NULL DEFAULT '[]',\n"
    "  updated_at TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS routing_profile (\n"
    "  scope TEXT NOT NULL CHECK (scope = 'request' OR scope = 'role' OR scope = 'workflow' OR "
    "scope = 'project' OR scope = 'global'),\n"
    "  scope_key TEXT NOT NULL DEFAULT '',\n"
    "  position INTEGER NOT NULL,\n"
    "  hops TEXT NOT NULL,\n"
    "  updated_at TEXT NOT NULL,\n"
    "  PRIMARY KEY (scope, scope_key)\n"
    ");\n",

    // 2: the key hash column gets its final name; the unique index follows it.
    "ALTER TABLE client_key RENAME COLUMN secret_hash TO key_hash;\n",

    // 3: run records.
    "CREATE TABLE IF NOT EXISTS run (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  project_path TEXT NOT NULL,\n"
    "  goal_hash TEXT NOT NULL,\n"
    "  worktree TEXT NOT NULL DEFAULT '',\n"
    "  status TEXT NOT NULL CHECK (status = 'running' OR status = 'suspended' OR status = "
    "'rejected' OR status = 'completed' OR status = "
    "'failed'),\n"
    "  started_at TEXT NOT NULL,\n"
    "  finished_at TEXT,\n"
    "  updated_at TEXT NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS run_status ON run(status);\n"
    "CREATE TABLE IF NOT EXISTS run_agent (\n"
    "  run_id TEXT NOT NULL REFERENCES run(id),\n"
    "  position INTEGER NOT NULL,\n"
    "  name TEXT NOT NULL,\n"
    "  kind TEXT NOT NULL CHECK (kind IN ('gateway', 'acp')),\n"
    "  model TEXT NOT NULL DEFAULT '',\n"
    "  command TEXT NOT NULL DEFAULT '',\n"
    "  args TEXT NOT NULL DEFAULT '[]',\n"
    "  PRIMARY KEY (run_id, name)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS approval (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  run_id TEXT NOT NULL REFERENCES run(id),\n"
    "  scope TEXT NOT NULL CHECK (scope = 'plan' OR scope = 'task_round' OR scope = "
    "'task_dispatch' OR scope = 'tool_call'),\n"
    "  request_hash TEXT NOT NULL,\n"
    "  task_id TEXT,\n"
    "  agent TEXT,\n"
    "  decision TEXT NOT NULL DEFAULT 'pending' CHECK (decision = 'pending' OR decision = "
    "'approved' OR decision = "
    "'rejected'),\n"
    "  reviewer TEXT,\n"
    "  created_at TEXT NOT NULL,\n"
    "  decided_at TEXT,\n"
    "  CHECK ((decision = 'pending') = (decided_at IS NULL))\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS approval_run ON approval(run_id);\n"
    "CREATE TABLE IF NOT EXISTS cost_attribution (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  run_id TEXT NOT NULL REFERENCES run(id),\n"
    "  created_at TEXT NOT NULL,\n"
    "  agent TEXT NOT NULL,\n"
    "  task_id TEXT,\n"
    "  phase TEXT NOT NULL,\n"
    "  usage_kind TEXT NOT NULL CHECK (usage_kind = 'tokens' OR usage_kind = 'acp_context_delta' "
    "OR usage_kind = "
    "'unmetered'),\n"
    "  model TEXT NOT NULL,\n"
    "  input_tokens INTEGER NOT NULL DEFAULT 0,\n"
    "  output_tokens INTEGER NOT NULL DEFAULT 0,\n"
    "  list_price_micros INTEGER,\n"
    "  request_usage_id TEXT,\n"
    "  CHECK (usage_kind = 'tokens' OR list_price_micros IS NULL)\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS cost_attribution_run ON cost_attribution(run_id);\n"
    "CREATE TABLE IF NOT EXISTS acp_audit (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  run_id TEXT NOT NULL REFERENCES run(id),\n"
    "  created_at TEXT NOT NULL,\n"
    "  agent TEXT NOT NULL,\n"
    "  tool_name TEXT NOT NULL,\n"
    "  permission TEXT NOT NULL CHECK (permission = 'denied' OR permission = 'approved' OR "
    "permission = 'cancelled'),\n"
    "  summary TEXT NOT NULL DEFAULT '',\n"
    "  git_revision TEXT NOT NULL DEFAULT '',\n"
    "  approval_id TEXT\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS acp_audit_run ON acp_audit(run_id);\n",

    // 4: routing receipts.
    "CREATE TABLE route_receipt (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  created_at TEXT NOT NULL,\n"
    "  run_id TEXT REFERENCES run(id),\n"
    "  agent TEXT NOT NULL,\n"
    "  client_id TEXT NOT NULL,\n"
    "  requested_model TEXT NOT NULL,\n"
    "  scope_kind TEXT NOT NULL,\n"
    "  reason TEXT NOT NULL,\n"
    "  outcome TEXT NOT NULL,\n"
    "  usage_id TEXT,\n"
    "  attempts TEXT NOT NULL\n"
    ");\n"
    "CREATE INDEX route_receipt_run ON route_receipt(run_id);\n",

    // 5: client keys limited to local models; existing keys are not limited.
    "ALTER TABLE client_key ADD COLUMN local_only INTEGER NOT NULL DEFAULT 0 "
    "CHECK (local_only IN (0, 1));\n",
};

base::Error RelaxWindowUsed(Conn& conn, const base::Context& ctx) {
  base::Result<std::int64_t> notnull =
      QueryInt(conn, "SELECT \"notnull\" FROM pragma_table_info('window') WHERE name = 'used'");
  // QueryInt reports "no rows in result set" when the window table or its used column does not
  // exist. Only that text is treated as harmless here; any other failure is returned.
  if (!notnull.ok()) {
    // A window table without a used column cannot be relaxed; let the steps and
    // the operations report what is wrong with it.
    if (notnull.error().text() == "no rows in result set") return {};
    return notnull.error();
  }
  // A file that is already relaxed is left untouched, which is why reopening a current ledger
  // rewrites nothing.
  if (*notnull == 0) return {};
  // The create, copy, drop and rename share one transaction. A failure at any point rolls back to
  // the original window table, and no window_relaxed table is left behind.
  return InTx(conn, ctx, [](Conn& c) -> base::Error {
    // The new table takes the name window_relaxed only until the final rename, so the old table
    // and the new one can coexist during the copy.
    if (base::Error err = c.Exec("CREATE TABLE window_relaxed " PLEXMOOR_WINDOW_COLUMNS); !err.ok())
      return err;
    // Both sides of the copy name their columns explicitly. Values are therefore matched by name,
    // not by position, even if the old table declared its columns in another order.
    if (base::Error err = c.Exec(
            "INSERT INTO window_relaxed (id, plan_id, kind, used, \"limit\", unit, resets_at, "
            "source, fidelity, observed_at, absent) SELECT id, plan_id, kind, used, \"limit\", "
            "unit, resets_at, source, fidelity, observed_at, absent FROM window");
        !err.ok())
      return err;
    // The old table must be gone before the rename, because window is the target name.
    if (base::Error err = c.Exec("DROP TABLE window"); !err.ok()) return err;
    return c.Exec("ALTER TABLE window_relaxed RENAME TO window");
  });
}

// A file that has never been stamped reads as version 0, so it receives every step after
// kBaseSchema. Example: at version 2 with SchemaVersion 5, the loop runs steps 3, 4 and 5 in turn.
base::Error Migrate(Conn& conn, const base::Context& ctx) {
  base::Result<std::int64_t> v = QueryInt(conn, "PRAGMA user_version");
  if (!v.ok()) return v.error();
  // A file from a newer gateway is refused before any statement runs, so this build never writes
  // to a layout it does not know.
  if (*v > SchemaVersion) {
    return base::Error::New("ledger user_version " + std::to_string(*v) +
                            " is newer than this gateway (" + std::to_string(SchemaVersion) + ")");
  }
  // No gateway writes a negative version; such a file is left as it is rather
  // than guessed at.
  if (*v < 0) {
    return base::Error::New("ledger user_version " + std::to_string(*v) +
                            " is not a version this gateway knows");
  }
  // Each step commits on its own. If step 4 fails, step 3 and version 3 are already committed, and
  // the next call starts again at 4.
  for (int n = static_cast<int>(*v) + 1; n <= SchemaVersion; ++n) {
    base::Error err = InTx(conn, ctx, [n](Conn& c) -> base::Error {
      if (base::Error e = c.Exec(kSteps[n - 1]); !e.ok()) return e;
      return c.Exec(("PRAGMA user_version = " + std::to_string(n)).c_str());
    });
    // The error text gains a "to version n" prefix, so a caller sees which step failed.
    if (!err.ok()) return Wrapf("to version " + std::to_string(n), err);
  }
  return {};
}

#undef PLEXMOOR_WINDOW_COLUMNS

}  // namespace ledger::internal
