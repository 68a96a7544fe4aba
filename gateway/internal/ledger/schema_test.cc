/*
 * Checks the ledger's file format and its store connections. Each test builds a file, often
 * written directly through RawDB to reproduce an older layout, then opens it through DB and
 * inspects the result with a second RawDB. The schema tests cover a new file's tables, indexes,
 * mode and journal, migration from every earlier version, the window relaxation, unchanged
 * reopens, and refusal of failing, negative and newer versions. The store tests check that a
 * context deadline or cancellation stops work with the context's own error, and that RunError
 * keeps both its message and its kind.
 */
#include "ledger/schema.h"

#include <sys/stat.h>

#include <chrono>
#include <string>

#include "base/context.h"
#include "ledger/ledger.h"
#include "ledger/ledger_testing.h"
#include "ledger/store.h"

namespace ledger {
namespace {

using testing::MustOpen;
using testing::RawDB;
using testing::TempDir;

// Masking with 0777 keeps only the permission bits. A regular file with st_mode 0100600 therefore
// yields 0600.
int FileMode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return static_cast<int>(st.st_mode & 0777);
}

// Builds a ledger file as a gateway of schema version `version` left it, with one
// row in every table that version has.
void BuildFixture(const std::string& path, int version) {
  // Replays kBaseSchema and steps 1..version with no transactions, then stamps the version. This
  // reproduces the layout that Migrate leaves at that version.
  RawDB raw(path);
  raw.Exec(internal::kBaseSchema);
  for (int n = 1; n <= version; ++n) raw.Exec(internal::kSteps[n - 1]);
  raw.Exec("PRAGMA user_version = " + std::to_string(version));
  // Step 2 renames the column, so an insert that names it must use the name that version had.
  const std::string hash_col = version >= 2 ? "key_hash" : "secret_hash";
  // Every base table gets one row, given in declared column order. Later tests check these rows
  // after migration, for example the window's used value of 12.5.
  raw.Exec(
      "INSERT INTO account VALUES ('acct', 'openai', 'Work', 'payg');"
      "INSERT INTO plan VALUES ('plan', 'acct', 'Team');"
      "INSERT INTO window VALUES ('win', 'plan', '5h', 12.5, 100, 'requests', "
      "'2026-03-08T00:00:00Z', 'manual', 'exact', '2026-03-07T10:00:00Z', 0);"
      "INSERT INTO request_usage VALUES ('ru_1', '2026-03-07T10:00:00Z', 'openai', 'gpt-4.1', "
      "10, 20, 0, 180, 'observed');"
      "INSERT INTO threshold_event VALUES ('te_1', 'win', 50, NULL, '2026-03-07T10:00:00Z');"
      "INSERT INTO client_key (id, name, " +
      hash_col + ", created_at) VALUES ('ck_1', 'cli', '" + std::string(64, 'a') +
      "', '2026-03-07T10:00:00Z');");
  // provider_config and routing_profile exist only from step 1, so earlier fixtures leave them
  // out.
  if (version >= 1) {
    raw.Exec(
        "INSERT INTO provider_config VALUES ('openai', 1, 'https://example.test/v1', 'payg', 5, 0, "
        "'[\"gpt-4.1\"]', '2026-03-07T10:00:00Z');"
        "INSERT INTO routing_profile VALUES ('global', '', 0, "
        "'[{\"provider\":\"openai\",\"model\":\"gpt-4.1\",\"tier\":\"payg\","
        "\"allow_paid_fallback\":false}]', '2026-03-07T10:00:00Z');");
  }
  // Only the required run columns are named, so the defaults for worktree and finished_at fill the
  // rest.
  if (version >= 3) {
    raw.Exec(
        "INSERT INTO run (id, project_path, goal_hash, status, started_at, updated_at) VALUES "
        "('run_a', '/work/app', 'abc', 'running', '2026-03-07T10:00:00Z', "
        "'2026-03-07T10:00:00Z');");
  }
  // run_id is NULL, which the nullable foreign key accepts without a matching run row.
  if (version >= 4) {
    raw.Exec(
        "INSERT INTO route_receipt VALUES ('rr_1', '2026-03-07T10:00:00.5Z', NULL, '', '', "
        "'gpt-4.1', '', '', 'served', NULL, '[]');");
  }
}

// A file that did not exist is created with owner-only permissions, uses write-ahead logging, and
// reaches the newest version with all 14 tables.
TEST(SchemaTest, NewFileIsCompleteAndPrivate) {
  TempDir dir;
  const std::string path = dir.File("ledger.sqlite");
  std::unique_ptr<DB> db = MustOpen(path);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(FileMode(path), 0600);

  RawDB raw(path);
  EXPECT_EQ(raw.One("PRAGMA user_version"), "5");
  EXPECT_EQ(raw.One("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw.Rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            (std::vector<std::string>{"account", "acp_audit", "approval", "client_key",
                                      "cost_attribution", "plan", "provider_config",
                                      "request_usage", "route_receipt", "routing_profile", "run",
                                      "run_agent", "threshold_event", "window"}));
  EXPECT_EQ(raw.Rows("SELECT name FROM pragma_table_info('client_key') ORDER BY cid"),
            (std::vector<std::string>{"id", "name", "key_hash", "created_at", "local_only"}));
  // The index keeps its original name but now covers key_hash, so hash uniqueness holds across the
  // rename.
  EXPECT_EQ(raw.One("SELECT \"unique\" FROM pragma_index_list('client_key') "
                    "WHERE name = 'client_key_secret_hash'"),
            "1");
  EXPECT_EQ(raw.Rows("SELECT name FROM pragma_index_info('client_key_secret_hash')"),
            (std::vector<std::string>{"key_hash"}));
  // Names starting with sqlite_ are SQLite's automatic indexes for primary keys and UNIQUE
  // constraints, so they are excluded. That leaves only the indexes the schema creates.
  EXPECT_EQ(raw.Rows("SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE "
                     "'sqlite_%' ORDER BY name"),
            (std::vector<std::string>{"acp_audit_run", "approval_run", "client_key_secret_hash",
                                      "cost_attribution_run", "route_receipt_run", "run_status"}));
  // On a fresh file, used must already be nullable, so RelaxWindowUsed finds nothing to rebuild.
  EXPECT_EQ(raw.One("SELECT \"notnull\" FROM pragma_table_info('window') WHERE name = 'used'"),
            "0");
  EXPECT_TRUE(db->Close().ok());
}

// The file exists before the ledger opens it, with a mode chosen by its owner. Opening must keep
// that mode and not force 0600.
TEST(SchemaTest, ExistingFileKeepsItsMode) {
  TempDir dir;
  const std::string path = dir.File("ledger.sqlite");
  {
    RawDB raw(path);
    raw.Exec("PRAGMA user_version = 0");
  }
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  std::unique_ptr<DB> db = MustOpen(path);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(FileMode(path), 0640);
}

// The parent directory does not exist, so the open fails. rfind with position 0 checks that the
// error text starts with the "open ledger: " prefix.
TEST(SchemaTest, OpenFailsOnUnusablePath) {
  TempDir dir;
  base::Result<std::unique_ptr<DB>> db = DB::Open(dir.File("missing/ledger.sqlite"));
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().text().rfind("open ledger: ", 0), 0u) << db.error().text();
}

// SQLite enforces foreign keys only on connections that turn them on. A window pointing at a
// missing plan must therefore fail through the ledger's own connection.
TEST(SchemaTest, ConnectionsEnforceForeignKeys) {
  TempDir dir;
  std::unique_ptr<DB> db = MustOpen(dir.File("ledger.sqlite"));
  ASSERT_NE(db, nullptr);
  Window w;
  w.ID = "w";
  w.PlanID = "no-such-plan";
  w.Kind = "5h";
  w.Unit = "percent";
  w.Source = "manual";
  w.Fidelity = "exact";
  w.Used = 1;
  base::Result<std::vector<ThresholdEvent>> r = db->PutWindow(base::Context::Background(), w);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "store window: FOREIGN KEY constraint failed");
}

// Covers every version from 0 up to one below SchemaVersion, so a new step must keep all older
// files migrating with their rows.
TEST(SchemaTest, EveryOlderVersionMigratesWithRowsKept) {
  for (int version = 0; version < SchemaVersion; ++version) {
    SCOPED_TRACE("version " + std::to_string(version));
    TempDir dir;
    const std::string path = dir.File("ledger.sqlite");
    BuildFixture(path, version);
    std::unique_ptr<DB> db = MustOpen(path);
    ASSERT_NE(db, nullptr);
    const base::Context ctx = base::Context::Background();

    RawDB raw(path);
    EXPECT_EQ(raw.One("PRAGMA user_version"), "5");
    EXPECT_EQ(raw.One("SELECT count(*) FROM sqlite_master WHERE type = 'table'"), "14");
    // One joins the columns with '|'. local_only reads 0 because step 5 adds the column with
    // default 0, so existing keys come out unlimited.
    EXPECT_EQ(raw.One("SELECT id, key_hash, local_only FROM client_key"),
              "ck_1|" + std::string(64, 'a') + "|0");

    base::Result<std::vector<ClientKey>> keys = db->ListClientKeys(ctx);
    ASSERT_TRUE(keys.ok()) << keys.error().text();
    ASSERT_EQ(keys->size(), 1u);
    EXPECT_FALSE((*keys)[0].LocalOnly);
    base::Result<std::vector<Window>> windows = db->Windows(ctx);
    ASSERT_TRUE(windows.ok());
    ASSERT_EQ(windows->size(), 1u);
    EXPECT_EQ((*windows)[0].Used, 12.5);
    base::Result<std::vector<RequestUsage>> usage = db->RequestUsages(ctx, 10);
    ASSERT_TRUE(usage.ok());
    EXPECT_EQ(usage->size(), 1u);
    EXPECT_EQ(raw.One("SELECT count(*) FROM threshold_event"), "1");
    // The count is 1 only where the fixture could insert a row, that is, version 1 or later. It is
    // 0 where step 1 created the table empty during migration.
    EXPECT_EQ(raw.One("SELECT count(*) FROM provider_config"), version >= 1 ? "1" : "0");
    EXPECT_EQ(raw.One("SELECT count(*) FROM routing_profile"), version >= 1 ? "1" : "0");
    EXPECT_EQ(raw.One("SELECT count(*) FROM run"), version >= 3 ? "1" : "0");
    EXPECT_EQ(raw.One("SELECT count(*) FROM route_receipt"), version >= 4 ? "1" : "0");
    // The key still verifies by its hash after the column rename.
    EXPECT_EQ(
        raw.One("SELECT count(*) FROM client_key WHERE key_hash = '" + std::string(64, 'a') + "'"),
        "1");
  }
}

// Builds a window table by hand with used declared NOT NULL and no CHECK constraints. The rows
// cover a NULL limit, a NULL resets_at and absent = 1, so the copy must carry every kind of value.
TEST(SchemaTest, NotNullUsedIsRelaxedBeforeTheSteps) {
  TempDir dir;
  const std::string path = dir.File("ledger.sqlite");
  {
    RawDB raw(path);
    raw.Exec(
        "CREATE TABLE account (id TEXT PRIMARY KEY, provider TEXT NOT NULL, label TEXT NOT NULL, "
        "tier TEXT NOT NULL CHECK (tier IN ('included', 'payg', 'local')));"
        "CREATE TABLE plan (id TEXT PRIMARY KEY, account_id TEXT NOT NULL REFERENCES account(id), "
        "name TEXT NOT NULL);"
        "CREATE TABLE window (id TEXT PRIMARY KEY, plan_id TEXT NOT NULL REFERENCES plan(id), "
        "kind TEXT NOT NULL, used REAL NOT NULL, \"limit\" REAL, unit TEXT NOT NULL, "
        "resets_at TEXT, source TEXT NOT NULL, fidelity TEXT NOT NULL, observed_at TEXT NOT NULL, "
        "absent INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO account VALUES ('a', 'anthropic', 'Claude', 'included');"
        "INSERT INTO plan VALUES ('p', 'a', 'Max');"
        "INSERT INTO window VALUES ('w1', 'p', '5h', 40, 100, 'percent', "
        "'2026-03-07T15:00:00Z', 'claude-statusline', 'exact', '2026-03-07T11:00:00Z', 0);"
        "INSERT INTO window VALUES ('w2', 'p', '7d', 7, NULL, 'percent', NULL, "
        "'claude-statusline', 'observed', '2026-03-07T11:00:00Z', 1);");
  }
  std::unique_ptr<DB> db = MustOpen(path);
  ASSERT_NE(db, nullptr);
  RawDB raw(path);
  EXPECT_EQ(raw.One("SELECT \"notnull\" FROM pragma_table_info('window') WHERE name = 'used'"),
            "0");
  // REAL columns print with a decimal point, so the integers 40, 100 and 7 read back as 40.0,
  // 100.0 and 7.0.
  EXPECT_EQ(raw.Rows("SELECT * FROM window ORDER BY id"),
            (std::vector<std::string>{"w1|p|5h|40.0|100.0|percent|2026-03-07T15:00:00Z|"
                                      "claude-statusline|exact|2026-03-07T11:00:00Z|0",
                                      "w2|p|7d|7.0|NULL|percent|NULL|claude-statusline|observed|"
                                      "2026-03-07T11:00:00Z|1"}));
  // The temporary table must be gone once the rename is done.
  EXPECT_EQ(raw.One("SELECT count(*) FROM sqlite_master WHERE name = 'window_relaxed'"), "0");

  // This window leaves Used unset, and its row must store NULL. The old NOT NULL column would have
  // rejected the insert.
  Window w;
  w.ID = "w3";
  w.PlanID = "p";
  w.Kind = "weekly";
  w.Unit = "percent";
  w.Source = "manual";
  w.Fidelity = "estimated";
  w.Absent = true;
  base::Result<std::vector<ThresholdEvent>> put = db->PutWindow(base::Context::Background(), w);
  ASSERT_TRUE(put.ok()) << put.error().text();
  EXPECT_EQ(raw.One("SELECT used FROM window WHERE id = 'w3'"), "NULL");
}

// Compares the full type, name and SQL text of every schema object across two opens. kBaseSchema
// and Migrate must both leave a current file exactly as it is.
TEST(SchemaTest, ReopeningChangesNothing) {
  TempDir dir;
  const std::string path = dir.File("ledger.sqlite");
  std::string before;
  {
    std::unique_ptr<DB> db = MustOpen(path);
    ASSERT_NE(db, nullptr);
    RawDB raw(path);
    for (const std::string& row :
         raw.Rows("SELECT type, name, sql FROM sqlite_master ORDER BY name"))
      before += row + "\n";
  }
  std::unique_ptr<DB> db = MustOpen(path);
  ASSERT_NE(db, nullptr);
  RawDB raw(path);
  std::string after;
  for (const std::string& row : raw.Rows("SELECT type, name, sql FROM sqlite_master ORDER BY name"))
    after += row + "\n";
  EXPECT_EQ(after, before);
  EXPECT_EQ(raw.One("PRAGMA user_version"), "5");
}

// Adds a stray route_receipt to a version-2 file. Step 3 succeeds and step 4 fails on the existing
// table.
TEST(SchemaTest, FailingStepLeavesTheFileAtItsLastStep) {
  TempDir dir;
  const std::string path = dir.File("ledger.sqlite");
  BuildFixture(path, 2);
  {
    // Step 4 creates route_receipt without IF NOT EXISTS, so a stray table fails it.
    RawDB raw(path);
    raw.Exec("CREATE TABLE route_receipt (id TEXT)");
  }
  // The failure repeats the same way on a second open, because the failed step was rolled back and
  // nothing after step 3 was recorded.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    base::Result<std::unique_ptr<DB>> db = DB::Open(path);
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().text(),
              "migrate ledger: to version 4: table route_receipt already exists");
    RawDB raw(path);
    EXPECT_EQ(raw.One("PRAGMA user_version"), "3");  // step 3 stays applied
    EXPECT_EQ(raw.One("SELECT count(*) FROM sqlite_master WHERE name = 'run'"), "1");
    // The index that step 4 creates after its table is absent too, so the whole step rolled back,
    // not just its first statement.
    EXPECT_EQ(raw.One("SELECT count(*) FROM sqlite_master WHERE name = 'route_receipt_run'"), "0");
  }
  {
    RawDB raw(path);
    raw.Exec("DROP TABLE route_receipt");
  }
  // Removing the obstacle is enough: the next open continues from the stamped version 3 up to 5.
  std::unique_ptr<DB> db = MustOpen(path);  // resumes from version 3
  ASSERT_NE(db, nullptr);
  RawDB raw(path);
  EXPECT_EQ(raw.One("PRAGMA user_version"), "5");
}

// A negative user_version is refused before any step runs, so the fixture's version-3 tables stay
// as they were.
TEST(SchemaTest, NegativeVersionIsRefusedUntouched) {
  TempDir dir;
  const std::string path = dir.File("ledger.sqlite");
  BuildFixture(path, 3);
  RawDB(path).Exec("PRAGMA user_version = -1");
  base::Result<std::unique_ptr<DB>> db = DB::Open(path);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().text(),
            "migrate ledger: ledger user_version -1 is not a version this gateway knows");
  RawDB raw(path);
  EXPECT_EQ(raw.One("PRAGMA user_version"), "-1");
  EXPECT_EQ(raw.One("SELECT count(*) FROM sqlite_master WHERE name = 'route_receipt'"), "0");
}

// Builds a version-6 file whose window has used NOT NULL and an extra column. The open must be
// refused and leave every object's SQL and its data unchanged.
TEST(SchemaTest, NewerFileIsRefusedUntouched) {
  TempDir dir;
  const std::string path = dir.File("ledger.sqlite");
  BuildFixture(path, 5);
  std::string schema_before;
  {
    RawDB raw(path);
    // A future window table with used still NOT NULL and a column this build does
    // not know; the relaxation must not rebuild it.
    raw.Exec(
        "DROP TABLE window;"
        "CREATE TABLE window (id TEXT PRIMARY KEY, plan_id TEXT NOT NULL, kind TEXT NOT NULL, "
        "used REAL NOT NULL, \"limit\" REAL, unit TEXT NOT NULL, resets_at TEXT, "
        "source TEXT NOT NULL, fidelity TEXT NOT NULL, observed_at TEXT NOT NULL, "
        "absent INTEGER NOT NULL DEFAULT 0, future TEXT);"
        "INSERT INTO window VALUES ('w', 'plan', '5h', 1, 2, 'u', NULL, 's', 'exact', 'o', 0, 'x');"
        "PRAGMA user_version = 6;");
    for (const std::string& row : raw.Rows("SELECT sql FROM sqlite_master ORDER BY name"))
      schema_before += row + "\n";
  }
  base::Result<std::unique_ptr<DB>> db = DB::Open(path);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().text(),
            "migrate ledger: ledger user_version 6 is newer than this gateway (5)");
  RawDB raw(path);
  EXPECT_EQ(raw.One("PRAGMA user_version"), "6");
  std::string schema_after;
  for (const std::string& row : raw.Rows("SELECT sql FROM sqlite_master ORDER BY name"))
    schema_after += row + "\n";
  EXPECT_EQ(schema_after, schema_before);
  EXPECT_EQ(raw.One("SELECT future FROM window"), "x");
}

// The recursive query would count two billion rows. The progress handler, which checks the context
// every kProgressSteps virtual-machine steps, interrupts it after 50 ms. ErrorFor reports the
// context's deadline error instead of SQLite's interrupt, and the five-second bound shows the
// query really stopped early.
TEST(StoreTest, ExpiredDeadlineInterruptsAStatement) {
  TempDir dir;
  const std::string path = dir.File("ledger.sqlite");
  std::unique_ptr<DB> db = MustOpen(path);
  ASSERT_NE(db, nullptr);
  const base::Context ctx =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  // The lease sets ctx on the connection, and that is the context the progress handler reads.
  base::Result<internal::Lease> lease = db->pool().Reader(ctx);
  ASSERT_TRUE(lease.ok());
  const auto start = std::chrono::steady_clock::now();
  base::Result<std::int64_t> n = internal::QueryInt(
      **lease,
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000000000) "
      "SELECT count(*) FROM c");
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().Is(base::kDeadlineExceeded)) << n.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A context cancelled before the call must fail a write and a read with kCanceled itself, not with
// some other error.
TEST(StoreTest, DoneContextFailsOperationsWithItsError) {
  TempDir dir;
  std::unique_ptr<DB> db = MustOpen(dir.File("ledger.sqlite"));
  ASSERT_NE(db, nullptr);
  const base::Context ctx = base::Context::WithCancel(base::Context::Background());
  ctx.Cancel();
  ProxiedRequest req;
  req.Provider = "openai";
  req.Model = "gpt-4.1";
  req.DailyRequestCap = 5;
  base::Result<ProxiedRecord> rec = db->RecordProxied(ctx, req);
  ASSERT_FALSE(rec.ok());
  EXPECT_TRUE(rec.error().Is(base::kCanceled)) << rec.error().text();
  base::Result<std::vector<ClientKey>> keys = db->ListClientKeys(ctx);
  ASSERT_FALSE(keys.ok());
  EXPECT_TRUE(keys.error().Is(base::kCanceled)) << keys.error().text();
  // The ledger is still usable with a live context.
  EXPECT_TRUE(db->RecordProxied(base::Context::Background(), req).ok());
}

// A RunError shows only its message, while Is and As still expose its kind. Here ErrNotFound
// matches and ErrConflict does not.
TEST(StoreTest, RunErrorShowsItsMessageAndWrapsItsKind) {
  base::Error err = NewRunError(ErrNotFound, "no run with that id");
  EXPECT_EQ(err.text(), "no run with that id");
  EXPECT_TRUE(err.Is(ErrNotFound));
  EXPECT_FALSE(err.Is(ErrConflict));
  const RunError* re = base::As<RunError>(err);
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->msg, "no run with that id");
  EXPECT_TRUE(re->kind.Is(ErrNotFound));
  // The texts of these sentinel errors are checked word for word.
  EXPECT_EQ(ErrNotLedger.text(), "file is not an intact plexmoor ledger");
  EXPECT_EQ(ErrExists.text(), "backup path already exists");
}

}  // namespace
}  // namespace ledger
