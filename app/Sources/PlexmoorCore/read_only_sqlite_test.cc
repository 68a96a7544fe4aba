/*
 * Checks that every ledger reader fails at once, with the same open error, on a path that is not a
 * regular file: a FIFO, a link to it, a directory, a socket and a device. Each read runs through
 * openFailureOf on its own thread, so a read that blocks on the FIFO is released and reported
 * instead of stalling the suite.
 */
#include "PlexmoorCore/read_only_sqlite.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "PlexmoorCore/ledger_read_error.h"
#include "PlexmoorCore/sqlite_config_reader.h"
#include "PlexmoorCore/sqlite_ledger_reader.h"
#include "PlexmoorCore/sqlite_run_reader.h"
#include "PlexmoorCore/sqlite_usage_reader.h"
#include "PlexmoorTesting/ledger_fixture.h"

namespace PlexmoorCore {
namespace {

namespace fs = std::filesystem;
using PlexmoorTesting::TempDir;

// Runs `read` on a thread of its own and gives its failure, or a note when it did not
// fail as an open error. A read that hangs on a FIFO is released by writers opening the
// FIFO until it returns, so a regression fails the test instead of stalling the suite.
std::string openFailureOf(const std::function<void()>& read, const std::string& fifo) {
  // The lambda captures by reference, which holds because the function returns only through get.
  auto done = std::async(std::launch::async, [&]() -> std::string {
    try {
      read();
      return "no error";
    } catch (const LedgerReadError& e) {
      return e.description();
    } catch (const std::exception& e) {
      return std::string("another error: ") + e.what();
    }
  });
  // A read that does not hang gets five seconds; after that the test starts releasing it.
  if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return done.get();
  while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    // With O_NONBLOCK the writer's open returns at once instead of waiting. Each open that
    // succeeds lets a reader blocked on the FIFO go on, and the loop repeats until the read
    // returns.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  // The read's own outcome follows the prefix, so a failing expectation shows both the hang and
  // the result.
  return "blocked until the FIFO was opened for writing: " + done.get();
}

TEST(ReadOnlySQLiteTest, APathThatIsNotARegularFileIsAnOpenErrorAtOnce) {
  TempDir dir;
  const std::string fifo = dir.file("ledger.sqlite");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The link points at the FIFO, so the check that follows links is tested separately from the
  // plain FIFO.
  fs::create_symlink(fifo, dir.file("link.sqlite"));
  fs::create_directory(dir.file("folder.sqlite"));
  const std::string socketPath = dir.file("socket.sqlite");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path is fixed in size and strcpy checks no bound, so the length must leave room for the
  // terminator.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socketPath.c_str());
  // Binding creates the socket file at the path, which is the path the readers are then given.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  struct Reader {
    const char* name;
    std::function<void(const std::string&)> read;
  };
  const Reader readers[] = {
      {"plan windows", [](const std::string& p) { SQLiteLedgerReader(p).windows(); }},
      {"runs", [](const std::string& p) { SQLiteRunReader(p).runs(5); }},
      {"run detail", [](const std::string& p) { SQLiteRunReader(p).runDetail("r1"); }},
      {"pending approvals", [](const std::string& p) { SQLiteRunReader(p).pendingApprovals(); }},
      {"audit", [](const std::string& p) { SQLiteRunReader(p).audit("r1"); }},
      {"usage windows", [](const std::string& p) { SQLiteUsageReader(p).windows(); }},
      {"request rows", [](const std::string& p) { SQLiteUsageReader(p).requestRows(5); }},
      {"threshold events", [](const std::string& p) { SQLiteUsageReader(p).thresholdEvents(); }},
      {"saved providers", [](const std::string& p) { SQLiteConfigReader(p).savedProviders(); }},
      {"saved profiles", [](const std::string& p) { SQLiteConfigReader(p).savedProfiles(); }},
  };
  const struct {
    const char* name;
    std::string path;
  } paths[] = {
      {"FIFO", fifo},
      {"link to a FIFO", dir.file("link.sqlite")},
      {"directory", dir.file("folder.sqlite")},
      {"socket", socketPath},
      {"device", "/dev/null"},
  };
  for (const auto& p : paths) {
    for (const Reader& r : readers) {
      SCOPED_TRACE(std::string(p.name) + ", " + r.name);
      // Every reader and path pair must give exactly the error built from SQLite's CANTOPEN text,
      // the one open throws for a file that is not regular.
      EXPECT_EQ(openFailureOf([&] { r.read(p.path); }, fifo),
                LedgerReadError::open(p.path, "unable to open database file").description());
    }
  }
  ::close(listener);
}

}  // namespace
}  // namespace PlexmoorCore
