#include "ledger/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>

#include "ledger/vfs.h"
#include "ledger/wait.h"

namespace ledger::internal {

namespace {

// How many virtual-machine steps run between two looks at the context: small
// enough that an expired deadline stops a long statement at once, large enough
// to cost nothing on short ones.
constexpr int kProgressSteps = 1000;

constexpr int kBusyTimeoutMs = 5000;
constexpr const char* kConnSettings =
    "PRAGMA busy_timeout = 5000;"
    "PRAGMA foreign_keys = ON;"
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA temp_store = MEMORY;";

// The checkpointer copies the log back into the file on a thread of its own, so
// that no commit waits for a checkpoint:
// - Each time the log has grown by kCheckpointFrames, passive passes copy what
//   no reader still needs. They wait for nobody.
// - The log starts over only once wholly copied with no reader left on it; the
//   next write does that by itself when the writes pause. Under steady writes
//   the passes never copy the last frames, and short readers come and go. So
//   once the log holds kHoldFrames and the passes are within kHoldGap frames of
//   its end, the checkpointer holds the writer for one checkpoint that copies
//   the rest and waits at most kReaderWait for the readers then on the log (one
//   that starts now reads the file, not the log), then starts the log over. A
//   reader that outlasts the wait keeps its snapshot, and the log grows until it
//   is gone; no hold is tried again until then.
// - A log file grown past kMaxLogBytes (a long read held it back) is cut back at
//   such holds, a step each (kMaxLogCut), until it is empty; no hold lasts long.
// - Past kHardFrames the writes have outrun the passes, and the next group waits
//   a moment (kThrottleLimit at most) for the log to start over. Not while a
//   reader or one very large transaction made the log long: a pass left far
//   short by a reader on an old snapshot, a hold that gives up on a reader, or a
//   commit of many frames (a restore) notes it, until the log starts over, or
//   until passes past what was noted, too far behind for a hold, fall no less
//   behind: then the writes are outrunning them again.
constexpr int kCheckpointFrames = 1000;
constexpr int kHoldFrames = 8 * kCheckpointFrames;  // about 32 MiB
constexpr int kHoldGap = kCheckpointFrames;
constexpr auto kReaderWait = std::chrono::milliseconds(100);
constexpr std::int64_t kMaxLogBytes = std::int64_t{48} << 20;
constexpr int kHardFrames = 2 * kHoldFrames;
constexpr auto kThrottleLimit = std::chrono::seconds(2);

// How soon the checkpointer tries again while the log is not yet copied back.
constexpr auto kCheckpointRetry = std::chrono::milliseconds(50);
// Passes one round makes at most.
constexpr int kPasses = 3;

}  // namespace

base::Error Wrapf(std::string_view prefix, const base::Error& cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.text();
  return base::Error::Wrap(std::move(text), cause);
}

// ---- Stmt ----

Stmt::~Stmt() {
  if (s_ != nullptr) {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
}

Stmt& Stmt::Bind(int i, std::string_view v) {
  sqlite3_bind_text64(s_, i, v.data() == nullptr ? "" : v.data(), v.size(), SQLITE_TRANSIENT,
                      SQLITE_UTF8);
  return *this;
}

Stmt& Stmt::BindView(int i, std::string_view v) {
  sqlite3_bind_text64(s_, i, v.data() == nullptr ? "" : v.data(), v.size(), SQLITE_STATIC,
                      SQLITE_UTF8);
  return *this;
}

Stmt& Stmt::BindView(int i, const std::optional<std::string>& v) {
  return v ? BindView(i, std::string_view(*v)) : BindNull(i);
}

Stmt& Stmt::Bind(int i, std::int64_t v) {
  sqlite3_bind_int64(s_, i, v);
  return *this;
}

Stmt& Stmt::Bind(int i, double v) {
  sqlite3_bind_double(s_, i, v);
  return *this;
}

Stmt& Stmt::BindNull(int i) {
  sqlite3_bind_null(s_, i);
  return *this;
}

Stmt& Stmt::Bind(int i, const std::optional<std::string>& v) {
  return v ? Bind(i, std::string_view(*v)) : BindNull(i);
}

Stmt& Stmt::Bind(int i, const std::optional<double>& v) { return v ? Bind(i, *v) : BindNull(i); }

base::Result<bool> Stmt::Step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return conn_->ErrorFor(rc);
}

base::Error Stmt::Run() {
  for (;;) {
    base::Result<bool> r = Step();
    if (!r.ok()) return r.error();
    if (!*r) return {};
  }
}

std::int64_t Stmt::Changes() const { return sqlite3_changes64(conn_->handle()); }

std::string_view Stmt::TextView(int col) const {
  const unsigned char* p = sqlite3_column_text(s_, col);
  if (p == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(p),
                          static_cast<std::size_t>(sqlite3_column_bytes(s_, col)));
}

std::string Stmt::Text(int col) const { return std::string(TextView(col)); }

std::optional<std::string> Stmt::OptText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}

std::optional<double> Stmt::OptDouble(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Double(col);
}

// ---- Conn ----

base::Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path) {
  // Memory statistics put one process-wide mutex around every SQLite allocation,
  // which the connection threads then queue on; nothing here reads them. Only
  // takes effect before the library's first use.
  static const int kNoMemStatus = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)kNoMemStatus;
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, LedgerVFS());
  if (rc != SQLITE_OK) {
    std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return base::Error::New(std::move(msg));
  }
  sqlite3_extended_result_codes(db, 0);
  std::unique_ptr<Conn> conn(new Conn(db));
  sqlite3_progress_handler(db, kProgressSteps, &Conn::OnProgress, conn.get());
  if (base::Error err = conn->Exec(kConnSettings); !err.ok()) return err;
  return conn;
}

Conn::~Conn() {
  for (auto& [sql, s] : cache_) sqlite3_finalize(s);
  sqlite3_close_v2(db_);
}

int Conn::OnProgress(void* self) {
  const base::Context* ctx = static_cast<Conn*>(self)->ctx_;
  return ctx != nullptr && ctx->Done() ? 1 : 0;
}

base::Result<Stmt> Conn::Prepare(std::string_view sql) {
  if (ctx_ != nullptr && ctx_->Done()) return ctx_->Err();
  Recent& r = recent_[(reinterpret_cast<std::uintptr_t>(sql.data()) >> 3) % kRecent];
  // The text at an address can change (a built string), so the address only
  // picks the entry; the text itself must still match.
  if (r.text == sql.data() && *r.key == sql) return Stmt(this, r.stmt);
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    if (rc != SQLITE_OK) return ErrorFor(rc);
    if (s == nullptr) return base::Error::New("empty statement");
    it = cache_.emplace(std::string(sql), s).first;
  }
  r = Recent{sql.data(), &it->first, it->second};
  return Stmt(this, it->second);
}

base::Error Conn::Exec(const char* sql) {
  if (ctx_ != nullptr && ctx_->Done()) return ctx_->Err();
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return ErrorFor(rc);
  return {};
}

base::Error Conn::Run(std::string_view sql) {
  base::Result<Stmt> st = Prepare(sql);
  if (!st.ok()) return st.error();
  return st->Run();
}

const base::Error* Conn::NextPart() {
  const int part = part_++;
  for (const NotedPart& p : noted_) {
    if (p.write == write_ && p.part == part) return &p.err;
  }
  return nullptr;
}

void Conn::NotePartFailed(const base::Error& err) {
  noted_.push_back({write_, part_ - 1, err});
  part_failed_ = true;
}

void Conn::ForgetPartsAfter(std::size_t index) {
  std::erase_if(noted_, [index](const NotedPart& p) { return p.write > index; });
}

base::Error Conn::ErrorFor(int rc) const {
  if ((rc & 0xff) == SQLITE_INTERRUPT && ctx_ != nullptr && ctx_->Done()) return ctx_->Err();
  const char* msg = sqlite3_errmsg(db_);
  return base::Error::New(msg != nullptr && *msg != '\0' ? msg : sqlite3_errstr(rc));
}

base::Result<std::int64_t> QueryInt(Conn& conn, std::string_view sql) {
  base::Result<Stmt> st = conn.Prepare(sql);
  if (!st.ok()) return st.error();
  base::Result<bool> row = st->Step();
  if (!row.ok()) return row.error();
  if (!*row) return base::Error::New("no rows in result set");
  return st->Int(0);
}

// ---- transactions ----

base::Error BeginTx(Conn& conn, const char* begin) { return conn.Exec(begin); }

void RollbackTx(Conn& conn) {
  // The rollback must not be interrupted by the context that failed the work.
  const base::Context* ctx = conn.context();
  conn.set_context(nullptr);
  if (!sqlite3_get_autocommit(conn.handle()))
    sqlite3_exec(conn.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  conn.set_context(ctx);
}

base::Error CommitTx(Conn& conn, const base::Context& ctx) {
  if (ctx.Done()) {
    RollbackTx(conn);
    return ctx.Err();
  }
  const base::Context* saved = conn.context();
  conn.set_context(nullptr);
  int rc = sqlite3_exec(conn.handle(), "COMMIT", nullptr, nullptr, nullptr);
  base::Error err;
  if (rc != SQLITE_OK) err = conn.ErrorFor(rc);
  conn.set_context(saved);
  if (!err.ok()) RollbackTx(conn);
  return err;
}

// ---- Lease and Pool ----

Lease::~Lease() {
  if (pool_ != nullptr) pool_->Release(conn_, writer_, false);
}

void Lease::Discard() {
  if (pool_ != nullptr) pool_->Release(conn_, writer_, true);
  pool_ = nullptr;
  conn_ = nullptr;
}

base::Result<std::unique_ptr<Pool>> Pool::Open(const std::string& path) {
  std::unique_ptr<Pool> pool(new Pool(path));
  base::Result<std::unique_ptr<Conn>> w = Conn::Open(path);
  if (!w.ok()) return w.error();
  pool->writer_ = std::move(*w);
  // Checkpoints run on their own thread instead of inside the commit that crossed
  // the threshold, so no request waits for the file to be synced. The hook
  // replaces SQLite's automatic checkpoint on the writer.
  sqlite3_wal_hook(pool->writer_->handle(), &Pool::OnWalCommit, pool.get());
  pool->checkpointer_ = std::thread([p = pool.get()] { p->RunCheckpoints(); });
  return pool;
}

const base::Error kErrClosed = base::Error::New("sql: database is closed");

void Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  std::unique_ptr<Conn> writer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    idle.swap(idle_);
    open_readers_ -= static_cast<int>(idle.size());
    if (!writer_busy_) writer = std::move(writer_);
  }
  readers_cv_.notify_all();
  writer_cv_.notify_all();
  {
    std::lock_guard<std::mutex> lock(ckpt_mu_);
    ckpt_stop_ = true;
  }
  ckpt_cv_.notify_all();
  ckpt_done_cv_.notify_all();
  if (checkpointer_.joinable()) checkpointer_.join();
}

Pool::~Pool() {
  Close();
  {
    std::lock_guard<std::mutex> lock(ckpt_mu_);
    ckpt_stop_ = true;
  }
  ckpt_cv_.notify_all();
  if (checkpointer_.joinable()) checkpointer_.join();
}

int Pool::OnWalCommit(void* self, sqlite3*, const char* db_name, int frames) {
  if (std::string_view(db_name) != "main") return SQLITE_OK;
  Pool* p = static_cast<Pool*>(self);
  const int last = p->log_frames_.exchange(frames, std::memory_order_acq_rel);
  if (frames - last > kHoldFrames) p->held_back_at_.store(frames, std::memory_order_release);
  // The log keeps its frame count after a checkpoint until a writer restarts it,
  // so the trigger is growth since the last request, not the count itself. No
  // checkpoint runs here: the commit returns at once.
  if (frames < p->ckpt_frames_) p->ckpt_frames_ = 0;
  if (frames - p->ckpt_frames_ < kCheckpointFrames) return SQLITE_OK;
  p->ckpt_frames_ = frames;
  p->checkpoints_.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(p->ckpt_mu_);
    p->ckpt_wanted_ = true;
  }
  p->ckpt_cv_.notify_one();
  return SQLITE_OK;
}

void Pool::RunCheckpoints() {
  std::unique_ptr<Conn> conn;
  bool done = true;
  std::unique_lock<std::mutex> lock(ckpt_mu_);
  for (;;) {
    auto wake = [&] { return ckpt_stop_ || ckpt_wanted_; };
    if (done) {
      ckpt_cv_.wait(lock, wake);
    } else {
      ckpt_cv_.wait_for(lock, kCheckpointRetry, wake);
    }
    if (ckpt_stop_) return;
    ckpt_wanted_ = false;
    lock.unlock();
    if (conn == nullptr) {
      base::Result<std::unique_ptr<Conn>> c = Conn::Open(path_);
      if (c.ok()) conn = std::move(*c);
    }
    done = conn == nullptr || Checkpoint(*conn);
    lock.lock();
    ckpt_done_cv_.notify_all();
  }
}

bool Pool::Outrun() const {
  return log_frames_.load(std::memory_order_acquire) >= kHardFrames &&
         held_back_at_.load(std::memory_order_acquire) < 0;
}

void Pool::Throttle(const base::Context& ctx) {
  throttled_.fetch_add(1, std::memory_order_relaxed);
  const auto until = std::chrono::steady_clock::now() + kThrottleLimit;
  std::unique_lock<std::mutex> lock(ckpt_mu_);
  ckpt_wanted_ = true;
  ckpt_cv_.notify_one();
  while (Outrun() && !ckpt_stop_ && !ctx.Done() && std::chrono::steady_clock::now() < until) {
    ckpt_done_cv_.wait_for(lock, std::chrono::milliseconds(20));
  }
}

namespace {

// A passive checkpoint: never waits for a reader or a writer. Copies the frames
// that no reader still needs and returns the log's frames at its start and how
// many of them are now copied.
int PassiveCheckpoint(Conn& conn, int* log, int* copied) {
  *log = 0;
  *copied = 0;
  return sqlite3_wal_checkpoint_v2(conn.handle(), "main", SQLITE_CHECKPOINT_PASSIVE, log, copied);
}

// A busy handler that waits until the time it is given.
int WaitUntil(void* until, int) {
  if (std::chrono::steady_clock::now() >=
      *static_cast<std::chrono::steady_clock::time_point*>(until)) {
    return 0;
  }
  std::this_thread::sleep_for(std::chrono::microseconds(500));
  return 1;
}

}  // namespace

std::int64_t Pool::LogBytes() const {
  struct stat st {};
  return ::stat((path_ + "-wal").c_str(), &st) == 0 ? st.st_size : 0;
}

bool Pool::Cutting() const { return cutting_ || LogBytes() > kMaxLogBytes; }

void Pool::StartedOver() {
  hold_gave_up_at_ = -1;
  last_behind_ = 0;
  held_back_at_.store(-1, std::memory_order_release);
}

bool Pool::Checkpoint(Conn& conn) {
  int log = 0;
  int copied = 0;
  for (int pass = 1, before = -1;; ++pass, before = copied) {
    if (PassiveCheckpoint(conn, &log, &copied) != SQLITE_OK) return false;
    const int now = log_frames_.load(std::memory_order_acquire);
    const bool cut = Cutting();
    // A write started the log over since the pass began: its figures are of the
    // old log.
    if (now < log) return !cut;
    if (log < hold_gave_up_at_ || log < held_back_at_.load(std::memory_order_acquire)) {
      StartedOver();  // by a write, since the last pass
    }
    const int behind = now - copied;
    // A pass copies up to the oldest snapshot still read: one far short of the log
    // finds a reader on an old snapshot, and one that copies nothing more finds it
    // still there. Until it is done the log grows, and nobody waits for it.
    if (log - copied > kHoldGap) held_back_at_.store(log, std::memory_order_release);
    if (copied < log && copied == before) return false;
    if (copied > held_back_at_.load(std::memory_order_acquire) && behind > kHoldGap &&
        behind >= last_behind_) {
      held_back_at_.store(-1, std::memory_order_release);
    }
    last_behind_ = behind;
    if ((now >= kHoldFrames || cut) && behind <= kHoldGap && copied > hold_gave_up_at_) {
      return Hold(conn, now);
    }
    if (behind == 0) return true;  // the next write starts the log over
    // Frames committed during the pass, and those it left to a snapshot still
    // read, are copied by the passes that follow the growth of the log.
    if (!cut && now < kHoldFrames) return copied == log || now > log;
    if (pass == kPasses) return false;
  }
}

bool Pool::Hold(Conn& conn, int frames) {
  base::Result<Lease> writer = Writer(base::Context::Background());
  if (!writer.ok()) return true;  // closed
  const bool cut = Cutting();
  sqlite3* db = conn.handle();
  auto until = std::chrono::steady_clock::now() + kReaderWait;
  sqlite3_busy_handler(db, &WaitUntil, &until);
  const int rc = sqlite3_wal_checkpoint_v2(
      db, "main", cut ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (rc == SQLITE_BUSY) {  // a reader outlasted the wait
    hold_gave_up_at_ = frames;
    held_back_at_.store(frames, std::memory_order_release);
  }
  if (rc != SQLITE_OK) return false;
  // Started over: no frame until the next commit. A cut goes on, a step a
  // round, until the file is empty.
  log_frames_.store(0, std::memory_order_release);
  StartedOver();
  cutting_ = cut && LogBytes() > 0;
  return !cutting_;
}

template <class Pred>
base::Error Pool::WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          const base::Context& ctx, Pred pred) {
  for (;;) {
    if (pred()) return {};
    if (ctx.Done()) return ctx.Err();
    // A context that ends wakes every waiter, so a cancellation is seen at once
    // without a polling wait. The callback takes the lock, so it is registered
    // and removed unlocked: removing waits for a call in progress, which would
    // otherwise wait for this thread's lock.
    lock.unlock();
    base::Context::Registration reg = ctx.OnDone([this] {
      { std::lock_guard<std::mutex> l(mu_); }
      readers_cv_.notify_all();
      writer_cv_.notify_all();
    });
    lock.lock();
    while (!pred() && !ctx.Done()) cv.wait(lock);
    lock.unlock();
    reg.Reset();
    lock.lock();
  }
}

base::Result<Lease> Pool::Reader(const base::Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  base::Error err = WaitFor(lock, readers_cv_, ctx, [&] {
    return closed_ || !idle_.empty() || open_readers_ < kMaxReaders;
  });
  if (!err.ok()) return err;
  if (closed_) return kErrClosed;
  if (!idle_.empty()) {
    Conn* c = idle_.back().release();
    idle_.pop_back();
    c->set_context(&ctx);
    return Lease(this, c, false);
  }
  ++open_readers_;
  lock.unlock();
  base::Result<std::unique_ptr<Conn>> c = Conn::Open(path_);
  if (!c.ok()) {
    lock.lock();
    --open_readers_;
    lock.unlock();
    readers_cv_.notify_one();
    return c.error();
  }
  Conn* raw = c->release();
  raw->set_context(&ctx);
  return Lease(this, raw, false);
}

base::Result<Lease> Pool::QuickReader(const base::Context& ctx) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!closed_ && !writer_busy_ && writer_ != nullptr && !ctx.Done()) {
      bool idle = false;
      {
        std::lock_guard<std::mutex> q(wq_mu_);
        idle = wq_.empty();
      }
      if (idle) {
        writer_busy_ = true;
        writer_->set_context(&ctx);
        return Lease(this, writer_.get(), true);
      }
    }
  }
  return Reader(ctx);
}

base::Result<Lease> Pool::Writer(const base::Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  base::Error err = WaitFor(lock, writer_cv_, ctx, [&] { return closed_ || !writer_busy_; });
  if (!err.ok()) return err;
  if (closed_) return kErrClosed;
  if (writer_ == nullptr) {  // dropped earlier and not yet reopened
    base::Result<std::unique_ptr<Conn>> fresh = Conn::Open(path_);
    if (!fresh.ok()) return fresh.error();
    writer_ = std::move(*fresh);
    sqlite3_wal_hook(writer_->handle(), &Pool::OnWalCommit, this);
  }
  writer_busy_ = true;
  writer_->set_context(&ctx);
  return Lease(this, writer_.get(), true);
}

void Pool::Release(Conn* conn, bool writer, bool discard) {
  if (conn == nullptr) return;
  conn->set_context(nullptr);
  if (!writer) RollbackTx(*conn);  // a reader never keeps a read transaction open
  std::unique_ptr<Conn> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) discard = true;  // a connection given back after Close is closed
    if (writer) {
      if (discard) {
        dropped = std::move(writer_);
      } else {
        RollbackTx(*conn);
        writer_busy_ = false;
      }
    } else if (discard) {
      dropped.reset(conn);
      --open_readers_;
    } else {
      idle_.emplace_back(conn);
    }
  }
  if (writer && discard) {
    // A dropped writer is closed before the next one opens, so two writers of
    // this process never overlap.
    dropped.reset();
    std::lock_guard<std::mutex> lock(mu_);
    writer_busy_ = false;
  }
  // One connection came free, so one waiter can take it.
  if (writer) {
    writer_cv_.notify_one();
  } else {
    readers_cv_.notify_one();
  }
}

// ---- group commit ----

// A write's context once Exclusive held the writer while it was queued: its
// caller's deadline moved by that time, and cancelled with the caller's context.
struct Pool::Extended {
  Extended(const base::Context& caller, base::Context::Clock::time_point deadline)
      : free(base::Context::WithCancel(base::Context::Background())),
        ctx(base::Context::WithDeadline(free, deadline)),
        follow(caller.OnDone([&caller, c = free] {
          if (caller.Err().Is(base::kCanceled)) c.Cancel();
        })) {}
  base::Context free;
  base::Context ctx;
  base::Context::Registration follow;
};

struct Pool::PendingWrite {
  enum State : int { kWaiting, kSleeping, kLead, kDone };
  PendingWrite(const base::Context* caller, WriteFn fn, bool exclusive)
      : ctx(caller), caller(caller), fn(fn), exclusive(exclusive) {}
  const base::Context* ctx;  // the caller's, or extended
  const base::Context* caller;
  WriteFn fn;
  bool exclusive;
  std::chrono::nanoseconds paused_at{0};  // PausedLocked() when it was queued
  std::optional<Extended> extended;
  base::Error result;
  bool failed = false;  // result holds this write's own failure
  // Each caller waits on its own word, so a finished group wakes its callers
  // without them all contending for the queue's lock, and a woken caller has
  // no lock to take (and sleep on again) before it returns.
  std::atomic<int> state{kWaiting};

  // Gives the write the time Exclusive has held the writer since it was queued.
  void AllowFor(std::chrono::nanoseconds paused) {
    if (paused <= paused_at) return;
    const std::optional<base::Context::Clock::time_point> deadline = caller->Deadline();
    if (!deadline) return;
    extended.reset();
    extended.emplace(*caller, *deadline + (paused - paused_at));
    ctx = &extended->ctx;
  }

  // Publishes s (with result) to the caller, who may return at once; nothing
  // here touches this object after the exchange.
  void Set(State s) {
    if (state.exchange(s, std::memory_order_acq_rel) == kSleeping) platform::WakeOneOnWord(&state);
  }
  State Wait() {
    int s = state.load(std::memory_order_acquire);
    while (s == kWaiting || s == kSleeping) {
      if (s == kWaiting && !state.compare_exchange_weak(s, kSleeping, std::memory_order_acquire)) {
        continue;  // s was reloaded
      }
      platform::WaitOnWord(&state, kSleeping);
      s = state.load(std::memory_order_acquire);
    }
    return static_cast<State>(s);
  }
};

std::chrono::nanoseconds Pool::PausedLocked() const {
  const std::chrono::nanoseconds paused(paused_ns_.load(std::memory_order_relaxed));
  if (!paused_since_) return paused;
  return paused + (std::chrono::steady_clock::now() - *paused_since_);
}

void Pool::PassLead(std::size_t n) {
  PendingWrite* next = nullptr;
  {
    std::lock_guard<std::mutex> lock(wq_mu_);
    for (std::size_t i = 0; i < n; ++i) wq_.pop_front();
    if (!wq_.empty()) next = wq_.front();
  }
  if (next != nullptr) next->Set(PendingWrite::kLead);
}

base::Error Pool::Write(const base::Context& ctx, WriteFn fn) {
  PendingWrite self(&ctx, fn, false);
  bool lead = false;
  {
    std::lock_guard<std::mutex> lock(wq_mu_);
    self.paused_at = PausedLocked();
    wq_.push_back(&self);
    lead = wq_.size() == 1;
  }
  if (!lead && self.Wait() == PendingWrite::kDone) return std::move(self.result);

  // First in the queue: this caller leads the next group, and no Exclusive runs
  // until it is done.
  const std::chrono::nanoseconds paused(paused_ns_.load(std::memory_order_acquire));
  self.AllowFor(paused);
  if (Outrun()) Throttle(*self.ctx);
  base::Result<Lease> writer = Writer(*self.ctx);
  if (!writer.ok()) {
    PassLead(1);
    return writer.error();
  }
  std::array<PendingWrite*, kMaxGroup> batch;
  std::size_t n = 0;
  {
    std::lock_guard<std::mutex> lock(wq_mu_);
    for (PendingWrite* w : wq_) {
      if (n == kMaxGroup || w->exclusive) break;
      batch[n++] = w;
    }
  }
  for (std::size_t i = 1; i < n; ++i) batch[i]->AllowFor(paused);
  RunGroup(**writer, batch.data(), n);
  { Lease release = std::move(*writer); }
  PassLead(n);
  for (std::size_t i = 1; i < n; ++i) batch[i]->Set(PendingWrite::kDone);
  return std::move(self.result);
}

base::Error Pool::Exclusive(const base::Context& ctx,
                            const std::function<base::Error(Lease&)>& fn) {
  auto none = [](Conn&) { return base::Error(); };
  PendingWrite self(&ctx, none, true);
  bool lead = false;
  {
    std::lock_guard<std::mutex> lock(wq_mu_);
    wq_.push_back(&self);
    lead = wq_.size() == 1;
  }
  if (!lead) self.Wait();  // only ever woken to lead
  base::Result<Lease> writer = Writer(ctx);
  base::Error err;
  if (writer.ok()) {
    {
      std::lock_guard<std::mutex> lock(wq_mu_);
      paused_since_ = std::chrono::steady_clock::now();
    }
    err = fn(*writer);
    { Lease release = std::move(*writer); }
    std::lock_guard<std::mutex> lock(wq_mu_);
    paused_ns_.store(PausedLocked().count(), std::memory_order_release);
    paused_since_.reset();
  } else {
    err = writer.error();
  }
  PassLead(1);
  return err;
}

std::size_t Pool::queued() {
  std::lock_guard<std::mutex> lock(wq_mu_);
  return wq_.size();
}

namespace {

// Runs one write of a group with its caller's context. A throwing write fails
// alone; letting it escape would strand the queue.
base::Error CallWrite(Conn& conn, const base::Context* ctx, const WriteFn& fn) {
  base::Error err;
  conn.set_context(ctx);
  try {
    err = fn(conn);
  } catch (const std::exception& e) {
    err = base::Error::New(std::string("write failed: ") + e.what());
  } catch (...) {
    err = base::Error::New("write failed");
  }
  conn.set_context(nullptr);
  return err;
}

}  // namespace

// Each pass runs the writes not yet failed in one transaction, without a
// savepoint per write. The first failure (of a write, or of a part of one) rolls
// the whole transaction back and the group runs again without it, so no
// transaction that commits ever rolled back to a savepoint. Nearly every group
// succeeds whole in its first pass; each further pass fails at least one more
// write or part.
void Pool::RunGroup(Conn& conn, PendingWrite* const* batch, std::size_t n) {
  groups_.fetch_add(1, std::memory_order_relaxed);
  const base::Context* leader_ctx = conn.context();
  conn.set_context(nullptr);
  conn.set_in_group(true);
  for (bool again = true; again;) {
    again = false;
    if (base::Error err = conn.Run("BEGIN IMMEDIATE"); !err.ok()) {
      for (std::size_t i = 0; i < n; ++i) {
        if (!batch[i]->failed) batch[i]->result = err;
      }
      break;
    }
    conn.StartPass();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n && !again; ++i) {
      PendingWrite* w = batch[i];
      if (w->failed) continue;
      if (w->ctx->Done()) {
        w->result = w->ctx->Err();
        w->failed = true;
        conn.ForgetPartsAfter(i);
        continue;
      }
      conn.StartWrite(i);
      base::Error err = CallWrite(conn, w->ctx, w->fn);
      if (err.ok() && sqlite3_get_autocommit(conn.handle())) {
        // SQLite gave up the whole transaction (interrupt, I/O error, full disk).
        err = base::Error::New("write transaction rolled back");
      }
      if (!err.ok()) {
        w->result = std::move(err);
        w->failed = true;
        conn.ForgetPartsAfter(i);
        again = true;
      } else if (conn.part_failed()) {
        again = true;
      } else {
        w->result = {};
        ++kept;
      }
    }
    if (again || kept == 0) {
      RollbackTx(conn);
      continue;
    }
    if (base::Error err = conn.Run("COMMIT"); !err.ok()) {
      RollbackTx(conn);
      for (std::size_t i = 0; i < n; ++i) {
        if (!batch[i]->failed) batch[i]->result = err;
      }
    }
  }
  conn.set_in_group(false);
  conn.set_context(leader_ctx);
}

}  // namespace ledger::internal
