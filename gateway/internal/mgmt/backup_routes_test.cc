/*
 * Drives the backup and restore routes through a test fixture's HTTP calls and checks the replies,
 * the files on disk and the ledger afterwards. The paths the routes report are resolved, so
 * expected paths go through Real. Cases cover default naming, refusal to overwrite, confinement to
 * the home, restore refusals, configuration reloaded after a restore, and a failed reload. They
 * also cover concurrent backups, run through a store wrapper that counts overlap. A fixture
 * without backup configuration must answer 501 on both routes.
 */
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "mgmt/mgmt.h"
#include "mgmt/mgmt_testing.h"

namespace mgmt {
namespace {

using testing::Fixture;
using testing::ErrorCode;
using testing::ErrorMessage;
using testing::JSONBody;
using testing::Reply;

std::string PathBody(const std::string& path) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("path");
  w.String(path);
  w.EndObject();
  return w.Take();
}

// Resolves links so expected paths match the routes' resolved ones, and falls back to the path
// unchanged when realpath fails.
std::string Real(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Permission bits only; a failed stat also fails the test.
int Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return static_cast<int>(st.st_mode & 0777);
}

class BackupRoutes : public ::testing::Test {
 protected:
  BackupRoutes() : f_({}, false, true) {}
  base::Context ctx_ = base::Context::Background();
  Fixture f_;
};

TEST_F(BackupRoutes, EmptyBodyWritesATimestampedBackup) {
  ASSERT_TRUE(f_.db->CreateClientKey(ctx_, "cli").ok());
  Reply r = f_.Call("POST", "/v1/backup", "");
  ASSERT_EQ(r.status, 201) << r.body;
  JSONBody b(r.body);
  const std::string path = b.value.Find("path")->str();
  // Reported paths are resolved, so the home is too before the prefixes are compared.
  const std::string dir = Real(f_.home) + "/backups/";
  ASSERT_EQ(path.rfind(dir, 0), 0u) << path;
  // The name carries the compact UTC stamp with milliseconds, of the form
  // ledger-YYYYMMDDTHHMMSS.mmmZ.sqlite.
  EXPECT_TRUE(
      std::regex_match(path.substr(dir.size()),
                       std::regex(R"(ledger-\d{8}T\d{6}\.\d{3}Z\.sqlite)")))
      << path;
  EXPECT_EQ(b.value.Find("integrity")->str(), "ok");
  // Fixed expectations of the current schema: version 5 and 14 counted tables, with the one client
  // key from the setup above.
  EXPECT_EQ(b.value.Find("user_version")->AsInt64(), 5);
  EXPECT_EQ(b.value.Find("bytes")->AsInt64(), static_cast<std::int64_t>(ReadAll(path).size()));
  EXPECT_EQ(b.value.Find("rows")->members().size(), 14u);
  EXPECT_EQ(b.value.Find("rows")->Find("client_key")->AsInt64(), 1);
  // Both the file and the directory made for it are private to their owner.
  EXPECT_EQ(Mode(path), 0600);
  EXPECT_EQ(Mode(dir), 0700);
  // Members in their documented order.
  EXPECT_EQ(r.body.rfind("{\"path\":", 0), 0u);
  EXPECT_LT(r.body.find("\"bytes\""), r.body.find("\"user_version\""));
  EXPECT_LT(r.body.find("\"integrity\""), r.body.find("\"rows\""));
}

TEST_F(BackupRoutes, ABackupNeverOverwrites) {
  // Surrounding spaces are trimmed, and a relative path is taken from the home.
  Reply first = f_.Call("POST", "/v1/backup", R"({"path":"  mine.sqlite  "})");
  ASSERT_EQ(first.status, 201) << first.body;
  const std::string path = Real(f_.home) + "/mine.sqlite";
  EXPECT_EQ(JSONBody(first.body).value.Find("path")->str(), path);
  const std::string before = ReadAll(path);
  // A change after the first backup, so a second backup would differ if it overwrote the file.
  ASSERT_TRUE(f_.db->CreateClientKey(ctx_, "later").ok());

  Reply again = f_.Call("POST", "/v1/backup", PathBody(path));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(ErrorCode(again.body), "CONFLICT");
  EXPECT_EQ(ErrorMessage(again.body),
            "a file already exists at that path; backups never overwrite");
  EXPECT_EQ(ReadAll(path), before);
}

TEST_F(BackupRoutes, PathsAreConfinedToTheHome) {
  const std::string outside = Real(f_.home) + "-outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  // A dangling link, since nothing exists at outside/x.sqlite; lstat still sees it as a link.
  ASSERT_EQ(::symlink((outside + "/x.sqlite").c_str(), (f_.home + "/link.sqlite").c_str()), 0);
  // A linked directory: its target resolves outside the home, so "away/x.sqlite" fails the prefix
  // check.
  ASSERT_EQ(::symlink(outside.c_str(), (f_.home + "/away").c_str()), 0);
  struct Case {
    const char* name;
    std::string body;
    std::string message;
  } cases[] = {
      {"outside the home", PathBody(outside + "/x.sqlite"), "path must be inside the gateway home"},
      {"climbing out", PathBody("../escape.sqlite"), "path must be inside the gateway home"},
      {"climbing out inside", PathBody("sub/../../escape.sqlite"),
       "path must be inside the gateway home"},
      {"through a linked directory", PathBody("away/x.sqlite"),
       "path must be inside the gateway home"},
      {"the home itself", PathBody(f_.home), "path must be inside the gateway home"},
      {"the home as dot", PathBody("."), "path must be inside the gateway home"},
      {"a question mark", PathBody("a?b.sqlite"), "path must be a file path without '?' or NUL"},
      {"a NUL byte", R"({"path":"a\u0000b.sqlite"})",
       "path must be a file path without '?' or NUL"},
      {"a missing directory", PathBody("none/x.sqlite"),
       "the directory for this path does not exist"},
      {"the live ledger", PathBody(f_.home + "/ledger.sqlite"),
       "path is the live ledger or one of its sidecar files"},
      {"the live ledger, relative", PathBody("./ledger.sqlite"),
       "path is the live ledger or one of its sidecar files"},
      {"its -wal file", PathBody("ledger.sqlite-wal"),
       "path is the live ledger or one of its sidecar files"},
      {"its -journal file", PathBody("ledger.sqlite-journal"),
       "path is the live ledger or one of its sidecar files"},
      {"a symbolic link", PathBody("link.sqlite"), "path must not be a symbolic link"},
      {"not JSON", "path=x", "body must be {\"path\":\"...\"}"},
      {"not an object", R"(["x"])", "body must be {\"path\":\"...\"}"},
      {"a path of another type", R"({"path":7})", "body must be {\"path\":\"...\"}"},
  };
  // Both routes share one confinement check, so every case gives the same 400 on each. "climbing
  // out inside" fails even without a sub directory because cleaning is lexical, and "its -wal
  // file" matches by name whether or not that file exists.
  for (const char* route : {"/v1/backup", "/v1/restore"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(route) + ": " + c.name);
      Reply r = f_.Call("POST", route, c.body);
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_EQ(ErrorCode(r.body), "BAD_REQUEST");
      EXPECT_EQ(ErrorMessage(r.body), c.message);
    }
  }
  // No request created a file through the links.
  EXPECT_FALSE(std::filesystem::exists(outside + "/x.sqlite"));
  std::filesystem::remove_all(outside);
}

TEST_F(BackupRoutes, RestoreRefusals) {
  ASSERT_EQ(::mkdir((f_.home + "/dir").c_str(), 0700), 0);
  // A regular file that is not a ledger, refused by the store's ErrNotLedger.
  std::ofstream(f_.home + "/notes.txt") << "not a ledger\n";
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"no body", "", 400,
       "body must be {\"path\":\"...\"} naming a backup inside the gateway home"},
      {"blank path", R"({"path":"  "})", 400,
       "body must be {\"path\":\"...\"} naming a backup inside the gateway home"},
      {"a missing file", PathBody("gone.sqlite"), 404, "no file at that path"},
      {"a directory", PathBody("dir"), 400, "path must be a regular file"},
      {"a text file", PathBody("notes.txt"), 400,
       "the file is not an intact plexmoor ledger from this or an older gateway"},
  };
  ASSERT_TRUE(f_.db->CreateClientKey(ctx_, "kept").ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = f_.Call("POST", "/v1/restore", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(ErrorMessage(r.body), c.message);
    // Each refusal leaves the ledger as it was: the key made before stays the only one.
    EXPECT_EQ(f_.db->ListClientKeys(ctx_)->size(), 1u);
  }
}

TEST_F(BackupRoutes, RestoredConfigurationIsInForceAtOnce) {
  ASSERT_EQ(f_.Call("PUT", "/v1/providers/openai", R"({"models":["gpt-a"]})").status, 200);
  ASSERT_EQ(
      f_.Call(
            "PUT", "/v1/routing-profiles",
            R"({"profiles":[{"scope":"global","hops":[{"provider":"openai","model":"gpt-a","tier":"payg"}]}]})")
          .status,
      200);
  // The profile listing as it stood at the backup, compared whole after the restore.
  const std::string saved_profiles = f_.Call("GET", "/v1/routing-profiles").body;
  ASSERT_EQ(f_.Call("POST", "/v1/backup", R"({"path":"a.sqlite"})").status, 201);

  // Changes after the backup that the restore must undo, both in the ledger and in what the
  // gateway holds.
  ASSERT_EQ(f_.Call("PUT", "/v1/providers/openai", R"({"models":["gpt-b"]})").status, 200);
  ASSERT_EQ(f_.Call("PUT", "/v1/providers/xai", R"({"tier":"payg"})").status, 200);
  ASSERT_EQ(
      f_.Call(
            "PUT", "/v1/routing-profiles",
            R"({"profiles":[{"scope":"project:app","hops":[{"provider":"xai","model":"grok","tier":"payg"}]}]})")
          .status,
      200);

  Reply r = f_.Call("POST", "/v1/restore", R"({"path":"a.sqlite"})");
  ASSERT_EQ(r.status, 200) << r.body;
  JSONBody b(r.body);
  EXPECT_EQ(b.value.Find("restored_from")->str(), Real(f_.home) + "/a.sqlite");
  EXPECT_EQ(b.value.Find("user_version")->AsInt64(), 5);
  EXPECT_EQ(b.value.Find("rows")->members().size(), 14u);
  EXPECT_EQ(b.value.Find("rows")->Find("provider_config")->AsInt64(), 1);
  EXPECT_EQ(b.value.Find("rows")->Find("routing_profile")->AsInt64(), 1);
  EXPECT_EQ(r.body.rfind("{\"restored_from\":", 0), 0u);

  // These read the registry and the profile store directly, so they pass only if the reload
  // replaced what those held.
  std::optional<provider::Config> openai = f_.registry.Get("openai");
  ASSERT_TRUE(openai.has_value());
  EXPECT_EQ(openai->Models, std::vector<std::string>{"gpt-a"});
  EXPECT_FALSE(f_.registry.Get("xai").has_value());
  EXPECT_EQ(f_.Call("GET", "/v1/routing-profiles").body, saved_profiles);
  ASSERT_EQ(f_.profiles.List().size(), 1u);
  EXPECT_EQ(f_.profiles.List()[0].Scope, "global");
  EXPECT_TRUE(std::filesystem::exists(f_.home + "/a.sqlite"));
  // No entry starting with ".restore-" is left in the home, which restore was given as staging.
  for (const auto& e : std::filesystem::directory_iterator(f_.home)) {
    EXPECT_NE(e.path().filename().string().rfind(".restore-", 0), 0u) << e.path();
  }
}

TEST_F(BackupRoutes, AFailedReloadKeepsTheRestoredLedger) {
  ASSERT_EQ(f_.Call("POST", "/v1/backup", R"({"path":"a.sqlite"})").status, 201);
  ASSERT_TRUE(f_.db->CreateClientKey(ctx_, "after").ok());
  // Swapped in after registration; the route reads the config through its pointer, so the swap
  // takes effect.
  f_.backup.Reload = [](const base::Context&) { return base::Error::New("config unreadable"); };
  Reply r = f_.Call("POST", "/v1/restore", R"({"path":"a.sqlite"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(ErrorMessage(r.body), "restored the ledger but could not reload its configuration");
  // The key created after the backup is gone, so the ledger was restored despite the 500.
  EXPECT_TRUE(f_.db->ListClientKeys(ctx_)->empty());
}

// Passes calls on to the ledger, holding each backup open a moment and counting
// how many run at once.
class OverlapStore final : public BackupStore {
 public:
  explicit OverlapStore(BackupStore* next) : next_(next) {}
  base::Error Backup(const base::Context& ctx, const std::string& path) override {
    // Raises max_ to the number now running. compare_exchange_weak reloads seen on failure, so the
    // loop ends once max_ is at least now.
    int now = ++active_;
    int seen = max_.load();
    while (now > seen && !max_.compare_exchange_weak(seen, now)) {
    }
    // Holding each backup open widens the window in which two could overlap.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    base::Error err = next_->Backup(ctx, path);
    --active_;
    return err;
  }
  base::Error Restore(const base::Context& ctx, const std::string& path,
                      const std::string& staging) override {
    return next_->Restore(ctx, path, staging);
  }
  base::Result<ledger::RowCounts> TableCounts(const base::Context& ctx) override {
    return next_->TableCounts(ctx);
  }
  int max() const { return max_.load(); }

 private:
  BackupStore* next_;
  std::atomic<int> active_{0};
  std::atomic<int> max_{0};
};

TEST_F(BackupRoutes, TwoBackupsRunOneAfterTheOther) {
  // Wraps the fixture's ledger store; the registered config points to the wrapper from here on.
  OverlapStore store(f_.stores.get());
  f_.backup.Store = &store;
  Reply replies[2];
  std::thread a([&] { replies[0] = f_.Call("POST", "/v1/backup", ""); });
  std::thread b([&] { replies[1] = f_.Call("POST", "/v1/backup", ""); });
  a.join();
  b.join();
  ASSERT_EQ(replies[0].status, 201) << replies[0].body;
  ASSERT_EQ(replies[1].status, 201) << replies[1].body;
  // Never more than one backup was inside the store at once, so the route's mutex ran them one
  // after the other.
  EXPECT_EQ(store.max(), 1);
  // Run one after the other, each taking at least 50 milliseconds, the two default names fall in
  // different milliseconds.
  EXPECT_NE(JSONBody(replies[0].body).value.Find("path")->str(),
            JSONBody(replies[1].body).value.Find("path")->str());
}

TEST(BackupRoutesOff, AnswerNotImplementedWithoutConfiguration) {
  // Both routes answer 501 here, the reply registerBackupRoutes gives when there is no config or
  // store.
  Fixture f;
  for (const char* route : {"/v1/backup", "/v1/restore"}) {
    SCOPED_TRACE(route);
    Reply r = f.Call("POST", route, "");
    EXPECT_EQ(r.status, 501);
    EXPECT_EQ(ErrorCode(r.body), "NOT_IMPLEMENTED");
  }
}

}  // namespace
}  // namespace mgmt
