/*
 * Checks SQLiteLedgerReader and its helpers against real SQLite files built by the PlexmoorTesting
 * fixtures. It covers fidelity spelling, PlanWindow arithmetic, RFC 3339 parsing, LedgerReadError
 * text and equality, column mapping, row skipping, error kinds, lock waiting and WAL reads.
 * WindowRow fields hold SQL literal text, so strings carry their own quotes and NULL is written
 * bare. SandboxVfs replaces the process-wide default SQLite VFS for the lifetime of one object,
 * and the immutable-fallback tests use it to imitate a sandbox that cannot open -wal files.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "PlexmoorCore/PlexmoorCore.h"
#include "PlexmoorTesting/ledger_fixture.h"
#include "PlexmoorTesting/plan_windows.h"

namespace PlexmoorCore {
namespace {

using PlexmoorTesting::LedgerFile;
using PlexmoorTesting::TempDir;
using PlexmoorTesting::WindowRow;

// Fixes the id and the account label, so the cases differ only in used, limit and absent.
PlanWindow window(std::optional<double> used, std::optional<double> limit, bool absent = false) {
  return PlexmoorTesting::planWindow("w", "Team", used, limit, std::nullopt, absent);
}

// Matching is exact: case and surrounding spaces are not forgiven. allFidelities holds three
// values, with estimated third.
TEST(FidelityTest, AcceptsExactlyTheThreeSpellings) {
  EXPECT_EQ(fidelityFromRaw("exact"), Fidelity::exact);
  EXPECT_EQ(fidelityFromRaw("observed"), Fidelity::observed);
  EXPECT_EQ(fidelityFromRaw("estimated"), Fidelity::estimated);
  EXPECT_EQ(fidelityFromRaw("Exact"), std::nullopt);
  EXPECT_EQ(fidelityFromRaw(" exact"), std::nullopt);
  EXPECT_EQ(fidelityFromRaw(""), std::nullopt);
  ASSERT_EQ(allFidelities.size(), 3u);
  EXPECT_EQ(rawValue(allFidelities[2]), "estimated");
}

// Percent is the fraction times 100, rounded half away from zero. For example 1/8 = 0.125 gives
// 12.5 and so 13, and -1/8 gives -13. A window is eligible exactly when percent has a value, which
// takes a used value, a positive limit and absent false. Results beyond int64 saturate: inf/8 and
// 1e300/1 both give int64 max.
TEST(PlanWindowTest, EligibilityFractionAndPercent) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    PlanWindow window;
    std::optional<double> fraction;
    std::optional<std::int64_t> percent;
  } cases[] = {
      {"one of eight rounds half up", window(1, 8), 0.125, 13},
      {"over the limit is not clamped", window(12, 8), 1.5, 150},
      {"negative used", window(-1, 8), -0.125, -13},
      {"zero limit", window(1, 0), std::nullopt, std::nullopt},
      {"negative limit", window(1, -5), std::nullopt, std::nullopt},
      {"no used", window(std::nullopt, 8), std::nullopt, std::nullopt},
      {"no limit", window(1, std::nullopt), std::nullopt, std::nullopt},
      {"absent", window(1, 8, true), std::nullopt, std::nullopt},
      {"infinite used saturates", window(kInf, 8), kInf, kMax},
      {"huge used saturates", window(1e300, 1), 1e300, kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.window.isEligible(), c.percent.has_value());
    EXPECT_EQ(c.window.usedFraction(), c.fraction);
    EXPECT_EQ(c.window.percent(), c.percent);
  }
  // Infinite over infinite is not a number; it must still give a value.
  EXPECT_EQ(window(kInf, kInf).percent(), 0);
  // Ties round away from zero (-12.5 gives -13), and values below int64's range clamp to its
  // minimum.
  EXPECT_EQ(roundedToInt64(-12.5), -13);
  EXPECT_EQ(roundedToInt64(-1e300), std::numeric_limits<std::int64_t>::min());
}

// title() joins the account label and the kind with a space. planName is set here only to show
// that it plays no part.
TEST(PlanWindowTest, TitleIsAccountLabelAndKindNotPlanName) {
  PlanWindow w = window(1, 2);
  w.planName = "Pro";
  EXPECT_EQ(w.title(), "Team 5h");
}

// Each case is measured in microseconds from one base instant. Offsets naming the same moment give
// 0, and fractions are truncated to microseconds, so .123456789 gives 123456. The rejected forms
// mark out the grammar: a T separator, seconds present, a zone of Z or ±hh:mm with a colon, at
// least one fraction digit, a real calendar day, hours below 24, and nothing after the zone.
TEST(RFC3339Test, ParsesWholeAndFractionalSecondsWithZoneOrOffset) {
  Date base = *RFC3339::parse("2026-12-15T12:00:00Z");
  EXPECT_EQ(base.time_since_epoch().count(), 1797336000LL * 1000000);
  struct Case {
    const char* text;
    std::optional<std::int64_t> micros_after_base;
  } cases[] = {
      {"2026-12-15T12:00:00.250Z", 250000},
      {"2026-12-15T12:00:00.123456789Z", 123456},
      {"2026-12-15T13:30:00+01:30", 0},
      {"2026-12-15T10:00:00-02:00", 0},
      {"2026-12-15 12:00:00Z", std::nullopt},
      {"2026-12-15T12:00:00", std::nullopt},
      {"2026-12-15T12:00Z", std::nullopt},
      {"2026-12-15T12:00:00.Z", std::nullopt},
      {"2026-12-15T12:00:00+0100", std::nullopt},
      {"2026-02-30T12:00:00Z", std::nullopt},
      {"2026-12-15T24:00:00Z", std::nullopt},
      {"2026-12-15T12:00:00Zjunk", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<Date> parsed = RFC3339::parse(c.text);
    ASSERT_EQ(parsed.has_value(), c.micros_after_base.has_value());
    if (parsed) {
      EXPECT_EQ((*parsed - base).count(), *c.micros_after_base);
    }
  }
  // Leap days in leap years are accepted, as are the first and last four-digit years.
  EXPECT_TRUE(RFC3339::parse("2024-02-29T00:00:00Z"));
  EXPECT_TRUE(RFC3339::parse("9999-12-31T23:59:59Z"));
  EXPECT_TRUE(RFC3339::parse("0000-01-01T00:00:00Z"));
}

TEST(LedgerReadErrorTest, DescriptionIsTheDefaultValueDescription) {
  EXPECT_EQ(LedgerReadError::query("x").description(), "query(message: \"x\")");
  LedgerReadError open = LedgerReadError::open("/a b/l\"d\\x", "no\nway\x01");
  EXPECT_STREQ(open.what(), "open(path: \"/a b/l\\\"d\\\\x\", message: \"no\\nway\\u{1}\")");
  EXPECT_EQ(open, LedgerReadError::open("/a b/l\"d\\x", "no\nway\x01"));
  EXPECT_NE(LedgerReadError::query("x"), LedgerReadError::query("y"));
  EXPECT_NE(LedgerReadError::open("", "x"), LedgerReadError::query("x"));
}

// Each test gets its own temporary directory, so every ledger path starts fresh.
class LedgerReaderTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.file("ledger.sqlite"); }
  TempDir dir_;
};

// Rows go in as b, a, c and come back as a, b, c, which shows the ORDER BY w.id. Row a overrides
// every WindowRow default, while b and c rely on them. In c, NULL used and limit read back as
// empty optionals.
TEST_F(LedgerReaderTest, ReadsEveryColumnInWindowIdOrder) {
  {
    LedgerFile ledger(path());
    WindowRow b("b", "12", "8", "2026-12-15T17:00:00Z");
    b.fidelity = "'observed'";
    b.kind = "weekly";
    ledger.add(b);
    WindowRow a("a");
    a.accountLabel = "Gemini";
    a.provider = "gemini";
    a.planName = "Free";
    a.used = "'3'";  // numeric text reads as a number
    a.limit = "10";
    a.unit = "requests";
    a.resetsAt = "2026-12-15T17:00:00.500Z";
    a.absent = 1;
    ledger.add(a);
    WindowRow c("c", "NULL", "NULL", "2026-12-15 17:00:00Z");
    ledger.add(c);
  }
  std::vector<PlanWindow> windows = SQLiteLedgerReader(path()).windows();
  ASSERT_EQ(windows.size(), 3u);
  PlanWindow a = windows[0];
  EXPECT_EQ(a.id, "a");
  EXPECT_EQ(a.accountLabel, "Gemini");
  EXPECT_EQ(a.provider, "gemini");
  EXPECT_EQ(a.planID, "plan:a");
  EXPECT_EQ(a.planName, "Free");
  EXPECT_EQ(a.kind, "5h");
  EXPECT_EQ(a.used, 3.0);
  EXPECT_EQ(a.limit, 10.0);
  EXPECT_EQ(a.unit, "requests");
  EXPECT_EQ(a.resetsAt, RFC3339::parse("2026-12-15T17:00:00.5Z"));
  EXPECT_EQ(a.fidelity, Fidelity::exact);
  EXPECT_TRUE(a.absent);
  EXPECT_EQ(windows[1].id, "b");
  EXPECT_EQ(windows[1].fidelity, Fidelity::observed);
  // 12 of 8 is 1.5, giving 150 with no clamping.
  EXPECT_EQ(windows[1].percent(), 150);
  EXPECT_FALSE(windows[1].absent);
  EXPECT_EQ(windows[2].id, "c");
  EXPECT_EQ(windows[2].used, std::nullopt);
  EXPECT_EQ(windows[2].resetsAt, std::nullopt);  // a space instead of T does not parse
}

// The non-strict fixture lets fidelity hold NULL or any text. Each row id embeds its fidelity
// literal, quotes included, which is why the update below doubles the quotes inside the account
// id.
TEST_F(LedgerReaderTest, SkipsRowsWithAnUnknownOrNullFidelity) {
  {
    LedgerFile ledger(path(), false, /*strict=*/false);
    for (const char* fidelity : {"'Exact'", "NULL", "'guess'", "'estimated'"}) {
      WindowRow row(std::string("w") + fidelity);
      row.fidelity = fidelity;
      ledger.add(row);
    }
    // NULL text columns read as empty texts.
    ledger.exec("UPDATE account SET label = NULL WHERE id = 'acct:w''estimated'''");
  }
  std::vector<PlanWindow> windows = SQLiteLedgerReader(path()).windows();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].fidelity, Fidelity::estimated);
  EXPECT_EQ(windows[0].accountLabel, "");
}

// The rows read back sorted by id: huge, inf, text. 9e999 overflows to infinity inside SQLite, so
// inf/inf gives percent 0. 1e308/1e-308 overflows the division and saturates at int64 max. In
// text, 'lots' and 'x' read as 0.0, which makes the limit zero and the window ineligible, and the
// NULL absent reads as false.
TEST_F(LedgerReaderTest, ExtremeNumbersReadWithoutHarm) {
  {
    LedgerFile ledger(path(), false, /*strict=*/false);
    ledger.add(WindowRow("inf", "9e999", "9e999"));
    ledger.add(WindowRow("huge", "1e308", "1e-308"));
    ledger.add(WindowRow("text", "'lots'", "'x'"));
    ledger.exec("UPDATE window SET absent = NULL WHERE id = 'text'");
  }
  std::vector<PlanWindow> windows = SQLiteLedgerReader(path()).windows();
  ASSERT_EQ(windows.size(), 3u);
  EXPECT_TRUE(std::isinf(*windows[1].used));
  EXPECT_EQ(windows[1].percent(), 0);  // inf / inf
  EXPECT_EQ(windows[0].percent(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(windows[2].used, 0.0);
  EXPECT_FALSE(windows[2].absent);
  EXPECT_FALSE(windows[2].isEligible());
}

// Three failures and their kinds. A missing file fails at open with SQLite's message and is not
// created. A text file opens but fails at prepare as a query error. A ledger without the window
// table also fails at prepare, with the no-such-table message.
TEST_F(LedgerReaderTest, FailuresAreLedgerReadErrors) {
  std::string missing = dir_.file("missing.sqlite");
  try {
    SQLiteLedgerReader(missing).windows();
    FAIL() << "no error";
  } catch (const LedgerReadError& e) {
    EXPECT_EQ(e, LedgerReadError::open(missing, "unable to open database file"));
  }
  EXPECT_FALSE(std::filesystem::exists(missing));  // a read never creates the file

  std::ofstream(path()) << "this is not a database, just some text that is long enough";
  try {
    SQLiteLedgerReader(path()).windows();
    FAIL() << "no error";
  } catch (const LedgerReadError& e) {
    EXPECT_EQ(e.kind(), LedgerReadError::Case::query);
    EXPECT_EQ(e.message(), "file is not a database");
  }

  std::string no_table = dir_.file("no-window.sqlite");
  {
    LedgerFile ledger(no_table);
    ledger.exec("DROP TABLE window");
  }
  try {
    SQLiteLedgerReader(no_table).windows();
    FAIL() << "no error";
  } catch (const LedgerReadError& e) {
    EXPECT_EQ(e, LedgerReadError::query("no such table: window"));
  }
}

// The fixture's exclusive transaction blocks readers too. The reader keeps retrying for at least
// half a second, then reports the lock as a query error, and reads normally once the transaction
// commits.
TEST_F(LedgerReaderTest, WaitsForAWriteLockThenFailsWithAQueryError) {
  LedgerFile ledger(path());
  ledger.add(WindowRow("w", "1", "2"));
  ledger.exec("BEGIN EXCLUSIVE");
  auto start = std::chrono::steady_clock::now();
  try {
    SQLiteLedgerReader(path()).windows();
    FAIL() << "no error";
  } catch (const LedgerReadError& e) {
    EXPECT_EQ(e, LedgerReadError::query("database is locked"));
  }
  // Without the busy timeout the read would give up at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  ledger.exec("COMMIT");
  EXPECT_EQ(SQLiteLedgerReader(path()).windows().size(), 1u);
}

// The third name carries quote characters. It is looked up as one literal name, so it matches
// nothing rather than every table.
TEST_F(LedgerReaderTest, TableExists) {
  LedgerFile ledger(path());
  SQLiteConnection db = ReadOnlySQLite::open(path());
  EXPECT_TRUE(ReadOnlySQLite::tableExists(db.get(), "window"));
  EXPECT_FALSE(ReadOnlySQLite::tableExists(db.get(), "run"));
  EXPECT_FALSE(ReadOnlySQLite::tableExists(db.get(), "window' OR '1'='1"));
}

// A lock during the lookup must throw rather than return false, so a busy ledger is never taken
// for one without the table. The same connection answers normally after COMMIT.
TEST_F(LedgerReaderTest, TableExistsReportsALockedFileInsteadOfAMissingTable) {
  LedgerFile ledger(path());
  SQLiteConnection db = ReadOnlySQLite::open(path());
  ledger.exec("BEGIN EXCLUSIVE");
  try {
    ReadOnlySQLite::tableExists(db.get(), "window");
    FAIL() << "a locked file read as a missing table";
  } catch (const LedgerReadError& e) {
    EXPECT_EQ(e, LedgerReadError::query("database is locked"));
  }
  ledger.exec("COMMIT");
  EXPECT_TRUE(ReadOnlySQLite::tableExists(db.get(), "window"));
}

// The fixture keeps its WAL connection open while the reader runs. 1 of 2 reads back as 0.5.
TEST_F(LedgerReaderTest, ReadsWhileTheGatewayHoldsTheFileInWalMode) {
  LedgerFile ledger(path(), /*wal=*/true);
  ledger.add(WindowRow("live", "1", "2"));
  std::vector<PlanWindow> windows = SQLiteLedgerReader(path()).windows();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].usedFraction(), 0.5);
}

// Stands for a sandbox that may read the ledger but cannot create the files SQLite
// keeps beside a WAL database: every open of a "-wal" file fails with the cannot-open
// code. It can also refuse immutable opens, and counts them.
class SandboxVfs {
 public:
  // Copies the current default VFS, so every method except xOpen is the real one. The copy is then
  // registered as the default, so connections opened during the test go through open below.
  SandboxVfs() {
    real_ = sqlite3_vfs_find(nullptr);
    vfs_ = *real_;
    vfs_.zName = "plexmoor-sandbox";
    vfs_.pAppData = this;
    vfs_.xOpen = &SandboxVfs::open;
    sqlite3_vfs_register(&vfs_, /*makeDflt=*/1);
  }
  // Unregisters the copy and makes the saved VFS the default again, so later tests open files
  // normally.
  ~SandboxVfs() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(real_, 1);
  }

  // When set, immutable opens of the main database fail as well.
  bool refuse_immutable = false;
  // Counts main-database opens whose URI carries immutable=1, whether refused or not.
  int immutable_opens = 0;

 private:
  // Opening a WAL file always fails. A main database opened with the immutable URI flag is counted
  // and may be refused. Everything else goes to the real xOpen with the real VFS pointer.
  static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
                  int* out_flags) {
    auto* self = static_cast<SandboxVfs*>(vfs->pAppData);
    if (flags & SQLITE_OPEN_WAL) return SQLITE_CANTOPEN;
    if ((flags & SQLITE_OPEN_MAIN_DB) && sqlite3_uri_boolean(name, "immutable", 0)) {
      ++self->immutable_opens;
      if (self->refuse_immutable) return SQLITE_CANTOPEN;
    }
    return self->real_->xOpen(self->real_, name, file, flags, out_flags);
  }

  // The default VFS at construction time; the copy's methods and open delegate to it.
  sqlite3_vfs* real_;
  sqlite3_vfs vfs_;
};

// Exercises the reader's reopen with immutable=1 under SandboxVfs.
class ImmutableFallbackTest : public ::testing::Test {
 protected:
  // A WAL ledger after the gateway stopped: no "-wal" file beside it.
  void writeLedger(const std::string& path) {
    // Closing the only connection checkpoints the WAL and removes the -wal file, as the assertion
    // confirms. The fallback tests depend on that file being absent.
    LedgerFile ledger(path, /*wal=*/true);
    ledger.add(WindowRow("w1", "3", "4"));
    ledger.close();
    ASSERT_FALSE(std::filesystem::exists(path + "-wal"));
  }
  TempDir dir_;
};

// The ledger is written before the sandbox exists, so writing is not blocked. The read then cannot
// open a -wal file. With none beside the database, the reader reopens it immutable exactly once
// and still returns the row.
TEST_F(ImmutableFallbackTest, CannotOpenWithoutWalFileReopensImmutable) {
  // The encoded URI must name the same file, whatever the name holds.
  for (const char* name : {"ledger.sqlite", "a b;c?d#e%f\u00e9.sqlite"}) {
    SCOPED_TRACE(name);
    std::string path = dir_.file(name);
    writeLedger(path);
    SandboxVfs sandbox;
    std::vector<PlanWindow> windows = SQLiteLedgerReader(path).windows();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].id, "w1");
    EXPECT_EQ(sandbox.immutable_opens, 1);
  }
}

// With a -wal file present, the reader keeps its first connection. No immutable open is counted,
// and the cannot-open failure surfaces from the query.
TEST_F(ImmutableFallbackTest, WalFilePresentKeepsTheFirstConnectionAndTheQueryFails) {
  std::string path = dir_.file("ledger.sqlite");
  writeLedger(path);
  std::ofstream(path + "-wal").close();
  SandboxVfs sandbox;
  try {
    SQLiteLedgerReader(path).windows();
    FAIL() << "no error";
  } catch (const LedgerReadError& e) {
    EXPECT_EQ(e.kind(), LedgerReadError::Case::query);
    EXPECT_EQ(e.message(), "unable to open database file");
  }
  EXPECT_EQ(sandbox.immutable_opens, 0);
}

// When the immutable reopen is refused too, the error is of the open kind and names the URI that
// was tried. Space, ?, #, % and ; are percent-encoded, é becomes its UTF-8 bytes %C3%A9, and
// parentheses are left as they are.
TEST_F(ImmutableFallbackTest, FailedFallbackNamesThePercentEncodedUri) {
  std::string path = dir_.file("my ledger?#%;\u00e9(1).sqlite");
  writeLedger(path);
  SandboxVfs sandbox;
  sandbox.refuse_immutable = true;
  try {
    SQLiteLedgerReader(path).windows();
    FAIL() << "no error";
  } catch (const LedgerReadError& e) {
    EXPECT_EQ(e.kind(), LedgerReadError::Case::open);
    EXPECT_EQ(e.path(), "file:" + dir_.path().string() +
                            "/my%20ledger%3F%23%25%3B%C3%A9(1).sqlite?immutable=1");
    EXPECT_EQ(e.message(), "unable to open database file");
  }
}

}  // namespace
}  // namespace PlexmoorCore
