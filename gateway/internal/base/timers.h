// One timer thread for the whole process: deadlines, idle limits and the like
// run on it, so that no caller has to poll or keep a thread of its own.
#ifndef PLEXMOOR_BASE_TIMERS_H_
#define PLEXMOOR_BASE_TIMERS_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace base {

class TimerQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // Something to run at a time. The queue keeps only a pointer: the owner keeps
  // the entry alive while it is queued or running and calls Remove before
  // destroying it.
  class Entry {
   public:
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    // Runs on the timer thread without the queue's lock held, once the due time
    // has passed. Returns when to run again, or nullopt to leave the queue. It
    // must be quick and must not block. It may Add or Remove entries, itself
    // included (an Add of itself wins over what it returns), and may destroy
    // itself once it has removed itself.
    virtual std::optional<Clock::time_point> Run(Clock::time_point now) = 0;

   protected:
    Entry() = default;
    ~Entry() = default;

   private:
    friend class TimerQueue;
    static constexpr std::size_t kNotQueued = std::numeric_limits<std::size_t>::max();
    // Guarded by the queue's mutex.
    Clock::time_point due_{};
    std::size_t slot_ = kNotQueued;  // place in the heap
  };

  // The process's queue; its thread starts with the first Add and lives until exit.
  static TimerQueue& Get();

  // Queues e to run at due (at once when due has passed); a queued entry moves
  // to the new time. O(log n); wakes the thread only when it would sleep past due.
  void Add(Entry* e, Clock::time_point due);

  // Takes e off the queue: after this it does not run again, and a run that has
  // already started is not re-queued. Waits for that run to finish unless it is
  // this thread's own. Removing an entry that is not queued does nothing.
  void Remove(Entry* e);

 private:
  TimerQueue() = default;
  void Loop();
  void PushLocked(Entry* e, Clock::time_point due);
  void EraseLocked(Entry* e);
  void Place(std::size_t i, Entry* e);
  void SiftUp(std::size_t i);
  void SiftDown(std::size_t i);

  std::mutex mu_;
  std::condition_variable cv_;      // the thread sleeps on it
  std::condition_variable ran_cv_;  // Remove waits on it for a running entry
  std::vector<Entry*> heap_;        // a binary min-heap on due_
  bool started_ = false;
  // When the thread next looks at the queue by itself (min while it runs).
  Clock::time_point sleeping_until_ = Clock::time_point::max();
  // The entry whose Run is in progress, and whether it was removed meanwhile.
  Entry* running_ = nullptr;
  bool running_removed_ = false;
  std::thread::id runner_;
  int waiting_ = 0;  // Remove calls waiting for running_ to finish
};

}  // namespace base

#endif  // PLEXMOOR_BASE_TIMERS_H_
