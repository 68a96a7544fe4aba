/*
 * Exercises the ledger's route-receipt storage against a database that the fixture seeds with two
 * runs and their agents. Each test writes receipts through RecordReceipt or
 * RecordProxiedWithReceipt and reads them back with RouteReceipts, sometimes checking the stored
 * rows directly through RawDB. The cases cover when a receipt keeps its run and agent link, how
 * empty fields are stored and serialised, newest-first order and limit clamping, a row whose
 * attempts cannot be decoded, duplicate ids, the shared commit with a usage record, and rewriting
 * an outcome with UpdateReceiptOutcome.
 */
#include <string>
#include <vector>

#include "ledger/ledger.h"
#include "ledger/ledger_testing.h"

namespace ledger {
namespace {

using testing::RawDB;

// Fixture whose SetUp adds the run and run_agent rows that the link rules are checked against;
// path_, db_ and ctx_ are used here without being declared, so they come from LedgerTest.
class ReceiptsTest : public testing::LedgerTest {
 protected:
  void SetUp() override {
    // The base set-up runs first. The rows below are written straight into the database at path_
    // rather than through CreateRun. run_a also gets a third gateway agent, at position 2, which
    // the redaction case links to.
    LedgerTest::SetUp();
    // Runs are written directly: run_a in /work/app with a gateway agent "coder" and
    // an acp agent "helper"; run_b in /work/other with a gateway "coordinator".
    RawDB(path_).Exec(
        "INSERT INTO run (id, project_path, goal_hash, status, started_at, updated_at) VALUES "
        "('run_a', '/work/app', 'h', 'running', 't', 't'), "
        "('run_b', '/work/other', 'h', 'running', 't', 't');"
        "INSERT INTO run_agent (run_id, position, name, kind) VALUES "
        "('run_a', 0, 'coder', 'gateway'), ('run_a', 1, 'helper', 'acp'), "
        "('run_a', 2, 'pmr-abcdefgh1234', 'gateway'), "
        "('run_b', 0, 'coordinator', 'gateway');");
  }
  // Builds a receipt with every optional field filled and two attempts: a payg attempt answered
  // with 429 that fell back, then a local attempt that served with 200. Tests start from it and
  // overwrite only what they vary. Each attempt lists provider, model, billing, outcome and HTTP
  // status in that order, as the JSON in StoredAsGivenAndListedNewestFirst shows.
  RouteReceipt Receipt(const std::string& id) {
    RouteReceipt r;
    r.ID = id;
    r.CreatedAt = "2026-03-07T12:00:00.25Z";
    r.ClientID = "ck_0011223344556677";
    r.RequestedModel = "gpt-4.1";
    r.ScopeKind = "global";
    r.Reason = "profile_order";
    r.Outcome = "served";
    r.UsageID = "ru_00";
    r.Attempts = {{"openai", "gpt-4.1", "payg", "rate_limit_fallback", 429},
                  {"ollama", "gemma3:27b", "local", "served", 200}};
    return r;
  }
};

// Checks when RecordReceipt keeps a receipt's RunID and Agent. With an empty project, only the
// exact name coordinator links. With a project, the agent must be a gateway agent of that run, and
// the run's project_path must match. Every other case still stores the receipt, but with no run
// and an empty agent rather than an error.
TEST_F(ReceiptsTest, LinkMatrix) {
  struct Case {
    const char* name;
    std::optional<std::string> run;
    const char* agent;
    const char* project;
    std::optional<std::string> want_run;
    const char* want_agent;
  };
  const Case cases[] = {
      {"coordinator without project", "run_a", "coordinator", "", "run_a", "coordinator"},
      {"coordinator with a project needs a gateway agent", "run_a", "coordinator", "/work/app",
       std::nullopt, ""},
      {"coordinator agent of the run's project", "run_b", "coordinator", "/work/other", "run_b",
       "coordinator"},
      {"gateway agent of the run's project", "run_a", "coder", "/work/app", "run_a", "coder"},
      {"gateway agent, other project", "run_a", "coder", "/work/other", std::nullopt, ""},
      {"acp agent does not link", "run_a", "helper", "/work/app", std::nullopt, ""},
      {"agent without project that is not the coordinator", "run_a", "coder", "", std::nullopt, ""},
      {"coordinator is matched exactly", "run_a", "Coordinator", "", std::nullopt, ""},
      {"unknown run", "run_zz", "coordinator", "", std::nullopt, ""},
      {"no run id", std::nullopt, "coordinator", "", std::nullopt, ""},
      {"linked agent is stored redacted", "run_a", "pmr-abcdefgh1234", "/work/app", "run_a",
       "[REDACTED]"},
  };
  // n numbers the receipts rr_0, rr_1 and so on, so ids never collide across cases that share one
  // database.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouteReceipt r = Receipt("rr_" + std::to_string(n++));
    r.RunID = c.run;
    r.Agent = c.agent;
    base::Error err = db_->RecordReceipt(ctx_, r, c.project);
    ASSERT_TRUE(err.ok()) << err.text();
    // A limit of 1 returns only the newest receipt, which is the one written in this iteration.
    base::Result<std::vector<RouteReceipt>> got = db_->RouteReceipts(ctx_, "", 1);
    ASSERT_TRUE(got.ok()) << got.error().text();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].ID, r.ID);
    // A want_run of nullopt means the link was dropped. For example, "gateway agent, other
    // project" names a real gateway agent of run_a, but /work/other is run_b's project.
    EXPECT_EQ((*got)[0].RunID, c.want_run);
    EXPECT_EQ((*got)[0].Agent, c.want_agent);
  }
}

// A bare receipt with only id, time, model and outcome is written after the full one and must be
// listed ahead of it.
TEST_F(ReceiptsTest, StoredAsGivenAndListedNewestFirst) {
  RouteReceipt r = Receipt("rr_first");
  ASSERT_TRUE(db_->RecordReceipt(ctx_, r, "").ok());
  RouteReceipt bare;
  bare.ID = "rr_second";
  bare.CreatedAt = "2026-03-07T12:00:01Z";
  bare.RequestedModel = "x";
  bare.Outcome = "NO_ROUTE";
  ASSERT_TRUE(db_->RecordReceipt(ctx_, bare, "").ok());

  base::Result<std::vector<RouteReceipt>> got = db_->RouteReceipts(ctx_, "", 10);
  ASSERT_TRUE(got.ok());
  // The JSON leaves out the bare receipt's empty fields but still writes attempts, as [] when
  // there are none. created_at comes back exactly as stored, fractional seconds included.
  EXPECT_EQ(
      ToJSON(*got),
      R"([{"id":"rr_second","created_at":"2026-03-07T12:00:01Z","requested_model":"x",)"
      R"("outcome":"NO_ROUTE","attempts":[]},)"
      R"({"id":"rr_first","created_at":"2026-03-07T12:00:00.25Z",)"
      R"("client_id":"ck_0011223344556677","requested_model":"gpt-4.1","scope_kind":"global",)"
      R"("reason":"profile_order","outcome":"served","usage_id":"ru_00","attempts":[)"
      R"({"provider":"openai","model":"gpt-4.1","billing":"payg","outcome":"rate_limit_fallback","http_status":429},)"
      R"({"provider":"ollama","model":"gemma3:27b","billing":"local","outcome":"served","http_status":200}]}])");
  // In the raw row, the empty run and usage ids are NULL while the empty agent is an empty string,
  // so the expected text reads 1, empty, 1 and [].
  RawDB raw(path_);
  EXPECT_EQ(raw.One("SELECT run_id IS NULL, agent, usage_id IS NULL, attempts FROM route_receipt "
                    "WHERE id = 'rr_second'"),
            "1||1|[]");
}

// An empty ledger lists as []. Then 1005 receipts, rr_0 to rr_1004, are written with no attempts.
// The even ones, 0 through 1004, link to run_a as coordinator, which gives 503 of them.
TEST_F(ReceiptsTest, LimitsAndRunFilter) {
  base::Result<std::vector<RouteReceipt>> empty = db_->RouteReceipts(ctx_, "", 10);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(ToJSON(*empty), "[]");
  for (int i = 0; i < 1005; ++i) {
    RouteReceipt r = Receipt("rr_" + std::to_string(i));
    r.Attempts.clear();
    if (i % 2 == 0) {
      r.RunID = "run_a";
      r.Agent = "coordinator";
    }
    ASSERT_TRUE(db_->RecordReceipt(ctx_, r, "").ok());
  }
  struct Case {
    const char* name;
    const char* run;
    std::int64_t limit;
    std::size_t want;
    const char* newest;
  };
  // Limits at or below zero become 1 and limits above 1000 become 1000, so the 1005 receipts are
  // never returned together. All receipts share one created_at, yet rr_1004 comes first, so order
  // follows insertion. run_b has no receipts because only run_a is ever set.
  const Case cases[] = {
      {"zero means one", "", 0, 1, "rr_1004"},
      {"negative means one", "", -5, 1, "rr_1004"},
      {"above 1000 means 1000", "", 5000, 1000, "rr_1004"},
      {"one run", "run_a", 1000, 503, "rr_1004"},
      {"one run, limited", "run_a", 2, 2, "rr_1004"},
      {"run without receipts", "run_b", 10, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::vector<RouteReceipt>> got = db_->RouteReceipts(ctx_, c.run, c.limit);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->size(), c.want);
    if (!got->empty()) {
      EXPECT_EQ((*got)[0].ID, c.newest);
    }
  }
  // The second-newest run_a receipt is rr_1002 because the odd rr_1003 has no run.
  base::Result<std::vector<RouteReceipt>> two = db_->RouteReceipts(ctx_, "run_a", 2);
  EXPECT_EQ((*two)[1].ID, "rr_1002");
}

// The row is inserted positionally, with an attempts value whose http_status is a string.
// RouteReceipts then fails as a whole instead of skipping that row.
TEST_F(ReceiptsTest, UndecodableAttemptsFailTheRead) {
  RawDB(path_).Exec(
      "INSERT INTO route_receipt VALUES ('rr_bad', 't', NULL, '', '', 'm', '', '', 'served', NULL, "
      "'[{\"http_status\":\"x\"}]')");
  base::Result<std::vector<RouteReceipt>> got = db_->RouteReceipts(ctx_, "", 10);
  ASSERT_FALSE(got.ok());
}

TEST_F(ReceiptsTest, DuplicateIDFails) {
  ASSERT_TRUE(db_->RecordReceipt(ctx_, Receipt("rr_x"), "").ok());
  // The second write with the same id fails, and err.text() is exactly the database's
  // unique-constraint message.
  base::Error err = db_->RecordReceipt(ctx_, Receipt("rr_x"), "");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.text(), "UNIQUE constraint failed: route_receipt.id");
}

// The usage record and its receipt share one commit; the receipt carries the
// record's id, and a receipt that cannot be stored leaves the usage row.
TEST_F(ReceiptsTest, UsageAndReceiptInOneCommit) {
  ProxiedRequest req;
  req.Provider = "openai";
  req.Model = "m";
  req.Input = 3;
  ProxiedWithReceipt both = db_->RecordProxiedWithReceipt(ctx_, req, Receipt("rr_both"), "");
  ASSERT_TRUE(both.Usage.ok()) << both.Usage.error().text();
  ASSERT_TRUE(both.Receipt.ok()) << both.Receipt.text();
  base::Result<std::vector<RouteReceipt>> got = db_->RouteReceipts(ctx_, "", 10);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  // The helper's UsageID ru_00 is replaced by the id of the usage record created in the same call.
  EXPECT_EQ((*got)[0].UsageID, both.Usage->Usage.ID);

  // Repeating the call adds a second usage row while the receipt insert hits the duplicate id,
  // which leaves the counts at 2 usage rows and 1 receipt.
  ProxiedWithReceipt dup = db_->RecordProxiedWithReceipt(ctx_, req, Receipt("rr_both"), "");
  EXPECT_TRUE(dup.Usage.ok());
  EXPECT_EQ(dup.Receipt.text(), "UNIQUE constraint failed: route_receipt.id");
  RawDB raw(path_);
  EXPECT_EQ(raw.One("SELECT count(*) FROM request_usage"), "2");
  EXPECT_EQ(raw.One("SELECT count(*) FROM route_receipt"), "1");
}

// An answer that fails after its receipt was stored rewrites the outcome only.
TEST_F(ReceiptsTest, UpdateReplacesTheOutcomeOfAStoredReceipt) {
  RouteReceipt r = Receipt("rr_upd");
  r.Outcome = "served";
  ASSERT_TRUE(db_->RecordReceipt(ctx_, r, "").ok());
  r.Outcome = "response_error";
  r.Attempts = {RouteAttempt{"openai", "m", "payg", "response_error", 200}};
  // UpdateReceiptOutcome replaces both the outcome and the attempts list, while the requested
  // model keeps its first stored value.
  ASSERT_TRUE(db_->UpdateReceiptOutcome(ctx_, r).ok());
  base::Result<std::vector<RouteReceipt>> got = db_->RouteReceipts(ctx_, "", 10);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Outcome, "response_error");
  ASSERT_EQ((*got)[0].Attempts.size(), 1u);
  EXPECT_EQ((*got)[0].Attempts[0].Outcome, "response_error");
  EXPECT_EQ((*got)[0].RequestedModel, r.RequestedModel);

  // A receipt id that was never recorded makes the update fail.
  EXPECT_FALSE(db_->UpdateReceiptOutcome(ctx_, Receipt("rr_none")).ok());
}

}  // namespace
}  // namespace ledger
