/*
 * Exercises WidgetContent against real files in a temporary folder. A missing file, a
 * non-database, a folder and a ledger without its window table must each give the right note and
 * an empty snapshot. A readable ledger must give rows with no note and stay byte-for-byte
 * unchanged. defaultLedgerPath must follow the user database even when HOME is changed.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "PlexmoorCore/PlexmoorCore.h"
#include "PlexmoorTesting/ledger_fixture.h"
#include "PlexmoorWidgetUI/PlexmoorWidgetUI.h"

namespace PlexmoorWidgetUI {
namespace {

using PlexmoorTesting::LedgerFile;
using PlexmoorTesting::TempDir;
using PlexmoorTesting::WindowRow;

const PlexmoorCore::Date kNow = *PlexmoorCore::RFC3339::parse("2026-12-15T12:00:00Z");

// Reads the whole file as raw bytes, so two reads can be compared exactly.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(WidgetContentTest, NotesForAMissingAndAnUnreadableLedger) {
  TempDir dir;
  WidgetContent missing = WidgetContent::load(dir.file("ledger.sqlite"), kNow);
  EXPECT_EQ(missing,
            WidgetContent::empty(kNow, "No usage yet. Start the gateway from the menu bar."));
  EXPECT_EQ(missing.snapshot.label, "Plexmoor");
  // Loading must not create the ledger it was pointed at.
  EXPECT_FALSE(std::filesystem::exists(dir.file("ledger.sqlite")));

  std::ofstream(dir.file("junk.sqlite")) << "not a database at all, only text in a file";
  EXPECT_EQ(WidgetContent::load(dir.file("junk.sqlite"), kNow).note,
            "The usage ledger could not be read.");

  std::filesystem::create_directory(dir.file("folder"));
  // A folder passes the stat check, so it reaches the reader and gives unreadable rather than
  // noLedger.
  EXPECT_EQ(WidgetContent::load(dir.file("folder"), kNow).note, WidgetContent::unreadable);

  std::string no_table = dir.file("old.sqlite");
  {
    // Builds a ledger through the fixture, then drops its window table, so the reader fails on a
    // file that is still a valid database.
    LedgerFile ledger(no_table);
    ledger.exec("DROP TABLE window");
  }
  WidgetContent content = WidgetContent::load(no_table, kNow);
  EXPECT_EQ(content.note, WidgetContent::unreadable);
  EXPECT_TRUE(content.snapshot.medium.empty());
}

TEST(WidgetContentTest, ReadableLedgerGivesTheSnapshotWithoutNote) {
  TempDir dir;
  std::string path = dir.file("ledger.sqlite");
  {
    LedgerFile ledger(path, /*wal=*/true);
    // Its reset time is an hour before kNow, so this window is left out of the snapshot and the
    // medium list stays empty.
    ledger.add(WindowRow("old", "9", "10", "2026-12-15T11:00:00Z"));
  }
  // Taken after the WAL-mode writer has closed, so any write by load into the file would show up
  // as changed bytes.
  std::string before = slurp(path);
  WidgetContent only_old = WidgetContent::load(path, kNow);
  EXPECT_EQ(only_old.note, std::nullopt);
  EXPECT_TRUE(only_old.snapshot.medium.empty());
  EXPECT_EQ(only_old.snapshot.label, "Plexmoor");
  EXPECT_EQ(slurp(path), before);  // read, never written

  {
    LedgerFile ledger(path);
    ledger.exec("DELETE FROM window");
    // Replaces all windows with five accounts whose used amounts are 1 to 5 out of 10, all
    // resetting an hour after kNow.
    for (int i = 0; i < 5; ++i) {
      ledger.exec("DELETE FROM plan WHERE id = 'plan:w" + std::to_string(i) + "'");
      ledger.exec("DELETE FROM account WHERE id = 'acct:w" + std::to_string(i) + "'");
      ledger.add(
          WindowRow("w" + std::to_string(i), std::to_string(i + 1), "10", "2026-12-15T13:00:00Z"));
    }
  }
  WidgetContent content = WidgetContent::load(path, kNow);
  EXPECT_EQ(content.note, std::nullopt);
  // The snapshot keeps all five medium rows but only three small ones.
  ASSERT_EQ(content.snapshot.medium.size(), 5u);
  ASSERT_EQ(content.snapshot.small.size(), 3u);
  // w4 has the highest share, 5 of 10, so it heads the list, and its countdown is the hour left
  // before the shared reset.
  EXPECT_EQ(content.snapshot.medium[0].id, "w4");
  EXPECT_EQ(content.snapshot.medium[0].countdown, "1h 0m");
  EXPECT_EQ(content.snapshot.label, "Claude Max 5h 50%");
}

TEST(WidgetContentTest, DefaultLedgerPathIsBelowTheRealHome) {
  struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  std::string home = pw->pw_dir;
  if (home.back() != '/') home += '/';
  std::string expected = home + "Library/Application Support/Plexmoor/ledger.sqlite";
  EXPECT_EQ(WidgetContent::defaultLedgerPath(), expected);
  // Inside the sandbox the nominal home is the extension's container; the user database
  // still names the real one.
  const char* saved = std::getenv("HOME");
  std::string previous = saved != nullptr ? saved : "";
  ::setenv("HOME", "/tmp/plexmoor-container", 1);
  std::string inside = WidgetContent::defaultLedgerPath();
  // Restores HOME, or removes it if it was unset, before asserting, so a failure still leaves the
  // environment as it was.
  if (saved != nullptr) {
    ::setenv("HOME", previous.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  EXPECT_EQ(inside, expected);
}

}  // namespace
}  // namespace PlexmoorWidgetUI
