/*
 * Drives the ledger's run store through db_, the database of the LedgerTest fixture, which also
 * supplies ctx_, path_ and a settable clock now_. Each test creates runs and then goes through one
 * area: validation on create, agents stored redacted and in order, the status state machine with
 * its limit of two running runs, approvals that are created idempotently and decided only once,
 * and costs and audits with their limits and redaction. Expected JSON is compared byte for byte
 * against WriteJSON output, so member order and nulls count. RawDB reads the database file
 * directly or damages it, to check that nothing was written or that damaged rows are reported.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "ledger/ledger.h"
#include "ledger/ledger_testing.h"

namespace ledger {
namespace {

// A text as a JSON string.
std::string JQ(std::string_view s) {
  // AppendQuoted produces the same escaping the writer uses, so an expected value stays correct
  // for texts that contain quotes or other special characters.
  std::string out;
  base::json::AppendQuoted(&out, s);
  return out;
}

class RunsTest : public testing::LedgerTest {
 protected:
  // Fixes the project path and goal, and status defaults to running. On failure it records a test
  // failure and returns an empty Run, so the test carries on instead of dereferencing an error.
  ledger::Run MustCreate(std::string id, std::string status = "running") {
    RunInput in;
    in.ID = std::move(id);
    in.ProjectPath = "/work/project";
    in.Goal = "ship it";
    in.Status = std::move(status);
    auto run = db_->CreateRun(ctx_, in);
    EXPECT_TRUE(run.ok()) << run.error().text();
    return run.ok() ? *run : ledger::Run{};
  }

  // Returns RunError::msg when there is one. Any other error turns into a "not a RunError" text,
  // so an EXPECT_EQ on the message fails and shows what went wrong.
  static std::string Message(const base::Error& err) {
    const RunError* re = base::As<RunError>(err);
    return re ? re->msg : "not a RunError: " + err.text();
  }
};

// The hash is taken over the goal exactly as given, with its surrounding spaces kept. A generated
// ID is "run_" plus 16 characters, 20 bytes in all, and a new run starts with StartedAt equal to
// UpdatedAt.
TEST_F(RunsTest, CreateWithGoalOnly) {
  RunInput in;
  in.ProjectPath = "/p";
  in.Goal = "  refactor the parser ";
  auto run = db_->CreateRun(ctx_, in);
  ASSERT_TRUE(run.ok()) << run.error().text();
  EXPECT_TRUE(base::HasPrefix(run->ID, "run_"));
  EXPECT_EQ(run->ID.size(), 4u + 16u);
  EXPECT_EQ(run->GoalHash, base::SHA256Hex("  refactor the parser "));
  EXPECT_EQ(run->Status, "running");
  EXPECT_FALSE(run->FinishedAt.has_value());
  EXPECT_EQ(run->StartedAt, "2026-03-07T12:00:00Z");
  EXPECT_EQ(run->StartedAt, run->UpdatedAt);
  // An unset worktree is written as "" and the unfinished finished_at as null.
  EXPECT_EQ(ToJSON(*run),
            "{\"id\":\"" + run->ID + "\",\"project_path\":\"/p\",\"goal_hash\":\"" + run->GoalHash +
                "\",\"worktree\":\"\",\"status\":\"running\",\"started_at\":\"2026-03-07T12:00:"
                "00Z\",\"finished_at\":null,\"updated_at\":\"2026-03-07T12:00:00Z\"}");
}

TEST_F(RunsTest, CreateValidation) {
  // Builds n gateway agents with distinct names a0, a1, ..., so only the count can trip
  // validation.
  auto agents = [](int n) {
    std::vector<RunAgent> out;
    for (int i = 0; i < n; ++i) out.push_back({"a" + std::to_string(i), "gateway", "", "", {}});
    return out;
  };
  // The positional RunInput fields are ID, ProjectPath, Goal, GoalHash, Worktree, Status, Agents;
  // each RunAgent is Name, Kind, Model, Command, Args. A goal of only spaces counts as missing.
  // The limits are 64 agents, 64 args per agent and 4096 bytes per arg, and each case goes one
  // past a limit.
  struct Case {
    const char* name;
    RunInput in;
    std::string message;
  } cases[] = {
      {"no goal", {"", "/p", "   ", "", "", "", {}}, "goal or goal_hash is required"},
      {"bad id",
       {"-x", "/p", "g", "", "", "", {}},
       "id must be 1 to 128 letters, digits, '.', '_', ':', or '-'"},
      {"relative project", {"", "p", "g", "", "", "", {}}, "project_path must be an absolute path"},
      {"no project", {"", "", "g", "", "", "", {}}, "project_path is required"},
      {"relative worktree", {"", "/p", "g", "", "w", "", {}}, "worktree must be an absolute path"},
      {"bad goal hash",
       {"", "/p", "", "a b", "", "", {}},
       "goal_hash must be 1 to 128 letters, digits, '.', '_', ':', or '-'"},
      {"completed at creation",
       {"", "/p", "g", "", "", "completed", {}},
       "a new run's status must be running or suspended"},
      {"65 agents", {"", "/p", "g", "", "", "", agents(65)}, "a run has at most 64 agents"},
      {"duplicate agents",
       {"", "/p", "g", "", "", "", {{"x", "acp", "", "", {}}, {"x", "acp", "", "", {}}}},
       "agent names must be unique"},
      {"agent kind",
       {"", "/p", "g", "", "", "", {{"x", "shell", "", "", {}}}},
       "agent kind must be gateway or acp"},
      {"agent name missing",
       {"", "/p", "g", "", "", "", {{"", "acp", "", "", {}}}},
       "agent name is required"},
      {"agent model two lines",
       {"", "/p", "g", "", "", "", {{"x", "acp", "a\nb", "", {}}}},
       "agent model must be one line"},
      {"too many args",
       {"", "/p", "g", "", "", "", {{"x", "acp", "", "c", std::vector<std::string>(65, "a")}}},
       "agent command is too long or has more than 64 args"},
      {"long arg",
       {"", "/p", "g", "", "", "", {{"x", "acp", "", "c", {std::string(4097, 'a')}}}},
       "an agent arg is longer than 4096 bytes"},
  };
  // Every failure has to be ErrInvalid and carry the exact message shown, not just any error.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto run = db_->CreateRun(ctx_, tc.in);
    ASSERT_FALSE(run.ok());
    EXPECT_TRUE(run.error().Is(ErrInvalid));
    EXPECT_EQ(Message(run.error()), tc.message);
  }
  testing::RawDB raw(path_);
  // The count is read straight from the file: a rejected create must leave no run row behind.
  EXPECT_EQ(raw.One("SELECT count(*) FROM run"), "0");
}

// The command and first arg hold key-shaped tokens that must be gone after storage, while "plain"
// is kept and the agents come back in the order given.
TEST_F(RunsTest, AgentsAreStoredRedactedInOrder) {
  RunInput in{"r1", "/p", "g", "", "", "", {}};
  in.Agents = {{"coder",
                "acp",
                "m",
                "tool --token sk-or-v1-0123456789abcdef0123456789abcdef",
                {"--key=AIzaSyA0123456789abcdefghijklmnopqrstu", "plain"}},
               {"reviewer", "gateway", "", "", {}}};
  ASSERT_TRUE(db_->CreateRun(ctx_, in).ok());
  auto detail = db_->RunDetail(ctx_, "r1");
  ASSERT_TRUE(detail.ok()) << detail.error().text();
  ASSERT_EQ(detail->Agents.size(), 2u);
  EXPECT_EQ(detail->Agents[0].Name, "coder");
  EXPECT_EQ(detail->Agents[0].Command.find("sk-or-v1"), std::string::npos);
  EXPECT_EQ(detail->Agents[0].Args[1], "plain");
  EXPECT_EQ(detail->Agents[0].Args[0].find("AIza"), std::string::npos);
  EXPECT_TRUE(detail->Agents[1].Args.empty());
  EXPECT_EQ(ToJSON(detail->Agents[1]),
            "{\"name\":\"reviewer\",\"kind\":\"gateway\",\"model\":\"\",\"command\":\"\","
            "\"args\":[]}");

  testing::RawDB raw(path_);
  // Corrupts the stored args so they are no longer valid JSON. RunDetail must then fail with an
  // error that names the agent, rather than return empty args.
  raw.Exec("UPDATE run_agent SET args = '{' WHERE name = 'reviewer'");
  auto broken = db_->RunDetail(ctx_, "r1");
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(base::HasPrefix(broken.error().text(), "run agent \"reviewer\" args: "))
      << broken.error().text();
}

// At most two runs may be running. A third running create is refused with ErrRunLimit and a
// message that lists the running ids in order.
TEST_F(RunsTest, StateMachineAndRunLimit) {
  ledger::Run a = MustCreate("a");
  ledger::Run b = MustCreate("b");
  RunInput third{"c", "/p", "g", "", "", "running", {}};
  auto refused = db_->CreateRun(ctx_, third);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(ErrRunLimit));
  EXPECT_EQ(Message(refused.error()),
            "run limit reached: at most 2 runs may be running at once (the limit is two); "
            "running now: a, b");

  // Creating a run as suspended does not use a slot, but resuming it to running hits the same
  // limit.
  ledger::Run c = MustCreate("c", "suspended");
  auto resumed = db_->SetRunStatus(ctx_, "c", "running", "");
  ASSERT_FALSE(resumed.ok());
  EXPECT_TRUE(resumed.error().Is(ErrRunLimit));

  // Moves the clock forward. Setting a running run to running again succeeds and moves UpdatedAt
  // to the new time.
  now_ = testing::At("2026-03-07T12:05:00Z");
  auto again = db_->SetRunStatus(ctx_, "a", "running", "");
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again->UpdatedAt, "2026-03-07T12:05:00Z");

  // Completing a run stamps FinishedAt with the current clock, stores the worktree and frees a
  // slot, so c can resume.
  auto done = db_->SetRunStatus(ctx_, "a", "completed", "/work/tree");
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->FinishedAt, std::optional<std::string>("2026-03-07T12:05:00Z"));
  EXPECT_EQ(done->Worktree, "/work/tree");
  ASSERT_TRUE(db_->SetRunStatus(ctx_, "c", "running", "").ok()) << "a slot was freed";

  // A case with an empty id tries a duplicate create of b, not a status change. Terminal runs
  // refuse any other status and any other worktree with ErrConflict.
  struct Case {
    const char* name;
    std::string id, status, worktree;
    base::Error kind;
    std::string message;
  } cases[] = {
      {"terminal to other", "a", "failed", "", ErrConflict,
       "the run is already completed and cannot change"},
      {"terminal other worktree", "a", "completed", "/else", ErrConflict,
       "the run is already completed and cannot change"},
      {"unknown status", "a", "paused", "", ErrInvalid,
       "status must be running, suspended, rejected, completed, or failed"},
      {"relative worktree", "a", "completed", "rel", ErrInvalid,
       "worktree must be an absolute path"},
      {"missing run", "zz", "failed", "", ErrNotFound, "no run with that id"},
      {"duplicate id", "", "", "", ErrConflict, "a run with that id already exists"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    base::Error err;
    if (tc.id.empty()) {
      err = db_->CreateRun(ctx_, RunInput{"b", "/p", "g", "", "", "suspended", {}}).error();
    } else {
      err = db_->SetRunStatus(ctx_, tc.id, tc.status, tc.worktree).error();
    }
    EXPECT_TRUE(err.Is(tc.kind)) << err.text();
    EXPECT_EQ(Message(err), tc.message);
  }

  // Setting a completed run to completed again, with no worktree or the same one, is a no-op that
  // returns the stored record equal to done.
  for (const char* wt : {"", "/work/tree"}) {
    auto same = db_->SetRunStatus(ctx_, "a", "completed", wt);
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(*same, *done) << "a terminal run set to its own status is returned unchanged";
  }

  // Runs filters by status and returns the newest first. An empty status lists every run, the
  // number caps the rows returned, and an unknown status is an error.
  auto running = db_->Runs(ctx_, "running", 100);
  ASSERT_TRUE(running.ok());
  ASSERT_EQ(running->size(), 2u);
  EXPECT_EQ((*running)[0].ID, "c") << "newest first";
  EXPECT_EQ(db_->Runs(ctx_, "", 1)->size(), 1u);
  EXPECT_EQ(Message(db_->Runs(ctx_, "bogus", 10).error()),
            "status must be running, suspended, rejected, completed, or failed");
}

// Eight threads each create a distinct running run at once. Exactly two may succeed and the other
// six must get ErrRunLimit, so the count check and the insert cannot interleave between creators.
TEST_F(RunsTest, RunLimitHoldsUnderConcurrentCreators) {
  std::atomic<int> created{0}, limited{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto r = db_->CreateRun(ctx_, RunInput{"r" + std::to_string(i), "/p", "g", "", "", "", {}});
      if (r.ok()) {
        ++created;
      } else if (r.error().Is(ErrRunLimit)) {
        ++limited;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 2);
  EXPECT_EQ(limited.load(), 6);
}

TEST_F(RunsTest, Approvals) {
  MustCreate("r1");
  // CreateApproval returns the approval and a flag that is true only when a row was inserted. A
  // new approval starts out pending.
  ApprovalInput in{"ap1", "plan", "h1", "", ""};
  auto first = db_->CreateApproval(ctx_, "r1", in);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_TRUE(first->second);
  EXPECT_EQ(first->first.Decision, "pending");
  EXPECT_FALSE(first->first.TaskID.has_value());
  // The same id, with its surrounding spaces trimmed, and the same request returns the existing
  // approval with the flag false, so repeating a create is harmless.
  auto twice = db_->CreateApproval(ctx_, "r1", ApprovalInput{" ap1 ", "plan", "h1", "", ""});
  ASSERT_TRUE(twice.ok());
  EXPECT_FALSE(twice->second);
  EXPECT_EQ(twice->first, first->first);

  // An empty id gets a generated "apr_" id.
  auto generated = db_->CreateApproval(ctx_, "r1", ApprovalInput{"", "tool_call", "h2", "t", "a"});
  ASSERT_TRUE(generated.ok());
  EXPECT_TRUE(base::HasPrefix(generated->first.ID, "apr_"));

  // Creates a run and ends it as failed so that the "ended run" case can check that a terminal run
  // takes no new approvals.
  MustCreate("done", "suspended");
  ASSERT_TRUE(db_->SetRunStatus(ctx_, "done", "failed", "").ok());
  struct Case {
    const char* name;
    std::string run;
    ApprovalInput in;
    base::Error kind;
    std::string message;
  } cases[] = {
      {"other request",
       "r1",
       {"ap1", "plan", "h9", "", ""},
       ErrConflict,
       "an approval with that id exists for a different request"},
      {"scope",
       "r1",
       {"", "everything", "h", "", ""},
       ErrInvalid,
       "scope must be plan, task_round, task_dispatch, or tool_call"},
      {"no hash", "r1", {"", "plan", "", "", ""}, ErrInvalid, "request_hash is required"},
      {"no run", "nope", {"", "plan", "h", "", ""}, ErrNotFound, "no run with that id"},
      {"ended run",
       "done",
       {"", "plan", "h", "", ""},
       ErrConflict,
       "the run is already failed and takes no new approvals"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = db_->CreateApproval(ctx_, tc.run, tc.in);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(tc.kind));
    EXPECT_EQ(Message(r.error()), tc.message);
  }

  // A request_hash that is given must match the stored one. "approve" is accepted and stored as
  // "approved", while an unknown word is refused.
  auto wrong = db_->DecideApproval(ctx_, "ap1", DecisionInput{"approve", "", "other"});
  EXPECT_EQ(Message(wrong.error()), "request_hash does not match the approval");
  EXPECT_EQ(Message(db_->DecideApproval(ctx_, "ap1", DecisionInput{"maybe", "", ""}).error()),
            "decision must be approved or rejected");
  auto decided = db_->DecideApproval(ctx_, "ap1", DecisionInput{"approve", "me", "h1"});
  ASSERT_TRUE(decided.ok()) << decided.error().text();
  EXPECT_EQ(decided->Decision, "approved");
  EXPECT_EQ(decided->DecidedAt, std::optional<std::string>("2026-03-07T12:00:00Z"));
  EXPECT_EQ(decided->Reviewer, std::optional<std::string>("me"));
  // A second decision fails with ErrAlreadyDecided even when it repeats the same outcome.
  auto again = db_->DecideApproval(ctx_, "ap1", DecisionInput{"approved", "", ""});
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(ErrAlreadyDecided));
  EXPECT_EQ(Message(again.error()), "approval is already approved; a decision cannot be changed");
  EXPECT_TRUE(
      db_->DecideApproval(ctx_, "nope", DecisionInput{"reject", "", ""}).error().Is(ErrNotFound));

  // Only the generated approval is still pending. Empty run and decision filters list both
  // approvals of r1, since the ended run has none.
  auto pending = db_->Approvals(ctx_, "r1", "pending");
  ASSERT_TRUE(pending.ok());
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].ID, generated->first.ID);
  EXPECT_EQ(db_->Approvals(ctx_, "", "")->size(), 2u);
  EXPECT_EQ(Message(db_->Approvals(ctx_, "", "maybe").error()),
            "decision must be pending, approved, or rejected");
  auto detail = db_->RunDetail(ctx_, "r1");
  ASSERT_TRUE(detail.ok());
  ASSERT_EQ(detail->Approvals.size(), 2u);
  // RunDetail lists approvals in the order they were inserted.
  EXPECT_EQ(detail->Approvals[0].ID, "ap1") << "insertion order";
}

// Two threads decide the same approval with opposite outcomes. Exactly one must win and the other
// must see ErrAlreadyDecided, never a second overwrite.
TEST_F(RunsTest, ConcurrentDecisionsLetExactlyOneWin) {
  MustCreate("r1");
  ASSERT_TRUE(db_->CreateApproval(ctx_, "r1", ApprovalInput{"ap", "plan", "h", "", ""}).ok());
  std::atomic<int> won{0}, lost{0};
  std::thread t1([&] {
    auto r = db_->DecideApproval(ctx_, "ap", DecisionInput{"approve", "", ""});
    r.ok() ? ++won : (r.error().Is(ErrAlreadyDecided) ? ++lost : 0);
  });
  std::thread t2([&] {
    auto r = db_->DecideApproval(ctx_, "ap", DecisionInput{"reject", "", ""});
    r.ok() ? ++won : (r.error().Is(ErrAlreadyDecided) ? ++lost : 0);
  });
  t1.join();
  t2.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(lost.load(), 1);
}

TEST_F(RunsTest, CostsAndAudits) {
  MustCreate("r1");
  MustCreate("r2", "suspended");
  // Creates an approval on r2 so that the audit on r1 naming "other" fails: an approval_id has to
  // belong to the audited run.
  ASSERT_TRUE(db_->CreateApproval(ctx_, "r2", ApprovalInput{"other", "plan", "h", "", ""}).ok());

  // The positional CostInput fields are Agent, TaskID, Phase, UsageKind, Model, RequestUsageID,
  // InputTokens, OutputTokens, ListPriceMicros. An empty model is stored as "unreported", and an
  // empty task_id or request_usage_id comes out as null.
  CostInput cost{"coder", "", "build", "tokens", "", "", 10, 20, 5};
  auto c = db_->AddCost(ctx_, "r1", cost);
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c->Model, "unreported");
  EXPECT_TRUE(base::HasPrefix(c->ID, "ca_"));
  EXPECT_EQ(ToJSON(*c), "{\"id\":\"" + c->ID +
                            "\",\"run_id\":\"r1\",\"created_at\":\"2026-03-07T12:00:00Z\","
                            "\"agent\":\"coder\",\"task_id\":null,\"phase\":\"build\","
                            "\"usage_kind\":\"tokens\",\"model\":\"unreported\","
                            "\"input_tokens\":10,\"output_tokens\":20,\"list_price_micros\":5,"
                            "\"request_usage_id\":null}");

  // A price is allowed only with usage_kind tokens and must not be negative, counts must not be
  // negative, and request_usage_id must name an existing row.
  struct CostCase {
    const char* name;
    std::string run;
    CostInput in;
    std::string message;
  } cost_cases[] = {
      {"price unmetered",
       "r1",
       {"a", "", "p", "unmetered", "", "", 0, 0, 1},
       "list_price_micros must be null unless usage_kind is tokens, and never negative"},
      {"negative price",
       "r1",
       {"a", "", "p", "tokens", "", "", 0, 0, -1},
       "list_price_micros must be null unless usage_kind is tokens, and never negative"},
      {"kind",
       "r1",
       {"a", "", "p", "bytes", "", "", 0, 0, {}},
       "usage_kind must be tokens, acp_context_delta, or unmetered"},
      {"negative tokens",
       "r1",
       {"a", "", "p", "tokens", "", "", -1, 0, {}},
       "token counts must not be negative"},
      {"no phase", "r1", {"a", "", "", "tokens", "", "", 0, 0, {}}, "phase is required"},
      {"no run", "zz", {"a", "", "p", "tokens", "", "", 0, 0, {}}, "no run with that id"},
      {"usage row",
       "r1",
       {"a", "", "p", "tokens", "", "ru_missing", 0, 0, {}},
       "request_usage_id names no request_usage row"},
  };
  for (const CostCase& tc : cost_cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(Message(db_->AddCost(ctx_, tc.run, tc.in).error()), tc.message);
  }

  // A summary longer than 512 bytes is cut to 509 bytes plus a 3-byte ellipsis, which is 512
  // bytes. A summary of exactly 512 bytes is kept whole.
  std::string long_summary(600, 'x');
  auto a = db_->AddAudit(ctx_, "r1", AuditInput{"coder", "bash", "approved", long_summary, "", ""});
  ASSERT_TRUE(a.ok()) << a.error().text();
  EXPECT_EQ(a->Summary, std::string(509, 'x') + "\xE2\x80\xA6");
  auto exact = db_->AddAudit(ctx_, "r1",
                             AuditInput{"coder", "bash", "denied", std::string(512, 'y'), "", ""});
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->Summary.size(), 512u);
  // A cut never splits a character: "é" is two bytes, the cut backs off to its start.
  std::string accents;
  while (accents.size() < 600) accents += "\xC3\xA9";
  // The leading "a" shifts every two-byte character onto odd offsets, so the test only requires
  // the stored summary to fit in 512 bytes and stay valid UTF-8.
  auto cut = db_->AddAudit(ctx_, "r1", AuditInput{"coder", "t", "denied", "a" + accents, "", ""});
  ASSERT_TRUE(cut.ok());
  EXPECT_LE(cut->Summary.size(), 512u);
  EXPECT_TRUE(base::ValidUTF8(cut->Summary));

  EXPECT_EQ(
      Message(db_->AddAudit(ctx_, "r1", AuditInput{"c", "t", "approved", "", "", "other"}).error()),
      "approval_id names no approval of this run");
  EXPECT_EQ(Message(db_->AddAudit(ctx_, "r1", AuditInput{"c", "t", "maybe", "", "", ""}).error()),
            "permission must be denied, approved, or cancelled");
  // Only the three successful audits and the one good cost were stored. Listing the audits or
  // costs of an unknown run gives ErrNotFound, not an empty list.
  EXPECT_EQ(db_->Audits(ctx_, "r1")->size(), 3u);
  EXPECT_EQ(db_->Costs(ctx_, "r1")->size(), 1u);
  EXPECT_TRUE(db_->Audits(ctx_, "zz").error().Is(ErrNotFound));
  EXPECT_TRUE(db_->Costs(ctx_, "zz").error().Is(ErrNotFound));
}

TEST_F(RunsTest, RecordsJSONWithNullsAndRedactedAuditTexts) {
  MustCreate("r1");
  ASSERT_TRUE(db_->CreateApproval(ctx_, "r1", ApprovalInput{"ap", "plan", "h", "", ""}).ok());
  ASSERT_TRUE(
      db_->CreateApproval(ctx_, "r1", ApprovalInput{"ap2", "tool_call", "h2", "t1", "coder"}).ok());
  // A decision with an empty request_hash skips the hash check. "reject" is stored as "rejected".
  auto decided = db_->DecideApproval(ctx_, "ap2", DecisionInput{"reject", "me", ""});
  ASSERT_TRUE(decided.ok()) << decided.error().text();

  auto detail = db_->RunDetail(ctx_, "r1");
  ASSERT_TRUE(detail.ok()) << detail.error().text();
  // The detail flattens the run's members and then adds an empty agents array and the approvals in
  // insertion order. An unset task_id, agent, reviewer or decided_at is written as null.
  EXPECT_EQ(
      ToJSON(*detail),
      "{\"id\":\"r1\",\"project_path\":\"/work/project\",\"goal_hash\":\"" +
          base::SHA256Hex("ship it") +
          "\",\"worktree\":\"\",\"status\":\"running\",\"started_at\":\"2026-03-07T12:00:"
          "00Z\",\"finished_at\":null,\"updated_at\":\"2026-03-07T12:00:00Z\",\"agents\":[],"
          "\"approvals\":[{\"id\":\"ap\",\"run_id\":\"r1\",\"scope\":\"plan\",\"request_hash\":"
          "\"h\",\"task_id\":null,\"agent\":null,\"decision\":\"pending\",\"reviewer\":null,"
          "\"created_at\":\"2026-03-07T12:00:00Z\",\"decided_at\":null},{\"id\":\"ap2\","
          "\"run_id\":\"r1\",\"scope\":\"tool_call\",\"request_hash\":\"h2\",\"task_id\":"
          "\"t1\",\"agent\":\"coder\",\"decision\":\"rejected\",\"reviewer\":\"me\","
          "\"created_at\":\"2026-03-07T12:00:00Z\",\"decided_at\":\"2026-03-07T12:00:00Z\"}]}");

  // A key-shaped token is placed in every text of an audit to see which of them AddAudit redacts.
  const std::string secret = "sk-or-v1-0123456789abcdef0123456789abcdef";
  auto a = db_->AddAudit(ctx_, "r1",
                         AuditInput{"agent " + secret, "bash " + secret, "approved",
                                    "ran with " + secret, "rev " + secret, ""});
  ASSERT_TRUE(a.ok()) << a.error().text();
  auto listed = db_->Audits(ctx_, "r1");
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  const Audit& got = (*listed)[0];
  // The agent is kept as given; the tool, summary and revision are redacted.
  EXPECT_EQ(got.Agent, "agent " + secret);
  for (const std::string& text : {got.ToolName, got.Summary, got.GitRevision}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(text.find("sk-or-v1"), std::string::npos);
    EXPECT_NE(text.find("[REDACTED]"), std::string::npos);
  }
  // The redacted texts are compared through JQ because their exact content is only known after
  // storage. An empty approval_id comes out as null.
  EXPECT_EQ(ToJSON(got), "{\"id\":\"" + got.ID +
                             "\",\"run_id\":\"r1\",\"created_at\":\"2026-03-07T12:00:00Z\","
                             "\"agent\":" +
                             JQ(got.Agent) + ",\"tool_name\":" + JQ(got.ToolName) +
                             ",\"permission\":\"approved\",\"summary\":" + JQ(got.Summary) +
                             ",\"git_revision\":" + JQ(got.GitRevision) + ",\"approval_id\":null}");
}

// The key "ID" fills the id field, a null "status" and a null "args" are accepted as empty, and
// the agent is still read.
TEST(RunInputs, ReadersFollowTheJSONRules) {
  auto v = base::json::Parse(
      R"({"ID":"r","project_path":"/p","goal":"g","agents":[{"name":"a","kind":"acp","args":null}],"status":null})");
  ASSERT_TRUE(v.ok());
  auto in = ReadRunInput(*v);
  ASSERT_TRUE(in.ok()) << in.error().text();
  EXPECT_EQ(in->ID, "r");
  ASSERT_EQ(in->Agents.size(), 1u);
  EXPECT_TRUE(in->Agents[0].Args.empty());
  auto bad = base::json::Parse(R"({"input_tokens":1.5})");
  // Integer fields reject a JSON number with a fraction, while a null price leaves ListPriceMicros
  // unset.
  EXPECT_FALSE(ReadCostInput(*bad).ok()) << "an integer field refuses a fraction";
  auto price = base::json::Parse(R"({"list_price_micros":null})");
  EXPECT_FALSE(ReadCostInput(*price)->ListPriceMicros.has_value());
}

}  // namespace
}  // namespace ledger
