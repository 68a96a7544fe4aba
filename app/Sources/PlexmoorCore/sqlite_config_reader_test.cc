/*
 * Checks SQLiteConfigReader against ledgers built in a temporary directory. A missing file or
 * table reads as empty, and rows map to records with defaults for NULL and for JSON that does not
 * decode. Profiles keep saved order, the file stays byte for byte the same, and failures surface
 * as LedgerReadError. The strict table layouts mirror the gateway's schema, and the loose ones
 * allow the NULLs the strict ones forbid.
 */
#include "PlexmoorCore/sqlite_config_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "PlexmoorCore/ledger_read_error.h"
#include "PlexmoorTesting/ledger_fixture.h"

namespace PlexmoorCore {
namespace {

using PlexmoorTesting::LedgerFile;
using PlexmoorTesting::TempDir;

// The two saved-configuration tables as the gateway's schema declares them.
constexpr const char* kProviderTable =
    "CREATE TABLE provider_config (slug TEXT PRIMARY KEY, enabled INTEGER NOT NULL, "
    "base_url TEXT NOT NULL, tier TEXT NOT NULL CHECK (tier IN ('included','payg','local')), "
    "daily_request_cap INTEGER NOT NULL DEFAULT 0, monthly_request_cap INTEGER NOT NULL "
    "DEFAULT 0, models TEXT NOT NULL DEFAULT '[]', updated_at TEXT NOT NULL)";
constexpr const char* kProfileTable =
    "CREATE TABLE routing_profile (scope TEXT NOT NULL CHECK (scope IN "
    "('request','role','workflow','project','global')), scope_key TEXT NOT NULL DEFAULT '', "
    "position INTEGER NOT NULL, hops TEXT NOT NULL, updated_at TEXT NOT NULL, "
    "PRIMARY KEY (scope, scope_key))";
// The same without NOT NULL, for rows a damaged or hand-edited file may hold.
constexpr const char* kLooseProviderTable =
    "CREATE TABLE provider_config (slug TEXT, enabled INTEGER, base_url TEXT, tier TEXT, "
    "daily_request_cap INTEGER, monthly_request_cap INTEGER, models TEXT, updated_at TEXT)";
constexpr const char* kLooseProfileTable =
    "CREATE TABLE routing_profile (scope TEXT, scope_key TEXT, position INTEGER, hops TEXT, "
    "updated_at TEXT)";

TEST(SQLiteConfigReaderTest, MissingFileReadsEmpty) {
  TempDir dir;
  SQLiteConfigReader reader(dir.file("nothing.sqlite"));
  EXPECT_TRUE(reader.savedProviders().empty());
  EXPECT_TRUE(reader.savedProfiles().empty());
  // Reading does not create the file, since forEachRow returns at fileMissing before any open.
  EXPECT_FALSE(std::filesystem::exists(dir.file("nothing.sqlite")));
}

TEST(SQLiteConfigReaderTest, ReadsProviders) {
  TempDir dir;
  LedgerFile ledger(dir.file("ledger.sqlite"), /*wal=*/true);
  ledger.exec(kProviderTable);
  // The rows are inserted out of slug order, and the read sorts them by slug. An enabled value of
  // 2 reads as true, since any nonzero value counts. "not json", "[1]" (an item that is no string)
  // and an object instead of an array all give no models.
  ledger.exec(
      "INSERT INTO provider_config VALUES "
      "('openai', 1, 'https://api.openai.com/v1', 'payg', 10, 200, '[\"a\",\"b\"]', 't'),"
      "('ollama', 0, 'http://127.0.0.1:11434/v1', 'local', 0, 0, '[]', 't'),"
      "('kimi', 2, '', 'payg', 0, 0, 'not json', 't'),"
      "('acme', 0, 'https://acme', 'included', 0, 0, '[1]', 't'),"
      "('xai', 0, '', 'payg', 0, 0, '{\"a\":1}', 't')");
  const std::vector<ProviderConfig> providers =
      SQLiteConfigReader(dir.file("ledger.sqlite")).savedProviders();
  // Only the ollama row is local, taken from the catalog. acme is unknown to the catalog, so it is
  // not local whatever its tier.
  const std::vector<ProviderConfig> expected = {
      {"acme", false, "https://acme", "included", 0, 0, {}, false, false, false},
      {"kimi", true, "", "payg", 0, 0, {}, false, false, false},
      {"ollama", false, "http://127.0.0.1:11434/v1", "local", 0, 0, {}, true, false, false},
      {"openai",
       true,
       "https://api.openai.com/v1",
       "payg",
       10,
       200,
       {"a", "b"},
       false,
       false,
       false},
      {"xai", false, "", "payg", 0, 0, {}, false, false, false},
  };
  EXPECT_EQ(providers, expected);
  // No table for profiles yet: an empty list, while the providers still read.
  EXPECT_TRUE(SQLiteConfigReader(dir.file("ledger.sqlite")).savedProfiles().empty());
}

TEST(SQLiteConfigReaderTest, NullColumnsReadAsDefaults) {
  TempDir dir;
  LedgerFile ledger(dir.file("ledger.sqlite"));
  ledger.exec(kLooseProviderTable);
  ledger.exec(kLooseProfileTable);
  ledger.exec(
      "INSERT INTO provider_config VALUES ('nvidia', NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
  // The position is given because the query still orders by it; the NULL scope and key join to
  // ":".
  ledger.exec("INSERT INTO routing_profile VALUES (NULL, NULL, 0, NULL, NULL)");
  SQLiteConfigReader reader(dir.file("ledger.sqlite"));
  // Every other field keeps its default: a NULL enabled reads as 0, so false, and NULL models
  // decode as "[]".
  EXPECT_EQ(reader.savedProviders(), (std::vector<ProviderConfig>{{.slug = "nvidia"}}));
  EXPECT_EQ(reader.savedProfiles(), (std::vector<RoutingProfile>{{.scope = ":"}}));
}

TEST(SQLiteConfigReaderTest, ReadsProfilesInSavedOrder) {
  TempDir dir;
  LedgerFile ledger(dir.file("ledger.sqlite"));
  ledger.exec(kLooseProfileTable);
  // The positions are 2, 0, 1, 1 and 1, so order goes by position first and the three rows at
  // position 1 fall back to scope, then key.
  ledger.exec(
      "INSERT INTO routing_profile VALUES "
      "('global', '', 2, '[{\"capacity_plan\":\"plan-1\",\"provider\":\"anthropic\","
      "\"model\":\"claude\",\"tier\":\"included\",\"allow_paid_fallback\":false},"
      "{\"provider\":\"openai\",\"model\":\"gpt\",\"tier\":\"payg\",\"allow_paid_fallback\":true}]'"
      ", 't'),"
      "('role', 'gateway-agent', 0, '[]', 't'),"
      "('project', '', 1, '[{\"provider\":\"openai\",\"model\":\"gpt\"}]', 't'),"
      "('global', 'odd', 1, '[{\"provider\":\"openai\"}]', 't'),"
      "('workflow', 'w', 1, 'oops', 't')");
  const std::vector<RoutingProfile> profiles =
      SQLiteConfigReader(dir.file("ledger.sqlite")).savedProfiles();
  // The global profile with an empty key keeps the bare name "global", and its second hop has no
  // capacity plan.
  const std::vector<RoutingProfile> expected = {
      {"role:gateway-agent", {}},
      // Ties on position go by scope, then key.
      {"global:odd", {}},  // a malformed hop empties only its own profile
      {"project:", {{.provider = "openai", .model = "gpt"}}},
      {"workflow:w", {}},
      {"global",
       {{"anthropic", "claude", "included", "plan-1", false}, {"openai", "gpt", "payg", {}, true}}},
  };
  EXPECT_EQ(profiles, expected);
}

TEST(SQLiteConfigReaderTest, NeverChangesTheFile) {
  TempDir dir;
  const std::string path = dir.file("ledger.sqlite");
  {
    LedgerFile ledger(path);
    ledger.exec(kProviderTable);
    ledger.exec(kProfileTable);
    ledger.exec("INSERT INTO provider_config VALUES ('openai', 1, '', 'payg', 0, 0, '[]', 't')");
    ledger.close();
  }
  // With the file made read-only, both reads must still succeed, and the bytes compared afterwards
  // show nothing was written.
  ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
  std::ifstream before(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(before)), {});
  SQLiteConfigReader reader(path);
  EXPECT_EQ(reader.savedProviders().size(), 1u);
  // The profile table exists but holds no rows, which also reads as empty.
  EXPECT_TRUE(reader.savedProfiles().empty());
  std::ifstream after(path, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after)), {}), bytes);
}

TEST(SQLiteConfigReaderTest, FailuresAreLedgerReadErrors) {
  TempDir dir;
  const std::string notLedger = dir.file("text.sqlite");
  // A regular file of plain text passes every check open makes before SQLite reads it.
  std::ofstream(notLedger) << "this is not a database, just some text long enough to matter";
  try {
    SQLiteConfigReader(notLedger).savedProviders();
    ADD_FAILURE() << "read";
  } catch (const LedgerReadError& e) {
    // Opening succeeds lazily; the first statement is what finds the file is no database.
    EXPECT_NE(std::string(e.what()).find("not a database"), std::string::npos) << e.what();
  }

  // A table of another layout cannot be queried: the error carries SQLite's message.
  LedgerFile ledger(dir.file("odd.sqlite"));
  // The table exists with only a scope column, so the query naming scope_key fails to prepare
  // rather than reading as missing.
  ledger.exec("CREATE TABLE routing_profile (scope TEXT)");
  try {
    SQLiteConfigReader(dir.file("odd.sqlite")).savedProfiles();
    ADD_FAILURE() << "read";
  } catch (const LedgerReadError& e) {
    EXPECT_EQ(e.kind(), LedgerReadError::Case::query);
    // SQLite's message names the column it could not find.
    EXPECT_NE(e.message().find("scope_key"), std::string::npos) << e.message();
  }

  // A row that fails while stepping (its computed column, added after the rows were
  // written, overflows) fails the whole read: the rows read before it are not returned.
  LedgerFile failing(dir.file("failing.sqlite"));
  failing.exec(
      "CREATE TABLE provider_config (slug TEXT PRIMARY KEY, base_url TEXT, tier TEXT, "
      "daily_request_cap INTEGER, monthly_request_cap INTEGER, models TEXT)");
  failing.exec(
      "INSERT INTO provider_config VALUES ('aa', '', 'payg', 0, 0, '[]'), "
      "('bb', '', 'payg', 0, 0, '[]'), ('zz', '', 'payg', 0, 0, '[]')");
  // The generated column is computed as each row is stepped. abs of the smallest 64-bit integer
  // overflows, and it does so only on the 'zz' row, which sorts last.
  failing.exec(
      "ALTER TABLE provider_config ADD COLUMN enabled INTEGER GENERATED ALWAYS AS "
      "(CASE WHEN slug = 'zz' THEN abs(-9223372036854775807 - 1) ELSE 1 END) VIRTUAL");
  try {
    const std::vector<ProviderConfig> rows =
        SQLiteConfigReader(dir.file("failing.sqlite")).savedProviders();
    // Getting here would mean the rows read before the failing one leaked out as a result.
    ADD_FAILURE() << "read " << rows.size() << " rows";
  } catch (const LedgerReadError& e) {
    EXPECT_EQ(e.kind(), LedgerReadError::Case::query);
    EXPECT_NE(e.message().find("integer overflow"), std::string::npos) << e.message();
  }
}

}  // namespace
}  // namespace PlexmoorCore
