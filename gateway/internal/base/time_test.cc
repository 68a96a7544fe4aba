/*
 * Table-driven tests of base time formatting and parsing. The formatting cases build a Time from
 * Unix seconds plus a sub-second offset, and each is checked in its whole-second, full-nanosecond
 * and millisecond RFC 3339 forms. The local-zone form is checked with TZ set for the test.
 * ParseRFC3339 is checked on valid input for seconds and nanoseconds, and on malformed input for
 * its exact error text.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace base {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(Time, Formats) {
  // The instant every formatting case below is built on, except the epoch, before-epoch and
  // leap-day cases.
  Time t = FromUnixSeconds(1797363869);  // 2026-12-15T19:44:29Z
  struct Case {
    const char* name;
    Time t;
    std::string whole, nano, millis;
  };
  // The nano form drops trailing zeros (500ms prints ".5") while the millis form always keeps
  // three digits; both truncate, so 999999999ns gives ".999" and never rolls into the next second.
  const Case cases[] = {
      {"whole second", t, "2026-12-15T19:44:29Z", "2026-12-15T19:44:29Z",
       "2026-12-15T19:44:29.000Z"},
      {"half second", t + milliseconds(500), "2026-12-15T19:44:29Z", "2026-12-15T19:44:29.5Z",
       "2026-12-15T19:44:29.500Z"},
      {"nanoseconds", t + nanoseconds(123456789), "2026-12-15T19:44:29Z",
       "2026-12-15T19:44:29.123456789Z", "2026-12-15T19:44:29.123Z"},
      {"fraction dropped, not rounded", t + nanoseconds(999999999), "2026-12-15T19:44:29Z",
       "2026-12-15T19:44:29.999999999Z", "2026-12-15T19:44:29.999Z"},
      {"epoch", FromUnixSeconds(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z",
       "1970-01-01T00:00:00.000Z"},
      {"before epoch", FromUnixSeconds(-1) + milliseconds(250), "1969-12-31T23:59:59Z",
       "1969-12-31T23:59:59.25Z", "1969-12-31T23:59:59.250Z"},
      {"leap day", FromUnixSeconds(951782400), "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z",
       "2000-02-29T00:00:00.000Z"},
  };
  // SCOPED_TRACE tags each failure with the case name, since every case shares these three checks.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatRFC3339(c.t), c.whole);
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
    EXPECT_EQ(FormatRFC3339Millis(c.t), c.millis);
  }
  // -1s + 250ms is -0.75s, formatted above as second -1 with ".25", so UnixSeconds must floor to
  // -1 rather than truncate toward 0.
  EXPECT_EQ(UnixSeconds(FromUnixSeconds(-1) + milliseconds(250)), -1);
}

TEST(Time, FormatsLocalTimeWithOffset) {
  // TZ is process-wide, so its old value is saved and put back at the end; tzset makes the
  // local-time conversion see each change.
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  // POSIX TZ signs are inverted: "CET-1" is one hour east of UTC, so 19:44:29Z prints as
  // 20:44:29+01:00.
  setenv("TZ", "CET-1", 1);
  tzset();
  EXPECT_EQ(FormatLocalRFC3339Millis(FromUnixSeconds(1797363869) + milliseconds(5)),
            "2026-12-15T20:44:29.005+01:00");
  setenv("TZ", "UTC0", 1);
  tzset();
  // A zero offset is written as "Z", not "+00:00".
  EXPECT_EQ(FormatLocalRFC3339Millis(FromUnixSeconds(1797363869)), "2026-12-15T19:44:29.000Z");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(Time, ParsesRFC3339) {
  struct Case {
    const char* in;
    std::int64_t unix;
    std::int64_t nanos;
  };
  const Case cases[] = {
      {"2026-12-15T19:44:29Z", 1797363869, 0},
      {"2026-12-15T20:44:29+01:00", 1797363869, 0},
      {"2026-12-15T14:14:29-05:30", 1797363869, 0},
      {"2026-12-15T19:44:29.5Z", 1797363869, 500000000},
      {"2026-12-15T19:44:29.123456789123Z", 1797363869, 123456789},
      {"2000-02-29T00:00:00Z", 951782400, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t.ok()) << t.error().text();
    EXPECT_EQ(UnixSeconds(*t), c.unix);
    // Subtracting the whole-second Time leaves only the fraction; a 12-digit fraction keeps its
    // first 9 digits (123456789).
    EXPECT_EQ((*t - FromUnixSeconds(c.unix)).count(), c.nanos);
  }
}

TEST(Time, RefusesMalformedTimes) {
  struct Case {
    const char* in;
    const char* error;
  };
  // Layout failures quote the layout and the unparsed rest of the input; range failures quote only
  // the input.
  const Case cases[] = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"2026-12-15 19:44:29Z",
       R"(parsing time "2026-12-15 19:44:29Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 19:44:29Z" as "T")"},
      {"2026-12-15T19:44:29",
       R"(parsing time "2026-12-15T19:44:29" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2026-12-15T19:44:29Zjunk", R"(parsing time "2026-12-15T19:44:29Zjunk": extra text: "junk")"},
      {"2026-13-15T19:44:29Z", R"(parsing time "2026-13-15T19:44:29Z": month out of range)"},
      {"2026-02-30T19:44:29Z", R"(parsing time "2026-02-30T19:44:29Z": day out of range)"},
      {"2026-12-15T24:00:00Z", R"(parsing time "2026-12-15T24:00:00Z": hour out of range)"},
      {"2026-12-15T19:44:60Z", R"(parsing time "2026-12-15T19:44:60Z": second out of range)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = ParseRFC3339(c.in);
    // ASSERT stops the test here, so error() is never read on a result that parsed.
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().text(), c.error);
  }
}

}  // namespace
}  // namespace base
