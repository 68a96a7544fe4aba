/*
 * Tests the JSON coding of the studio's run records: runs, run agents, approvals, audit records,
 * run details, and the create-run and open-approval requests. Each test parses text, checks the
 * required members and defaults, and then encodes back and compares the serialized text. That
 * makes the key order of each encode() part of what is tested. Decoding failures must throw
 * DecodingError.
 */
#include "PlexmoorCore/studio_runs.h"

#include <gtest/gtest.h>

#include <string>

#include "PlexmoorCore/json_coding.h"

namespace PlexmoorCore {
namespace {

// Serializes an object so that the encoded key order can be compared as text.
std::string encoded(const boost::json::object& object) { return json::serialize(object); }

TEST(StudioRunTest, DecodesDefaultsAndRequiredMembers) {
  // Each case is parsed and then decoded; every ok case must give the same run, which has only its
  // id and status set.
  struct Case {
    const char* name;
    const char* text;
    bool ok;
  } cases[] = {
      {"only the required members", R"({"id":"r1","status":"running"})", true},
      {"nulls read as absent",
       R"({"id":"r1","status":"running","worktree":null,"finished_at":null})", true},
      {"no status", R"({"id":"r1"})", false},
      {"null id", R"({"id":null,"status":"running"})", false},
      {"status of the wrong type", R"({"id":"r1","status":3})", false},
      {"not an object", R"(["r1"])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const boost::json::value v = json::parse(c.text);
    if (!c.ok) {
      EXPECT_THROW(StudioRun::decode(v), DecodingError);
      continue;
    }
    // Absent or null strings decode as empty text and finished_at as nullopt, so both ok cases
    // equal this value.
    StudioRun want{"r1", "", "", "", "running", "", std::nullopt, ""};
    EXPECT_EQ(StudioRun::decode(v), want);
  }
}

TEST(StudioRunTest, EncodesInKeyOrderAndLeavesOutAbsentFinish) {
  // The constructor order is id, project path, goal hash, worktree, status, started, finished,
  // updated. The encoded key order differs from it and starts with id, worktree and status.
  StudioRun run{"r1", "/p", "abc", "/w", "completed", "t0", "t1", "t2"};
  EXPECT_EQ(encoded(run.encode()),
            R"({"id":"r1","worktree":"/w","status":"completed","project_path":"/p",)"
            R"("goal_hash":"abc","started_at":"t0","finished_at":"t1","updated_at":"t2"})");
  EXPECT_EQ(StudioRun::decode(run.encode()), run);
  // Without a finish time, the finished_at key is left out rather than written as null.
  run.finishedAt.reset();
  EXPECT_EQ(encoded(run.encode()),
            R"({"id":"r1","worktree":"/w","status":"completed","project_path":"/p",)"
            R"("goal_hash":"abc","started_at":"t0","updated_at":"t2"})");
  // statuses holds five values; only the first ("running") and the last ("failed") are pinned
  // here.
  EXPECT_EQ(StudioRun::statuses.size(), 5u);
  EXPECT_EQ(StudioRun::statuses.front(), "running");
  EXPECT_EQ(StudioRun::statuses.back(), "failed");
}

TEST(StudioRunAgentTest, DefaultsAndAlwaysWritesAllMembers) {
  // Null args decodes as an empty list, and an absent model and command decode as empty text.
  const boost::json::value v = json::parse(R"({"name":"a","kind":"acp","args":null})");
  const StudioRunAgent agent = StudioRunAgent::decode(v);
  EXPECT_EQ(agent, (StudioRunAgent{"a", "acp", "", "", {}}));
  // The agent encoding writes every member, empty ones included, unlike the run's optional finish
  // time.
  EXPECT_EQ(encoded(agent.encode()),
            R"({"name":"a","kind":"acp","model":"","command":"","args":[]})");
  // kind is required, and each element of args must be a string.
  EXPECT_THROW(StudioRunAgent::decode(json::parse(R"({"name":"a"})")), DecodingError);
  EXPECT_THROW(StudioRunAgent::decode(json::parse(R"({"name":"a","kind":"acp","args":[1]})")),
               DecodingError);
}

TEST(StudioApprovalTest, DecodesOptionalsAndEncodesInKeyOrder) {
  const char* full =
      R"({"id":"a1","run_id":"r1","scope":"plan","request_hash":"h","task_id":"t",)"
      R"("agent":"g","decision":"approved","reviewer":"me","created_at":"c","decided_at":"d"})";
  const StudioApproval a = StudioApproval::decode(json::parse(full));
  // The constructor order is id, run id, scope, request hash, task id, agent, decision, reviewer,
  // created, decided.
  EXPECT_EQ(a, (StudioApproval{"a1", "r1", "plan", "h", "t", "g", "approved", "me", "c", "d"}));
  EXPECT_EQ(encoded(a.encode()),
            R"({"id":"a1","scope":"plan","agent":"g","decision":"approved","reviewer":"me",)"
            R"("run_id":"r1","request_hash":"h","task_id":"t","created_at":"c","decided_at":"d"})");

  // Null task_id, agent, reviewer and decided_at decode as absent, and encoding then leaves those
  // keys out.
  const StudioApproval pending = StudioApproval::decode(json::parse(
      R"({"id":"a1","run_id":"r1","scope":"plan","request_hash":"h","task_id":null,)"
      R"("agent":null,"decision":"pending","reviewer":null,"created_at":"c","decided_at":null})"));
  EXPECT_TRUE(pending.isPending());
  EXPECT_EQ(encoded(pending.encode()),
            R"({"id":"a1","scope":"plan","decision":"pending","run_id":"r1","request_hash":"h",)"
            R"("created_at":"c"})");
  // isPending compares the decision case-sensitively, so "Pending" does not count as pending.
  StudioApproval shouted = pending;
  shouted.decision = "Pending";
  EXPECT_FALSE(shouted.isPending());

  // Each of these six keys is required on its own; removing any one of them fails decoding.
  for (const char* key : {"id", "run_id", "scope", "request_hash", "decision", "created_at"}) {
    SCOPED_TRACE(key);
    boost::json::value v = json::parse(full);
    v.as_object().erase(key);
    EXPECT_THROW(StudioApproval::decode(v), DecodingError);
  }
}

TEST(StudioAuditTest, RequiresAllButApprovalID) {
  const char* full =
      R"({"id":"au_1","run_id":"r1","created_at":"c","agent":"g","tool_name":"fs/write",)"
      R"("permission":"denied","summary":"s","git_revision":"abc","approval_id":null})";
  const StudioAudit a = StudioAudit::decode(json::parse(full));
  EXPECT_EQ(a,
            (StudioAudit{"au_1", "r1", "c", "g", "fs/write", "denied", "s", "abc", std::nullopt}));
  // A null approval_id decodes as absent and is left out of the encoding.
  EXPECT_EQ(encoded(a.encode()),
            R"({"id":"au_1","agent":"g","permission":"denied","summary":"s","run_id":"r1",)"
            R"("created_at":"c","tool_name":"fs/write","git_revision":"abc"})");
  // A set approval id survives the round trip.
  StudioAudit linked = a;
  linked.approvalID = "apr_1";
  EXPECT_EQ(StudioAudit::decode(linked.encode()), linked);
  for (const char* key : {"id", "run_id", "created_at", "agent", "tool_name", "permission",
                          "summary", "git_revision"}) {
    SCOPED_TRACE(key);
    boost::json::value v = json::parse(full);
    v.as_object().erase(key);
    EXPECT_THROW(StudioAudit::decode(v), DecodingError);
  }
}

TEST(StudioRunDetailTest, ReadsTheRunAtTopLevelAndDefaultsItsLists) {
  // The run's own members sit at the top level beside agents and approvals; a null or missing list
  // decodes as empty.
  const StudioRunDetail bare =
      StudioRunDetail::decode(json::parse(R"({"id":"r1","status":"running","agents":null})"));
  EXPECT_EQ(bare.run.id, "r1");
  EXPECT_TRUE(bare.agents.empty());
  EXPECT_TRUE(bare.approvals.empty());

  const StudioRunDetail full = StudioRunDetail::decode(json::parse(
      R"({"id":"r1","project_path":"/p","goal_hash":"h","worktree":"","status":"running",)"
      R"("started_at":"t","finished_at":null,"updated_at":"t",)"
      R"("agents":[{"name":"g","kind":"gateway","model":"","command":"","args":[]}],)"
      R"("approvals":[{"id":"a","run_id":"r1","scope":"plan","request_hash":"x",)"
      R"("decision":"pending","created_at":"t"}]})"));
  EXPECT_EQ(full.run, (StudioRun{"r1", "/p", "h", "", "running", "t", std::nullopt, "t"}));
  ASSERT_EQ(full.agents.size(), 1u);
  EXPECT_EQ(full.agents[0].kind, "gateway");
  ASSERT_EQ(full.approvals.size(), 1u);
  EXPECT_EQ(full.approvals[0].id, "a");

  // A broken element fails the whole body.
  EXPECT_THROW(StudioRunDetail::decode(
                   json::parse(R"({"id":"r1","status":"running","agents":[{"name":"g"}]})")),
               DecodingError);
}

TEST(StudioRequestsTest, WriteAllMembersInOrder) {
  // Requests always write every member, in an order of their own in which project_path comes last.
  StudioRunRequest run{"r1", "/p", "goal", "running", {{"g", "gateway", "", "", {}}}};
  EXPECT_EQ(encoded(run.encode()),
            R"({"id":"r1","goal":"goal","status":"running","agents":[{"name":"g",)"
            R"("kind":"gateway","model":"","command":"","args":[]}],"project_path":"/p"})");
  // An empty task id and agent are written as empty strings, not left out.
  StudioApprovalRequest approval{"a1", "plan", "h", "", ""};
  EXPECT_EQ(encoded(approval.encode()),
            R"({"id":"a1","scope":"plan","agent":"","request_hash":"h","task_id":""})");
}

TEST(RunReadErrorTest, TextAndEquality) {
  // notFound builds its message from the id, and equality depends on the id, so errors for r9 and
  // r8 differ.
  EXPECT_STREQ(RunReadError::notFound("r9").what(), "no run with id r9");
  EXPECT_EQ(RunReadError::notFound("r9"), RunReadError::notFound("r9"));
  EXPECT_FALSE(RunReadError::notFound("r9") == RunReadError::notFound("r8"));
}

}  // namespace
}  // namespace PlexmoorCore
