#include "base/timers.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

using Clock = TimerQueue::Clock;
using std::chrono::milliseconds;

// Long enough for a loaded machine; a passing test never waits for it.
constexpr auto kPatience = std::chrono::seconds(30);

struct Ran {
  std::string name;
  Clock::time_point at;
};

// The entries that ran, in order, for a test to wait on.
class RunLog {
 public:
  void Note(std::string name, Clock::time_point at) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ran_.push_back({std::move(name), at});
    }
    cv_.notify_all();
  }
  // The runs once there are n of them, or what there is after kPatience.
  std::vector<Ran> WaitFor(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, kPatience, [&] { return ran_.size() >= n; });
    return ran_;
  }
  std::vector<std::string> Names(std::size_t n) {
    std::vector<std::string> names;
    for (const Ran& r : WaitFor(n)) names.push_back(r.name);
    return names;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Ran> ran_;
};

// Notes its runs; `then` says when to run again (by default never).
class Probe final : public TimerQueue::Entry {
 public:
  using Then = std::function<std::optional<Clock::time_point>(Clock::time_point now)>;
  Probe(RunLog& log, std::string name, Then then = nullptr)
      : log_(log), name_(std::move(name)), then_(std::move(then)) {}
  ~Probe() { TimerQueue::Get().Remove(this); }

  std::optional<Clock::time_point> Run(Clock::time_point now) override {
    log_.Note(name_, now);
    return then_ ? then_(now) : std::nullopt;
  }

 private:
  RunLog& log_;
  std::string name_;
  Then then_;
};

// Holds the timer thread inside one run until opened, so that a test can set up
// the queue without racing the thread.
class Gate final : public TimerQueue::Entry {
 public:
  bool Hold() {
    TimerQueue::Get().Add(this, Clock::now());
    return entered_.get_future().wait_for(kPatience) == std::future_status::ready;
  }
  void Open() {
    if (!opened_) release_.set_value();
    opened_ = true;
  }
  ~Gate() {
    Open();
    TimerQueue::Get().Remove(this);
  }

  std::optional<Clock::time_point> Run(Clock::time_point) override {
    entered_.set_value();
    released_.wait_for(kPatience);
    return std::nullopt;
  }

 private:
  std::promise<void> entered_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  bool opened_ = false;
};

TEST(TimerQueue, RunsDueEntriesInTimeOrder) {
  RunLog log;
  Gate gate;
  ASSERT_TRUE(gate.Hold());
  const Clock::time_point now = Clock::now();
  struct Case {
    const char* name;
    milliseconds due;
  } cases[] = {{"third", milliseconds(40)},
               {"first", milliseconds(-5)},
               {"fourth", milliseconds(60)},
               {"second", milliseconds(20)}};
  std::vector<std::unique_ptr<Probe>> probes;
  for (const Case& c : cases) {
    probes.push_back(std::make_unique<Probe>(log, c.name));
    TimerQueue::Get().Add(probes.back().get(), now + c.due);
  }
  // Adding a queued entry again moves it.
  Probe moved(log, "moved");
  TimerQueue::Get().Add(&moved, now + std::chrono::hours(1));
  TimerQueue::Get().Add(&moved, now + milliseconds(30));
  gate.Open();

  std::vector<Ran> ran = log.WaitFor(5);
  std::vector<std::string> names;
  for (const Ran& r : ran) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"first", "second", "moved", "third", "fourth"}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Ran& r : ran) {
      if (r.name == c.name) {
        EXPECT_GE(r.at, now + c.due);
      }
    }
  }
}

TEST(TimerQueue, RemovedEntryNeverRuns) {
  RunLog log;
  Gate gate;
  ASSERT_TRUE(gate.Hold());
  Probe removed(log, "removed");
  Probe kept(log, "kept");
  TimerQueue::Get().Add(&removed, Clock::now());
  TimerQueue::Get().Add(&kept, Clock::now() + milliseconds(20));
  TimerQueue::Get().Remove(&removed);
  TimerQueue::Get().Remove(&removed);  // not queued: nothing to do
  gate.Open();
  EXPECT_EQ(log.Names(1), std::vector<std::string>{"kept"});
  // A later entry shows that the removed one did not run after all.
  Probe last(log, "last");
  TimerQueue::Get().Add(&last, Clock::now() + milliseconds(20));
  EXPECT_EQ(log.Names(2), (std::vector<std::string>{"kept", "last"}));
}

TEST(TimerQueue, ReArmsUntilItsRunSaysDone) {
  RunLog log;
  int runs = 0;
  Probe again(log, "again", [&runs](Clock::time_point now) -> std::optional<Clock::time_point> {
    if (++runs < 3) return now + milliseconds(10);
    return std::nullopt;
  });
  TimerQueue::Get().Add(&again, Clock::now());
  std::vector<Ran> ran = log.WaitFor(3);
  ASSERT_EQ(ran.size(), 3u);
  EXPECT_GE(ran[1].at, ran[0].at + milliseconds(10));
  EXPECT_GE(ran[2].at, ran[1].at + milliseconds(10));

  Probe last(log, "last");
  TimerQueue::Get().Add(&last, Clock::now() + milliseconds(30));
  EXPECT_EQ(log.Names(4), (std::vector<std::string>{"again", "again", "again", "last"}));
}

// Removes and deletes itself in its run, as a context whose last reference goes
// there does, and still asks to run again at once.
class SelfEnding final : public TimerQueue::Entry {
 public:
  explicit SelfEnding(RunLog& log) : log_(log) {}
  std::optional<Clock::time_point> Run(Clock::time_point now) override {
    RunLog& log = log_;
    TimerQueue::Get().Remove(this);
    delete this;
    log.Note("self", now);
    return now;
  }

 private:
  ~SelfEnding() = default;
  RunLog& log_;
};

TEST(TimerQueue, RemovalDuringItsRunStopsTheReArm) {
  {
    SCOPED_TRACE("removed by its own run");
    RunLog log;
    TimerQueue::Get().Add(new SelfEnding(log), Clock::now());
    Probe last(log, "last");
    TimerQueue::Get().Add(&last, Clock::now() + milliseconds(30));
    EXPECT_EQ(log.Names(2), (std::vector<std::string>{"self", "last"}));
  }
  {
    SCOPED_TRACE("removed from another thread: Remove waits for the run");
    RunLog log;
    std::promise<void> entered;
    std::atomic<bool> finished{false};
    Probe slow(log, "slow", [&](Clock::time_point now) -> std::optional<Clock::time_point> {
      entered.set_value();
      std::this_thread::sleep_for(milliseconds(30));
      finished = true;
      return now + std::chrono::hours(1);
    });
    TimerQueue::Get().Add(&slow, Clock::now());
    ASSERT_EQ(entered.get_future().wait_for(kPatience), std::future_status::ready);
    TimerQueue::Get().Remove(&slow);
    EXPECT_TRUE(finished.load());
  }
}

TEST(TimerQueue, AnEarlierEntryWakesTheSleepingThread) {
  RunLog log;
  Probe far(log, "far");
  TimerQueue::Get().Add(&far, Clock::now() + std::chrono::hours(1));
  // Once this has run the thread goes back to sleep until `far`.
  Probe ping(log, "ping");
  TimerQueue::Get().Add(&ping, Clock::now());
  ASSERT_EQ(log.Names(1), std::vector<std::string>{"ping"});

  Probe soon(log, "soon");
  const Clock::time_point due = Clock::now() + milliseconds(20);
  TimerQueue::Get().Add(&soon, due);
  std::vector<Ran> ran = log.WaitFor(2);
  ASSERT_EQ(ran.size(), 2u);
  EXPECT_EQ(ran[1].name, "soon");
  EXPECT_GE(ran[1].at, due);
}

}  // namespace
}  // namespace base
