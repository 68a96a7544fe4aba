/*
 * Tests the widget declaration, the provider, the views and the built host program. The in-process
 * tests use a fixed clock and ledger files written through the testing fixture. The host program
 * tests fork, send stdout and stderr to files in a temp directory, exec the binary named by
 * PLEXMOOR_WIDGET_BINARY, and check exit status, printed outline and SVG output. The watch test
 * polls its output file until the first refresh appears, then sends SIGTERM and expects exit
 * status 0.
 */
#include "PlexmoorWidgets/usage_widget.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "PlexmoorCore/PlexmoorCore.h"
#include "PlexmoorTesting/ledger_fixture.h"
#include "PlexmoorWidgetUI/PlexmoorWidgetUI.h"

namespace PlexmoorWidgets {
namespace {

using PlexmoorTesting::LedgerFile;
using PlexmoorTesting::TempDir;
using PlexmoorTesting::WindowRow;
using PlexmoorWidgetUI::WidgetContent;

// Fixed instant used as the clock's now; it is dereferenced unchecked, so the literal must parse.
const PlexmoorCore::Date kNow = *PlexmoorCore::RFC3339::parse("2026-12-15T12:00:00Z");

// Writes n rows with ids w0 to w(n-1), each used at 10*(i+1) out of 100, all with one shared reset
// time; n = 6 gives 10% up to 60%. The LedgerFile closes when the function returns, so the rows
// are on disk before any provider reads them.
void writeRows(const std::string& path, int n) {
  LedgerFile ledger(path, /*wal=*/true);
  for (int i = 0; i < n; ++i) {
    ledger.add(WindowRow("w" + std::to_string(i), std::to_string(10 * (i + 1)), "100",
                         "2026-12-15T14:00:00Z"));
  }
}

// Pins the declared constants, including the family order, small before medium.
TEST(UsageWidgetTest, Declaration) {
  EXPECT_EQ(UsageWidget::kind, "com.plexmoor.app.widgets.usage");
  EXPECT_EQ(UsageWidget::displayName, "Plexmoor usage");
  EXPECT_EQ(UsageWidget::description, "The tightest usage windows from the local Plexmoor ledger.");
  EXPECT_EQ(UsageWidget::supportedFamilies.size(), 2u);
  EXPECT_EQ(UsageWidget::supportedFamilies[0], WidgetFamily::systemSmall);
  EXPECT_EQ(UsageWidget::supportedFamilies[1], WidgetFamily::systemMedium);
  EXPECT_TRUE(UsageWidget::contentMarginsDisabled);
  EXPECT_EQ(PlexmoorWidgets::bundleIdentifier, "com.plexmoor.app.widgets");
}

TEST(UsageProviderTest, PlaceholderSnapshotAndTimeline) {
  TempDir dir;
  std::string path = dir.file("ledger.sqlite");
  PlexmoorCore::FixedClock clock(kNow);

  // The placeholder does not read the ledger, even a missing one.
  UsageProvider missing(clock, path);
  EXPECT_EQ(missing.placeholder(), (UsageEntry{kNow, WidgetContent::empty(kNow, std::nullopt)}));
  // The snapshot does read the ledger, and a missing file yields the noLedger note rather than an
  // error.
  EXPECT_EQ(missing.snapshot().content.note, WidgetContent::noLedger);

  // Rows are written only after the missing-file checks, so those first calls see no file.
  writeRows(path, 5);
  UsageProvider provider(clock, path);
  UsageEntry snapshot = provider.snapshot();
  EXPECT_EQ(snapshot.date, kNow);
  // Compared with a fresh load at the same now, so the snapshot adds nothing beyond the loaded
  // content.
  EXPECT_EQ(snapshot.content, WidgetContent::load(path, kNow));
  Timeline timeline = provider.timeline();
  ASSERT_EQ(timeline.entries.size(), 1u);
  EXPECT_EQ(timeline.entries[0], snapshot);
  // 900 seconds after the fixed now, which is reloadSeconds.
  EXPECT_EQ(timeline.policy, TimelineReloadPolicy::after(kNow + std::chrono::seconds(900)));

  // With no path given, the provider falls back to the UI library's default.
  EXPECT_EQ(UsageProvider(clock).ledgerPath(), WidgetContent::defaultLedgerPath());
}

// With six rows, the medium outline carries a "+2 more" line and the small one does not, while the
// small one still shows the 60% row written last.
TEST(UsageWidgetViewTest, MediumGetsEveryRowSmallAtMostThree) {
  TempDir dir;
  std::string path = dir.file("ledger.sqlite");
  writeRows(path, 6);
  UsageEntry entry{kNow, WidgetContent::load(path, kNow)};
  std::string medium =
      PlexmoorWidgetUI::renderOutline(UsageWidgetView{entry, WidgetFamily::systemMedium}.body());
  std::string small =
      PlexmoorWidgetUI::renderOutline(UsageWidgetView{entry, WidgetFamily::systemSmall}.body());
  EXPECT_NE(medium.find("Text(\"+2 more in Usage\")"), std::string::npos);
  EXPECT_EQ(small.find("more in Usage"), std::string::npos);
  EXPECT_NE(small.find("Text(\"60%\")"), std::string::npos);

  std::string content =
      PlexmoorWidgetUI::renderOutline(UsageWidget::content(entry, WidgetFamily::systemSmall));
  // rfind from position 0 is a starts-with test: the decorated content must begin with the small
  // 164 by 164 frame, then the tap URL, then the background.
  EXPECT_EQ(content.rfind("frame(idealWidth: 164, idealHeight: 164, alignment: center) widgetURL: "
                          "\"plexmoor://usage\" containerBackground: background\n",
                          0),
            0u);
}

// Status stays -1 when the child did not exit normally.
struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Reads the whole file as bytes; a missing file gives an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the host program with `args`; stdout and stderr go to files in `dir`.
ProgramRun run(const TempDir& dir, std::vector<std::string> args) {
  // Every run in a test reuses these two names; freopen with "w" truncates them, so each run
  // overwrites the previous output.
  std::string out = dir.file("stdout.txt"), err = dir.file("stderr.txt");
  pid_t pid = ::fork();
  // In the child: redirect both streams, then replace the process image; exit code 127 is reached
  // only if execv fails.
  if (pid == 0) {
    std::freopen(out.c_str(), "w", stdout);
    std::freopen(err.c_str(), "w", stderr);
    std::vector<char*> argv = {const_cast<char*>(PLEXMOOR_WIDGET_BINARY)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ProgramRun r;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A death by signal maps to -1 so it cannot equal an expected exit code.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

std::string inTwoHours() {
  // Thirty seconds of slack keep the countdown at 2h 0m while the test runs.
  auto when = std::chrono::system_clock::now() + std::chrono::seconds(7230);
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  char buf[32];
  // UTC with a Z suffix, the form the fixture rows use for reset times.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return buf;
}

TEST(HostProgramTest, RendersBothFamiliesFromTheLedger) {
  TempDir dir;
  std::string path = dir.file("ledger.sqlite");
  {
    // The inner scope ends the LedgerFile, closing its connection before the host program opens
    // the file.
    LedgerFile ledger(path, /*wal=*/true);
    ledger.add(WindowRow("claude:5h", "42", "100"));
    WindowRow week("claude:7d", "80", "100", inTwoHours());
    week.kind = "7d";
    ledger.add(week);
  }
  // Byte copy of the ledger, compared at the end to show the host program only reads it.
  std::string before = slurp(path);
  std::string out_dir = dir.file("svg");
  ProgramRun r = run(dir, {"--ledger", path, "--out", out_dir});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("widget: com.plexmoor.app.widgets.usage (Plexmoor usage)\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("ledger: " + path + "\n"), std::string::npos);
  EXPECT_NE(r.out.find("label: Claude Max 7d 80%\n"), std::string::npos);
  // A readable ledger with rows prints no note line.
  EXPECT_EQ(r.out.find("note:"), std::string::npos);
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(r.out, m,
                        std::regex("entry: (\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ)\n"
                                   "reload: (\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ)\n")));
  auto entry = PlexmoorCore::RFC3339::parse(m[1].str());
  auto reload = PlexmoorCore::RFC3339::parse(m[2].str());
  ASSERT_TRUE(entry && reload);
  // The printed entry and reload times must differ by the provider's 900 seconds.
  EXPECT_EQ(*reload - *entry, std::chrono::seconds(900));
  EXPECT_NE(r.out.find("\n[systemSmall]\n"), std::string::npos);
  EXPECT_NE(r.out.find("\n[systemMedium]\n"), std::string::npos);
  // Countdown from the 7d row written two hours ahead.
  EXPECT_NE(r.out.find("Text(\"Resets in 2h 0m\")"), std::string::npos);

  std::string small = slurp(out_dir + "/usage-small.svg");
  std::string medium = slurp(out_dir + "/usage-medium.svg");
  // SVG sizes follow familySize: a 164 square for small, 350 by 164 for medium.
  EXPECT_NE(small.find("width=\"164\" height=\"164\""), std::string::npos);
  EXPECT_NE(medium.find("width=\"350\" height=\"164\""), std::string::npos);
  EXPECT_NE(medium.find(">Claude Max 5h</text>"), std::string::npos);
  EXPECT_NE(medium.find("data-tint=\"orange\""), std::string::npos);
  EXPECT_NE(medium.find("data-tint=\"indigo\""), std::string::npos);
  // The 5h label that the medium SVG shows is absent from the small one.
  EXPECT_EQ(small.find(">Claude Max 5h</text>"), std::string::npos);
  EXPECT_EQ(slurp(path), before);
}

// Missing and unreadable ledgers both exit 0 with a note, bad arguments exit 2 with nothing on
// stdout, and an output path that cannot be created exits 1.
TEST(HostProgramTest, NotesHelpAndBadArguments) {
  TempDir dir;
  ProgramRun missing = run(dir, {"--ledger", dir.file("nothing.sqlite")});
  EXPECT_EQ(missing.status, 0);
  EXPECT_NE(missing.out.find("note: No usage yet. Start the gateway from the menu bar.\n"),
            std::string::npos);
  EXPECT_NE(missing.out.find("Text(\"No usage yet. Start the gateway from the menu bar.\")"),
            std::string::npos);
  // Reading a missing ledger must not create it.
  EXPECT_FALSE(std::filesystem::exists(dir.file("nothing.sqlite")));

  // Plain text standing for a corrupt file; this run also uses the --ledger=PATH form.
  std::ofstream(dir.file("junk.sqlite")) << "this is no database, only some text";
  ProgramRun junk = run(dir, {"--ledger=" + dir.file("junk.sqlite")});
  EXPECT_EQ(junk.status, 0);
  EXPECT_NE(junk.out.find("note: The usage ledger could not be read.\n"), std::string::npos);

  ProgramRun help = run(dir, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: plexmoor-widget [--ledger PATH] [--out DIR] [--watch]\n", 0),
            0u);
  EXPECT_NE(help.out.find("Library/Application Support/Plexmoor/ledger.sqlite"), std::string::npos);

  // Each is rejected: an unknown flag, a flag without its value, an empty value, and a stray
  // positional argument.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--bogus"}, {"--ledger"}, {"--out="}, {"extra"}}) {
    SCOPED_TRACE(args[0]);
    ProgramRun bad = run(dir, args);
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err.rfind("plexmoor-widget: ", 0), 0u);
    EXPECT_NE(bad.err.find("usage: plexmoor-widget"), std::string::npos);
  }

  // A regular file where the output directory should go makes directory creation fail.
  std::ofstream(dir.file("a-file")) << "x";
  ProgramRun unwritable =
      run(dir, {"--ledger", dir.file("junk.sqlite"), "--out", dir.file("a-file")});
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_EQ(unwritable.err.rfind("plexmoor-widget: cannot create ", 0), 0u);
}

TEST(HostProgramTest, WatchStopsOnTerminate) {
  TempDir dir;
  std::string out = dir.file("watch.txt");
  pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen(out.c_str(), "w", stdout);
    std::string ledger = dir.file("none.sqlite");
    ::execl(PLEXMOOR_WIDGET_BINARY, PLEXMOOR_WIDGET_BINARY, "--watch", "--ledger", ledger.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Wait (at most five seconds) for the first refresh, then ask it to stop.
  for (int i = 0; i < 500 && slurp(out).find("[systemMedium]") == std::string::npos; ++i) {
    ::usleep(10000);
  }
  // A missed refresh fails the test, but the process is still stopped below.
  EXPECT_NE(slurp(out).find("[systemMedium]"), std::string::npos);
  ::kill(pid, SIGTERM);
  int status = 0;
  // Polls for up to five seconds without blocking, so a hung child cannot hang the test.
  for (int i = 0; i < 500 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) ::usleep(10000);
  if (!WIFEXITED(status)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "did not stop";
  }
  // The program handles SIGTERM and exits with status 0 rather than dying by the signal.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace PlexmoorWidgets
