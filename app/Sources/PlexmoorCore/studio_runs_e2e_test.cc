/*
 * Starts a real gateway in a temporary home and drives it through the management client, which
 * acts as both the writer and the live reader, while a SQLite reader opens the ledger file the
 * gateway writes. The test creates two runs, opens and decides approvals, and posts status changes
 * and audit records over plain HTTP. It then checks that run lists, run details, pending approvals
 * and audit records read back equal from both readers. The writes must come first, because the
 * reads are compared with values the writes returned. An unknown run id fails in each reader with
 * that reader's own error type.
 */
#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <string>

#include "PlexmoorCore/sqlite_run_reader.h"
#include "PlexmoorCore/studio_runs.h"
#include "PlexmoorCore/studio_swarm.h"
#include "PlexmoorTesting/gateway_process.h"
#include "PlexmoorTesting/ledger_fixture.h"

namespace PlexmoorCore {
namespace {

using PlexmoorTesting::GatewayProcess;
using PlexmoorTesting::ManagementClient;
using PlexmoorTesting::ManagementError;
using PlexmoorTesting::TempDir;

// Posts one audit record straight to the run's audit endpoint, because RunWriting is not used for
// audit here. The agent, summary and revision are fixed, so only the tool, permission and approval
// id vary. An empty approval id is sent as an empty string, and the reads below expect it back as
// absent.
void addAudit(const ManagementClient& client, const std::string& runID, const std::string& tool,
              const std::string& permission, const std::string& approvalID) {
  boost::json::object body;
  body["agent"] = "acp-stub";
  body["tool_name"] = tool;
  body["permission"] = permission;
  body["summary"] = "wrote " + tool;
  body["git_revision"] = "0123abc";
  body["approval_id"] = approvalID;
  client.post("/v1/runs/" + runID + "/audit", body);
}

// Posts a run's status and worktree; the worktree is sent as given, even when empty.
void setStatus(const ManagementClient& client, const std::string& runID, const std::string& status,
               const std::string& worktree) {
  boost::json::object body;
  body["status"] = status;
  body["worktree"] = worktree;
  client.post("/v1/runs/" + runID + "/status", body);
}

// The gateway's records of a supervised run read alike through its management API and
// straight from its ledger file.
TEST(StudioRunsEndToEndTest, LiveAndLedgerReadsAgree) {
  TempDir home;
  GatewayProcess gateway(home.path());
  ManagementClient client = gateway.client();
  // One client object serves as both writer and live reader, so live reads come from the gateway's
  // API and never from the file.
  RunWriting& writer = client;
  const RunReading& live = client;
  // Reads the same records straight from the ledger file, apart from the HTTP API.
  const SQLiteRunReader file(gateway.ledgerPath());

  const std::string goal = "engineering-task: fix the parser ";
  const StudioRunDetail created =
      writer.createRun({"run-a",
                        "/work/project",
                        goal,
                        "suspended",
                        {{"gateway-agent", "gateway", "", "", {}},
                         {"acp-stub", "acp", "", "node", {"stubAgent.mjs", "--flag"}}}});
  EXPECT_EQ(created.run.id, "run-a");
  EXPECT_EQ(created.run.status, "suspended");
  // The stored goal hash is the SHA-256 hex of the goal exactly as sent, trailing space included.
  EXPECT_EQ(created.run.goalHash, SwarmFiles::briefFileName(goal));
  EXPECT_EQ(created.run.finishedAt, std::nullopt);
  ASSERT_EQ(created.agents.size(), 2u);
  EXPECT_EQ(created.agents[1].args, (std::vector<std::string>{"stubAgent.mjs", "--flag"}));
  EXPECT_TRUE(created.approvals.empty());
  // A second run with no agents gives the run list and the pending-approval query more than one
  // run to cover.
  writer.createRun({"run-b", "/work/other", "plan only", "running", {}});

  const StudioApproval dispatch = writer.openApproval(
      "run-a",
      {"run-a-dispatch", "task_dispatch", "workflow:w:run:run-a:dispatch", "dispatch", "acp-stub"});
  EXPECT_TRUE(dispatch.isPending());
  EXPECT_EQ(dispatch.taskID, "dispatch");
  const StudioApproval decided = writer.decideApproval("run-a-dispatch", "approved", "tester");
  EXPECT_EQ(decided.decision, "approved");
  EXPECT_EQ(decided.reviewer, "tester");
  EXPECT_TRUE(decided.decidedAt.has_value());
  // Deciding an approval twice must be refused with the ALREADY_DECIDED code; reaching FAIL means
  // the gateway accepted the second decision.
  try {
    writer.decideApproval("run-a-dispatch", "rejected", "tester");
    FAIL() << "a decided approval was decided again";
  } catch (const ManagementError& e) {
    EXPECT_EQ(e.code(), "ALREADY_DECIDED");
  }
  // An empty task id and agent in the request come back as absent, not as empty strings.
  const StudioApproval tool =
      writer.openApproval("run-a", {"run-a-tool-1", "tool_call", "h1", "", ""});
  EXPECT_EQ(tool.taskID, std::nullopt);
  EXPECT_EQ(tool.agent, std::nullopt);
  writer.openApproval("run-b", {"run-b-plan", "plan", "h2", "", "gateway-agent"});

  // Status and audit writes go over raw HTTP after the approvals, so every record exists before
  // any read.
  setStatus(client, "run-a", "running", "/work/project/.plexmoor/worktrees/run-a");
  addAudit(client, "run-a", "fs/write_text_file", "approved", "run-a-dispatch");
  addAudit(client, "run-a", "terminal/create", "denied", "");
  setStatus(client, "run-b", "completed", "");

  // The list has run-b first and run-a second; the limit is also checked at 1, so both readers cut
  // the list to the same entry.
  const std::vector<StudioRun> runs = live.runs(10);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].id, "run-b");
  // Setting run-b to completed is what gives it a finish time.
  EXPECT_TRUE(runs[0].finishedAt.has_value());
  EXPECT_EQ(runs[1].worktree, "/work/project/.plexmoor/worktrees/run-a");
  // Run equality covers every field, so the file reader must match the live reader on all of them.
  EXPECT_EQ(file.runs(10), runs);
  EXPECT_EQ(file.runs(1), live.runs(1));

  const StudioRunDetail detail = live.runDetail("run-a");
  EXPECT_EQ(detail.run, runs[1]);
  EXPECT_EQ(detail.agents, created.agents);
  ASSERT_EQ(detail.approvals.size(), 2u);
  // The decided dispatch approval is the first of run-a's two and reads back exactly as
  // decideApproval returned it, decision time included.
  EXPECT_EQ(detail.approvals[0], decided);
  EXPECT_EQ(file.runDetail("run-a"), detail);
  EXPECT_EQ(file.runDetail("run-b"), live.runDetail("run-b"));

  // Lists only undecided approvals, across all runs: run-a's tool approval, then run-b's plan
  // approval. The decided dispatch approval is left out.
  const std::vector<StudioApproval> pending = live.pendingApprovals();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0], tool);
  EXPECT_EQ(pending[1].id, "run-b-plan");
  EXPECT_EQ(file.pendingApprovals(), pending);

  // Audit records come back in the order they were posted.
  const std::vector<StudioAudit> audit = live.audit("run-a");
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0].approvalID, "run-a-dispatch");
  EXPECT_EQ(audit[1].approvalID, std::nullopt);
  EXPECT_EQ(audit[1].permission, "denied");
  EXPECT_EQ(file.audit("run-a"), audit);
  EXPECT_EQ(file.audit("run-b"), live.audit("run-b"));

  // An unknown id throws ManagementError from the API reader and RunReadError from the file
  // reader.
  EXPECT_THROW(live.runDetail("run-z"), ManagementError);
  EXPECT_THROW(file.runDetail("run-z"), RunReadError);
}

}  // namespace
}  // namespace PlexmoorCore
