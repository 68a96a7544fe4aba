/*
 * Checks that a closed ledger DB fails later calls instead of crashing: a second Close still
 * succeeds, RecordProxied reports "database is closed", and the client-key calls report failure.
 */
#include "ledger/ledger.h"
#include "ledger/ledger_testing.h"

namespace ledger {
namespace {

TEST(CloseTest, CallsAfterCloseFailInsteadOfCrashing) {
  testing::TempDir dir;
  std::unique_ptr<DB> db = testing::MustOpen(dir.File("ledger.sqlite"));
  ASSERT_NE(db, nullptr);
  const base::Context ctx = base::Context::Background();
  ProxiedRequest req;
  req.Provider = "openai";
  req.Model = "m";
  ASSERT_TRUE(db->RecordProxied(ctx, req).ok());
  ASSERT_TRUE(db->Close().ok());
  ASSERT_TRUE(db->Close().ok()) << "closing twice is harmless";

  auto recorded = db->RecordProxied(ctx, req);
  ASSERT_FALSE(recorded.ok());
  EXPECT_NE(recorded.error().text().find("database is closed"), std::string::npos)
      << recorded.error().text();
  EXPECT_FALSE(db->ListClientKeys(ctx).ok());
  // VerifyClientKey returns a bool, so a closed database reads as an unverified key.
  EXPECT_FALSE(db->VerifyClientKey(ctx, "pmr-anything"));
}

}  // namespace
}  // namespace ledger
