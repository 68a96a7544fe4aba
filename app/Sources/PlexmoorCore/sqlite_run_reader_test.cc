/*
 * Runs SQLiteRunReader against a WAL ledger that a fixture connection keeps open. The run tables
 * are created without constraints, so rows may hold NULLs, odd args and mixed-case decisions. The
 * fixture rows let each test check ordering (rowid for runs, approvals and audit, position for
 * agents), NULL mapping and filtering by run. The file tests cover missing files and tables, paths
 * that cannot be examined, and damaged files.
 */
#include "PlexmoorCore/sqlite_run_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "PlexmoorCore/ledger_read_error.h"
#include "PlexmoorTesting/ledger_fixture.h"

namespace PlexmoorCore {
namespace {

using PlexmoorTesting::LedgerFile;
using PlexmoorTesting::TempDir;

// The run tables with the gateway's columns, without its constraints, so that rows can
// hold what a damaged or older file might.
constexpr const char* kRunTables =
    "CREATE TABLE run (id TEXT, project_path TEXT, goal_hash TEXT, worktree TEXT, status TEXT,"
    " started_at TEXT, finished_at TEXT, updated_at TEXT);"
    "CREATE TABLE run_agent (run_id TEXT, position INTEGER, name TEXT, kind TEXT, model TEXT,"
    " command TEXT, args TEXT);"
    "CREATE TABLE approval (id TEXT, run_id TEXT, scope TEXT, request_hash TEXT, task_id TEXT,"
    " agent TEXT, decision TEXT, reviewer TEXT, created_at TEXT, decided_at TEXT);";
constexpr const char* kAuditTable =
    "CREATE TABLE acp_audit (id TEXT, run_id TEXT, created_at TEXT, agent TEXT, tool_name TEXT,"
    " permission TEXT, summary TEXT, git_revision TEXT, approval_id TEXT);";

class SQLiteRunReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ledger_ = std::make_unique<LedgerFile>(path(), /*wal=*/true);
    ledger_->exec(kRunTables);
    ledger_->exec(kAuditTable);
    // Runs r1 to r5 are inserted in order, so rowid order equals number order. Only r2 has a
    // finished_at.
    for (int i = 1; i <= 5; ++i) {
      const std::string n = std::to_string(i);
      ledger_->exec("INSERT INTO run VALUES ('r" + n + "', '/p" + n + "', 'h" + n +
                    "', '', 'running', 't" + n + "', " + (i == 2 ? "'f2'" : "NULL") + ", 'u" + n +
                    "')");
    }
    // Positions are inserted out of order to prove the ORDER BY position. The broken, mixed and
    // none rows hold an object, a list containing a number, and NULL, and each reads as no
    // arguments.
    ledger_->exec(
        "INSERT INTO run_agent VALUES ('r1', 1, 'acp', 'acp', '', 'node', '[\"a.mjs\",\"--x\"]'),"
        " ('r1', 0, 'gw', 'gateway', 'm', '', '[]'),"
        " ('r1', 2, 'broken', 'acp', NULL, NULL, '{\"not\":\"a list\"}'),"
        " ('r1', 3, 'mixed', 'acp', '', 'x', '[\"a\", 1]'),"
        " ('r1', 4, 'none', 'acp', '', 'x', NULL),"
        " ('r2', 0, 'other', 'gateway', '', '', '[]')");
    // a4's decision 'Pending' differs only in case. It appears in r1's detail but not among the
    // pending approvals.
    ledger_->exec(
        "INSERT INTO approval VALUES"
        " ('a1', 'r1', 'plan', 'h1', NULL, NULL, 'pending', NULL, 'c1', NULL),"
        " ('a2', 'r2', 'tool_call', 'h2', 't', 'acp', 'pending', NULL, 'c2', NULL),"
        " ('a3', 'r1', 'task_dispatch', 'h3', 'dispatch', 'acp', 'approved', 'me', 'c3', 'd3'),"
        " ('a4', 'r1', 'plan', 'h4', NULL, NULL, 'Pending', NULL, 'c4', NULL)");
    // au_2 belongs to r2, which leaves au_1 and au_3 for r1. au_3 has a NULL summary.
    ledger_->exec(
        "INSERT INTO acp_audit VALUES"
        " ('au_1', 'r1', 'c1', 'acp', 'fs/write', 'denied', 's1', 'abc', NULL),"
        " ('au_2', 'r2', 'c2', 'acp', 'fs/read', 'approved', 's2', '', 'a2'),"
        " ('au_3', 'r1', 'c3', 'acp', 'term', 'approved', NULL, 'def', 'a3')");
  }

  std::string path() const { return dir_.file("ledger.sqlite"); }

  TempDir dir_;
  // Held for the whole test, so the writer connection stays open while the reader runs.
  std::unique_ptr<LedgerFile> ledger_;
};

std::vector<std::string> idsOf(const std::vector<StudioRun>& runs) {
  std::vector<std::string> ids;
  for (const StudioRun& r : runs) ids.push_back(r.id);
  return ids;
}

// Newest first: limit 3 gives r5, r4, r3. In the full list, all[3] is r2, the one run with a
// finished time, and all[4] is r1.
TEST_F(SQLiteRunReaderTest, RunsNewestFirstWithinTheLimit) {
  // The gateway keeps its connection open in WAL mode while the desktop reads.
  const SQLiteRunReader reader(path());
  struct Case {
    const char* name;
    std::int64_t limit;
    std::vector<std::string> want;
  } cases[] = {
      {"three of five", 3, {"r5", "r4", "r3"}},
      {"more than stored", 100, {"r5", "r4", "r3", "r2", "r1"}},
      {"zero", 0, {}},
      {"negative reads as zero", -5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(idsOf(reader.runs(c.limit)), c.want);
  }
  const std::vector<StudioRun> all = reader.runs(5);
  EXPECT_EQ(all[3], (StudioRun{"r2", "/p2", "h2", "", "running", "t2", "f2", "u2"}));
  EXPECT_EQ(all[4].finishedAt, std::nullopt);
}

// r1's approvals come back in insertion order: a1, a3, a4. NULL model and command read as empty
// text.
TEST_F(SQLiteRunReaderTest, RunDetailWithAgentsAndApprovals) {
  const StudioRunDetail detail = SQLiteRunReader(path()).runDetail("r1");
  EXPECT_EQ(detail.run, (StudioRun{"r1", "/p1", "h1", "", "running", "t1", std::nullopt, "u1"}));
  const std::vector<StudioRunAgent> agents{
      {"gw", "gateway", "m", "", {}}, {"acp", "acp", "", "node", {"a.mjs", "--x"}},
      {"broken", "acp", "", "", {}},  {"mixed", "acp", "", "x", {}},
      {"none", "acp", "", "x", {}},
  };
  EXPECT_EQ(detail.agents, agents);
  ASSERT_EQ(detail.approvals.size(), 3u);
  EXPECT_EQ(detail.approvals[0],
            (StudioApproval{"a1", "r1", "plan", "h1", std::nullopt, std::nullopt, "pending",
                            std::nullopt, "c1", std::nullopt}));
  EXPECT_EQ(detail.approvals[1], (StudioApproval{"a3", "r1", "task_dispatch", "h3", "dispatch",
                                                 "acp", "approved", "me", "c3", "d3"}));
  EXPECT_EQ(detail.approvals[2].id, "a4");
}

// The pending list holds a1 and a2, which belong to different runs, in insertion order.
TEST_F(SQLiteRunReaderTest, PendingApprovalsAndAudit) {
  const SQLiteRunReader reader(path());
  const std::vector<StudioApproval> pending = reader.pendingApprovals();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].id, "a1");
  EXPECT_EQ(pending[1].id, "a2");
  EXPECT_EQ(pending[1].taskID, "t");

  const std::vector<StudioAudit> audit = reader.audit("r1");
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0], (StudioAudit{"au_1", "r1", "c1", "acp", "fs/write", "denied", "s1", "abc",
                                   std::nullopt}));
  EXPECT_EQ(audit[1].summary, "");
  EXPECT_EQ(audit[1].approvalID, "a3");
  EXPECT_TRUE(reader.audit("r9").empty());
}

TEST_F(SQLiteRunReaderTest, UnknownRunIsNotFound) {
  try {
    SQLiteRunReader(path()).runDetail("r9");
    FAIL() << "an unknown run was read";
  } catch (const RunReadError& e) {
    EXPECT_EQ(e, RunReadError::notFound("r9"));
    EXPECT_STREQ(e.what(), "no run with id r9");
  }
}

// bare has only the usage tables the fixture creates. partial has the run tables with one run but
// no acp_audit. A missing table reads as an empty list, a missing run still throws RunReadError,
// and reading never creates the missing file.
TEST(SQLiteRunReaderFileTest, MissingFileOrTablesReadAsEmpty) {
  TempDir dir;
  const std::string bare = dir.file("bare.sqlite");
  LedgerFile ledger(bare);  // the usage tables only
  {
    // Runs but no audit table.
    LedgerFile partial(dir.file("partial.sqlite"));
    partial.exec(kRunTables);
    partial.exec("INSERT INTO run VALUES ('r1', '/p', 'h', '', 'running', 't', NULL, 't')");
  }
  struct Case {
    const char* name;
    std::string path;
    bool hasRun;
  } cases[] = {
      {"missing file", dir.file("missing.sqlite"), false},
      {"no run tables", bare, false},
      {"no audit table", dir.file("partial.sqlite"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SQLiteRunReader reader(c.path);
    EXPECT_EQ(reader.runs(10).size(), c.hasRun ? 1u : 0u);
    EXPECT_TRUE(reader.pendingApprovals().empty());
    EXPECT_TRUE(reader.audit("r1").empty());
    if (c.hasRun) {
      const StudioRunDetail detail = reader.runDetail("r1");
      EXPECT_TRUE(detail.agents.empty());
      EXPECT_TRUE(detail.approvals.empty());
    } else {
      EXPECT_THROW(reader.runDetail("r1"), RunReadError);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing.sqlite")));
}

// A self-referring symlink, and a name longer than file systems allow for one entry, fail when the
// path is examined. These must throw LedgerReadError instead of reading as an absent file.
TEST(SQLiteRunReaderFileTest, PathThatCannotBeExaminedIsNotAMissingFile) {
  TempDir dir;
  std::filesystem::create_symlink("loop.sqlite", dir.file("loop.sqlite"));
  struct Case {
    const char* name;
    std::string path;
  };
  const Case cases[] = {
      {"a symlink loop", dir.file("loop.sqlite")},
      {"a name too long", dir.file(std::string(300, 'n') + ".sqlite")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SQLiteRunReader reader(c.path);
    EXPECT_THROW(reader.runs(10), LedgerReadError);
    EXPECT_THROW(reader.runDetail("r1"), LedgerReadError);
    EXPECT_THROW(reader.pendingApprovals(), LedgerReadError);
    EXPECT_THROW(reader.audit("r1"), LedgerReadError);
  }
}

// 4096 bytes of 'x' lack the SQLite header, so each read fails instead of returning empty.
TEST(SQLiteRunReaderFileTest, DamagedFileFailsWithALedgerError) {
  TempDir dir;
  std::ofstream(dir.file("junk.sqlite")) << std::string(4096, 'x');
  const SQLiteRunReader reader(dir.file("junk.sqlite"));
  EXPECT_THROW(reader.runs(10), LedgerReadError);
  EXPECT_THROW(reader.runDetail("r1"), LedgerReadError);
  EXPECT_THROW(reader.pendingApprovals(), LedgerReadError);
}

}  // namespace
}  // namespace PlexmoorCore
