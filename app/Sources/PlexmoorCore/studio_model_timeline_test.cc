/*
 * Tests how StudioModel builds a run's timeline and how it decides approvals and drives the
 * runtime sidecar. The logLines tests give a StudioRunDetail and audit rows and compare the sorted
 * lines. The Studio fixture wires a StudioModel to fake live, ledger and sidecar collaborators in
 * a temporary git repository. The decide and sidecar tests then read the model's note, error and
 * status texts and the calls the fakes recorded.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "PlexmoorCore/studio_model.h"
#include "PlexmoorTesting/ledger_fixture.h"
#include "PlexmoorTesting/studio_fakes.h"

namespace PlexmoorCore {
namespace {

using PlexmoorTesting::FakeRunSource;
using PlexmoorTesting::FakeSidecar;
using PlexmoorTesting::studioRun;
using PlexmoorTesting::TempDir;

// Reduces each line to line(), the time and text joined by a space, or the text alone when the
// time is empty, so whole timelines compare as plain strings.
std::vector<std::string> linesOf(const std::vector<StudioLogLine>& lines) {
  std::vector<std::string> out;
  for (const StudioLogLine& l : lines) out.push_back(l.line());
  return out;
}

// A pending approval on run r1 with scope task_dispatch and no agent, reviewer or decision time,
// so its timeline line is only "approval <id> opened, scope task_dispatch".
StudioApproval approval(std::string id, std::string createdAt) {
  StudioApproval a;
  a.id = std::move(id);
  a.runID = "r1";
  a.scope = "task_dispatch";
  a.requestHash = "h";
  a.decision = "pending";
  a.createdAt = std::move(createdAt);
  return a;
}

// A denied write_file row by acp-stub; an empty summary drops the ": summary" part and an empty
// revision drops the "(git ...)" part, as the expectations below show.
StudioAudit auditRow(std::string createdAt, std::string summary, std::string git) {
  StudioAudit a;
  a.id = "au_1";
  a.runID = "r1";
  a.createdAt = std::move(createdAt);
  a.agent = "acp-stub";
  a.toolName = "write_file";
  a.permission = "denied";
  a.summary = std::move(summary);
  a.gitRevision = std::move(git);
  return a;
}

// No finishedAt is set, so the status line takes updatedAt as its time; with no worktree and no
// approvals or audit rows only these two lines come out.
TEST(StudioTimelineTest, BareRunHasCreationAndStatusLines) {
  StudioRunDetail detail{studioRun("r1", "suspended", "2026-01-02T10:00:00Z"), {}, {}};
  detail.run.updatedAt = "2026-01-02T10:05:00Z";
  std::vector<StudioLogLine> lines = StudioModel::logLines(detail, {});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], (StudioLogLine{0, "2026-01-02T10:00:00Z", "run r1 created for /work/app"}));
  EXPECT_EQ(lines[1], (StudioLogLine{1, "2026-01-02T10:05:00Z", "run r1 is suspended"}));
}

// Lines sort by comparing their time strings, and lines with equal times keep the order they were
// produced in: run lines, then approval lines, then audit rows.
TEST(StudioTimelineTest, EventsSortByTimeTextAndTiesKeepTheirOrder) {
  StudioRunDetail detail{studioRun("r1", "completed", "2026-01-02T10:00:00Z"), {}, {}};
  detail.run.worktree = "/work/app/.plexmoor/worktrees/r1";
  detail.run.finishedAt = "2026-01-02T12:00:00Z";
  StudioApproval decided = approval("r1-dispatch", "2026-01-02T10:00:00Z");
  decided.agent = "acp-stub";
  decided.decision = "approved";
  decided.reviewer = "studio";
  decided.decidedAt = "2026-01-02T11:00:00Z";
  StudioApproval pending = approval("apr_2", "2026-01-02T11:30:00Z");
  StudioApproval oddlyTimed = approval("apr_3", "2026-01-02T11:40:00Z");
  // Only a decision other than "pending" yields a decision line, so this decidedAt adds nothing.
  oddlyTimed.decidedAt = "2026-01-02T11:45:00Z";  // still pending: no decision line
  detail.approvals = {decided, pending, oddlyTimed};
  std::vector<StudioAudit> audit = {
      auditRow("2026-01-02T11:00:00Z", "", ""),
      auditRow("2026-01-02T10:30:00Z", "wrote main.c", "abc123"),
  };

  // At 10:00 the creation, worktree and opening lines keep their order. At 11:00 the approval
  // decision comes before the audit row, although that row is first in the audit list. At 12:00
  // the status line uses finishedAt.
  EXPECT_EQ(linesOf(StudioModel::logLines(detail, audit)),
            (std::vector<std::string>{
                "2026-01-02T10:00:00Z run r1 created for /work/app",
                "2026-01-02T10:00:00Z run r1 worktree /work/app/.plexmoor/worktrees/r1",
                "2026-01-02T10:00:00Z approval r1-dispatch opened, scope task_dispatch, agent "
                "acp-stub",
                "2026-01-02T10:30:00Z tool write_file denied for acp-stub: wrote main.c (git "
                "abc123)",
                "2026-01-02T11:00:00Z approval r1-dispatch approved by studio",
                "2026-01-02T11:00:00Z tool write_file denied for acp-stub",
                "2026-01-02T11:30:00Z approval apr_2 opened, scope task_dispatch",
                "2026-01-02T11:40:00Z approval apr_3 opened, scope task_dispatch",
                "2026-01-02T12:00:00Z run r1 completed",
            }));
  std::vector<StudioLogLine> lines = StudioModel::logLines(detail, audit);
  // Ids are given after sorting, so they run 0, 1, 2... in display order.
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].id, std::int64_t(i));
}

// Texts go through StudioRedaction::clean, but times are kept as given, newline included;
// "odd\ntime" sorts last because '2' compares below 'o'.
TEST(StudioTimelineTest, TextsAreScrubbedAndTimesAreNot) {
  StudioRunDetail detail{studioRun("r1"), {}, {}};
  detail.run.updatedAt = "";
  std::string longSummary(300, 'x');
  std::vector<StudioAudit> audit = {auditRow("odd\ntime", "token=abc123", ""),
                                    auditRow("2026-01-02T10:00:01Z", longSummary, "")};
  std::vector<StudioLogLine> lines = StudioModel::logLines(detail, audit);
  // Two lines come from the run and one from each audit row.
  ASSERT_EQ(lines.size(), 4u);
  // An empty time sorts first and leaves the line as the text alone.
  EXPECT_EQ(lines[0].line(), "run r1 is running");
  // The cap applies to the whole line and not to the summary alone: a 37-character prefix plus 300
  // x's is cut to 159 clusters and an ellipsis, so the first 40 bytes hold the prefix and three
  // x's.
  EXPECT_EQ(lines[2].text.substr(0, 40), "tool write_file denied for acp-stub: xxx");
  EXPECT_EQ(lines[2].text.size(), 159 + std::string("…").size());
  EXPECT_EQ(lines[3].time, "odd\ntime");
  // "token=abc123" matches the secret-assignment pattern, which takes the whole token.
  EXPECT_EQ(lines[3].text, "tool write_file denied for acp-stub: [redacted]");
}

// Passing false drops the sidecar or hands the model an empty LiveSource. The 20 is the run limit
// that shows up as "runs(20)" in the live fake's calls.
struct Studio : PlexmoorTesting::StudioFakes {
  explicit Studio(bool withSidecar = true, bool withLive = true) {
    if (!withSidecar) sidecar.reset();
    PlexmoorTesting::makeGitRepository(tmp.path());
    model = std::make_unique<StudioModel>(
        withLive ? StudioModel::LiveSource(live) : StudioModel::LiveSource(), saved,
        tmp.path().string(), std::nullopt, StudioWorkflow::planApproveTool(), 20,
        tmp.path() / "briefs", sidecar, [] { return std::string("run1"); });
    listen();
  }
};

// A decision is refused whenever live data is not what is shown: after a fallback to the ledger,
// or with no live source at all. Neither source is called, and no reload follows.
TEST(StudioDecideTest, RefusedWithoutTheLiveGateway) {
  {
    SCOPED_TRACE("ledger data shown");
    Studio s;
    // A failing "runs" call makes reload fall back to the ledger, as the next assertion checks.
    s.live->failures["runs"] = "connect: no such file";
    s.model->reload();
    ASSERT_EQ(s.model->source().kind(), StudioModel::Source::Case::ledger);
    s.live->calls.clear();
    s.saved->calls.clear();
    s.model->decide("apr_1", true);
    EXPECT_EQ(s.model->actionError(),
              "Approval apr_1: the gateway is not reachable, so no decision was sent.");
    EXPECT_TRUE(s.live->calls.empty());
    EXPECT_TRUE(s.saved->calls.empty());  // no reload
  }
  {
    SCOPED_TRACE("no live source, not loaded");
    Studio s(true, false);
    s.model->decide("apr_1", false);
    EXPECT_EQ(s.model->actionError(),
              "Approval apr_1: the gateway is not reachable, so no decision was sent.");
    EXPECT_EQ(s.model->actionNote(), std::nullopt);
  }
}

// The model sends "rejected" for false, with reviewer "studio". The note names the decision the
// gateway returned ("approved"), not the one that was asked for. A successful decision then
// reloads with runs(20) and starts the sidecar once.
TEST(StudioDecideTest, DecisionNamesWhatTheGatewayReturnedEnsuresTheSidecarAndReloads) {
  Studio s;
  s.model->reload();
  s.live->calls.clear();
  s.live->decidedAs = "approved";
  s.model->decide("apr_1", false);
  ASSERT_FALSE(s.live->calls.empty());
  EXPECT_EQ(s.live->calls[0], "decideApproval(apr_1, rejected, studio)");
  EXPECT_EQ(s.live->calls[1], "runs(20)");
  EXPECT_EQ(s.model->actionNote(), "Approval apr_1 approved.");
  EXPECT_EQ(s.model->actionError(), std::nullopt);
  EXPECT_EQ(s.sidecar->starts, 1);
}

// The newline in the gateway's refusal is flattened to a space. A failed decision still reloads,
// so the pending list shows the fake's apr_2, but it does not start the sidecar.
TEST(StudioDecideTest, RefusalIsScrubbedAndStillReloads) {
  Studio s;
  s.model->reload();
  s.live->calls.clear();
  s.live->failures["decideApproval"] =
      "approval is already approved;\na decision cannot be changed";
  s.live->pending = {approval("apr_2", "2026-01-02T10:00:00Z")};
  s.model->decide("apr_1", true);
  EXPECT_EQ(s.model->actionError(),
            "Approval apr_1: approval is already approved; a decision cannot be changed");
  EXPECT_EQ(s.model->actionNote(), std::nullopt);
  EXPECT_EQ(s.sidecar->starts, 0);
  ASSERT_EQ(s.model->pendingApprovals().size(), 1u);  // reloaded
  EXPECT_EQ(s.model->pendingApprovals()[0].id, "apr_2");
}

// With no sidecar the status text stays fixed while decisions still succeed. With one, the status
// follows the fake's running state and pid, but only after a reload or stop.
TEST(StudioSidecarTest, StatusTexts) {
  {
    SCOPED_TRACE("no sidecar collaborator");
    Studio s(false);
    EXPECT_EQ(s.model->sidecarStatus(), "not started by this process");
    s.model->reload();
    s.model->decide("apr_1", true);
    s.model->stopSidecar();
    EXPECT_EQ(s.model->sidecarStatus(), "not started by this process");
    EXPECT_EQ(s.model->actionNote(), "Approval apr_1 approved.");
  }
  {
    SCOPED_TRACE("not running");
    Studio s;
    EXPECT_EQ(s.model->sidecarStatus(), "not running. Start run launches it.");
    s.sidecar->running = true;
    s.model->reload();
    EXPECT_EQ(s.model->sidecarStatus(), "running, pid unknown");
    s.sidecar->pid = 4242;
    s.model->reload();
    EXPECT_EQ(s.model->sidecarStatus(), "running, pid 4242");
    s.model->stopSidecar();
    EXPECT_EQ(s.sidecar->stops, 1);
    EXPECT_EQ(s.model->sidecarStatus(), "not running. Start run launches it.");
  }
}

// A failed start leaves the decision a success. The error is redacted, because the bearer pattern
// takes "Bearer sk-..." as one token, and is listed in errors().
TEST(StudioSidecarTest, FailedStartIsKeptUntilALaterStartSucceeds) {
  Studio s;
  s.model->reload();
  s.sidecar->startFailure = "spawn node: Authorization: Bearer sk-abcdefghijkl";
  s.model->decide("apr_1", true);
  EXPECT_EQ(s.model->actionNote(), "Approval apr_1 approved.");  // still a success
  EXPECT_EQ(s.model->sidecarError(), "spawn node: Authorization: [redacted]");
  EXPECT_EQ(s.model->sidecarStatus(), "not running (it did not start)");
  std::vector<std::string> errors = s.model->errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Runtime sidecar did not start: spawn node: Authorization: [redacted]");

  // Stopping leaves the error; a running sidecar is not started again.
  s.model->stopSidecar();
  EXPECT_EQ(s.model->sidecarStatus(), "not running (it did not start)");
  // A later successful start clears the error; the third decide leaves starts at 2 because the
  // sidecar now reports running.
  s.sidecar->startFailure.reset();
  s.model->decide("apr_2", true);
  EXPECT_EQ(s.model->sidecarError(), std::nullopt);
  EXPECT_TRUE(s.model->errors().empty());
  EXPECT_EQ(s.sidecar->starts, 2);
  s.model->decide("apr_3", true);
  EXPECT_EQ(s.sidecar->starts, 2);
  EXPECT_EQ(s.model->sidecarStatus(), "running, pid unknown");
}

}  // namespace
}  // namespace PlexmoorCore
