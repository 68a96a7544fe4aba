/*
 * Tests how StudioModel composes and starts runs, using StudioFakes' recording run source and
 * sidecar in place of the gateway. `Studio` builds a model on a fresh git repository, reloads it
 * once and clears the recorded calls, so each test's call list begins with what `start()` sent.
 * Tests set inputs through the model's setters, then check `startDisabledReason`, the requests the
 * fake recorded, the brief files in the temporary task folder, and the action error or note.
 * Table-driven tests build a new `Studio` for each case, so no state carries over between cases.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "PlexmoorCore/studio_model.h"
#include "PlexmoorTesting/ledger_fixture.h"
#include "PlexmoorTesting/studio_fakes.h"

namespace PlexmoorCore {
namespace {

namespace fs = std::filesystem;
using PlexmoorTesting::FakeRunSource;
using PlexmoorTesting::FakeSidecar;
using PlexmoorTesting::TempDir;

constexpr const char* kGatewayNeeded = "Start needs the gateway. Start it from the menu bar first.";

// A live studio on a checked repository, reloaded once so that Start may run.
struct Studio : PlexmoorTesting::StudioFakes {
  // Passing false gives the model no task directory. The run id maker returns `nextID` on every
  // call, so a test sets that field before `start()`.
  explicit Studio(bool withBriefs = true) {
    PlexmoorTesting::makeGitRepository(repo());
    model =
        std::make_unique<StudioModel>(StudioModel::LiveSource(live), saved, repo().string(),
                                      std::nullopt, StudioWorkflow::planApproveTool(), 20,
                                      withBriefs ? std::optional<fs::path>(briefs()) : std::nullopt,
                                      sidecar, [this] { return nextID; });
    model->reload();
    // Clears the calls made by the constructor's reload, so call lists in the tests begin with
    // `start()`'s own requests.
    live->calls.clear();
  }

  fs::path repo() const { return tmp.path() / "repo"; }
  fs::path briefs() const { return tmp.path() / "tasks" / "briefs"; }
  // Returns an empty list when the folder was never created, as after a start that fails before
  // writing.
  std::vector<std::string> briefFiles() const {
    std::vector<std::string> out;
    if (!fs::is_directory(briefs())) return out;
    for (const auto& e : fs::directory_iterator(briefs())) out.push_back(e.path().filename());
    return out;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(briefs() / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string nextID = "run_1";
};

// Enables only the specialist whose id is "QA" and sets `model` on the last specialist, which the
// tests treat as that QA member.
std::vector<SwarmMember> onlyQA(std::string model = "") {
  std::vector<SwarmMember> members = SwarmMember::specialists();
  for (SwarmMember& m : members) m.enabled = m.id == "QA";
  members.back().model = std::move(model);
  return members;
}

TEST(StudioComposeTest, ComposesFromTheInputs) {
  Studio s;
  // With no brief and no adapter, the composed workflow is the default one, unchanged.
  EXPECT_EQ(s.model->workflow(), StudioWorkflow::planApproveTool());

  s.model->setTaskBrief("Fix the login bug");
  StudioWorkflow task = s.model->workflow();
  EXPECT_EQ(task.id, "engineering-task");
  EXPECT_EQ(task.title, "Supervised engineering task");
  EXPECT_EQ(task.goal, "Fix the login bug");
  EXPECT_EQ(task.steps,
            (std::vector<std::string>{"Plan the engineering task through the gateway",
                                      "Approve dispatch to acp-stub",
                                      "Review agent permission requests and run history"}));
  ASSERT_EQ(task.agents.size(), 2u);
  EXPECT_EQ(task.agents[0].name, "gateway-agent");
  EXPECT_EQ(task.agents[1].name, "acp-stub");

  s.model->setAdapterPath("/usr/bin/adapter");
  s.model->setAdapterArguments("[\"--acp\", \"-v\"]");
  EXPECT_EQ(s.model->workflow().agents[1], (StudioAgent{"implementation-agent",
                                                        "acp",
                                                        "",
                                                        "/usr/bin/adapter",
                                                        {"--acp", "-v"},
                                                        "implements the approved task"}));
  // Arguments that are not strings compose as an empty list instead of failing.
  s.model->setAdapterArguments("[1]");
  EXPECT_TRUE(s.model->workflow().agents[1].args.empty());

  s.model->setIsSwarm(true);
  // The model " \tgpt-x\n" is expected as "gpt-x", because composing trims it. The goal is the
  // encoded brief of the enabled member only.
  s.model->setMembers(onlyQA(" \tgpt-x\n"));
  s.model->setBuilderInstruction("Build");
  StudioWorkflow swarm = s.model->workflow();
  EXPECT_EQ(swarm.id, "swarm");
  EXPECT_EQ(swarm.title, "Specialist swarm");
  SwarmBrief brief{"Fix the login bug", {onlyQA(" \tgpt-x\n").back()}, "Build"};
  EXPECT_EQ(swarm.goal, brief.encoded());
  EXPECT_EQ(swarm.steps,
            (std::vector<std::string>{"Specialists work in parallel", "Review dispatch",
                                      "Builder receives every handoff"}));
  ASSERT_EQ(swarm.agents.size(), 2u);
  EXPECT_EQ(swarm.agents[0],
            (StudioAgent{"QA",
                         "gateway",
                         "gpt-x",
                         "",
                         {},
                         "Design tests for the main path and likely failure cases."}));
  EXPECT_EQ(swarm.agents[1].name, "implementation-agent");
}

TEST(StudioStartDisabledTest, ReasonsInOrder) {
  const std::string blocked =
      "Choose an executable ACP adapter and enter its arguments as a JSON string array.";
  TempDir bin;
  const std::string plainFile = bin.file("adapter.txt");
  std::ofstream(plainFile) << "x";
  const std::string tool = bin.file("adapter");
  std::ofstream(tool) << "#!/bin/sh\n";
  ::chmod(tool.c_str(), 0755);

  struct Case {
    const char* name;
    std::function<void(StudioModel&)> set;
    std::optional<std::string> reason;
  } cases[] = {
      {"default workflow", [](StudioModel&) {}, std::nullopt},
      {"brief of 8192 bytes", [](StudioModel& m) { m.setTaskBrief(std::string(8192, 'b')); },
       std::nullopt},
      {"brief of 8193 bytes", [](StudioModel& m) { m.setTaskBrief(std::string(8193, 'b')); },
       "Enter an engineering brief of up to 8192 bytes."},
      {"3000 three-byte characters",
       [](StudioModel& m) {
         std::string text;
         // The euro sign is three bytes in UTF-8, so 3000 of them make 9000 bytes, over the limit
         // although only 3000 characters.
         for (int i = 0; i < 3000; ++i) text += "€";
         m.setTaskBrief(text);
       },
       "Enter an engineering brief of up to 8192 bytes."},
      {"brief of spaces and line breaks", [](StudioModel& m) { m.setTaskBrief(" \n\u00a0\t"); },
       "Enter an engineering brief of up to 8192 bytes."},
      {"adapter with an empty brief", [&](StudioModel& m) { m.setAdapterPath(tool); },
       "Enter an engineering brief of up to 8192 bytes."},
      {"executable adapter",
       [&](StudioModel& m) {
         m.setTaskBrief("b");
         m.setAdapterPath(tool);
       },
       std::nullopt},
      {"relative adapter",
       [&](StudioModel& m) {
         m.setTaskBrief("b");
         m.setAdapterPath("bin/adapter");
       },
       blocked},
      {"adapter without execute permission",
       [&](StudioModel& m) {
         // A regular file without execute permission fails the `access` check.
         m.setTaskBrief("b");
         m.setAdapterPath(plainFile);
       },
       blocked},
      {"adapter that is a folder",
       [&](StudioModel& m) {
         // A folder fails the regular-file test even though folders usually carry execute
         // permission.
         m.setTaskBrief("b");
         m.setAdapterPath(bin.path().string());
       },
       blocked},
      {"arguments that are numbers",
       [&](StudioModel& m) {
         m.setTaskBrief("b");
         m.setAdapterPath(tool);
         m.setAdapterArguments("[1,2]");
       },
       blocked},
      {"arguments that are an object",
       [&](StudioModel& m) {
         m.setTaskBrief("b");
         m.setAdapterPath(tool);
         m.setAdapterArguments("{}");
       },
       blocked},
      {"arguments that are a bare word",
       [&](StudioModel& m) {
         m.setTaskBrief("b");
         m.setAdapterPath(tool);
         m.setAdapterArguments("word");
       },
       blocked},
      {"bad arguments without an adapter are never examined",
       [&](StudioModel& m) {
         // With no adapter path, the arguments are never parsed, so bad text here does not block
         // Start.
         m.setTaskBrief("b");
         m.setAdapterArguments("word");
       },
       std::nullopt},
      {"swarm with no member enabled",
       [](StudioModel& m) {
         m.setTaskBrief("b");
         m.setIsSwarm(true);
         std::vector<SwarmMember> none = SwarmMember::specialists();
         for (SwarmMember& x : none) x.enabled = false;
         m.setMembers(none);
       },
       "Select at least one specialist."},
      {"swarm with a blank builder",
       [](StudioModel& m) {
         m.setTaskBrief("b");
         m.setIsSwarm(true);
         // The builder instruction is checked even when every enabled member is valid.
         m.setBuilderInstruction(" \n");
       },
       "Give each assigned agent an instruction of up to 2048 bytes."},
      {"member instruction of 2048 bytes",
       [](StudioModel& m) {
         m.setTaskBrief("b");
         m.setIsSwarm(true);
         std::vector<SwarmMember> members = onlyQA();
         members.back().instruction = std::string(2048, 'i');
         m.setMembers(members);
       },
       std::nullopt},
      {"member instruction of 2049 bytes",
       [](StudioModel& m) {
         m.setTaskBrief("b");
         m.setIsSwarm(true);
         std::vector<SwarmMember> members = onlyQA();
         members.back().instruction = std::string(2049, 'i');
         m.setMembers(members);
       },
       "Give each assigned agent an instruction of up to 2048 bytes."},
      {"disabled members are not checked",
       [](StudioModel& m) {
         m.setTaskBrief("b");
         m.setIsSwarm(true);
         std::vector<SwarmMember> members = onlyQA();
         // The first specialist is disabled by `onlyQA`, so its empty instruction and 200-byte
         // model are ignored.
         members.front().instruction = "";
         members.front().model = std::string(200, 'm');
         m.setMembers(members);
       },
       std::nullopt},
      {"member model of 129 bytes that trimming would shorten",
       [](StudioModel& m) {
         m.setTaskBrief("b");
         m.setIsSwarm(true);
         // One space plus 127 bytes plus one space is 129 bytes. The size is checked before
         // trimming, which would leave 127.
         m.setMembers(onlyQA(" " + std::string(127, 'm') + " "));
       },
       "Model IDs must fit in 128 bytes."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Studio s;
    c.set(*s.model);
    EXPECT_EQ(s.model->startDisabledReason(), c.reason);
  }
}

TEST(StudioStartDisabledTest, ProjectFolderAndGateway) {
  {
    SCOPED_TRACE("project first");
    Studio s;
    s.model->setTaskBrief("");
    s.model->setIsSwarm(true);
    // An empty project path is reported before the blank brief and the swarm checks.
    s.model->setProject("");
    EXPECT_EQ(s.model->startDisabledReason(),
              "No project path entered. Enter the root of a local git repository.");
  }
  {
    SCOPED_TRACE("no task directory");
    Studio s(false);
    // The default workflow writes no brief, so it needs no task directory; a brief changes that.
    EXPECT_EQ(s.model->startDisabledReason(), std::nullopt);  // the default workflow
    s.model->setTaskBrief("b");
    EXPECT_EQ(s.model->startDisabledReason(), "The local task directory is unavailable.");
  }
  {
    SCOPED_TRACE("ledger data: an input problem is reported first");
    Studio s;
    // A failing run list leaves the model without a live source, so Start needs the gateway. An
    // input problem is still reported first.
    s.live->failures["runs"] = "down";
    s.model->reload();
    EXPECT_EQ(s.model->startDisabledReason(), kGatewayNeeded);
    s.model->setTaskBrief(" ");
    s.model->setAdapterPath("x");
    EXPECT_EQ(s.model->startDisabledReason(), "Enter an engineering brief of up to 8192 bytes.");
    s.model->setTaskBrief("b");
    s.model->setAdapterPath("");
    s.live->calls.clear();
    // The gateway reason stops `start()` before any request and before its reload, so no calls are
    // recorded.
    s.model->start();
    EXPECT_EQ(s.model->actionError(), std::string("Start: ") + kGatewayNeeded);
    EXPECT_TRUE(s.live->calls.empty());  // nothing sent, no reload
    EXPECT_TRUE(s.briefFiles().empty());
  }
}

TEST(StudioStartTest, DefaultWorkflowOpensTheDispatchApprovalWithoutABrief) {
  Studio s;
  // The pid the fake sidecar reports appears in the model's sidecar status after start.
  s.sidecar->pid = 77;
  s.model->start();
  // The run is created, then its approval opened, then the reload lists 20 runs (the constructor's
  // limit), the pending approvals and the selected run's detail.
  EXPECT_EQ(s.live->calls,
            (std::vector<std::string>{"createRun(run_1)", "openApproval(run_1, run_1-dispatch)",
                                      "runs(20)", "pendingApprovals", "runDetail(run_1)"}));
  ASSERT_EQ(s.live->created.size(), 1u);
  const StudioRunRequest& request = s.live->created[0];
  const StudioWorkflow& wf = StudioWorkflow::planApproveTool();
  EXPECT_EQ(request.id, "run_1");
  EXPECT_EQ(request.projectPath, fs::canonical(s.repo()).string());
  EXPECT_EQ(request.goal, "plan-approve-tool: " + wf.goal);
  EXPECT_EQ(request.status, "suspended");
  ASSERT_EQ(request.agents.size(), 2u);
  EXPECT_EQ(
      request.agents[1],
      (StudioRunAgent{"acp-stub", "acp", "", "node", {"spikes/acp/test/fixtures/stubAgent.mjs"}}));
  ASSERT_EQ(s.live->opened.size(), 1u);
  EXPECT_EQ(s.live->opened[0].second,
            (StudioApprovalRequest{"run_1-dispatch", "task_dispatch",
                                   "workflow:plan-approve-tool:run:run_1:dispatch", "dispatch",
                                   "acp-stub"}));
  // The default workflow is neither a swarm nor an engineering task, so no brief file is written.
  EXPECT_TRUE(s.briefFiles().empty());
  EXPECT_EQ(s.model->selectedRunID(), "run_1");
  EXPECT_EQ(s.model->actionNote(),
            "Run run_1 is suspended until its dispatch approval is decided.");
  EXPECT_EQ(s.model->actionError(), std::nullopt);
  EXPECT_EQ(s.sidecar->starts, 1);
  EXPECT_EQ(s.model->sidecarStatus(), "running, pid 77");
}

TEST(StudioStartTest, EngineeringTaskStoresTheBriefAsTyped) {
  Studio s;
  const std::string brief = "  Fix the login bug\n";
  s.model->setTaskBrief(brief);
  s.model->start();
  ASSERT_EQ(s.live->created.size(), 1u);
  // The gateway gets the brief untrimmed after the workflow prefix. The file is named by the
  // SHA-256 hex of that whole goal and holds the brief alone.
  const std::string goal = "engineering-task: " + brief;
  EXPECT_EQ(s.live->created[0].goal, goal);
  EXPECT_EQ(s.briefFiles(), (std::vector<std::string>{sha256Hex(goal)}));
  EXPECT_EQ(s.read(sha256Hex(goal)), brief);
  EXPECT_EQ(s.live->opened.size(), 1u);
  // The inputs stay as typed.
  EXPECT_EQ(s.model->taskBrief(), brief);
}

// The adapter replaces "acp-stub" as the implementation agent, and the approval names it. The hash
// uses "engineering-task" as the workflow id.
TEST(StudioStartTest, AnAdapterIsTheAgentTheDispatchApprovalNames) {
  Studio s;
  const std::string adapter = (s.tmp.path() / "adapter").string();
  std::ofstream(adapter) << "#!/bin/sh\n";
  ::chmod(adapter.c_str(), 0755);
  s.model->setTaskBrief("B");
  s.model->setAdapterPath(adapter);
  s.model->setAdapterArguments(R"(["--acp"])");
  s.model->start();
  ASSERT_EQ(s.model->actionError(), std::nullopt);
  ASSERT_EQ(s.live->created.size(), 1u);
  EXPECT_EQ(s.live->created[0].agents,
            (std::vector<StudioRunAgent>{{"gateway-agent", "gateway", "", "", {}},
                                         {"implementation-agent", "acp", "", adapter, {"--acp"}}}));
  ASSERT_EQ(s.live->opened.size(), 1u);
  EXPECT_EQ(s.live->opened[0].second.agent, "implementation-agent");
  EXPECT_EQ(s.live->opened[0].second.requestHash, "workflow:engineering-task:run:run_1:dispatch");
}

TEST(StudioStartTest, SwarmStoresItsBriefAndOpensNoApproval) {
  Studio s;
  s.model->setTaskBrief("Ship a/b");
  s.model->setIsSwarm(true);
  s.model->start();
  ASSERT_EQ(s.live->created.size(), 1u);
  const std::string json = s.model->workflow().goal;
  EXPECT_EQ(s.live->created[0].goal, "swarm: " + json);
  // The file holds the encoded brief without the "swarm: " prefix, while its name hashes the
  // prefixed goal.
  EXPECT_EQ(s.read(sha256Hex("swarm: " + json)), json);
  EXPECT_TRUE(s.live->opened.empty());
  EXPECT_EQ(s.model->actionNote(), "Swarm submitted.");
  // The created run's brief is found again by the reload that follows.
  StudioRun run = PlexmoorTesting::studioRun("run_1", "suspended");
  run.goalHash = sha256Hex("swarm: " + json);
  s.live->runList = {run};
  s.live->details["run_1"] = {run, {}, {}};
  s.model->reload();
  ASSERT_TRUE(s.model->selectedBrief().has_value());
  EXPECT_EQ(s.model->selectedBrief()->objective, "Ship a/b");
}

// Each case breaks one step. Only the leading calls are compared, because the reload after a
// failure may make further calls.
TEST(StudioStartTest, EachFailingStepEndsTheAttempt) {
  struct Case {
    const char* name;
    std::function<void(Studio&)> breakIt;
    std::vector<std::string> calls;
    bool briefWritten;
    std::string error;
  } cases[] = {
      {"the brief file cannot be written",
       [](Studio& s) {
         // A plain file where the briefs folder belongs makes writing the brief fail before any
         // request.
         fs::create_directories(s.tmp.path() / "tasks");
         std::ofstream(s.briefs()) << "not a folder";
       },
       {"runs(20)"},
       false,
       "Start: create folder "},
      {"the run is refused",
       [](Studio& s) { s.live->failures["createRun"] = "a run with that id already exists"; },
       {"createRun(run_1)", "runs(20)"},
       true,
       "Start: a run with that id already exists"},
      {"the dispatch approval is refused",
       [](Studio& s) { s.live->failures["openApproval"] = "password=hunter2 refused"; },
       {"createRun(run_1)", "openApproval(run_1, run_1-dispatch)", "runs(20)"},
       true,
       "Start: [redacted] refused"},
      {"the run id is unusable",
       [](Studio& s) { s.nextID = ""; },
       {"runs(20)"},
       false,
       "Start: the run id maker gave an unusable id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Studio s;
    s.model->setTaskBrief("B");
    c.breakIt(s);
    s.model->start();
    ASSERT_GE(s.live->calls.size(), c.calls.size());
    EXPECT_EQ(
        std::vector<std::string>(s.live->calls.begin(), s.live->calls.begin() + c.calls.size()),
        c.calls);
    EXPECT_EQ(s.briefFiles().size() == 1u, c.briefWritten);
    ASSERT_TRUE(s.model->actionError().has_value());
    // `rfind` from position 0 returns 0 only when the error begins with the expected text.
    EXPECT_EQ(s.model->actionError()->rfind(c.error, 0), 0u) << *s.model->actionError();
    EXPECT_EQ(s.model->actionNote(), std::nullopt);
    EXPECT_EQ(s.model->selectedRunID(), std::nullopt);
    EXPECT_EQ(s.sidecar->starts, 0);
  }
}

TEST(StudioStartTest, RunIDsAreCheckedBeforeAnythingIsWritten) {
  // For "plan-approve-tool" the hash is 40 bytes plus the id, so 88 fits and 89 does not. For
  // "engineering-task" it is 39 bytes plus the id, so 89 fits and 90 does not.
  const std::string id88(88, 'a');
  const std::string id89(89, 'a');
  const std::string id128(128, 'a');
  enum class Kind { defaultWorkflow, task, swarm };
  struct Case {
    const char* name;
    std::string id;
    Kind kind;
    bool accepted;
  } cases[] = {
      {"plain id", "run_0123abcd.x:y-z", Kind::defaultWorkflow, true},
      {"a slash reaches another route", "r/../../approvals/x", Kind::defaultWorkflow, false},
      {"empty", "", Kind::defaultWorkflow, false},
      {"starts with a separator", "-run", Kind::defaultWorkflow, false},
      {"starts with a dot", ".run", Kind::defaultWorkflow, false},
      {"white space", "run 1", Kind::defaultWorkflow, false},
      {"not ASCII", "rün", Kind::defaultWorkflow, false},
      {"88 bytes leave room for the built-in dispatch approval", id88, Kind::defaultWorkflow, true},
      {"89 bytes do not", id89, Kind::defaultWorkflow, false},
      // The request hash holds the composed workflow's id, one byte shorter for a task.
      {"89 bytes fit an engineering task's dispatch approval", id89, Kind::task, true},
      {"90 bytes do not, and no brief file is written", id89 + "a", Kind::task, false},
      {"120 bytes with a dispatch approval id too long", id128.substr(8), Kind::defaultWorkflow,
       false},
      {"128 bytes for a swarm, which opens no approval", id128, Kind::swarm, true},
      {"129 bytes never", id128 + "a", Kind::swarm, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Studio s;
    s.nextID = c.id;
    // A task or a swarm needs a brief to pass `startDisabledReason`; the default workflow needs
    // none.
    if (c.kind != Kind::defaultWorkflow) s.model->setTaskBrief("B");
    s.model->setIsSwarm(c.kind == Kind::swarm);
    s.model->start();
    EXPECT_EQ(s.live->created.size(), c.accepted ? 1u : 0u);
    // Only accepted tasks and swarms write a brief, because `checkRunID` runs before the write.
    EXPECT_EQ(s.briefFiles().size(), c.accepted && c.kind != Kind::defaultWorkflow ? 1u : 0u);
    if (!c.accepted) {
      ASSERT_TRUE(s.model->actionError().has_value());
      EXPECT_EQ(s.model->actionError()->rfind("Start: the run id maker gave an", 0), 0u)
          << *s.model->actionError();
    }
  }
}

TEST(StudioStartTest, StartUsesTheProjectAsItIsNow) {
  {
    SCOPED_TRACE("the folder stopped being a repository");
    Studio s;
    // The repository was checked when the model was built; `start()` checks again and finds `.git`
    // gone.
    fs::remove_all(s.repo() / ".git");
    s.model->start();
    const std::string path = fs::canonical(s.repo()).string();
    EXPECT_EQ(s.model->actionError(),
              "Start: " + path +
                  " is not a git repository (no .git here). Pick the root of a local git "
                  "repository.");
    // The project check fails before any request, and `start()` returns before its reload.
    EXPECT_TRUE(s.live->calls.empty());
    EXPECT_FALSE(s.model->project().isRepository());
  }
  {
    SCOPED_TRACE("a link now names another repository");
    Studio s;
    fs::path a = s.tmp.path() / "a";
    fs::path b = s.tmp.path() / "b";
    PlexmoorTesting::makeGitRepository(a);
    PlexmoorTesting::makeGitRepository(b);
    fs::path link = s.tmp.path() / "link";
    fs::create_directory_symlink(a, link);
    s.model->setProject(link.string());
    EXPECT_EQ(s.model->project().path(), fs::canonical(a).string());
    fs::remove(link);
    // The link is repointed after the project was set. Start rechecks the project and creates the
    // run for the second repository's canonical path.
    fs::create_directory_symlink(b, link);
    s.model->start();
    ASSERT_EQ(s.live->created.size(), 1u);
    EXPECT_EQ(s.live->created[0].projectPath, fs::canonical(b).string());
    EXPECT_EQ(s.model->project().path(), fs::canonical(b).string());
  }
}

TEST(StudioStartTest, AFailingRunIDMakerIsReportedAndNothingIsWritten) {
  struct Case {
    const char* name;
    std::function<std::string()> maker;
    std::string error;
  } cases[] = {
      {"a described failure", []() -> std::string { throw std::runtime_error("no entropy"); },
       "Start: no entropy"},
      {"a failure without a description", []() -> std::string { throw 7; }, "Start: unknown error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    PlexmoorTesting::makeGitRepository(tmp.path());
    auto live = std::make_shared<FakeRunSource>();
    // Built with no saved reader and no sidecar, so the test depends only on the fake run source.
    StudioModel model(StudioModel::LiveSource(live), nullptr, tmp.path().string(), std::nullopt,
                      StudioWorkflow::planApproveTool(), 20, tmp.path() / "briefs", nullptr,
                      c.maker);
    model.reload();
    model.setTaskBrief("B");
    model.start();
    EXPECT_EQ(model.actionError(), c.error);
    EXPECT_TRUE(live->created.empty());
    // The maker runs before composing or writing, so the briefs folder is never created.
    EXPECT_FALSE(fs::exists(tmp.path() / "briefs"));
  }
}

TEST(StudioStartTest, ABriefThatCannotBeEncodedRefusesTheStart) {
  Studio s;
  s.model->setIsSwarm(true);
  // 0xFF is never valid in UTF-8, so encoding the swarm brief throws.
  s.model->setTaskBrief("bad \xff byte");
  // `workflow()` falls back to an empty goal, and `startDisabledReason` does not check the
  // encoding, so only `start()` reports it.
  EXPECT_EQ(s.model->workflow().goal, "");  // reading never throws
  EXPECT_EQ(s.model->startDisabledReason(), std::nullopt);
  s.model->start();
  EXPECT_EQ(s.model->actionError(),
            "Start: the swarm brief cannot be encoded: its objective is not valid UTF-8 text");
  EXPECT_EQ(s.model->actionNote(), std::nullopt);
  EXPECT_TRUE(s.live->created.empty());
  EXPECT_TRUE(s.briefFiles().empty());
  EXPECT_EQ(s.model->selectedRunID(), std::nullopt);
  // A failed start still reloads, and the first recorded call is that reload's run list.
  EXPECT_EQ(s.live->calls.front(), "runs(20)");  // reloaded like any failed start
}

TEST(StudioStartTest, AGoalThatIsNotUTF8IsRefusedBeforeAnythingIsWrittenOrSent) {
  const std::string brief = "Start: the engineering brief cannot be encoded: it is not valid "
                            "UTF-8 text";
  const std::string goal = "Start: the run goal cannot be encoded: it is not valid UTF-8 text";
  struct Case {
    const char* name;
    std::string brief;
    std::string defaultGoal;
    bool withAdapter;
    std::string error;
  } cases[] = {
      {"brief with stray bytes", "fix \xFF\xFE bytes", "", false, brief},
      {"brief ending inside a character", "fix caf\xC3", "", false, brief},
      {"brief holding a surrogate", "fix \xED\xA0\x80 here", "", false, brief},
      {"brief with an adapter", "fix \xFF\xFE bytes", "", true, brief},
      {"default workflow goal", "", "Plan \xFF then run", false, goal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    PlexmoorTesting::makeGitRepository(tmp.path());
    auto live = std::make_shared<FakeRunSource>();
    StudioWorkflow defaultWorkflow = StudioWorkflow::planApproveTool();
    // Makes the default workflow's own goal invalid, to show that `startSteps` checks every goal,
    // not only briefs.
    if (!c.defaultGoal.empty()) defaultWorkflow.goal = c.defaultGoal;
    StudioModel model(StudioModel::LiveSource(live), nullptr, tmp.path().string(), std::nullopt,
                      defaultWorkflow, 20, tmp.path() / "briefs", nullptr,
                      [] { return std::string("run_1"); });
    model.reload();
    model.setTaskBrief(c.brief);
    if (c.withAdapter) {
      const std::string tool = tmp.file("adapter");
      std::ofstream(tool) << "#!/bin/sh\n";
      ::chmod(tool.c_str(), 0755);
      model.setAdapterPath(tool);
      model.setAdapterArguments("[]");
    }
    // Encoding is not part of `startDisabledReason`, so Start looks enabled until it runs.
    EXPECT_EQ(model.startDisabledReason(), std::nullopt);
    model.start();
    EXPECT_EQ(model.actionError(), c.error);
    EXPECT_EQ(model.actionNote(), std::nullopt);
    EXPECT_TRUE(live->created.empty());
    EXPECT_TRUE(live->opened.empty());
    // The UTF-8 check comes before the brief is written, so the folder is never created.
    EXPECT_FALSE(fs::exists(tmp.path() / "briefs"));
    EXPECT_EQ(model.selectedRunID(), std::nullopt);
  }
}

}  // namespace
}  // namespace PlexmoorCore
