/*
 * Tests the logger's line format and delivery. Format is called directly with fixed instants to
 * check quoting, the cached local-time text against base's formatting, and field layout. Warn and
 * Info go through the full path of redaction, the lock and every sink, including eight threads
 * appending to one file whose lines must come out whole.
 */
#include "httpapi/log.h"

#include <fcntl.h>

#include <fstream>
#include <regex>
#include <thread>

#include "httpapi/testing_test.h"
#include "secrets/secrets.h"

namespace httpapi {
namespace {

TEST(LoggerTest, QuotesValuesThatNeedIt) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // The non-ASCII cases take NeedsQuoting's comparison with base::Quote. Here "é" stays bare,
  // while the no-break space and the invalid byte are escaped and force quotes.
  const Case cases[] = {
      {"plain", "request", "request"},
      {"path", "/v1/runs/r1", "/v1/runs/r1"},
      {"empty", "", "\"\""},
      {"space", "upstream dial", "\"upstream dial\""},
      {"equals", "a=b", "\"a=b\""},
      {"quote", "say \"hi\"", "\"say \\\"hi\\\"\""},
      {"line feed", "a\nb", "\"a\\nb\""},
      {"tab", "a\tb", "\"a\\tb\""},
      {"backslash alone stays", "a\\b", "a\\b"},
      {"unicode letters stay", "h\xc3\xa9llo", "h\xc3\xa9llo"},
      {"no-break space",
       "a\xc2\xa0"
       "b",
       "\"a\\u00a0b\""},
      {"invalid utf-8", "a\xff", "\"a\\xff\""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string line;
    AppendLogText(&line, tc.in);
    EXPECT_EQ(line, tc.out);
  }
}

// The local time of a second is worked out once; every line must still carry the
// text base formats for its own instant.
TEST(LoggerTest, TimeOfEachLineAsBaseFormatsIt) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  // No sinks are needed, because Format only builds the text.
  Logger logger({});
  const base::Time second(seconds(1781600000));
  // These cover several instants: within one second (0, 1 and 999 ms, with sub-millisecond
  // nanoseconds truncated), the next second, 180 days on across an offset change, and a return to
  // an earlier second that must rebuild the cache. The epoch and a negative time, which skips the
  // cache, are also checked.
  const base::Time times[] = {
      second,
      second + milliseconds(1),
      second + milliseconds(999) + nanoseconds(999999),
      second + nanoseconds(999999),
      second + seconds(1) + milliseconds(500),
      second + seconds(86400 * 180) + milliseconds(42),  // the other side of a summer time
      second + milliseconds(7),                          // back to an earlier second
      base::Time(seconds(0)),
      base::Time(milliseconds(-1500)),
  };
  for (const base::Time& t : times) {
    // Only the prefix through the level is compared, so the message does not matter.
    const std::string want = "time=" + base::FormatLocalRFC3339Millis(t) + " level=INFO";
    SCOPED_TRACE(want);
    EXPECT_EQ(logger.Format(t, "INFO", "m", {}).substr(0, want.size()), want);
  }
}

TEST(LoggerTest, LineLayout) {
  Logger logger({});
  base::Time t = base::Now();
  std::string line = logger.Format(t, "INFO", "listening",
                                   {{"http", "127.0.0.1:8420"},
                                    {"socket", "/tmp/a b/gateway.sock"},
                                    {"n", 3},
                                    {"ok", true},
                                    {"err", base::Error::New("boom")},
                                    {"empty", ""}});
  // The zone part accepts Z or ±hh:mm, because the local zone of the machine running the test is
  // not fixed.
  std::regex layout(
      R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=INFO msg=listening )"
      R"(http=127\.0\.0\.1:8420 socket="/tmp/a b/gateway\.sock" n=3 ok=true err=boom empty=""\n$)");
  EXPECT_TRUE(std::regex_match(line, layout)) << line;
  EXPECT_NE(line.find(base::FormatLocalRFC3339Millis(t)), std::string::npos);
}

TEST(LoggerTest, LinesAreRedactedAndGoToEverySink) {
  secrets::Remember("log-secret-value-42");
  std::vector<std::string> a, b;
  Logger logger({[&](std::string_view l) {
                   a.emplace_back(l);
                   return base::Error();
                 },
                 [&](std::string_view l) {
                   b.emplace_back(l);
                   return base::Error();
                 }});
  // The message holds spaces and is quoted. Redaction runs on the finished line, so "[REDACTED]"
  // lands inside the quoted err value.
  logger.Warn("ledger write failed", {{"err", "key log-secret-value-42 refused"}});
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a, b);
  EXPECT_NE(a[0].find(" level=WARN msg=\"ledger write failed\" err=\"key [REDACTED] refused\"\n"),
            std::string::npos)
      << a[0];
  EXPECT_EQ(a[0].find("log-secret-value-42"), std::string::npos);
}

TEST(LoggerTest, ConcurrentLinesNeverInterleave) {
  testing::TempDir dir;
  std::string path = dir.path() + "/gateway.log";
  // O_APPEND makes every write land at the current end of the file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  {
    // The inner scope destroys the logger before the descriptor is closed.
    Logger logger = Logger::ToFiles({fd});
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&logger, t] {
        for (int i = 0; i < 200; ++i) {
          logger.Info("request", {{"thread", t}, {"i", i}, {"pad", std::string(300, 'p')}});
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  ::close(fd);
  std::ifstream in(path);
  std::string line;
  int count = 0;
  // "\d" matches the single-digit thread numbers 0 to 7. Any split or merged line fails this
  // full-line match.
  std::regex whole(R"(^time=\S+ level=INFO msg=request thread=\d i=\d+ pad=p{300}$)");
  while (std::getline(in, line)) {
    ++count;
    ASSERT_TRUE(std::regex_match(line, whole)) << line;
  }
  // 1600 lines confirms that none was lost.
  EXPECT_EQ(count, 8 * 200);
}

}  // namespace
}  // namespace httpapi
