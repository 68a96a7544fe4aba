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

// WAL frames after which the checkpointer copies the log back into the file
// (SQLite's own automatic threshold).
constexpr int kCheckpointFrames = 1000;

// How soon the checkpointer tries again while the log is not yet copied back
// (a reader holds an old snapshot, or writes kept coming).
constexpr auto kCheckpointRetry = std::chrono::milliseconds(50);

// A log is started over only once every frame in it has been copied back, and a
// background pass, with its two disk syncs, takes longer than the writer's
// pauses under steady writes. So once the log holds this many frames (about
// 32 MiB) and a background pass has just copied all but the last frames, the
// checkpointer holds the writer for one short pass over those, with their syncs;
// the next write then starts the log over. Without it the log would grow for as
// long as the writes never pause.
constexpr int kCatchUpFrames = 8 * kCheckpointFrames;

// A log file larger than this is cut back once it has been wholly copied and no
// reader is left (after a long read let it grow); below it, the file keeps its
// size, as cutting it costs more in the writes that grow it again.
constexpr std::int64_t kMaxLogBytes = std::int64_t{48} << 20;

// Past this many frames (about 64 MiB) the writes have outrun the disk: a write
// that would start the next group first waits (a moment, at most
// kThrottleLimit) for the checkpointer's round to start the log over. Never
// when a reader held an old snapshot since the log last started over: then the
// log grows, and the frames it kept are copied while the writes go on.
constexpr int kHardFrames = 2 * kCatchUpFrames;
constexpr auto kThrottleLimit = std::chrono::seconds(2);

// Passes one round makes at most before it holds the writer for the last one.
constexpr int kCatchUpPasses = 3;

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
  p->log_frames_.store(frames, std::memory_order_release);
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
    ++rounds_;
    ckpt_done_cv_.notify_all();
  }
}

void Pool::Throttle(const base::Context& ctx) {
  const auto until = std::chrono::steady_clock::now() + kThrottleLimit;
  std::unique_lock<std::mutex> lock(ckpt_mu_);
  if (reader_on_log_) return;
  // The round under way may have begun before this write; the next one sees the
  // log as it stands.
  const std::int64_t want = rounds_ + 2;
  const std::int64_t starts = starts_;
  ckpt_wanted_ = true;
  ckpt_cv_.notify_one();
  while (rounds_ < want && starts_ == starts && !reader_on_log_ && !ckpt_stop_ && !ctx.Done() &&
         log_frames_.load(std::memory_order_acquire) >= kHardFrames &&
         std::chrono::steady_clock::now() < until) {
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

// A busy handler that gives up at once.
int NoWait(void*, int) { return 0; }

}  // namespace

std::int64_t Pool::LogBytes() const {
  struct stat st {};
  return ::stat((path_ + "-wal").c_str(), &st) == 0 ? st.st_size : 0;
}

bool Pool::Checkpoint(Conn& conn) {
  int log = 0;
  int copied = 0;
  int now = 0;
  for (int pass = 1, before = -1;; ++pass, before = copied) {
    if (PassiveCheckpoint(conn, &log, &copied) != SQLITE_OK) return false;
    if (log == 0) return true;  // cut back, and nothing written since
    now = log_frames_.load(std::memory_order_acquire);
    if (now < log) {  // the writer has started the log over since
      LogStartedOver();
      return true;
    }
    if (copied == now) break;  // no commit since the pass began
    // A pass copies up to the oldest snapshot still read (the writer's own, while
    // it commits): a pass that copies nothing more finds a reader on an old one.
    // Until it is done the log grows, and nobody waits for it.
    if (copied < log && copied == before) return ReaderOnLog();
    // Frames committed during the pass, and those it left to the writer's own
    // snapshot, are copied by the passes that follow the growth of the log.
    if (now < kCatchUpFrames) return copied == log || now > log;
    // The writer is held only for the last few frames. When the passes do not
    // get that close, the writes outrun the disk, and past kHardFrames the next
    // group waits for these passes instead.
    if (copied == log && now - copied <= kCheckpointFrames) break;
    if (pass == kCatchUpPasses) return false;
  }
  // A wholly copied log is started over by the next write.
  const bool caught_up = copied == now;
  if (caught_up && LogBytes() <= kMaxLogBytes) return true;

  base::Result<Lease> writer = Writer(base::Context::Background());
  if (!writer.ok()) return true;  // closed
  if (!caught_up) {
    // Writes never paused for a whole pass: this one copies what came during
    // the last, while no write can add to the log.
    if (PassiveCheckpoint(conn, &log, &copied) != SQLITE_OK) return false;
    if (copied < log) return ReaderOnLog();
  }
  if (log_frames_.load(std::memory_order_acquire) != copied || !StartOver(conn)) return false;
  LogStartedOver();
  return true;
}

void Pool::LogStartedOver() {
  std::lock_guard<std::mutex> lock(ckpt_mu_);
  reader_on_log_ = false;
  ++starts_;
}

bool Pool::ReaderOnLog() {
  std::lock_guard<std::mutex> lock(ckpt_mu_);
  reader_on_log_ = true;
  return false;
}

bool Pool::StartOver(Conn& conn) {
  // With every frame copied, these checkpoints copy and sync nothing: they take
  // the log's locks and make the next write start the log over, the truncating
  // one also cutting the file back. With the writer held, no write waits on the
  // lock; a reader still on the log would make them wait, so they give up
  // instead and a later round tries again.
  const int mode =
      LogBytes() > kMaxLogBytes ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_RESTART;
  sqlite3* db = conn.handle();
  sqlite3_busy_handler(db, &NoWait, nullptr);
  const int rc = sqlite3_wal_checkpoint_v2(db, "main", mode, nullptr, nullptr);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // A cut log holds no frame until the next commit.
  if (rc == SQLITE_OK && mode == SQLITE_CHECKPOINT_TRUNCATE) {
    log_frames_.store(0, std::memory_order_release);
  }
  return rc == SQLITE_OK;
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

struct Pool::PendingWrite {
  enum State : int { kWaiting, kSleeping, kLead, kDone };
  const base::Context* ctx;
  WriteFn fn;
  base::Error result;
  bool failed = false;  // result holds this write's own failure
  // Each caller waits on its own word, so a finished group wakes its callers
  // without them all contending for the queue's lock, and a woken caller has
  // no lock to take (and sleep on again) before it returns.
  std::atomic<int> state{kWaiting};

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

base::Error Pool::Write(const base::Context& ctx, WriteFn fn) {
  PendingWrite self{&ctx, fn, {}, false};
  bool lead = false;
  {
    std::lock_guard<std::mutex> lock(wq_mu_);
    wq_.push_back(&self);
    lead = wq_.size() == 1;
  }
  if (!lead && self.Wait() == PendingWrite::kDone) return std::move(self.result);

  // First in the queue: this caller leads the next group.
  if (log_frames_.load(std::memory_order_acquire) >= kHardFrames) Throttle(ctx);
  base::Result<Lease> writer = Writer(ctx);
  std::array<PendingWrite*, kMaxGroup> batch;
  std::size_t n = 0;
  PendingWrite* next = nullptr;
  if (!writer.ok()) {
    std::lock_guard<std::mutex> lock(wq_mu_);
    wq_.pop_front();
    if (!wq_.empty()) next = wq_.front();
  } else {
    {
      std::lock_guard<std::mutex> lock(wq_mu_);
      n = std::min(wq_.size(), kMaxGroup);
      std::copy_n(wq_.begin(), n, batch.begin());
    }
    RunGroup(**writer, batch.data(), n);
    { Lease release = std::move(*writer); }
    std::lock_guard<std::mutex> lock(wq_mu_);
    for (std::size_t i = 0; i < n; ++i) wq_.pop_front();
    if (!wq_.empty()) next = wq_.front();
  }
  if (next != nullptr) next->Set(PendingWrite::kLead);
  for (std::size_t i = 1; i < n; ++i) batch[i]->Set(PendingWrite::kDone);
  return writer.ok() ? std::move(self.result) : writer.error();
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
