/*
 * Tests Counter. A table walks one provider across day, month and year boundaries; further tests
 * check that providers are counted apart and that concurrent Adds are all summed under the lock.
 */
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "routing/routing.h"

namespace routing {
namespace {

// A parse failure is recorded as a test failure and the default time is returned, so the table
// keeps running.
base::Time At(const char* rfc3339) {
  base::Result<base::Time> t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.ok()) << rfc3339;
  return t.ok() ? *t : base::Time{};
}

TEST(Counter, RollsOverPerUTCDayAndMonth) {
  Counter c;
  struct Step {
    const char* name;
    const char* at;
    bool add;
    std::int64_t daily, monthly;  // after the step
  } steps[] = {
      {"unknown provider reads zero", "2026-01-30T10:00:00Z", false, 0, 0},
      {"first", "2026-01-30T10:00:00Z", true, 1, 1},
      {"same day", "2026-01-30T23:59:59Z", true, 2, 2},
      {"next day keeps the month", "2026-01-31T00:00:00Z", true, 1, 3},
      // 23:30 at -02:00 is already 1 February in UTC.
      {"offset time counts in UTC", "2026-01-31T23:30:00-02:00", false, 0, 0},
      {"new month", "2026-02-01T01:00:00Z", true, 1, 1},
      {"reading does not count", "2026-02-01T02:00:00Z", false, 1, 1},
      {"same day number next month", "2026-03-01T00:00:00Z", true, 1, 1},
      {"same month next year", "2027-03-01T00:00:00Z", false, 0, 0},
  };
  // Each step adds first when asked, then reads at the same time. A read also rolls: the offset
  // step, already in the next UTC day and month, reads zero, and the step after it starts again at
  // one.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.add) c.Add("openai", At(s.at));
    RequestCounts got = c.Count("openai", At(s.at));
    EXPECT_EQ(got.Daily, s.daily);
    EXPECT_EQ(got.Monthly, s.monthly);
  }
  EXPECT_EQ(c.Count("anthropic", At("2027-03-01T00:00:00Z")).Daily, 0);
}

TEST(Counter, ProvidersAreCountedApart) {
  Counter c;
  const base::Time t = At("2026-06-15T12:00:00Z");
  c.Add("openai", t);
  c.Add("openai", t);
  c.Add("gemini", t);
  EXPECT_EQ(c.Count("openai", t).Daily, 2);
  EXPECT_EQ(c.Count("gemini", t).Monthly, 1);
}

TEST(Counter, ConcurrentAdds) {
  Counter c;
  const base::Time t = At("2026-06-15T12:00:00Z");
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // Four threads of 500 Adds each must total 2000 in both counts.
    threads.emplace_back([&] {
      for (int j = 0; j < 500; ++j) c.Add("xai", t);
    });
  }
  for (std::thread& th : threads) th.join();
  RequestCounts got = c.Count("xai", t);
  EXPECT_EQ(got.Daily, 2000);
  EXPECT_EQ(got.Monthly, 2000);
}

}  // namespace
}  // namespace routing
