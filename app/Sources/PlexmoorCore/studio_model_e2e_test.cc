// The studio model against the real gateway, with a scripted stand-in for the runtime
// that reports status and audit entries on the gateway's run routes.
#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "PlexmoorCore/sqlite_run_reader.h"
#include "PlexmoorCore/studio_model.h"
#include "PlexmoorTesting/gateway_process.h"
#include "PlexmoorTesting/ledger_fixture.h"
#include "PlexmoorTesting/management_client.h"
#include "PlexmoorTesting/studio_fakes.h"

namespace PlexmoorCore {
namespace {

namespace fs = std::filesystem;
using PlexmoorTesting::FakeSidecar;
using PlexmoorTesting::GatewayProcess;
using PlexmoorTesting::ManagementClient;
using PlexmoorTesting::TempDir;

// What the runtime sidecar would do with a run: report its status and the tool
// permissions its agents asked for.
struct ScriptedRuntime {
  void status(const std::string& runID, const std::string& status, const std::string& worktree) {
    boost::json::object body{{"status", status}, {"worktree", worktree}};
    client.post("/v1/runs/" + ManagementClient::pathSegment(runID) + "/status", body);
  }
  void audit(const std::string& runID, const std::string& summary, const std::string& approvalID) {
    boost::json::object body{{"agent", "acp-stub"},      {"tool_name", "write_file"},
                             {"permission", "approved"}, {"summary", summary},
                             {"git_revision", "0a1b2c"}, {"approval_id", approvalID}};
    client.post("/v1/runs/" + ManagementClient::pathSegment(runID) + "/audit", body);
  }

  ManagementClient client;
};

const StudioRunAgent* agentNamed(const StudioRunDetail& detail, const std::string& name) {
  for (const StudioRunAgent& a : detail.agents) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

bool hasLine(const std::vector<StudioLogLine>& lines, const std::string& text) {
  for (const StudioLogLine& l : lines) {
    if (l.text == text) return true;
  }
  return false;
}

TEST(StudioEndToEndTest, StartsDecidesAndFollowsRunsThroughTheGateway) {
  TempDir tmp;
  GatewayProcess gateway(tmp.path() / "home");
  auto client = std::make_shared<ManagementClient>(gateway.socketPath());
  auto saved = std::make_shared<SQLiteRunReader>(gateway.ledgerPath());
  auto sidecar = std::make_shared<FakeSidecar>();
  const fs::path project = tmp.path() / "project";
  PlexmoorTesting::makeGitRepository(project);
  const fs::path briefs = tmp.path() / "tasks" / "briefs";
  int made = 0;
  StudioModel model(client, saved, project.string(), std::nullopt,
                    StudioWorkflow::planApproveTool(), 20, briefs, sidecar,
                    [&made] { return "run_e2e_" + std::to_string(++made); });
  model.reload();
  ASSERT_EQ(model.source(), StudioModel::Source::gateway()) << model.source().description();

  // A swarm: the run and its agents are in the gateway, and the brief file is named by the
  // goal hash the gateway stored and decodes to the brief.
  model.setIsSwarm(true);
  model.setTaskBrief("Add a settings page");
  model.start();
  ASSERT_EQ(model.actionError(), std::nullopt);
  EXPECT_EQ(model.actionNote(), "Swarm submitted.");
  StudioRunDetail swarm = client->runDetail("run_e2e_1");
  EXPECT_EQ(swarm.run.status, "suspended");
  EXPECT_EQ(swarm.run.projectPath, fs::canonical(project).string());
  for (const char* name : {"Product", "Backend", "QA", "acp-stub"}) {
    EXPECT_NE(agentNamed(swarm, name), nullptr) << name;
  }
  EXPECT_EQ(swarm.agents.size(), 4u);
  EXPECT_TRUE(swarm.approvals.empty());
  ASSERT_TRUE(fs::exists(briefs / swarm.run.goalHash));
  ASSERT_TRUE(model.selectedBrief().has_value());
  EXPECT_EQ(model.selectedBrief()->objective, "Add a settings page");
  EXPECT_EQ(model.selectedBrief()->members.size(), 3u);
  EXPECT_EQ(sidecar->starts, 1);

  // An engineering task: its dispatch approval is opened in the gateway.
  model.setIsSwarm(false);
  model.setTaskBrief("Fix the login bug");
  model.start();
  ASSERT_EQ(model.actionError(), std::nullopt);
  EXPECT_EQ(model.actionNote(),
            "Run run_e2e_2 is suspended until its dispatch approval is decided.");
  ASSERT_EQ(model.pendingApprovals().size(), 1u);
  EXPECT_EQ(model.pendingApprovals()[0].id, "run_e2e_2-dispatch");
  EXPECT_EQ(model.pendingApprovals()[0].agent, "acp-stub");
  EXPECT_EQ(model.runs().size(), 2u);
  EXPECT_EQ(model.selected()->run.id, "run_e2e_2");

  // Approving leaves the note, the reviewer and a decision time; deciding again shows the
  // gateway's refusal.
  model.decide("run_e2e_2-dispatch", true);
  EXPECT_EQ(model.actionNote(), "Approval run_e2e_2-dispatch approved.");
  EXPECT_EQ(model.actionError(), std::nullopt);
  EXPECT_TRUE(model.pendingApprovals().empty());
  ASSERT_EQ(model.selected()->approvals.size(), 1u);
  const StudioApproval& decided = model.selected()->approvals[0];
  EXPECT_EQ(decided.reviewer, "studio");
  EXPECT_TRUE(decided.decidedAt.has_value());
  EXPECT_TRUE(hasLine(model.logLines(), "approval run_e2e_2-dispatch approved by studio"));
  model.decide("run_e2e_2-dispatch", false);
  EXPECT_EQ(model.actionError(),
            "Approval run_e2e_2-dispatch: approval is already approved; a "
            "decision cannot be changed");

  // The runtime reports its work; a secret in an audit summary is scrubbed in the timeline.
  ScriptedRuntime runtime{gateway.client()};
  const std::string worktree = (fs::canonical(project) / ".plexmoor" / "worktrees" / "r2").string();
  runtime.status("run_e2e_2", "running", worktree);
  runtime.audit("run_e2e_2", "wrote config token=abc123", "run_e2e_2-dispatch");
  runtime.status("run_e2e_2", "completed", "");
  model.reload();
  EXPECT_TRUE(hasLine(model.logLines(), "run run_e2e_2 worktree " + worktree));
  EXPECT_TRUE(
      hasLine(model.logLines(),
              "tool write_file approved for acp-stub: wrote config [redacted] (git 0a1b2c)"));
  EXPECT_EQ(model.logLines().back().text, "run run_e2e_2 completed");
  const std::vector<StudioRun> liveRuns = model.runs();
  const std::vector<StudioLogLine> liveLines = model.logLines();

  // With the gateway gone the ledger file shows the same runs, and Start and decisions
  // are refused.
  ASSERT_EQ(gateway.stop(), 0) << gateway.stderrText();
  model.reload();
  ASSERT_EQ(model.source().kind(), StudioModel::Source::Case::ledger)
      << model.source().description();
  EXPECT_EQ(model.runs(), liveRuns);
  EXPECT_EQ(model.logLines(), liveLines);
  EXPECT_TRUE(model.readErrors().empty());
  EXPECT_EQ(model.startDisabledReason(),
            "Start needs the gateway. Start it from the menu bar first.");
  model.start();
  EXPECT_EQ(model.actionError(),
            "Start: Start needs the gateway. Start it from the menu bar first.");
  model.decide("run_e2e_2-dispatch", true);
  EXPECT_EQ(model.actionError(),
            "Approval run_e2e_2-dispatch: the gateway is not reachable, so no decision was sent.");
  EXPECT_EQ(made, 2);
}

}  // namespace
}  // namespace PlexmoorCore
