/*
 * Tests the ledger's backup, inspection, restore and sweep of staged restore files. It drives the
 * live ledger of the LedgerTest fixture and compares it, through a raw connection, with files
 * written beside it. Fill seeds rows through the ledger's own API, Backup writes a copy into the
 * fixture's temporary directory, and Dump reads every table of kAllTables in rowid order, so two
 * files compare as their whole contents. Each failing restore case then checks that the live dump
 * is unchanged and that no .restore- entry is left in the temporary directory. The last two tests
 * call RemoveStagedRestores on a separate temporary directory, without a ledger.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "ledger/file.h"
#include "ledger/ledger.h"
#include "ledger/ledger_testing.h"
#include "ledger/schema.h"
#include "ledger/store.h"

namespace ledger {
namespace {

using testing::LedgerTest;
using testing::RawDB;

// The tables that Dump reads and that inspection is expected to count. Its size is compared with
// the Rows map of a FileInfo, so a table that exists in the schema but is missing here makes that
// check fail.
const std::vector<std::string> kAllTables = {
    "account", "acp_audit",       "approval",        "client_key",    "cost_attribution",
    "plan",    "provider_config", "request_usage",   "route_receipt", "routing_profile",
    "run",     "run_agent",       "threshold_event", "window"};

// Reads the file as raw bytes. If the file cannot be opened, nothing is streamed and the result is
// an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  // Creates or truncates the file. The temporary stream is flushed and closed at the end of the
  // statement.
  std::ofstream(path, std::ios::binary) << text;
}

bool Exists(const std::string& path) {
  struct stat st {};
  // Uses lstat rather than stat, so a link is not followed and a dangling symlink still counts as
  // present. Tests use this to prove that no file, sidecar or link is left behind.
  return ::lstat(path.c_str(), &st) == 0;
}

// Every row of every table in insertion order, as text: the whole content.
std::map<std::string, std::vector<std::string>> Dump(const std::string& path) {
  RawDB raw(path);
  std::map<std::string, std::vector<std::string>> out;
  for (const std::string& t : kAllTables) {
    // Each name is quoted so it is read as an identifier. Ordering by rowid makes the comparison
    // sensitive to insertion order as well as content, so a restore that puts back the same rows
    // in another order fails.
    out[t] = raw.Rows("SELECT * FROM \"" + t + "\" ORDER BY rowid");
  }
  return out;
}

// The names in dir that begin with prefix.
std::vector<std::string> Entries(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  // Lists only the top level of dir, in the iterator's unspecified order. Callers only test
  // whether the result is empty.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  return out;
}

// Fixture over LedgerTest. Its db_, ctx_, path_ and dir_ are the live ledger, its context, the
// ledger's file and a temporary directory for copies.
class BackupTest : public LedgerTest {
 protected:
  // Rows in most tables, ids random, so that insertion order is not id order.
  void Fill(int runs) {
    // Each call saves the same provider config, creates a client key, records three proxied
    // requests, and then, per run, creates a run with one agent and a cost whose InputTokens is
    // the loop index, so rows of different runs differ. An ASSERT failing here returns only from
    // Fill, not from the calling test.
    provider::Config cfg;
    cfg.Slug = "openai";
    cfg.Enabled = true;
    cfg.BaseURL = "https://api.openai.com/v1";
    cfg.Tier = "payg";
    cfg.Models = {"gpt-4.1"};
    ASSERT_TRUE(db_->SaveProviderConfig(ctx_, cfg).ok());
    ASSERT_TRUE(db_->CreateClientKey(ctx_, "cli").ok());
    ProxiedRequest req;
    req.Provider = "openai";
    req.Model = "gpt-4.1";
    req.Input = 100;
    req.Output = 20;
    req.Tier = "payg";
    req.DailyRequestCap = 4;
    // Three records per Fill, so after one Fill the inspection test expects a request_usage count
    // of 3.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(db_->RecordProxied(ctx_, req).ok());
    for (int i = 0; i < runs; ++i) {
      RunInput in;
      in.ProjectPath = "/work/app";
      in.Goal = "goal " + std::to_string(i);
      in.Status = "suspended";
      in.Agents = {RunAgent{"coordinator", "gateway", "gpt-4.1", "", {}}};
      base::Result<ledger::Run> run = db_->CreateRun(ctx_, in);
      ASSERT_TRUE(run.ok()) << run.error().text();
      CostInput cost;
      cost.Agent = "coordinator";
      cost.Phase = "plan";
      cost.UsageKind = "tokens";
      cost.Model = "gpt-4.1";
      cost.InputTokens = i;
      ASSERT_TRUE(db_->AddCost(ctx_, run->ID, cost).ok());
    }
  }

  // Returns the path even when the backup failed. EXPECT rather than ASSERT lets the test go on,
  // and it then fails on the missing file.
  std::string Backup(const std::string& name) {
    std::string path = dir_.File(name);
    base::Error err = db_->Backup(ctx_, path);
    EXPECT_TRUE(err.ok()) << err.text();
    return path;
  }
};

TEST_F(BackupTest, BackupIsAPrivateSingleFileCopy) {
  Fill(3);
  const std::string path = Backup("copy.sqlite");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the permission bits are compared: 0600 is read and write for the owner and nothing for
  // group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No -wal or -shm sidecar: the copy is complete in one file.
  EXPECT_FALSE(Exists(path + "-wal"));
  EXPECT_FALSE(Exists(path + "-shm"));
  {
    RawDB raw(path);
    // The copy is in rollback-journal delete mode, while the live ledger stays in WAL mode, as the
    // restore test checks.
    EXPECT_EQ(raw.One("PRAGMA journal_mode"), "delete");
    EXPECT_EQ(raw.One("PRAGMA integrity_check"), "ok");
    // 5 is the schema version of a current ledger in these tests. BuildVersion2 makes an older
    // file, and the refusal cases use 6 and -1.
    EXPECT_EQ(raw.One("PRAGMA user_version"), "5");
  }
  // The copy holds the same rows, in the same order, as the live file.
  EXPECT_EQ(Dump(path), Dump(path_));
}

TEST_F(BackupTest, BackupNeverOverwrites) {
  const std::string path = dir_.File("taken.sqlite");
  // Text that is not a ledger, so the later read proves the existing file was kept byte for byte,
  // not merely that an error came back.
  WriteFile(path, "keep me");
  base::Error err = db_->Backup(ctx_, path);
  EXPECT_TRUE(err.Is(ErrExists)) << err.text();
  EXPECT_EQ(err.text(), "backup path already exists");
  EXPECT_EQ(ReadAll(path), "keep me");
}

TEST_F(BackupTest, FailedBackupLeavesNothing) {
  // The three cases must fail before any file appears at their path: a '?' in the name, a parent
  // directory that does not exist, and a context cancelled before the call. None may report
  // ErrExists, since nothing was there beforehand.
  struct Case {
    const char* name;
    std::string path;
    bool cancel;
    std::string want_prefix;
  } cases[] = {
      {"question mark", dir_.File("a?b.sqlite"), false, "backup path must not contain '?'"},
      {"missing directory", dir_.File("none/b.sqlite"), false, "create backup: open "},
      {"cancelled copy", dir_.File("c.sqlite"), true, "backup ledger: context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh cancellable child context per case, so cancelling it leaves ctx_ and the next case
    // untouched.
    base::Context ctx = base::Context::WithCancel(ctx_);
    if (c.cancel) ctx.Cancel();
    base::Error err = db_->Backup(ctx, c.path);
    ASSERT_FALSE(err.ok());
    // rfind from position 0 can only match at the start, so this is a prefix check. The rest of
    // the message, such as the system's error text, is not pinned.
    EXPECT_EQ(err.text().rfind(c.want_prefix, 0), 0u) << err.text();
    EXPECT_FALSE(err.Is(ErrExists));
    EXPECT_FALSE(Exists(c.path));
  }
}

TEST_F(BackupTest, InspectReportsWithoutChanging) {
  Fill(2);
  const std::string path = Backup("copy.sqlite");
  // The byte image is taken before inspection, so the compare afterwards proves InspectFile
  // changed nothing in the file.
  const std::string before = ReadAll(path);
  base::Result<FileInfo> info = InspectFile(ctx_, path);
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_EQ(info->Path, path);
  // Bytes is the file's size on disk.
  EXPECT_EQ(info->Bytes, static_cast<std::int64_t>(before.size()));
  EXPECT_EQ(info->UserVersion, 5);
  EXPECT_EQ(info->Integrity, "ok");
  EXPECT_EQ(info->Rows.size(), kAllTables.size());
  // Fill(2) makes two runs and three proxied requests, hence the counts 2 and 3.
  EXPECT_EQ(info->Rows["run"], 2);
  EXPECT_EQ(info->Rows["request_usage"], 3);
  EXPECT_EQ(ReadAll(path), before);
  // No -wal appears, so inspection left no sidecar beside the copy.
  EXPECT_FALSE(Exists(path + "-wal"));
  // The rows map is written with sorted keys: the input order b, a comes out as a, b, so the JSON
  // is stable whatever the insertion order.
  EXPECT_EQ(
      ToJSON(FileInfo{"/h/b.sqlite", 10, 5, "ok", {{"b", 2}, {"a", 1}}}),
      R"({"path":"/h/b.sqlite","bytes":10,"user_version":5,"integrity":"ok","rows":{"a":1,"b":2}})");

  // The counts taken from the fresh backup must equal the live ledger's counts, table for table.
  base::Result<RowCounts> live = db_->TableCounts(ctx_);
  ASSERT_TRUE(live.ok()) << live.error().text();
  EXPECT_EQ(*live, info->Rows);
}

TEST_F(BackupTest, InspectRefusesWhatIsNotALedger) {
  const std::string text = dir_.File("notes.txt");
  // Plain text can be read as a file but not as a ledger, so the error is ErrNotLedger. A missing
  // file instead fails at stat and is a file error.
  WriteFile(text, "these are not the rows you are looking for\n");
  base::Result<FileInfo> info = InspectFile(ctx_, text);
  ASSERT_FALSE(info.ok());
  EXPECT_TRUE(info.error().Is(ErrNotLedger)) << info.error().text();
  EXPECT_EQ(info.error().text().rfind("file is not an intact plexmoor ledger: ", 0), 0u);

  info = InspectFile(ctx_, dir_.File("missing.sqlite"));
  ASSERT_FALSE(info.ok());
  EXPECT_FALSE(info.error().Is(ErrNotLedger));
  EXPECT_EQ(info.error().text(),
            "stat " + dir_.File("missing.sqlite") + ": no such file or directory");
}

TEST_F(BackupTest, RestoreGivesBackExactlyTheBackedUpRows) {
  Fill(4);
  const std::string path = Backup("copy.sqlite");
  const auto backed_up = Dump(path_);
  // Runs are read through the API before and after, so the restore is also checked as the ledger's
  // own readers see it, not only as raw rows.
  base::Result<std::vector<ledger::Run>> runs_before = db_->Runs(ctx_, "", 100);
  ASSERT_TRUE(runs_before.ok());

  // Changes after the backup: more rows, fewer rows, changed rows.
  Fill(2);
  ASSERT_TRUE(db_->CreateClientKey(ctx_, "later").ok());
  // A raw delete and update go around the API, giving missing and changed rows that Fill alone
  // cannot produce.
  RawDB(path_).Exec("DELETE FROM request_usage WHERE rowid = 1; UPDATE account SET label = 'x'");
  // Guards against the later equality being trivially true.
  ASSERT_NE(Dump(path_), backed_up);

  // The third argument is the directory where the restore stages its copy. The check below expects
  // no staged entry to be left after success.
  base::Error err = db_->Restore(ctx_, path, dir_.File(""));
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(Dump(path_), backed_up);
  base::Result<std::vector<ledger::Run>> runs_after = db_->Runs(ctx_, "", 100);
  ASSERT_TRUE(runs_after.ok());
  EXPECT_EQ(*runs_after, *runs_before);
  EXPECT_TRUE(Entries(dir_.File(""), ".restore-").empty());
  RawDB raw(path_);
  // Restoring from a delete-mode copy leaves the live file in WAL mode and at version 5.
  EXPECT_EQ(raw.One("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw.One("PRAGMA user_version"), "5");
}

// A ledger file of schema version 2, as such a gateway left it.
void BuildVersion2(const std::string& path) {
  // Applies the base schema and only the first two upgrade steps, stamps version 2, and inserts
  // one row into each of five tables using their columns at that version.
  RawDB raw(path);
  raw.Exec(internal::kBaseSchema);
  raw.Exec(internal::kSteps[0]);
  raw.Exec(internal::kSteps[1]);
  raw.Exec(
      "PRAGMA user_version = 2;"
      "INSERT INTO account VALUES ('acct', 'openai', 'Work', 'payg');"
      "INSERT INTO plan VALUES ('plan', 'acct', 'Team');"
      "INSERT INTO window VALUES ('win', 'plan', '5h', 12.5, 100, 'requests', NULL, 'manual', "
      "'exact', '2026-03-07T10:00:00Z', 0);"
      "INSERT INTO client_key (id, name, key_hash, created_at) VALUES ('ck_old', 'old', '" +
      std::string(64, 'b') +
      "', '2026-03-07T10:00:00Z');"
      "INSERT INTO provider_config VALUES ('xai', 1, 'https://api.x.ai/v1', 'payg', 0, 0, "
      "'[\"grok-4\"]', '2026-03-07T10:00:00Z');");
}

TEST_F(BackupTest, RestoreUpgradesAnOlderBackup) {
  Fill(2);
  const std::string old = dir_.File("v2.sqlite");
  BuildVersion2(old);
  // Restore is expected to upgrade a staged copy of the version 2 file and refill the live ledger
  // from it.
  base::Error err = db_->Restore(ctx_, old, dir_.File(""));
  ASSERT_TRUE(err.ok()) << err.text();

  base::Result<std::vector<ClientKey>> keys = db_->ListClientKeys(ctx_);
  ASSERT_TRUE(keys.ok());
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].ID, "ck_old");
  // A key brought over from version 2 comes back with LocalOnly false.
  EXPECT_FALSE((*keys)[0].LocalOnly);
  base::Result<RowCounts> counts = db_->TableCounts(ctx_);
  ASSERT_TRUE(counts.ok());
  // Zero runs, costs and receipts show that the rows from Fill were replaced, not merged with the
  // restored ones.
  EXPECT_EQ(counts->at("run"), 0);
  EXPECT_EQ(counts->at("cost_attribution"), 0);
  EXPECT_EQ(counts->at("route_receipt"), 0);
  EXPECT_EQ(counts->at("window"), 1);
  base::Result<std::vector<provider::Config>> configs = db_->ProviderConfigs(ctx_);
  ASSERT_TRUE(configs.ok());
  ASSERT_EQ(configs->size(), 1u);
  EXPECT_EQ((*configs)[0].Slug, "xai");
  // The source stays as it was; only the staged copy was upgraded.
  EXPECT_EQ(RawDB(old).One("PRAGMA user_version"), "2");
  EXPECT_TRUE(Entries(dir_.File(""), ".restore-").empty());
}

TEST_F(BackupTest, RestoreRefusesFilesThatAreNotIntactLedgers) {
  Fill(1);
  // Each case edits a fresh backup with setup or, when setup is empty, writes 4096 bytes of x.
  // When flaw is set, inspection first confirms the defect is visible, so the refused restore is
  // known to come from that defect.
  struct Case {
    const char* name;
    std::string setup;  // statements run on a fresh backup of the live ledger
    bool not_ledger;
    // What inspection shows is wrong with the file; absent when it cannot be read.
    std::function<bool(const FileInfo&)> flaw;
  } cases[] = {
      {"newer version", "PRAGMA user_version = 6", true,
       [](const FileInfo& f) { return f.UserVersion == 6; }},
      {"negative version", "PRAGMA user_version = -1", true,
       [](const FileInfo& f) { return f.UserVersion == -1; }},
      {"no client_key table", "DROP TABLE client_key", true,
       [](const FileInfo& f) { return f.Integrity == "ok" && !f.Rows.contains("client_key"); }},
      // The index is declared over another column than it holds, so the
      // integrity check finds rows missing from it.
      {"broken integrity",
       "PRAGMA writable_schema = ON;"
       "UPDATE sqlite_master SET sql = 'CREATE UNIQUE INDEX client_key_secret_hash ON "
       "client_key(name)' WHERE name = 'client_key_secret_hash';"
       "PRAGMA writable_schema = OFF",
       true, [](const FileInfo& f) { return f.Integrity != "ok" && f.UserVersion == 5; }},
      {"text file", "", true, nullptr},
  };
  // Taken once: every refused restore in turn must leave the live ledger exactly as it was.
  const auto live = Dump(path_);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // n gives each case its own file, so one case's file is never reused by the next.
    const std::string path = dir_.File("bad" + std::to_string(n++) + ".sqlite");
    if (c.setup.empty()) {
      WriteFile(path, std::string(4096, 'x'));
    } else {
      ASSERT_TRUE(db_->Backup(ctx_, path).ok());
      RawDB(path).Exec(c.setup);
    }
    if (c.flaw) {
      base::Result<FileInfo> info = InspectFile(ctx_, path);
      ASSERT_TRUE(info.ok()) << info.error().text();
      EXPECT_TRUE(c.flaw(*info)) << info->Integrity;
    }
    base::Error err = db_->Restore(ctx_, path, dir_.File(""));
    ASSERT_FALSE(err.ok());
    // Every case listed expects ErrNotLedger. The per-case flag keeps the expectation explicit for
    // each.
    EXPECT_EQ(err.Is(ErrNotLedger), c.not_ledger) << err.text();
    EXPECT_EQ(Dump(path_), live);
    EXPECT_TRUE(Entries(dir_.File(""), ".restore-").empty());
  }
}

TEST_F(BackupTest, FailureWhileRefillingChangesNothing) {
  Fill(2);
  const auto live = Dump(path_);
  // A copy whose window table lacks the live table's checks and holds a row the
  // live table refuses; window is the last table refilled, so every other table
  // has already been emptied and refilled when it fails.
  const std::string path = dir_.File("loose.sqlite");
  {
    RawDB raw(path);
    // Declared before the schema, so the file keeps this looser window table and not the schema's.
    raw.Exec(
        "CREATE TABLE window (id TEXT PRIMARY KEY, plan_id TEXT NOT NULL, kind TEXT NOT NULL, "
        "used REAL, \"limit\" REAL, unit TEXT NOT NULL, resets_at TEXT, source TEXT NOT NULL, "
        "fidelity TEXT NOT NULL, observed_at TEXT NOT NULL, absent INTEGER NOT NULL DEFAULT 0)");
    raw.Exec(internal::kBaseSchema);
    for (const char* step : internal::kSteps) raw.Exec(step);
    raw.Exec(
        "PRAGMA user_version = 5;"
        "INSERT INTO account VALUES ('acct', 'openai', 'Work', 'payg');"
        "INSERT INTO plan VALUES ('plan', 'acct', 'Team');"
        "INSERT INTO window VALUES ('win', 'plan', 'fortnight', 1, 2, 'requests', NULL, "
        "'manual', 'exact', '2026-03-07T10:00:00Z', 0);");
  }
  base::Error err = db_->Restore(ctx_, path, dir_.File(""));
  ASSERT_FALSE(err.ok());
  EXPECT_FALSE(err.Is(ErrNotLedger));
  // The message names the table whose refill failed. It is not ErrNotLedger, since the file passed
  // the checks before the refill.
  EXPECT_EQ(err.text().rfind("restore window: ", 0), 0u) << err.text();
  // By the time window fails, the other tables were already emptied and refilled, yet the dump is
  // unchanged, so the whole refill is expected to roll back together.
  EXPECT_EQ(Dump(path_), live);
  EXPECT_TRUE(Entries(dir_.File(""), ".restore-").empty());
  // The ledger stays usable for writes afterwards.
  EXPECT_TRUE(db_->CreateClientKey(ctx_, "after").ok());
}

TEST_F(BackupTest, ARestoreWhoseKeysDoNotHoldChangesNothing) {
  Fill(2);
  const auto live = Dump(path_);
  // Foreign keys are not enforced on the writer while it refills, so it must
  // enforce them again whatever the outcome.
  auto writer_enforces_keys = [&] {
    base::Result<internal::Lease> writer = db_->pool().Writer(ctx_);
    EXPECT_TRUE(writer.ok());
    if (!writer.ok()) return false;
    base::Result<std::int64_t> on = internal::QueryInt(**writer, "PRAGMA foreign_keys");
    return on.ok() && *on == 1;
  };
  // declare runs on the empty file before the schema to give a table a different shape from the
  // live one. rows inserts a row whose reference points at something absent.
  struct Case {
    const char* name;
    const char* declare;  // run on the empty file before the schema
    const char* rows;
  } cases[] = {
      // Tables declared as the live ones are copied whole.
      {"receipt of a missing run", "",
       "INSERT INTO route_receipt VALUES ('rr_x', '2026-03-07T12:00:00.5Z', 'run_gone', "
       "'coordinator', '', 'gpt-4.1', '', '', 'served', NULL, '[]')"},
      {"agent of a missing run", "",
       "INSERT INTO run_agent VALUES ('run_gone', 0, 'coordinator', 'gateway', '', '', '[]')"},
      // A table declared otherwise is refilled row by row.
      {"plan of a missing account, declared without its key",
       "CREATE TABLE plan (id TEXT PRIMARY KEY, account_id TEXT NOT NULL, name TEXT NOT NULL)",
       "INSERT INTO plan VALUES ('plan', 'acct_gone', 'Team')"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.File("orphan" + std::to_string(n++) + ".sqlite");
    {
      RawDB raw(path);
      // An empty declare is skipped, not executed.
      if (*c.declare != '\0') raw.Exec(c.declare);
      raw.Exec(internal::kBaseSchema);
      for (const char* step : internal::kSteps) raw.Exec(step);
      raw.Exec(std::string("PRAGMA user_version = 5;") + c.rows);
    }
    base::Error err = db_->Restore(ctx_, path, dir_.File(""));
    ASSERT_FALSE(err.ok());
    EXPECT_FALSE(err.Is(ErrNotLedger));
    // The whole message is fixed, so both paths, whole-table copy and row-by-row refill, must
    // report the same key failure.
    EXPECT_EQ(err.text(), "restore: FOREIGN KEY constraint failed");
    EXPECT_EQ(Dump(path_), live);
    EXPECT_TRUE(Entries(dir_.File(""), ".restore-").empty());
    // Checked after each failure, so enforcement is back on whichever path failed.
    EXPECT_TRUE(writer_enforces_keys());
  }
  // A good restore afterwards succeeds and brings back the same rows, so the failed attempts left
  // nothing that blocks a later restore.
  const std::string good = Backup("good.sqlite");
  base::Error err = db_->Restore(ctx_, good, dir_.File(""));
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(Dump(path_), live);
  EXPECT_TRUE(writer_enforces_keys());
}

TEST_F(BackupTest, ACraftedFileRunsNoFunctionsOfItsSchema) {
  Fill(1);
  const auto live = Dump(path_);
  // A view stands where a table is expected; reading it would call a function
  // that the file's schema is not trusted to call.
  const std::string path = Backup("crafted.sqlite");
  // The view's models column calls json(). The expected message is SQLite's refusal of a function
  // called from a schema it does not trust, so the restore fails before the view is evaluated.
  RawDB(path).Exec(
      "DROP TABLE provider_config;"
      "CREATE VIEW provider_config AS SELECT 1 AS rowid, 'xai' AS slug, 1 AS enabled, "
      "'https://api.x.ai/v1' AS base_url, 'payg' AS tier, 0 AS daily_request_cap, "
      "0 AS monthly_request_cap, json('[]') AS models, '2026-03-07T10:00:00Z' AS updated_at");
  base::Error err = db_->Restore(ctx_, path, dir_.File(""));
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.text().find("unsafe use of json()"), std::string::npos) << err.text();
  EXPECT_EQ(Dump(path_), live);
  EXPECT_TRUE(Entries(dir_.File(""), ".restore-").empty());
}

TEST_F(BackupTest, RestoreDoesNotFollowALinkAtTheSource) {
  Fill(1);
  const std::string path = Backup("copy.sqlite");
  // A second Fill after the backup makes the live ledger differ from the copy, so a restore that
  // followed the link would show in the dump.
  Fill(1);
  const auto live = Dump(path_);
  const std::string link = dir_.File("link.sqlite");
  // The link points at a valid backup, so a failure can only come from refusing the link. It is
  // not ErrNotLedger, because the target is never read as a ledger.
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  base::Error err = db_->Restore(ctx_, link, dir_.File(""));
  ASSERT_FALSE(err.ok());
  EXPECT_FALSE(err.Is(ErrNotLedger)) << err.text();
  EXPECT_EQ(Dump(path_), live);
}

TEST_F(BackupTest, RestoreOfAMissingSourceIsTheFileError) {
  base::Error err = db_->Restore(ctx_, dir_.File("missing.sqlite"), dir_.File(""));
  ASSERT_FALSE(err.ok());
  // The message starts with open, unlike inspection's stat, and no staged file is left.
  EXPECT_EQ(err.text(), "open " + dir_.File("missing.sqlite") + ": no such file or directory");
  EXPECT_TRUE(Entries(dir_.File(""), ".restore-").empty());
}

// A refill that takes far longer than a write's deadline: the writes that arrive
// meanwhile wait for it and then land in the ledger it leaves, the restored one
// or, when the refill fails at its end, the old one.
TEST_F(BackupTest, WritesThatWaitForALongRestoreLandInTheLedgerItLeaves) {
  // A hundred thousand usage rows make the row-by-row refill slow enough for writers to queue
  // behind it.
  constexpr int kRows = 100000;
  RawDB(path_).Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(kRows) +
      ") INSERT INTO request_usage (id, created_at, provider, model, input_tokens, "
      "output_tokens, cached_tokens, list_price_micros) SELECT 'ru_' || "
      "lower(hex(randomblob(8))), '2026-03-07T12:00:00Z', 'openai', 'gpt-4.1', 100, 20, 0, 7 "
      "FROM n");
  const std::string backup = Backup("large.sqlite");
  // Its usage table declared in other words than the live one, as an older
  // gateway may have written it: refilled row by row, it takes long.
  RawDB(backup).Exec(
      "ALTER TABLE request_usage RENAME TO usage_before;"
      "CREATE TABLE request_usage (id TEXT PRIMARY KEY, created_at TEXT NOT NULL, "
      "provider TEXT NOT NULL, model TEXT NOT NULL, input_tokens INTEGER NOT NULL, "
      "output_tokens INTEGER NOT NULL, cached_tokens INTEGER NOT NULL, "
      "list_price_micros INTEGER NOT NULL, fidelity TEXT NOT NULL DEFAULT 'observed');"
      "INSERT INTO request_usage SELECT * FROM usage_before ORDER BY rowid;"
      "DROP TABLE usage_before;");
  // A copy whose receipt names a run it lacks: the refill fails only at its
  // end, where the keys are checked.
  const std::string dangling = dir_.File("dangling.sqlite");
  // Copied before the receipt is added, so both sources share the slow request_usage table.
  std::filesystem::copy_file(backup, dangling);
  RawDB(dangling).Exec(
      "INSERT INTO route_receipt (id, created_at, run_id, agent, client_id, requested_model, "
      "scope_kind, reason, outcome, attempts) VALUES ('rr_dangling', '2026-03-07T12:00:00Z', "
      "'run_missing', '', '', 'm', '', '', 'served', '[]')");

  struct Case {
    const char* name;
    std::string source;
    bool fails;
  };
  const Case cases[] = {
      {"the restore commits", backup, false},
      {"the refill fails", dangling, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // What the last restore left in the log is copied back and cut first, so
    // that nothing but the refill holds the writer for long.
    for (std::uintmax_t last = 0, size = 1; size != last || size > (48u << 20);) {
      last = size;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      std::error_code ec;
      size = std::filesystem::file_size(path_ + "-wal", ec);
    }
    // The base count for the final check: the live ledger's count when the refill fails and rolls
    // back, or the backup's count when it commits.
    const std::int64_t rows_before =
        std::stoll(RawDB(c.fails ? path_ : backup).One("SELECT count(*) FROM request_usage"));
    std::atomic<bool> restored{false};
    base::Error restore_err;
    // The refill holds the writer far longer than a write's deadline.
    std::thread restore([&] {
      restore_err = db_->Restore(ctx_, c.source, dir_.File(""));
      restored = true;
    });
    // The writes come once the refill holds the writer: it stays busy for longer
    // than anything else holds it.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Probes the writer with a 1 ms deadline, and each success moves free_at forward. Once no
    // probe has succeeded for over 50 ms, the refill is taken to hold the writer and the loop
    // stops. It also stops if the restore returns or 60 s pass.
    for (auto free_at = std::chrono::steady_clock::now();
         !restored && std::chrono::steady_clock::now() < limit;) {
      const base::Context probe =
          base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(1));
      if (db_->pool().Writer(probe).ok()) {
        free_at = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } else if (std::chrono::steady_clock::now() - free_at > std::chrono::milliseconds(50)) {
        break;
      }
    }
    // If the restore finished first, the writes below could not have waited on it, so the case
    // fails after joining the thread.
    if (restored) {
      restore.join();
      FAIL() << "the restore ended before the writes came";
    }

    // Writes with a deadline far shorter than the refill, all waiting for it.
    constexpr auto kDeadline = std::chrono::milliseconds(50);
    std::mutex mu;
    std::set<std::string> acked;
    std::vector<std::string> errors;
    // The shortest time any write took. It must exceed the deadline to show that every write
    // outwaited it.
    auto quickest = std::chrono::steady_clock::duration::max();
    std::vector<std::thread> writers;
    // Sixteen writers, each with a 50 ms deadline, record one request each. mu guards acked,
    // errors and quickest.
    for (int t = 0; t < 16; ++t) {
      writers.emplace_back([&] {
        const base::Context ctx =
            base::Context::WithTimeout(base::Context::Background(), kDeadline);
        ProxiedRequest req;
        req.Provider = "openai";
        req.Model = "gpt-4.1";
        req.Tier = "payg";
        const auto start = std::chrono::steady_clock::now();
        base::Result<ProxiedRecord> r = db_->RecordProxied(ctx, req);
        const auto took = std::chrono::steady_clock::now() - start;
        std::lock_guard<std::mutex> lock(mu);
        quickest = std::min(quickest, took);
        if (r.ok()) {
          acked.insert(r->Usage.ID);
        } else {
          errors.push_back(r.error().text());
        }
      });
    }
    for (std::thread& w : writers) w.join();
    // Joined after the writers, which can only finish once the restore releases the writer.
    restore.join();

    EXPECT_EQ(restore_err.ok(), !c.fails) << restore_err.text();
    // Every write must succeed even though it waited past its own deadline.
    EXPECT_TRUE(errors.empty()) << errors.size() << " writes failed, first: " << errors.front();
    EXPECT_GT(quickest, kDeadline) << "the writes did not outwait their deadline";
    RawDB raw(path_);
    const std::vector<std::string> ids = raw.Rows("SELECT id FROM request_usage");
    const std::set<std::string> stored(ids.begin(), ids.end());
    // Each acknowledged id is stored exactly once, and the total is the base count plus the
    // acknowledged writes, so no write was lost or counted twice.
    for (const std::string& id : acked) EXPECT_EQ(stored.count(id), 1u) << id;
    EXPECT_EQ(static_cast<std::int64_t>(ids.size()),
              rows_before + static_cast<std::int64_t>(acked.size()));
    // The file is still sound after the restore and the queued writes.
    EXPECT_EQ(raw.One("PRAGMA integrity_check"), "ok");
  }
}

TEST(RemoveStagedRestores, RemovesExactlyTheStagedFilesAndTheirSidecars) {
  testing::TempDir dir;
  const std::string home = dir.File("home");
  ASSERT_TRUE(std::filesystem::create_directories(home + "/backups"));
  WriteFile(dir.File("outside.sqlite"), "target");

  // Removed are regular files named .restore-, then exactly sixteen lowercase hex digits, then
  // .sqlite, optionally followed by -wal, -shm or -journal. Kept are names with the wrong length,
  // uppercase or non-hex digits, extra suffixes, another extension or prefix, as well as
  // directories, symlinks and anything inside a subdirectory.
  enum Kind { kFile, kDir, kLink };
  struct Entry {
    std::string name;
    Kind kind;
    bool removed;
  } entries[] = {
      {".restore-0123456789abcdef.sqlite", kFile, true},
      {".restore-0123456789abcdef.sqlite-wal", kFile, true},
      {".restore-0123456789abcdef.sqlite-shm", kFile, true},
      {".restore-0123456789abcdef.sqlite-journal", kFile, true},
      {".restore-fedcba9876543210.sqlite-journal", kFile, true},  // its main file gone
      {internal::StagedRestoreName(), kFile, true},               // as a restore names it
      {".restore-x.sqlite", kFile, false},
      {".restore-0123456789ABCDEF.sqlite", kFile, false},
      {".restore-0123456789abcde.sqlite", kFile, false},
      {".restore-0123456789abcdef0.sqlite", kFile, false},
      {".restore-0123456789abcdeg.sqlite", kFile, false},
      {".restore-0123456789abcdef.sqlite.bak", kFile, false},
      {".restore-0123456789abcdef.sqlite-wal.bak", kFile, false},
      {".restore-0123456789abcdef.db", kFile, false},
      {"restore-0123456789abcdef.sqlite", kFile, false},
      {"x.restore-0123456789abcdef.sqlite", kFile, false},
      {"ledger.sqlite", kFile, false},
      {"ledger.sqlite-wal", kFile, false},
      {".restore-1111111111111111.sqlite", kDir, false},
      {".restore-2222222222222222.sqlite", kLink, false},
      {"backups/.restore-3333333333333333.sqlite", kFile, false},
  };
  std::vector<std::string> want_removed;
  for (const Entry& e : entries) {
    const std::string path = home + "/" + e.name;
    switch (e.kind) {
      case kFile:
        WriteFile(path, e.name);
        break;
      case kDir:
        ASSERT_TRUE(std::filesystem::create_directory(path));
        break;
      case kLink:
        // The link targets a file outside home. Its content is checked afterwards to show the
        // sweep did not remove it or write through the link.
        ASSERT_EQ(::symlink(dir.File("outside.sqlite").c_str(), path.c_str()), 0);
        break;
    }
    if (e.removed) want_removed.push_back(path);
  }
  // Sorted because Removed is expected in sorted order.
  std::sort(want_removed.begin(), want_removed.end());

  base::Result<StagedRestores> swept = RemoveStagedRestores(home);
  ASSERT_TRUE(swept.ok()) << swept.error().text();
  EXPECT_EQ(swept->Removed, want_removed);
  EXPECT_TRUE(swept->Failed.empty());
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.name);
    const std::string path = home + "/" + e.name;
    EXPECT_EQ(Exists(path), !e.removed);
    if (e.kind == kFile && !e.removed) {
      // Each kept file still holds its own name as content, so nothing was rewritten.
      EXPECT_EQ(ReadAll(path), e.name);
    }
  }
  EXPECT_EQ(ReadAll(dir.File("outside.sqlite")), "target");

  // Nothing left to remove the second time.
  swept = RemoveStagedRestores(home);
  // The second sweep succeeds and has nothing to remove.
  ASSERT_TRUE(swept.ok()) << swept.error().text();
  EXPECT_TRUE(swept->Removed.empty());
}

TEST(RemoveStagedRestores, ReportsWhatItCannotRemove) {
  testing::TempDir dir;
  // A missing home is an error for the whole call, not a per-file failure.
  base::Result<StagedRestores> swept = RemoveStagedRestores(dir.File("missing"));
  ASSERT_FALSE(swept.ok());
  EXPECT_EQ(swept.error().text(), "open " + dir.File("missing") + ": no such file or directory");

  // A directory without write permission keeps its files; root may write anyway.
  if (::geteuid() == 0) GTEST_SKIP() << "root removes files from a read-only directory";
  const std::string home = dir.File("home");
  ASSERT_TRUE(std::filesystem::create_directory(home));
  const std::string staged = home + "/.restore-0123456789abcdef.sqlite";
  WriteFile(staged, "x");
  // 0500 lets the owner read and enter home but not create or remove entries, so removing the
  // staged file fails.
  ASSERT_EQ(::chmod(home.c_str(), 0500), 0);
  swept = RemoveStagedRestores(home);
  ::chmod(home.c_str(), 0700);
  // Permissions were given back on the line before, ahead of any assertion, so the directory can
  // still be cleaned up if one fails.
  ASSERT_TRUE(swept.ok()) << swept.error().text();
  EXPECT_TRUE(swept->Removed.empty());
  // A file that cannot be removed is reported in Failed with its path and error, while the call
  // itself still succeeds.
  ASSERT_EQ(swept->Failed.size(), 1u);
  EXPECT_EQ(swept->Failed[0].Path, staged);
  EXPECT_EQ(swept->Failed[0].Err.text(), "remove " + staged + ": permission denied");
  EXPECT_TRUE(Exists(staged));
}

}  // namespace
}  // namespace ledger
