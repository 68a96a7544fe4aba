/*
 * Unit tests for base::Context: Background ignoring Cancel, cancellation flowing from parent to
 * descendants, deadlines taken as the earlier of child and parent, SleepFor and Wait waking on
 * cancel or deadline, and OnDone registrations. Timing checks use short real sleeps with generous
 * upper bounds, and the callback tests check the run-once, remove-before-run and
 * wait-for-running-call rules of Registration.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace base {
namespace {

using std::chrono::milliseconds;
using Clock = Context::Clock;

TEST(Context, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  bg.Cancel();
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_TRUE(bg.SleepFor(milliseconds(1)));
}

TEST(Context, CancelReachesChildrenButNotParents) {
  Context parent = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(parent);
  Context grandchild = Context::WithTimeout(child, std::chrono::hours(1));
  child.Cancel();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  // The grandchild's own one-hour deadline has not passed, so CancelWith keeps the kCanceled
  // passed down from the child as its error.
  EXPECT_TRUE(grandchild.Err().Is(kCanceled));
  EXPECT_EQ(grandchild.Err().text(), "context canceled");
  child.Cancel();  // a second cancel changes nothing
  EXPECT_TRUE(child.Err().Is(kCanceled));

  parent.Cancel();
  // NewChild sees the parent done and creates the child already done, without linking it into the
  // parent's children.
  Context late = Context::WithCancel(parent);
  EXPECT_TRUE(late.Done());
}

TEST(Context, DeadlineEndsTheContext) {
  Context ctx = Context::WithTimeout(Context::Background(), milliseconds(20));
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_FALSE(ctx.Done());
  ctx.Wait();
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err().Is(kDeadlineExceeded));
  EXPECT_EQ(ctx.Err().text(), "context deadline exceeded");

  // A child's deadline is the earlier of its own and its parent's.
  auto soon = Clock::now() + milliseconds(50);
  Context parent = Context::WithDeadline(Context::Background(), soon);
  Context child = Context::WithTimeout(parent, std::chrono::hours(1));
  // NewChild replaces the one-hour deadline with the parent's earlier one, so the exact time point
  // compares equal.
  EXPECT_EQ(child.Deadline(), soon);

  Context past = Context::WithDeadline(Context::Background(), Clock::now() - milliseconds(1));
  EXPECT_TRUE(past.Done());
  EXPECT_TRUE(past.Err().Is(kDeadlineExceeded));
}

TEST(Context, SleepForWakesOnCancel) {
  Context ctx = Context::WithCancel(Context::Background());
  EXPECT_TRUE(ctx.SleepFor(milliseconds(1)));
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(milliseconds(10));
    ctx.Cancel();
  });
  auto start = Clock::now();
  EXPECT_FALSE(ctx.SleepFor(std::chrono::seconds(10)));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  canceller.join();

  Context short_deadline = Context::WithTimeout(Context::Background(), milliseconds(10));
  // SleepFor returns false when the deadline comes before the end of the sleep, even though
  // nothing called Cancel.
  EXPECT_FALSE(short_deadline.SleepFor(std::chrono::seconds(10)));
}

TEST(Context, OnDoneRunsOnceOnCancelOrDeadline) {
  Context ctx = Context::WithCancel(Context::Background());
  std::atomic<int> calls{0};
  auto reg = ctx.OnDone([&] { ++calls; });
  EXPECT_EQ(calls.load(), 0);
  ctx.Cancel();
  ctx.Cancel();
  EXPECT_EQ(calls.load(), 1);

  // Already done: runs at once.
  auto again = ctx.OnDone([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);

  // A deadline is noticed by the watcher without anyone waiting.
  Context timed = Context::WithTimeout(Context::Background(), milliseconds(10));
  std::atomic<bool> fired{false};
  // Registering a callback on a context with a deadline queues its DeadlineTimer, which cancels it
  // once the 10 ms pass; the loop below polls for up to about a second.
  auto treg = timed.OnDone([&] { fired = true; });
  for (int i = 0; i < 500 && !fired; ++i) std::this_thread::sleep_for(milliseconds(2));
  EXPECT_TRUE(fired.load());

  // A parent's cancel fires a child's callback.
  Context parent = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(parent);
  bool child_fired = false;
  auto creg = child.OnDone([&] { child_fired = true; });
  parent.Cancel();
  // The parent's CancelWith runs the child's callbacks on the cancelling thread before returning,
  // so a plain bool is enough here.
  EXPECT_TRUE(child_fired);
}

TEST(Context, RemovedCallbackNeverRuns) {
  Context ctx = Context::WithCancel(Context::Background());
  bool called = false;
  {
    auto reg = ctx.OnDone([&] { called = true; });
  }
  auto reg2 = ctx.OnDone([&] { called = true; });
  reg2.Reset();
  ctx.Cancel();
  EXPECT_FALSE(called);
}

TEST(Context, ResetWaitsForARunningCallback) {
  Context ctx = Context::WithCancel(Context::Background());
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  auto reg = ctx.OnDone([&] {
    entered = true;
    std::this_thread::sleep_for(milliseconds(30));
    finished = true;
  });
  std::thread canceller([ctx] { ctx.Cancel(); });
  while (!entered) std::this_thread::yield();
  // The canceller thread is inside the callback, so Reset blocks until running is false again.
  reg.Reset();
  EXPECT_TRUE(finished.load());
  canceller.join();

  // Resetting from inside the callback does not deadlock.
  Context other = Context::WithCancel(Context::Background());
  Context::Registration self;
  // Fire runs fn on this thread, so Reset sees runner equal to its own thread id and skips the
  // wait.
  self = other.OnDone([&] { self.Reset(); });
  other.Cancel();
}

TEST(Context, ManyShortLivedChildrenOfALongLivedParent) {
  Context server = Context::WithCancel(Context::Background());
  for (int i = 0; i < 1000; ++i) {
    Context req = Context::WithTimeout(server, std::chrono::minutes(5));
    // Each child's State destructor erases it from the server's children and removes its queued
    // timer, so the parent's map does not grow with the loop.
    auto reg = req.OnDone([] {});
  }
  server.Cancel();
  EXPECT_TRUE(server.Done());
}

}  // namespace
}  // namespace base
