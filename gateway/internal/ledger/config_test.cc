/*
 * Exercises provider configuration and routing profile storage through the LedgerTest fixture.
 * Each test compares both what the DB methods return and the raw table rows read through RawDB.
 * The fixture's now_ supplies updated_at, so moving it shows which saves touched a row. Cases
 * cover upsert by slug, constraint failures keeping their prefix, undecodable JSON failing a read,
 * and routing saves that replace or fail as a whole.
 */
#include <string>
#include <vector>

#include "ledger/ledger.h"
#include "ledger/ledger_testing.h"

namespace ledger {
namespace {

using testing::At;
using testing::RawDB;

class ConfigTest : public testing::LedgerTest {};

TEST_F(ConfigTest, ProviderConfigIsReplacedBySlug) {
  provider::Config cfg;
  cfg.Slug = "openai";
  cfg.Enabled = true;
  cfg.BaseURL = "https://one.example/v1";
  cfg.Tier = "payg";
  cfg.DailyRequestCap = 10;
  cfg.Models = {"gpt-4.1", "gpt-4.1-mini"};
  ASSERT_TRUE(db_->SaveProviderConfig(ctx_, cfg).ok());

  provider::Config local;
  local.Slug = "ollama";
  local.BaseURL = "http://127.0.0.1:11434/v1";
  local.Tier = "local";
  ASSERT_TRUE(db_->SaveProviderConfig(ctx_, local).ok());

  // Moving now_ before the second openai save gives that row 12:30, while the ollama row keeps
  // 12:00.
  now_ = At("2026-03-07T12:30:00Z");
  cfg.Enabled = false;
  cfg.BaseURL = "https://two.example/v1";
  cfg.MonthlyRequestCap = 300;
  cfg.Models = {"gpt-4o-mini"};
  ASSERT_TRUE(db_->SaveProviderConfig(ctx_, cfg).ok());

  RawDB raw(path_);
  // The openai row keeps DailyRequestCap 10 because cfg still carries it. Unset fields of local
  // store as 0, and its empty model list as [].
  EXPECT_EQ(
      raw.Rows("SELECT * FROM provider_config ORDER BY slug"),
      (std::vector<std::string>{
          "ollama|0|http://127.0.0.1:11434/v1|local|0|0|[]|2026-03-07T12:00:00Z",
          "openai|0|https://two.example/v1|payg|10|300|[\"gpt-4o-mini\"]|2026-03-07T12:30:00Z"}));

  base::Result<std::vector<provider::Config>> got = db_->ProviderConfigs(ctx_);
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got->size(), 2u);
  // Read-back is in slug order, so ollama comes before openai.
  EXPECT_EQ((*got)[0], local);
  EXPECT_EQ((*got)[1], cfg);
}

TEST_F(ConfigTest, ProviderConfigFailures) {
  provider::Config bad;
  bad.Slug = "openai";
  bad.BaseURL = "https://x.example";
  // "free" is a tier the table's CHECK constraint rejects.
  bad.Tier = "free";
  base::Error err = db_->SaveProviderConfig(ctx_, bad);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.text().rfind("store provider config: CHECK constraint failed", 0), 0u)
      << err.text();

  RawDB raw(path_);
  // Rows are written directly, bypassing the encoder: one array holds a null, the other stores an
  // object instead of an array.
  raw.Exec(
      "INSERT INTO provider_config VALUES ('gemini', 1, 'u', 'payg', 0, 0, '[\"a\", null]', 't');"
      "INSERT INTO provider_config VALUES ('xai', 1, 'u', 'payg', 0, 0, '{\"a\":1}', 't');");
  base::Result<std::vector<provider::Config>> got = db_->ProviderConfigs(ctx_);
  ASSERT_FALSE(got.ok());
  // gemini sorts first and decodes; the xai row then aborts the read with its slug named.
  EXPECT_EQ(
      got.error().text(),
      "provider \"xai\" models: json: cannot unmarshal object into Go value of type []string");
  raw.Exec("DELETE FROM provider_config WHERE slug = 'xai'");
  got = db_->ProviderConfigs(ctx_);
  ASSERT_TRUE(got.ok());
  // The null element reads back as an empty string.
  EXPECT_EQ((*got)[0].Models, (std::vector<std::string>{"a", ""}));
}

TEST_F(ConfigTest, RoutingProfilesReplaceTheWholeList) {
  // An empty first field leaves capacity_plan out of the stored JSON, as the first expected row
  // shows.
  routing::Hop openai{"", "openai", "gpt-4.1", "payg", true};
  routing::Hop local{"gateway:ollama", "ollama", "gemma3:27b", "local", false};
  std::vector<routing::Profile> profiles = {
      {"global", {openai}},
      {"project:/work/app", {local, openai}},
      {"role:a:b", {local}},
  };
  // "role:a:b" is split at its first colon only, giving scope "role" and key "a:b".
  ASSERT_TRUE(db_->SaveRoutingProfiles(ctx_, profiles).ok());
  RawDB raw(path_);
  EXPECT_EQ(
      raw.Rows("SELECT scope, scope_key, position, hops, updated_at FROM routing_profile "
               "ORDER BY position"),
      (std::vector<std::string>{
          "global||0|[{\"provider\":\"openai\",\"model\":\"gpt-4.1\",\"tier\":\"payg\","
          "\"allow_paid_fallback\":true}]|2026-03-07T12:00:00Z",
          "project|/work/app|1|[{\"capacity_plan\":\"gateway:ollama\",\"provider\":\"ollama\","
          "\"model\":\"gemma3:27b\",\"tier\":\"local\",\"allow_paid_fallback\":false},"
          "{\"provider\":\"openai\",\"model\":\"gpt-4.1\",\"tier\":\"payg\","
          "\"allow_paid_fallback\":true}]|2026-03-07T12:00:00Z",
          "role|a:b|2|[{\"capacity_plan\":\"gateway:ollama\",\"provider\":\"ollama\","
          "\"model\":\"gemma3:27b\",\"tier\":\"local\",\"allow_paid_fallback\":false}]|"
          "2026-03-07T12:00:00Z"}));
  base::Result<std::vector<routing::Profile>> got = db_->RoutingProfiles(ctx_);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, profiles);

  // A failing save keeps the old list whole.
  std::vector<routing::Profile> dup = {{"global", {openai}}, {"global", {local}}};
  // The second "global" row hits UNIQUE after the delete has run in the same write. The old list
  // surviving shows that the delete is undone along with the failed insert.
  base::Error err = db_->SaveRoutingProfiles(ctx_, dup);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.text().rfind("store routing profiles: UNIQUE constraint failed", 0), 0u)
      << err.text();
  std::vector<routing::Profile> bad_kind = {{"team:x", {openai}}};
  // "team" is a scope kind the CHECK constraint rejects.
  err = db_->SaveRoutingProfiles(ctx_, bad_kind);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.text().rfind("store routing profiles: CHECK constraint failed", 0), 0u)
      << err.text();
  got = db_->RoutingProfiles(ctx_);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, profiles);

  // An empty list is a valid save and clears every profile.
  ASSERT_TRUE(db_->SaveRoutingProfiles(ctx_, {}).ok());
  got = db_->RoutingProfiles(ctx_);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
}

TEST_F(ConfigTest, UndecodableHopsFailTheRead) {
  // Hops that are not JSON, inserted directly; the error names the rejoined scope "project:/p".
  RawDB(path_).Exec("INSERT INTO routing_profile VALUES ('project', '/p', 0, 'not json', 't')");
  base::Result<std::vector<routing::Profile>> got = db_->RoutingProfiles(ctx_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text().rfind("profile \"project:/p\" hops: ", 0), 0u) << got.error().text();
}

}  // namespace
}  // namespace ledger
