/*
 * Tests StudioModel against fake live and saved run readers and a fake sidecar, each case building
 * a Studio fixture over a temporary git repository and then driving reload, select, setProject,
 * decide or start. Assertions read back the model's source, runs, selection, error lists and the
 * names of notifications heard, along with the fakes' recorded call lists, so they pin both
 * results and the order of reader calls. Failures are injected per call name through the fakes'
 * failure maps. Swarm brief and progress files are written under the fixture's tasks folder before
 * reloading.
 */
#include "PlexmoorCore/studio_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "PlexmoorTesting/ledger_fixture.h"
#include "PlexmoorTesting/studio_fakes.h"

namespace PlexmoorCore {
namespace {

namespace fs = std::filesystem;
using PlexmoorTesting::FakeRunSource;
using PlexmoorTesting::FakeSidecar;
using PlexmoorTesting::studioRun;
using PlexmoorTesting::TempDir;
using Case = StudioModel::Source::Case;

// Fixture that creates a git repository under the temporary directory before building the model,
// so the project check passes; withLive and withSaved leave out either reader to reach the
// fallback paths.
struct Studio : PlexmoorTesting::StudioFakes {
  explicit Studio(bool withLive = true, bool withSaved = true,
                  std::optional<std::string> selectedRunID = std::nullopt) {
    PlexmoorTesting::makeGitRepository(tmp.path() / "project");
    // The 20 is the run-list limit, as the expected "runs(20)" reader call shows, and the last
    // argument always yields the id "run1".
    model = std::make_unique<StudioModel>(
        withLive ? StudioModel::LiveSource(live) : StudioModel::LiveSource(),
        withSaved ? saved : nullptr, (tmp.path() / "project").string(), selectedRunID,
        StudioWorkflow::planApproveTool(), 20, briefs(), sidecar, [] { return "run1"; });
    // Called only once the model exists, so the heard lists checked below hold no names from
    // construction, as InputsNotifyOnlyOnARealChange expects.
    listen();
  }

  fs::path briefs() const { return tmp.path() / "tasks" / "briefs"; }
};

// Parent folders are created first because brief and progress paths nest under folders the
// temporary directory does not have; binary mode writes the bytes unaltered.
void writeFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(StudioSourceTest, Descriptions) {
  EXPECT_EQ(StudioModel::Source::ledger("x").description(),
            "Gateway not reachable (x). Showing runs saved in the ledger; Start and approvals "
            "are off.");
  EXPECT_EQ(StudioModel::Source::unavailable("x").description(), "No runs could be read (x).");
  EXPECT_EQ(StudioModel::Source::notLoaded().description(), "Not loaded");
  EXPECT_EQ(StudioModel::Source::gateway().description(), "Live from the gateway socket");
  // Sources compare both their case and their reason, so differing reasons or differing cases with
  // the same reason are unequal.
  EXPECT_NE(StudioModel::Source::ledger("x"), StudioModel::Source::ledger("y"));
  EXPECT_NE(StudioModel::Source::ledger("x"), StudioModel::Source::unavailable("x"));
}

// Each setter gets either a repeated value or the current one, except the first setTaskBrief and
// the member list with one flag flipped; only those two may notify.
TEST(StudioStateTest, InputsNotifyOnlyOnARealChange) {
  Studio s;
  s.model->setTaskBrief("a");
  s.model->setTaskBrief("a");
  s.model->setIsSwarm(false);
  s.model->setSelectedRunID(std::nullopt);
  std::vector<SwarmMember> members = s.model->members();
  // Passing back the unchanged member list must not notify.
  s.model->setMembers(members);
  members[1].enabled = true;
  s.model->setMembers(members);
  s.model->setProject(s.model->projectPath());
  EXPECT_EQ(s.heard, (std::vector<std::string>{"taskBrief", "members"}));
}

// Before any reload the source is notLoaded; with neither reader, reload reports unavailable with
// the reason "no run source".
TEST(StudioReadingTest, NoSourcesIsUnavailableAfterReload) {
  Studio s(false, false);
  EXPECT_EQ(s.model->source(), StudioModel::Source::notLoaded());
  EXPECT_EQ(s.model->workspacePage(), "New task");
  EXPECT_EQ(s.model->adapterArguments(), "[]");
  EXPECT_EQ(s.model->members(), SwarmMember::specialists());
  EXPECT_EQ(s.model->builderInstruction(),
            "Implement the brief in the worktree using the specialists’ handoffs.");
  EXPECT_TRUE(s.model->project().isRepository());
  s.model->reload();
  EXPECT_EQ(s.model->source(), StudioModel::Source::unavailable("no run source"));
  EXPECT_EQ(
      s.model->readErrors(),
      (std::vector<std::string>{"Runs could not be read: No runs could be read (no run source)."}));
  EXPECT_FALSE(s.model->isLive());
}

TEST(StudioReadingTest, FallsBackToTheLedgerWithTheLiveFailure) {
  {
    SCOPED_TRACE("live fails");
    Studio s;
    // The failure is on pendingApprovals, not runs, yet it still drops the whole live read and its
    // run list.
    s.live->failures["pendingApprovals"] = "dial unix gateway.sock: connection refused";
    s.live->runList = {studioRun("live-run")};
    s.saved->runList = {studioRun("saved-run")};
    s.saved->details["saved-run"] = {studioRun("saved-run"), {}, {}};
    s.model->reload();
    EXPECT_EQ(s.model->source(),
              StudioModel::Source::ledger("dial unix gateway.sock: connection refused"));
    ASSERT_EQ(s.model->runs().size(), 1u);
    EXPECT_EQ(s.model->runs()[0].id, "saved-run");  // nothing of the failed live read
    // The ledger fallback is not a read error; it shows only in source().
    EXPECT_TRUE(s.model->readErrors().empty());
    // Two lines: the creation line and the closing status line that logLines always adds, since
    // this detail has no approvals or audit rows.
    EXPECT_EQ(s.model->logLines().size(), 2u);
  }
  {
    SCOPED_TRACE("no live source");
    Studio s(false, true);
    s.model->reload();
    // With no live reader at all, the fallback reason is "no gateway socket".
    EXPECT_EQ(s.model->source(), StudioModel::Source::ledger("no gateway socket"));
  }
}

// The first reload selects r1, so the second can show that the selection is cleared.
TEST(StudioReadingTest, BothFailingEmptiesEverythingAndScrubsOnlyTheShownCopy) {
  Studio s;
  s.live->runList = {studioRun("r1", "failed")};
  s.live->details["r1"] = {studioRun("r1", "failed"), {}, {}};
  s.model->reload();
  ASSERT_TRUE(s.model->selected().has_value());

  s.live->failures["runs"] = "live: token=s3cr3t";
  s.saved->failures["runs"] = "open(path: \"/x\", message: \"unable to open\")";
  s.model->reload();
  // Both reasons are joined with "; ", live first.
  const std::string reason = "live: token=s3cr3t; open(path: \"/x\", message: \"unable to open\")";
  EXPECT_EQ(s.model->source(), StudioModel::Source::unavailable(reason));
  // readErrors holds a redacted copy of the reason, while source() still equals the unredacted
  // one.
  EXPECT_EQ(s.model->readErrors(),
            (std::vector<std::string>{"Runs could not be read: No runs could be read (live: "
                                      "[redacted] open(path: \"/x\", message: \"unable to "
                                      "open\"))."}));
  EXPECT_TRUE(s.model->runs().empty());
  EXPECT_FALSE(s.model->selected().has_value());
  EXPECT_TRUE(s.model->logLines().empty());
  EXPECT_TRUE(s.model->pendingApprovals().empty());
}

TEST(StudioReadingTest, ShowsTheSelectedOrFirstRun) {
  {
    SCOPED_TRACE("first run when none is selected");
    Studio s;
    s.live->runList = {studioRun("r2"), studioRun("r1")};
    s.live->details["r2"] = {studioRun("r2"), {}, {}};
    s.model->reload();
    // Detail and audit are read only for the first listed run, r2, after the list and pending
    // approvals.
    EXPECT_EQ(s.live->calls, (std::vector<std::string>{"runs(20)", "pendingApprovals",
                                                       "runDetail(r2)", "audit(r2)"}));
    ASSERT_TRUE(s.model->selected().has_value());
    EXPECT_EQ(s.model->selected()->run.id, "r2");
    EXPECT_EQ(s.model->selectedRunID(), std::nullopt);  // left unchanged
    EXPECT_EQ(s.model->source(), StudioModel::Source::gateway());
    EXPECT_TRUE(s.model->isLive());
  }
  {
    SCOPED_TRACE("no runs");
    Studio s;
    s.model->reload();
    // With an empty list no run is chosen, so no detail or audit calls follow.
    EXPECT_EQ(s.live->calls, (std::vector<std::string>{"runs(20)", "pendingApprovals"}));
    EXPECT_FALSE(s.model->selected().has_value());
    EXPECT_TRUE(s.model->logLines().empty());
    EXPECT_TRUE(s.model->readErrors().empty());
  }
  {
    SCOPED_TRACE("a selected id the reader does not know");
    // An unknown selected id is still asked for, and the reader's failure becomes a read error
    // while the run list is kept.
    Studio s(false, true, "gone");
    s.saved->runList = {studioRun("r1")};
    s.model->reload();
    EXPECT_FALSE(s.model->selected().has_value());
    EXPECT_EQ(s.model->readErrors(),
              (std::vector<std::string>{"Run gone could not be read: no run with id gone"}));
    EXPECT_EQ(s.model->runs().size(), 1u);
  }
  {
    SCOPED_TRACE("the audit fails: the detail stays");
    Studio s;
    s.live->runList = {studioRun("r1")};
    s.live->details["r1"] = {studioRun("r1"), {}, {}};
    // The line break in the failure text becomes a space in the read error.
    s.live->failures["audit"] = "audit\nfailed";
    s.model->reload();
    EXPECT_TRUE(s.model->selected().has_value());
    EXPECT_EQ(s.model->readErrors(),
              (std::vector<std::string>{"Run r1 could not be read: audit failed"}));
    // A failed audit leaves the detail in place, so its log lines remain.
    EXPECT_EQ(s.model->logLines().size(), 2u);
    EXPECT_EQ(s.model->source(), StudioModel::Source::gateway());
  }
}

TEST(StudioReadingTest, SelectReloadsAlsoForTheSameRun) {
  Studio s;
  s.live->runList = {studioRun("r2"), studioRun("r1")};
  s.live->details["r1"] = {studioRun("r1"), {}, {}};
  s.model->select("r1");
  EXPECT_EQ(s.model->selectedRunID(), "r1");
  EXPECT_EQ(s.model->selected()->run.id, "r1");
  s.live->calls.clear();
  s.model->select("r1");
  // Selecting the same id again repeats all four reader calls.
  EXPECT_EQ(s.live->calls.size(), 4u);
  // An unchanged reading does not notify the lists again.
  EXPECT_EQ(s.heardCount("runs"), 1);
  // selectedBrief and swarmProgress are notified on every reading, unlike the run list.
  EXPECT_EQ(s.heardCount("selectedBrief"), 2);
  EXPECT_EQ(s.heardCount("swarmProgress"), 2);
}

TEST(StudioReadingTest, SetProjectChecksWithoutReloading) {
  Studio s;
  // A relative path is rejected by the project check alone; no reader call is made.
  s.model->setProject("code/app");
  EXPECT_EQ(s.model->projectPath(), "code/app");
  EXPECT_EQ(s.model->project().error(),
            "code/app is not an absolute path. Enter the root of a local git repository.");
  EXPECT_TRUE(s.live->calls.empty());
  EXPECT_EQ(s.model->errors(),
            (std::vector<std::string>{"Project: code/app is not an absolute path. Enter the root "
                                      "of a local git repository."}));
}

TEST(StudioReadingTest, ErrorsListEveryProblemInOrder) {
  Studio s(false, true);
  StudioRun failedAt = studioRun("r1", "failed");
  failedAt.finishedAt = "2026-01-02T11:00:00Z";
  s.saved->runList = {studioRun("r3", "failed"), studioRun("r2", "running"), failedAt};
  // The trailing slash is dropped in the message.
  s.model->setProject("/nonexistent/x/");
  s.model->select("r9");
  // Without a live reader, decide sends nothing and sets an action error.
  s.model->decide("apr_1", true);
  // The order is project, then read, then action errors, then failed runs in list order; the
  // running r2 is left out, and r1, which has finishedAt, gets an "at" suffix.
  EXPECT_EQ(s.model->errors(),
            (std::vector<std::string>{
                "Project: /nonexistent/x does not exist.",
                "Run r9 could not be read: no run with id r9",
                "Approval apr_1: the gateway is not reachable, so no decision was sent.",
                "Run r3 failed.",
                "Run r1 failed at 2026-01-02T11:00:00Z.",
            }));
  // Only r2 is counted as running.
  EXPECT_EQ(s.model->runningCount(), 1);
}

// A collaborator that throws something other than a std::exception is caught like any
// other failure and kept under a fixed text.
TEST(StudioFailureTextTest, UndescribedFailuresReadUnknownError) {
  // Each act injects a failure into a fake, runs the model, and returns the text where that
  // failure should appear.
  struct Case {
    const char* name;
    std::function<std::string(Studio&)> act;
    std::string expected;
  } cases[] = {
      {"the live reader",
       [](Studio& s) {
         // Names listed in undescribedFailures make the fake throw something other than a
         // std::exception for that call.
         s.live->undescribedFailures = {"runs"};
         s.model->reload();
         return s.model->source().description();
       },
       StudioModel::Source::ledger("unknown error").description()},
      {"both readers",
       [](Studio& s) {
         s.live->undescribedFailures = {"pendingApprovals"};
         s.saved->undescribedFailures = {"runs"};
         s.model->reload();
         // Both readers fail, so "unknown error" appears twice, joined by "; ".
         return s.model->readErrors().at(0);
       },
       "Runs could not be read: No runs could be read (unknown error; unknown error)."},
      {"the selected run's detail",
       [](Studio& s) {
         s.live->runList = {studioRun("r1")};
         s.live->undescribedFailures = {"runDetail"};
         s.model->reload();
         return s.model->readErrors().at(0);
       },
       "Run r1 could not be read: unknown error"},
      {"creating the run",
       [](Studio& s) {
         // Reloading first makes the model live, so start reaches the writer.
         s.model->reload();
         s.live->undescribedFailures = {"createRun"};
         s.model->start();
         // value_or("none") makes a missing error fail the comparison instead of throwing.
         return s.model->actionError().value_or("none");
       },
       "Start: unknown error"},
      {"deciding",
       [](Studio& s) {
         s.model->reload();
         s.live->undescribedFailures = {"decideApproval"};
         s.model->decide("apr_1", true);
         return s.model->actionError().value_or("none");
       },
       "Approval apr_1: unknown error"},
      {"starting the sidecar",
       [](Studio& s) {
         s.model->reload();
         s.sidecar->startFailsUndescribed = true;
         // The decision itself succeeds, so the sidecar start that follows is what fails.
         s.model->decide("apr_1", true);
         return s.model->sidecarError().value_or("none");
       },
       "unknown error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Studio s;
    EXPECT_EQ(c.act(s), c.expected);
  }
}

// A swarm run whose brief file is in place, as a start writes it.
struct SwarmRun {
  SwarmRun(Studio& s, const std::string& id, const std::string& briefText) {
    // The brief file is named by the hex SHA-256 of "swarm: " plus the brief text, and the run's
    // goalHash points at it.
    std::string hash = sha256Hex("swarm: " + briefText);
    writeFile(s.briefs() / hash, briefText);
    StudioRun run = studioRun(id);
    run.goalHash = hash;
    s.live->runList = {run};
    s.live->details[id] = {run, {}, {}};
  }
};

TEST(StudioReadingTest, ReadsTheBriefAndProgressOfASwarmRun) {
  SwarmBrief brief{"Ship it", {SwarmMember::specialists()[0]}, "Build"};
  const std::string text = brief.encoded();
  const std::string progress = R"({"Product":{"state":"done","output":"spec"}})";
  {
    SCOPED_TRACE("brief and progress");
    Studio s;
    SwarmRun run(s, "run_1", text);
    // Progress is read from tasks/runs/<run id>/swarm-progress.json.
    writeFile(s.tmp.path() / "tasks" / "runs" / "run_1" / "swarm-progress.json", progress);
    s.model->reload();
    EXPECT_EQ(s.model->selectedBrief(), brief);
    ASSERT_EQ(s.model->swarmProgress().size(), 1u);
    EXPECT_EQ(s.model->swarmProgress().at("Product"), (SwarmPulse{"done", "spec"}));
  }
  {
    SCOPED_TRACE("a run id with '.' or ':' has its brief but not its progress read");
    Studio s;
    SwarmRun run(s, "run.1", text);
    writeFile(s.tmp.path() / "tasks" / "runs" / "run.1" / "swarm-progress.json", progress);
    s.model->reload();
    EXPECT_EQ(s.model->selectedBrief(), brief);
    EXPECT_TRUE(s.model->swarmProgress().empty());
  }
  {
    SCOPED_TRACE("progress of another shape");
    Studio s;
    SwarmRun run(s, "run_1", text);
    // An array instead of an object yields empty progress while the brief is still read.
    writeFile(s.tmp.path() / "tasks" / "runs" / "run_1" / "swarm-progress.json", "[1,2]");
    s.model->reload();
    EXPECT_EQ(s.model->selectedBrief(), brief);
    EXPECT_TRUE(s.model->swarmProgress().empty());
  }
  {
    SCOPED_TRACE("a matching brief that does not decode still has its progress read");
    Studio s;
    // The file name matches the hash of "[1]", but that text is not a brief.
    SwarmRun run(s, "run_1", "[1]");
    writeFile(s.tmp.path() / "tasks" / "runs" / "run_1" / "swarm-progress.json", progress);
    s.model->reload();
    EXPECT_EQ(s.model->selectedBrief(), std::nullopt);
    EXPECT_EQ(s.model->swarmProgress().size(), 1u);
  }
}

// Each case writes a file under the very name used as goalHash, plus a progress file, so only the
// hash rules can reject the brief; rejection also leaves progress unread.
TEST(StudioReadingTest, GoalHashesThatNameNoBriefFile) {
  const std::string text = SwarmBrief{"x", {}, "y"}.encoded();
  const std::string hash = sha256Hex("swarm: " + text);
  std::string upper = hash;
  // The upper-case form of the hash is used to show that the match is case sensitive.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  struct Case {
    const char* name;
    std::string goalHash;
    std::string fileName;
    std::string content;
  } cases[] = {
      {"63 characters", hash.substr(1), hash.substr(1), text},
      {"65 characters", hash + "0", hash + "0", text},
      {"not hexadecimal", "g" + hash.substr(1), "g" + hash.substr(1), text},
      {"upper case never matches", upper, upper, text},
      {"a file that is not the swarm brief", hash, hash, text + " "},
      {"an engineering brief", sha256Hex("engineering-task: B"), sha256Hex("engineering-task: B"),
       "B"},
      {"a path outside the folder", "../../" + hash.substr(6), "../../" + hash.substr(6), text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Studio s;
    // The file sits at exactly the name the goal hash gives.
    writeFile(s.briefs() / c.fileName, c.content);
    writeFile(s.tmp.path() / "tasks" / "runs" / "r" / "swarm-progress.json",
              R"({"QA":{"state":"x"}})");
    StudioRun run = studioRun("r");
    run.goalHash = c.goalHash;
    s.live->runList = {run};
    s.live->details["r"] = {run, {}, {}};
    s.model->reload();
    EXPECT_EQ(s.model->selectedBrief(), std::nullopt);
    EXPECT_TRUE(s.model->swarmProgress().empty());
  }
}

}  // namespace
}  // namespace PlexmoorCore
