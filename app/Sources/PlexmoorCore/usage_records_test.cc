/*
 * Tests the JSON forms of request rows and threshold events and the SQLite-backed usage reader.
 * The JSON tests round-trip both types and check which missing, null or mistyped members decoding
 * refuses. The reader tests build ledger files with the gateway's two usage tables through
 * LedgerFile, then check row order and limits, NULL columns, missing files and tables, query
 * errors and a locked database.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "PlexmoorCore/PlexmoorCore.h"
#include "PlexmoorCore/json_coding.h"
#include "PlexmoorTesting/ledger_fixture.h"

namespace PlexmoorCore {
namespace {

using PlexmoorTesting::LedgerFile;
using PlexmoorTesting::TempDir;
using PlexmoorTesting::WindowRow;

// The price is the largest int64, so decoding and encoding must keep all 64 bits exactly.
constexpr const char* kRowJSON =
    R"({"id":"ru_1","created_at":"2026-03-01T06:00:00Z","provider":"openai","model":"gpt-4.1",)"
    R"("input_tokens":1200,"output_tokens":350,"cached_tokens":200,)"
    R"("list_price_micros":9223372036854775807,"fidelity":"observed"})";

RequestUsageRow sampleRow() {
  return RequestUsageRow{"ru_1",    "2026-03-01T06:00:00Z",
                         "openai",  "gpt-4.1",
                         1200,      350,
                         200,       std::numeric_limits<std::int64_t>::max(),
                         "observed"};
}

TEST(RequestUsageRowTest, DecodesEveryMemberAndEncodesInItsOrder) {
  RequestUsageRow row = RequestUsageRow::decode(json::parse(kRowJSON));
  EXPECT_EQ(row, sampleRow());
  // The encoded key order differs from the input's, so this checks toJSON's own order.
  EXPECT_EQ(json::serialize(row.toJSON()),
            R"({"id":"ru_1","provider":"openai","model":"gpt-4.1","fidelity":"observed",)"
            R"("created_at":"2026-03-01T06:00:00Z","input_tokens":1200,"output_tokens":350,)"
            R"("cached_tokens":200,"list_price_micros":9223372036854775807})");
  EXPECT_EQ(RequestUsageRow::decode(row.toJSON()), row);
}

// Each case starts from the valid row and changes one member; a null replacement removes it.
TEST(RequestUsageRowTest, RefusesMissingNullAndMistypedMembers) {
  struct Case {
    const char* name;
    const char* key;
    const char* replacement;  // null removes the member
  } cases[] = {
      {"no fidelity", "fidelity", nullptr},
      {"null id", "id", "null"},
      {"tokens as a string", "input_tokens", R"("1200")"},
      {"price as a fraction", "list_price_micros", "1.5"},
      {"price in exponent form", "list_price_micros", "1e3"},
      {"price past 64 bits", "list_price_micros", "9223372036854775808"},
      {"model as a number", "model", "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::json::value v = json::parse(kRowJSON);
    if (c.replacement == nullptr) {
      v.as_object().erase(c.key);
    } else {
      v.as_object()[c.key] = json::parse(c.replacement);
    }
    EXPECT_THROW(RequestUsageRow::decode(v), DecodingError);
  }
  // A JSON array in place of an object is refused as well.
  EXPECT_THROW(RequestUsageRow::decode(json::parse("[]")), DecodingError);
}

TEST(ThresholdEventTest, ResetTimeIsOptionalInBothDirections) {
  ThresholdEvent with{"te_1", "w", 75, "2026-03-02T00:00:00Z", "2026-03-01T06:00:00Z"};
  EXPECT_EQ(json::serialize(with.toJSON()),
            R"({"id":"te_1","percent":75,"window_id":"w","resets_at":"2026-03-02T00:00:00Z",)"
            R"("created_at":"2026-03-01T06:00:00Z"})");
  EXPECT_EQ(ThresholdEvent::decode(with.toJSON()), with);

  ThresholdEvent without{"te_2", "w", 50, std::nullopt, "2026-03-01T06:00:00Z"};
  EXPECT_EQ(json::serialize(without.toJSON()),
            R"({"id":"te_2","percent":50,"window_id":"w","created_at":"2026-03-01T06:00:00Z"})");
  // A null and a missing resets_at both decode to no reset time.
  for (
      const char* text :
      {R"({"id":"te_2","window_id":"w","percent":50,"resets_at":null,"created_at":"2026-03-01T06:00:00Z"})",
       R"({"id":"te_2","window_id":"w","percent":50,"created_at":"2026-03-01T06:00:00Z"})"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ThresholdEvent::decode(json::parse(text)), without);
  }
  // A missing percent, a percent written as a fraction and a numeric resets_at are each refused.
  for (const char* text :
       {R"({"id":"te_2","window_id":"w","created_at":"x"})",
        R"({"id":"te_2","window_id":"w","percent":50.0,"created_at":"x"})",
        R"({"id":"te_2","window_id":"w","percent":50,"resets_at":1,"created_at":"x"})"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(ThresholdEvent::decode(json::parse(text)), DecodingError);
  }
}

// The two usage tables as the gateway creates them.
constexpr const char* kUsageTables = R"sql(
CREATE TABLE request_usage (
  id TEXT PRIMARY KEY, created_at TEXT NOT NULL, provider TEXT NOT NULL, model TEXT NOT NULL,
  input_tokens INTEGER NOT NULL, output_tokens INTEGER NOT NULL, cached_tokens INTEGER NOT NULL,
  list_price_micros INTEGER NOT NULL, fidelity TEXT NOT NULL DEFAULT 'observed');
CREATE TABLE threshold_event (
  id TEXT PRIMARY KEY, window_id TEXT NOT NULL,
  percent INTEGER NOT NULL CHECK (percent IN (50, 75, 90)), resets_at TEXT,
  created_at TEXT NOT NULL, UNIQUE (window_id, percent, resets_at));
)sql";

// Each test gets a fresh directory from TempDir, and the ledger path lies inside it.
class UsageReaderTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.file("ledger.sqlite"); }

  // Rows A, B, C and three events, the second without a reset time.
  void writeLedger() {
    LedgerFile ledger(path());
    ledger.exec(kUsageTables);
    // A plan window row, so windows() has something to read beside the usage tables.
    ledger.add(WindowRow("w", "1", "2"));
    ledger.exec(
        "INSERT INTO request_usage VALUES "
        "('ru_a', '2026-03-01T01:00:00Z', 'openai', 'gpt-4.1', 10, 5, 2, 1500, 'observed'),"
        "('ru_b', '2026-03-01T02:00:00Z', 'anthropic', 'claude', 20, 6, 0, 0, 'observed'),"
        "('ru_c', '2026-03-01T03:00:00Z', 'openai', 'gpt-4.1', 30, 7, 1, 2500, 'observed')");
    // Events go in as te_z, te_a, te_m, out of both id and creation order, so only insertion order
    // gives the expected sequence.
    ledger.exec(
        "INSERT INTO threshold_event VALUES "
        "('te_z', 'w', 90, '2026-03-02T00:00:00Z', '2026-03-01T03:00:00Z'),"
        "('te_a', 'w', 50, NULL, '2026-03-01T01:00:00Z'),"
        "('te_m', 'x', 75, '2026-03-02T00:00:00Z', '2026-03-01T02:00:00Z')");
  }

  TempDir dir_;
};

TEST_F(UsageReaderTest, ReadsRowsNewestFirstAndEventsInInsertionOrder) {
  writeLedger();
  SQLiteUsageReader reader(path());
  // A limit of 2 keeps the two newest rows, C then B.
  std::vector<RequestUsageRow> rows = reader.requestRows(2);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (RequestUsageRow{"ru_c", "2026-03-01T03:00:00Z", "openai", "gpt-4.1", 30, 7, 1,
                                      2500, "observed"}));
  EXPECT_EQ(rows[1].id, "ru_b");
  EXPECT_EQ(reader.requestRows(50).size(), 3u);
  // Zero and negative limits give no rows, not an error.
  EXPECT_TRUE(reader.requestRows(0).empty());
  EXPECT_TRUE(reader.requestRows(-5).empty());

  std::vector<ThresholdEvent> events = reader.thresholdEvents();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0],
            (ThresholdEvent{"te_z", "w", 90, "2026-03-02T00:00:00Z", "2026-03-01T03:00:00Z"}));
  EXPECT_EQ(events[1], (ThresholdEvent{"te_a", "w", 50, std::nullopt, "2026-03-01T01:00:00Z"}));
  EXPECT_EQ(events[2].id, "te_m");
  // The usage reader reads windows the same way as the ledger reader on the same file.
  EXPECT_EQ(reader.windows(), SQLiteLedgerReader(path()).windows());
  EXPECT_EQ(reader.windows().size(), 1u);
}

TEST_F(UsageReaderTest, NullColumnsReadAsEmptyTextAndZero) {
  {
    // Non-strict, untyped columns, so every column can hold NULL.
    LedgerFile ledger(path(), false, /*strict=*/false);
    ledger.exec(
        "CREATE TABLE request_usage (id, created_at, provider, model, input_tokens, "
        "output_tokens, cached_tokens, list_price_micros, fidelity);"
        "INSERT INTO request_usage VALUES ('ru', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);"
        "CREATE TABLE threshold_event (id, window_id, percent, resets_at, created_at);"
        "INSERT INTO threshold_event VALUES (NULL, NULL, NULL, NULL, NULL);");
  }
  SQLiteUsageReader reader(path());
  RequestUsageRow empty;
  empty.id = "ru";
  EXPECT_EQ(reader.requestRows(10), std::vector<RequestUsageRow>{empty});
  // NULL text reads as empty, NULL numbers as zero and a NULL resets_at as no value.
  EXPECT_EQ(reader.thresholdEvents(), (std::vector<ThresholdEvent>{ThresholdEvent{}}));
}

TEST_F(UsageReaderTest, MissingFileOrTableReadsEmptyButWindowsFailToOpen) {
  SQLiteUsageReader missing(dir_.file("missing.sqlite"));
  // A missing file reads as no rows and no events, and reading does not create it; windows,
  // though, throws.
  EXPECT_TRUE(missing.requestRows(50).empty());
  EXPECT_TRUE(missing.thresholdEvents().empty());
  EXPECT_THROW(missing.windows(), LedgerReadError);
  EXPECT_FALSE(std::filesystem::exists(missing.path));

  // A path that cannot be examined (a symlink loop) is not a missing file.
  std::filesystem::create_symlink("loop.sqlite", dir_.file("loop.sqlite"));
  SQLiteUsageReader loop(dir_.file("loop.sqlite"));
  EXPECT_THROW(loop.requestRows(50), LedgerReadError);
  EXPECT_THROW(loop.thresholdEvents(), LedgerReadError);

  { LedgerFile ledger(path()); }  // windows only
  // A ledger without the usage tables also reads as empty.
  SQLiteUsageReader reader(path());
  EXPECT_TRUE(reader.requestRows(50).empty());
  EXPECT_TRUE(reader.thresholdEvents().empty());
}

TEST_F(UsageReaderTest, QueryFailuresAreReportedAndDropPartialLists) {
  {
    LedgerFile ledger(path(), false, /*strict=*/false);
    // Tables missing a selected column.
    ledger.exec("CREATE TABLE request_usage (id TEXT); CREATE TABLE threshold_event (id TEXT);");
  }
  SQLiteUsageReader reader(path());
  try {
    // The error carries SQLite's message for the first missing column.
    reader.requestRows(5);
    FAIL() << "no error";
  } catch (const LedgerReadError& e) {
    EXPECT_EQ(e, LedgerReadError::query("no such column: created_at"));
  }
  try {
    reader.thresholdEvents();
    FAIL() << "no error";
  } catch (const LedgerReadError& e) {
    EXPECT_EQ(e, LedgerReadError::query("no such column: window_id"));
  }

  // A text file in place of a database makes the query fail with SQLite's own message.
  std::ofstream(dir_.file("text.sqlite")) << "this is not a database, just some text that is long";
  try {
    SQLiteUsageReader(dir_.file("text.sqlite")).thresholdEvents();
    FAIL() << "no error";
  } catch (const LedgerReadError& e) {
    EXPECT_EQ(e, LedgerReadError::query("file is not a database"));
  }
}

TEST_F(UsageReaderTest, ALockedLedgerFailsInsteadOfReadingEmpty) {
  writeLedger();
  LedgerFile writer(path());
  // An exclusive transaction on another connection blocks reads; the reader must throw, not report
  // an empty ledger.
  writer.exec("BEGIN EXCLUSIVE");
  SQLiteUsageReader reader(path());
  EXPECT_THROW(reader.requestRows(5), LedgerReadError);
  EXPECT_THROW(reader.thresholdEvents(), LedgerReadError);
  writer.exec("COMMIT");
  // Once the writer commits, the same reader object reads normally again.
  EXPECT_EQ(reader.requestRows(5).size(), 3u);
}

}  // namespace
}  // namespace PlexmoorCore
