/*
 * Lowers the soft descriptor limit, checks that RaiseOpenFileLimit lifts it to the unchanged hard
 * limit, then that a second call succeeds.
 */
#include "fdlimit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace gateway {
namespace {

TEST(RaiseOpenFileLimit, SoftLimitBecomesTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // Needs a finite hard limit well above the 64 set below, otherwise there is no raise to observe.
  if (before.rlim_max == RLIM_INFINITY || before.rlim_max < 128) {
    GTEST_SKIP() << "no finite hard limit to raise to";
  }
  rlimit lowered = before;
  lowered.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  base::Error err = RaiseOpenFileLimit();
  rlimit after{};
  // The original limits are put back before any expectation, so a failed check leaves the process
  // as it was.
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  ::setrlimit(RLIMIT_NOFILE, &before);
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
  // Already at the hard limit: nothing to do.
  EXPECT_TRUE(RaiseOpenFileLimit().ok());
}

}  // namespace
}  // namespace gateway
