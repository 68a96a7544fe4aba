/*
 * A single process-wide timer thread runs entries kept in a binary min-heap of pointers ordered by
 * due_. Each entry stores its heap index in slot_, so it can be moved or erased in O(log n). Add
 * and Remove run under mu_ on the callers' threads. Loop starts on a detached thread at the first
 * Add, takes each due entry off the heap and runs it unlocked. running_, running_removed_ and
 * waiting_ let Remove cancel the re-queue of a run that is in progress and wait for that run to
 * end.
 */
#include "base/timers.h"

namespace base {

TimerQueue& TimerQueue::Get() {
  // The queue is never deleted, so the `this` captured by the detached thread stays valid until
  // exit.
  static TimerQueue* q = new TimerQueue();  // never destroyed: used until exit
  return *q;
}

void TimerQueue::Add(Entry* e, Clock::time_point due) {
  std::lock_guard<std::mutex> lock(mu_);
  PushLocked(e, due);
  if (!started_) {
    started_ = true;
    std::thread([this] { Loop(); }).detach();
  }
  // A removed entry leaves the thread waking early once, which costs less than
  // a wake per new entry.
  if (due < sleeping_until_) cv_.notify_one();
}

void TimerQueue::Remove(Entry* e) {
  std::unique_lock<std::mutex> lock(mu_);
  EraseLocked(e);
  if (e != running_) return;
  running_removed_ = true;
  // Waiting here would deadlock, because the run calling Remove cannot finish while it waits.
  if (runner_ == std::this_thread::get_id()) return;  // its own run removes it
  ++waiting_;
  ran_cv_.wait(lock, [&] { return running_ != e; });
  --waiting_;
}

void TimerQueue::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  runner_ = std::this_thread::get_id();
  for (;;) {
    if (heap_.empty()) {
      sleeping_until_ = Clock::time_point::max();
      cv_.wait(lock);
      // Set to min so that Adds made while the thread is awake skip the notify.
      sleeping_until_ = Clock::time_point::min();
      continue;
    }
    Entry* e = heap_.front();
    const Clock::time_point now = Clock::now();
    if (e->due_ > now) {
      const Clock::time_point when = e->due_;  // the entry may go while waiting
      sleeping_until_ = when;
      cv_.wait_until(lock, when);
      sleeping_until_ = Clock::time_point::min();
      continue;
    }
    // The entry is taken off the heap before its run, so an Add from inside Run queues it afresh.
    EraseLocked(e);
    running_ = e;
    running_removed_ = false;
    lock.unlock();
    std::optional<Clock::time_point> again = e->Run(now);
    lock.lock();
    // A removed entry may be gone already: it is not touched again.
    if (!running_removed_ && again && e->slot_ == Entry::kNotQueued) PushLocked(e, *again);
    running_ = nullptr;
    // notify_all because several Remove calls may be waiting at once.
    if (waiting_ > 0) ran_cv_.notify_all();
  }
}

void TimerQueue::PushLocked(Entry* e, Clock::time_point due) {
  if (e->slot_ != Entry::kNotQueued) {
    const Clock::time_point was = e->due_;
    e->due_ = due;
    if (due < was) {
      // A due time can only move up when it gets earlier and only down when it gets later.
      SiftUp(e->slot_);
    } else {
      SiftDown(e->slot_);
    }
    return;
  }
  e->due_ = due;
  heap_.push_back(e);
  e->slot_ = heap_.size() - 1;
  SiftUp(e->slot_);
}

void TimerQueue::EraseLocked(Entry* e) {
  const std::size_t i = e->slot_;
  if (i == Entry::kNotQueued) return;
  e->slot_ = Entry::kNotQueued;
  Entry* last = heap_.back();
  heap_.pop_back();
  if (last == e) return;
  // The last entry fills the hole and may belong above or below it; at most one of the two sifts
  // moves it, and SiftDown reads last->slot_ because SiftUp may have moved it.
  Place(i, last);
  SiftUp(i);
  SiftDown(last->slot_);
}

void TimerQueue::Place(std::size_t i, Entry* e) {
  heap_[i] = e;
  e->slot_ = i;
}

void TimerQueue::SiftUp(std::size_t i) {
  Entry* e = heap_[i];
  while (i > 0) {
    const std::size_t parent = (i - 1) / 2;
    // The comparison is strict, so equal due times are not swapped; the parent of index 5 is
    // (5-1)/2 = 2.
    if (!(e->due_ < heap_[parent]->due_)) break;
    Place(i, heap_[parent]);
    i = parent;
  }
  Place(i, e);
}

void TimerQueue::SiftDown(std::size_t i) {
  Entry* e = heap_[i];
  const std::size_t n = heap_.size();
  for (;;) {
    std::size_t child = 2 * i + 1;
    if (child >= n) break;
    // The parent is compared with the earlier of its two children, so the heap order holds after
    // the swap.
    if (child + 1 < n && heap_[child + 1]->due_ < heap_[child]->due_) ++child;
    if (!(heap_[child]->due_ < e->due_)) break;
    Place(i, heap_[child]);
    i = child;
  }
  Place(i, e);
}

}  // namespace base
