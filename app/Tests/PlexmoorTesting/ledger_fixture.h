#ifndef PLEXMOOR_TESTING_LEDGER_FIXTURE_H_
#define PLEXMOOR_TESTING_LEDGER_FIXTURE_H_

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

struct sqlite3;

namespace PlexmoorTesting {

// A fresh folder under the system's temporary directory, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// One row of the window table with its account and plan.
struct WindowRow {
  explicit WindowRow(std::string id, std::string used = "NULL", std::string limit = "NULL",
                     std::optional<std::string> resetsAt = std::nullopt)
      : id(std::move(id)),
        used(std::move(used)),
        limit(std::move(limit)),
        resetsAt(std::move(resetsAt)) {}

  std::string id;
  std::string accountLabel = "Claude Max";
  std::string provider = "anthropic";
  std::string planName = "Max 20x";
  std::string kind = "5h";
  // SQL literals so tests can store NULL, text or infinities as the file may hold them.
  std::string used;
  std::string limit;
  std::string unit = "percent";
  std::optional<std::string> resetsAt;
  // A SQL literal; the version-5 table refuses anything but the three texts, so tests
  // that need another value use `writeLooseLedger`.
  std::string fidelity = "'exact'";
  int absent = 0;
};

// A writable ledger laid out as the gateway's version-5 schema (account, plan and window
// tables with their constraints; user_version 5). `wal` leaves it in WAL journal mode.
class LedgerFile {
 public:
  explicit LedgerFile(std::string path, bool wal = false, bool strict = true);
  ~LedgerFile();
  LedgerFile(const LedgerFile&) = delete;
  LedgerFile& operator=(const LedgerFile&) = delete;

  // Adds the account and plan when missing (ids derived from the window id).
  void add(const WindowRow& row);
  void exec(const std::string& sql);
  // Closes the connection, as the gateway does at shutdown.
  void close();

 private:
  std::string path_;
  sqlite3* db_ = nullptr;
};

}  // namespace PlexmoorTesting

#endif  // PLEXMOOR_TESTING_LEDGER_FIXTURE_H_
