/*
 * Tests that drive the run, approval, cost, audit and receipt routes over the fixture's unix
 * socket and check statuses, error codes and messages against a real ledger. Each test builds its
 * own Fixture, so every test starts with an empty ledger; the first two enable the run routes.
 * Runs are created through the API, while receipts are written straight into the ledger because no
 * route creates them. Later steps in a test depend on state left by earlier ones, such as which
 * runs are still running.
 */
#include <gtest/gtest.h>

#include <string>

#include "mgmt/mgmt.h"
#include "mgmt/mgmt_testing.h"

namespace mgmt {
namespace {

using testing::JSONBody;
// Short aliases for reading error.code and error.message from a reply body.
constexpr auto Code = testing::ErrorCode;
constexpr auto Message = testing::ErrorMessage;

// A minimal valid run with one agent, posted unchanged by every create in these tests.
const char kRun[] = R"({"project_path":"/work/p","goal":"g","agents":[{"name":"coder","kind":"acp"}]})";

TEST(RunRoutes, RunsAndTheirStatuses) {
  testing::Fixture f({}, true);
  auto bad = f.Call("POST", "/v1/runs", "not json");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Message(bad.body), "body must be a JSON object with the documented fields");

  auto created = f.Call("POST", "/v1/runs", kRun);
  ASSERT_EQ(created.status, 201) << created.body;
  JSONBody detail(created.body);
  std::string id = detail.value.Find("id")->str();
  ASSERT_EQ(detail.value.Find("agents")->items().size(), 1u);
  EXPECT_TRUE(detail.value.Find("approvals")->is_array());
  EXPECT_TRUE(detail.value.Find("approvals")->items().empty());
  EXPECT_TRUE(detail.value.Find("finished_at")->is_null());

  // The second create succeeds and the third is refused with 409 RUN_LIMIT, so this setup admits
  // two running runs at once.
  ASSERT_EQ(f.Call("POST", "/v1/runs", kRun).status, 201);
  auto third = f.Call("POST", "/v1/runs", kRun);
  EXPECT_EQ(third.status, 409);
  EXPECT_EQ(Code(third.body), "RUN_LIMIT");
  EXPECT_NE(Message(third.body).find("running now: "), std::string::npos);

  auto missing = f.Call("GET", "/v1/runs/none");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Code(missing.body), "NOT_FOUND");
  EXPECT_EQ(Message(missing.body), "no run with that id");
  EXPECT_EQ(f.Call("GET", "/v1/runs/none/approvals").status, 404);

  // completed, then failed: the second change is a 409 CONFLICT, while the unknown status "paused"
  // is a 400 BAD_REQUEST.
  auto status = f.Call("POST", "/v1/runs/" + id + "/status", R"({"status":"completed"})");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(JSONBody(status.body).value.Find("status")->str(), "completed");
  auto changed = f.Call("POST", "/v1/runs/" + id + "/status", R"({"status":"failed"})");
  EXPECT_EQ(changed.status, 409);
  EXPECT_EQ(Code(changed.body), "CONFLICT");
  auto invalid = f.Call("POST", "/v1/runs/" + id + "/status", R"({"status":"paused"})");
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(Code(invalid.body), "BAD_REQUEST");

  // Once the first run is completed, only the second is still running, so the status filter
  // returns one row.
  auto list = f.Call("GET", "/v1/runs?status=running");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(JSONBody(list.body).value.Find("data")->items().size(), 1u);
  for (const char* limit : {"0", "abc", "1001"}) {
    SCOPED_TRACE(limit);
    auto r = f.Call("GET", std::string("/v1/runs?limit=") + limit);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(Message(r.body), "limit must be an integer from 1 to 1000");
  }
  // Of the two runs, limit=1 returns exactly one.
  EXPECT_EQ(JSONBody(f.Call("GET", "/v1/runs?limit=1").body).value.Find("data")->items().size(),
            1u);
}

TEST(RunRoutes, ApprovalsCostsAndAudits) {
  testing::Fixture f({}, true);
  std::string id = JSONBody(f.Call("POST", "/v1/runs", kRun).body).value.Find("id")->str();
  // The same approval body is posted twice to exercise the 201-then-200 path.
  const std::string approval = R"({"id":"ap1","scope":"plan","request_hash":"h"})";
  auto first = f.Call("POST", "/v1/runs/" + id + "/approvals", approval);
  EXPECT_EQ(first.status, 201) << first.body;
  auto second = f.Call("POST", "/v1/runs/" + id + "/approvals", approval);
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, first.body);

  auto listed = f.Call("GET", "/v1/runs/" + id + "/approvals");
  EXPECT_EQ(JSONBody(listed.body).value.Find("data")->items().size(), 1u);
  EXPECT_EQ(JSONBody(f.Call("GET", "/v1/approvals?decision=pending").body)
                .value.Find("data")
                ->items()
                .size(),
            1u);
  EXPECT_EQ(f.Call("GET", "/v1/approvals/ap1").status, 200);
  EXPECT_EQ(f.Call("GET", "/v1/approvals/nope").status, 404);

  auto decided = f.Call("POST", "/v1/approvals/ap1/decision", R"({"decision":"approve"})");
  ASSERT_EQ(decided.status, 200) << decided.body;
  // A decision sent as "approve" is stored and returned as "approved"; deciding again gets 409
  // ALREADY_DECIDED.
  EXPECT_EQ(JSONBody(decided.body).value.Find("decision")->str(), "approved");
  auto again = f.Call("POST", "/v1/approvals/ap1/decision", R"({"decision":"approve"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(Code(again.body), "ALREADY_DECIDED");

  auto cost = f.Call("POST", "/v1/runs/" + id + "/costs",
                     R"({"agent":"coder","phase":"build","usage_kind":"tokens","input_tokens":3})");
  EXPECT_EQ(cost.status, 201) << cost.body;
  // A string where a number belongs fails the reader and gets the generic 400 message.
  auto bad_cost = f.Call("POST", "/v1/runs/" + id + "/costs", R"({"input_tokens":"3"})");
  EXPECT_EQ(bad_cost.status, 400);
  EXPECT_EQ(Message(bad_cost.body), "body must be a JSON object with the documented fields");
  EXPECT_EQ(JSONBody(f.Call("GET", "/v1/runs/" + id + "/costs").body)
                .value.Find("data")
                ->items()
                .size(),
            1u);
  auto audit = f.Call("POST", "/v1/runs/" + id + "/audit",
                      R"({"agent":"coder","tool_name":"bash","permission":"denied"})");
  EXPECT_EQ(audit.status, 201) << audit.body;
  EXPECT_EQ(f.Call("GET", "/v1/runs/" + id + "/audit").status, 200);
  // The costs list for an unknown run gets 404, not an empty list.
  EXPECT_EQ(f.Call("GET", "/v1/runs/none/costs").status, 404);
}

// Thirty-five receipts exceed the default limit of 30, so the test can check both the cap and that
// the last one recorded comes first.
TEST(RunRoutes, ReceiptsNewestFirstWithDefaultLimit) {
  testing::Fixture f;
  auto ctx = base::Context::Background();
  for (int i = 0; i < 35; ++i) {
    ledger::RouteReceipt r;
    char id[32];
    // %026d pads i to 26 digits, so i=34 gives "rr_00000000000000000000000034", the id expected
    // first.
    std::snprintf(id, sizeof id, "rr_%026d", i);
    r.ID = id;
    r.CreatedAt = "2026-03-07T12:00:00Z";
    r.ClientID = "ck_1";
    r.RequestedModel = "m";
    r.ScopeKind = "none";
    r.Reason = "model_lookup";
    r.Outcome = "ok";
    ASSERT_TRUE(f.db->RecordReceipt(ctx, r, "").ok());
  }
  auto all = f.Call("GET", "/v1/usage/receipts");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.header.Get("Cache-Control"), "no-store");
  JSONBody j(all.body);
  const auto& items = j.value.Find("data")->items();
  ASSERT_EQ(items.size(), 30u);
  EXPECT_EQ(items[0].Find("id")->str(), "rr_00000000000000000000000034");
  EXPECT_EQ(JSONBody(f.Call("GET", "/v1/usage/receipts?limit=2").body)
                .value.Find("data")
                ->items()
                .size(),
            2u);
  // A run with no receipts still gets 200 with exactly an empty data list.
  auto none = f.Call("GET", "/v1/runs/nothing/receipts");
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "{\"data\":[]}\n");
  EXPECT_EQ(f.Call("GET", "/v1/usage/receipts?limit=0").status, 400);
}

}  // namespace
}  // namespace mgmt
