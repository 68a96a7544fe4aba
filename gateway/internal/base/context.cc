#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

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
  bool watched = false;
  std::uint64_t watch_id = 0;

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

namespace {

// Ends contexts whose deadline has passed, so that callbacks run and children are
// cancelled without anyone polling. One thread serves the whole process.
class DeadlineWatcher {
 public:
  static DeadlineWatcher& Get() {
    static DeadlineWatcher* w = new DeadlineWatcher();  // never destroyed: used until exit
    return *w;
  }

  std::uint64_t Add(Context::Clock::time_point when, std::weak_ptr<Context::State> s) {
    std::lock_guard<std::mutex> lock(mu_);
    std::uint64_t id = next_id_++;
    queue_.emplace(Key{when, id}, std::move(s));
    if (!started_) {
      started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    // Wake the thread only when it would sleep past this deadline; a removed
    // entry leaves it waking early once instead of once per new deadline.
    if (when < sleeping_until_) cv_.notify_one();
    return id;
  }

  void Remove(Context::Clock::time_point when, std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.erase(Key{when, id});
  }

 private:
  using Key = std::pair<Context::Clock::time_point, std::uint64_t>;

  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      if (queue_.empty()) {
        sleeping_until_ = Context::Clock::time_point::max();
        cv_.wait(lock);
        sleeping_until_ = Context::Clock::time_point::min();
        continue;
      }
      auto first = queue_.begin();
      auto now = Context::Clock::now();
      if (first->first.first > now) {
        const auto when = first->first.first;  // the entry may be erased while waiting
        sleeping_until_ = when;
        cv_.wait_until(lock, when);
        sleeping_until_ = Context::Clock::time_point::min();
        continue;
      }
      std::weak_ptr<Context::State> weak = std::move(first->second);
      queue_.erase(first);
      lock.unlock();
      if (auto s = weak.lock()) s->CancelWith(kDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<Context::State>> queue_;
  std::uint64_t next_id_ = 1;
  bool started_ = false;
  // When the thread will next look at the queue by itself (min while it runs).
  Context::Clock::time_point sleeping_until_ = Context::Clock::time_point::max();
};

}  // namespace

Context::State::~State() {
  if (watched) DeadlineWatcher::Get().Remove(*deadline, watch_id);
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
  // deadline is checked by Done and the waits themselves; the watcher thread is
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
        s_->watch_id = DeadlineWatcher::Get().Add(*s_->deadline, s_);
      }
    }
  }
  if (!reg.impl_) {
    fn();
    return reg;
  }
  // A deadline already past but not yet seen by the watcher: end now.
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
