#include "base/context.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/timers.h"

namespace base {

const Error kCanceled = Error::New("context canceled");
const Error kDeadlineExceeded = Error::New("context deadline exceeded");

struct Context::Registration::Impl {
  std::mutex mu;
  std::condition_variable cv;
  std::function<void()> fn;
  bool removed = false;
  bool running = false;
  std::thread::id runner;
  std::weak_ptr<Context::State> state;
  std::uint64_t id = 0;

  // Runs fn unless removed; called once by the cancelling thread.
  void Fire() {
    std::function<void()> f;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (removed) return;
      removed = true;  // runs at most once
      running = true;
      runner = std::this_thread::get_id();
      f = std::move(fn);
    }
    f();
    {
      std::lock_guard<std::mutex> lock(mu);
      running = false;
    }
    cv.notify_all();
  }
};

namespace {

// Ends a context whose deadline has passed, so that callbacks run and children
// are cancelled without anyone polling.
struct DeadlineTimer final : TimerQueue::Entry {
  std::weak_ptr<Context::State> state;
  std::optional<TimerQueue::Clock::time_point> Run(TimerQueue::Clock::time_point now) override;
};

}  // namespace

struct Context::State {
  using Clock = Context::Clock;

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;  // keeps the chain alive for Err() and removal
  std::uint64_t id_in_parent = 0;
  std::uint64_t next_id = 1;
  std::unordered_map<std::uint64_t, std::weak_ptr<State>> children;
  std::unordered_map<std::uint64_t, std::shared_ptr<Registration::Impl>> callbacks;
  bool background = false;
  bool watched = false;  // the deadline timer was queued
  DeadlineTimer watch;

  ~State();

  // True when cancelled, or the deadline has passed.
  bool DoneLocked(Clock::time_point now) const { return done || (deadline && now >= *deadline); }
  Error ErrLocked(Clock::time_point now) const {
    if (done) return err;
    if (deadline && now >= *deadline) return kDeadlineExceeded;
    return Error();
  }

  void CancelWith(const Error& why);
};

std::optional<TimerQueue::Clock::time_point> DeadlineTimer::Run(TimerQueue::Clock::time_point) {
  // The last reference may go here, and with it this timer: nothing after uses it.
  if (auto s = state.lock()) s->CancelWith(kDeadlineExceeded);
  return std::nullopt;
}

Context::State::~State() {
  if (watched) TimerQueue::Get().Remove(&watch);
  if (parent) {
    std::lock_guard<std::mutex> lock(parent->mu);
    parent->children.erase(id_in_parent);
  }
}

void Context::State::CancelWith(const Error& why) {
  std::vector<std::shared_ptr<Registration::Impl>> fns;
  std::vector<std::shared_ptr<State>> kids;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (done) return;
    done = true;
    // A deadline that has already passed is the reason, whoever noticed first.
    err = deadline && Clock::now() >= *deadline ? kDeadlineExceeded : why;
    fns.reserve(callbacks.size());
    for (auto& [id, impl] : callbacks) fns.push_back(std::move(impl));
    callbacks.clear();
    for (auto& [id, weak] : children) {
      if (auto k = weak.lock()) kids.push_back(std::move(k));
    }
  }
  cv.notify_all();
  for (auto& f : fns) f->Fire();
  for (auto& k : kids) k->CancelWith(err);
}

Context Context::Background() {
  static const std::shared_ptr<State> bg = [] {
    auto s = std::make_shared<State>();
    s->background = true;
    return s;
  }();
  return Context(bg);
}

namespace {

std::shared_ptr<Context::State> NewChild(const std::shared_ptr<Context::State>& parent,
                                         std::optional<Context::Clock::time_point> deadline) {
  auto child = std::make_shared<Context::State>();
  auto now = Context::Clock::now();
  {
    std::lock_guard<std::mutex> lock(parent->mu);
    if (parent->deadline && (!deadline || *parent->deadline < *deadline)) {
      deadline = parent->deadline;
    }
    child->deadline = deadline;
    if (parent->DoneLocked(now)) {
      child->done = true;
      child->err = parent->ErrLocked(now);
    } else if (!parent->background) {
      child->parent = parent;
      child->id_in_parent = parent->next_id++;
      parent->children.emplace(child->id_in_parent, child);
    }
  }
  // The parent may already be cancelling the child it just registered. The
  // deadline is checked by Done and the waits themselves; the timer thread is
  // asked only once a callback needs it to fire (OnDone), which most contexts
  // never have.
  std::lock_guard<std::mutex> lock(child->mu);
  if (!child->done && deadline && now >= *deadline) {
    child->done = true;
    child->err = kDeadlineExceeded;
  }
  return child;
}

}  // namespace

Context Context::WithCancel(const Context& parent) {
  return Context(NewChild(parent.s_, std::nullopt));
}

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  return Context(NewChild(parent.s_, deadline));
}

Context Context::WithTimeout(const Context& parent, Clock::duration d) {
  return WithDeadline(parent, Clock::now() + d);
}

void Context::Cancel() const {
  if (s_->background) return;
  s_->CancelWith(kCanceled);
}

bool Context::Done() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->DoneLocked(Clock::now());
}

Error Context::Err() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->ErrLocked(Clock::now());
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->deadline;
}

bool Context::SleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  std::unique_lock<std::mutex> lock(s_->mu);
  bool deadline_first = s_->deadline && *s_->deadline < until;
  auto wake = deadline_first ? *s_->deadline : until;
  while (!s_->done && Clock::now() < wake) s_->cv.wait_until(lock, wake);
  return !s_->DoneLocked(Clock::now()) && !deadline_first;
}

void Context::Wait() const {
  std::unique_lock<std::mutex> lock(s_->mu);
  while (!s_->DoneLocked(Clock::now())) {
    if (s_->deadline) {
      s_->cv.wait_until(lock, *s_->deadline);
    } else {
      s_->cv.wait(lock);
    }
  }
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration reg;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (!s_->done) {
      if (s_->background) return reg;  // never runs
      auto impl = std::make_shared<Registration::Impl>();
      impl->fn = std::move(fn);
      impl->state = s_;
      impl->id = s_->next_id++;
      s_->callbacks.emplace(impl->id, impl);
      reg.impl_ = std::move(impl);
      if (s_->deadline && !s_->watched) {
        s_->watched = true;
        s_->watch.state = s_;
        TimerQueue::Get().Add(&s_->watch, *s_->deadline);
      }
    }
  }
  if (!reg.impl_) {
    fn();
    return reg;
  }
  // A deadline already past but not yet seen by the timer thread: end now.
  if (auto d = Deadline(); d && Clock::now() >= *d) s_->CancelWith(kDeadlineExceeded);
  return reg;
}

Context::Registration::Registration(Registration&& o) noexcept : impl_(std::move(o.impl_)) {}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    impl_ = std::move(o.impl_);
  }
  return *this;
}

Context::Registration::~Registration() { Reset(); }

void Context::Registration::Reset() {
  if (!impl_) return;
  std::shared_ptr<Impl> impl = std::move(impl_);
  if (auto s = impl->state.lock()) {
    std::lock_guard<std::mutex> lock(s->mu);
    s->callbacks.erase(impl->id);
  }
  std::unique_lock<std::mutex> lock(impl->mu);
  impl->removed = true;
  impl->fn = nullptr;
  // Wait for a running call to finish, unless it is this thread's own.
  if (impl->running && impl->runner != std::this_thread::get_id()) {
    impl->cv.wait(lock, [&] { return !impl->running; });
  }
}

}  // namespace base
