// A cancellation context: a cancel flag and an optional deadline, shared by a
// request's thread and whoever may cancel it (the server when the client goes
// away, an idle timer, shutdown). Children are cancelled with their parent.
#ifndef PLEXMOOR_BASE_CONTEXT_H_
#define PLEXMOOR_BASE_CONTEXT_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace base {

// Err() of a cancelled context is or wraps one of these.
extern const Error kCanceled;          // "context canceled"
extern const Error kDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  static Context Background();
  // A child that is cancelled by Cancel() on it, or with its parent.
  static Context WithCancel(const Context& parent);
  // A child that also ends at `deadline` (the earlier of it and the parent's).
  static Context WithDeadline(const Context& parent, Clock::time_point deadline);
  static Context WithTimeout(const Context& parent, Clock::duration d);

  // Cancels this context and its children; later calls do nothing. Safe from any thread.
  void Cancel() const;

  // True once cancelled or past the deadline.
  bool Done() const;
  // Ok while not done; kCanceled or kDeadlineExceeded after.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Sleeps for d, or until the context is done; returns false when it ended early.
  bool SleepFor(Clock::duration d) const;
  // Blocks until the context is done (cancel or deadline).
  void Wait() const;

  // Runs fn once when the context is cancelled or its deadline passes (a deadline
  // is noticed by the process's timer thread); at once when already
  // done. The callback must be quick and must not block. Destroying or Reset()ting
  // the returned handle removes the callback; after that it never runs and any
  // running call has finished.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    void Reset();

   private:
    friend class Context;
    struct Impl;
    std::shared_ptr<Impl> impl_;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  struct State;  // defined in context.cc

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace base

#endif  // PLEXMOOR_BASE_CONTEXT_H_
