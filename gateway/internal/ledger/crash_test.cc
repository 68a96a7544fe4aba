#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ledger/ledger_testing.h"

namespace ledger {
namespace {

using testing::RawDB;
using testing::TempDir;

// A running crash writer whose acknowledgements are read from a pipe.
class Writer {
 public:
  Writer(const std::string& path, unsigned seed) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::close(fds[0]);
      ::close(fds[1]);
      const std::string s = std::to_string(seed);
      ::execl(PLEXMOOR_LEDGER_CRASH_WRITER, PLEXMOOR_LEDGER_CRASH_WRITER, path.c_str(), s.c_str(),
              static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~Writer() {
    if (pid_ > 0) Kill();
    if (fd_ >= 0) ::close(fd_);
  }

  // Reads acknowledgements until `until`; false once the pipe closed.
  bool ReadUntil(std::chrono::steady_clock::time_point until) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return true;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      text_.append(buf, static_cast<std::size_t>(n));
    }
  }
  bool Ready() const { return text_.rfind("ready\n", 0) == 0; }
  // Kills the writer at once and reads what it acknowledged before it died.
  int Kill() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      text_.append(buf, static_cast<std::size_t>(n));
    }
    return status;
  }
  // The complete acknowledgement lines.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (std::size_t nl; (nl = text_.find('\n', at)) != std::string::npos; at = nl + 1) {
      out.push_back(text_.substr(at, nl - at));
    }
    return out;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string text_;
};

std::set<std::string> Column(RawDB& raw, const std::string& sql) {
  std::vector<std::string> rows = raw.Rows(sql);
  return std::set<std::string>(rows.begin(), rows.end());
}

// A ledger killed at random moments while it writes every kind of grouped write,
// some of them large enough to spill into the log before they fail: after every
// restart the file is intact and holds every write that was acknowledged.
// PLEXMOOR_CRASH_ROUNDS runs a longer loop.
TEST(CrashTest, KilledWriterKeepsEveryAcknowledgedWrite) {
  int rounds = 20;
  if (const char* env = std::getenv("PLEXMOOR_CRASH_ROUNDS")) rounds = std::atoi(env);
  TempDir dir;
  const std::string path = dir.File("ledger.sqlite");
  std::mt19937 rng(std::random_device{}());
  std::int64_t acknowledged = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const unsigned seed = static_cast<unsigned>(rng());
    Writer w(path, seed);
    const auto start = std::chrono::steady_clock::now();
    // Open (with its recovery) must succeed before the writes start.
    while (!w.Ready() &&
           w.ReadUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)) &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    }
    ASSERT_TRUE(w.Ready()) << "the writer did not open the ledger";
    const auto kill_at =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(100 + rng() % 900);
    w.ReadUntil(kill_at);
    const int status = w.Kill();
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer exited by itself with " << status;

    RawDB raw(path);
    ASSERT_EQ(raw.One("PRAGMA integrity_check"), "ok");
    const std::set<std::string> usage = Column(raw, "SELECT id FROM request_usage");
    const std::set<std::string> receipts = Column(raw, "SELECT id FROM route_receipt");
    const std::set<std::string> keys = Column(raw, "SELECT id FROM client_key");
    const std::set<std::string> configs = Column(raw, "SELECT slug FROM provider_config");
    const std::set<std::string> windows = Column(raw, "SELECT id FROM window");
    // "SEED.SEQ" of the stored profiles, which each save replaces whole.
    const std::string stored_profiles = raw.One(
        "SELECT substr(scope_key, 1, length(scope_key) - 2) FROM routing_profile "
        "WHERE position = 0");
    int lost = 0;
    std::string first_lost;
    int seq_acked = 0;
    for (const std::string& line : w.Lines()) {
      if (line == "ready") continue;
      ++acknowledged;
      const char kind = line[0];
      const std::string id = line.substr(2);
      bool found = true;
      switch (kind) {
        case 'u':
          found = usage.count(id) > 0;
          break;
        case 'r':
          found = receipts.count(id) > 0;
          break;
        case 'k':
          found = keys.count(id) > 0;
          break;
        case 'p':
          found = configs.count(id) > 0;
          break;
        case 'w':
          found = windows.count(id) > 0;
          break;
        case 'g':
          seq_acked = std::atoi(id.c_str());
          break;
        default:
          ADD_FAILURE() << "unknown line " << line;
      }
      if (!found && lost++ == 0) first_lost = line;
    }
    EXPECT_EQ(lost, 0) << "acknowledged writes lost, first: " << first_lost;
    // The stored profiles are those of the last acknowledged save or of a later
    // one that was in flight.
    if (seq_acked > 0) {
      const std::string mine = std::to_string(seed) + ".";
      EXPECT_EQ(stored_profiles.rfind(mine, 0), 0u) << stored_profiles;
      if (stored_profiles.rfind(mine, 0) == 0) {
        EXPECT_GE(std::atoi(stored_profiles.c_str() + mine.size()), seq_acked) << stored_profiles;
      }
    }
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(acknowledged, 0);
}

}  // namespace
}  // namespace ledger
