// The SQL layer under DB: connections with their settings and statement caches, a
// small reader pool and one writer connection behind a mutex. Private to ledger.
#ifndef PLEXMOOR_LEDGER_STORE_H_
#define PLEXMOOR_LEDGER_STORE_H_

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ledger::internal {

class Conn;

// A cached prepared statement in use. Bindings are 1-based, columns 0-based. The
// statement is reset and its bindings cleared when the Stmt goes away, so it can be
// taken again from the cache by the next caller on the same connection.
class Stmt {
 public:
  Stmt(Conn* conn, sqlite3_stmt* s) : conn_(conn), s_(s) {}
  Stmt(Stmt&& o) noexcept : conn_(o.conn_), s_(std::exchange(o.s_, nullptr)) {}
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  Stmt& Bind(int i, std::string_view v);
  Stmt& Bind(int i, const char* v) { return Bind(i, std::string_view(v)); }
  Stmt& Bind(int i, const std::string& v) { return Bind(i, std::string_view(v)); }
  Stmt& Bind(int i, std::int64_t v);
  Stmt& Bind(int i, int v) { return Bind(i, static_cast<std::int64_t>(v)); }
  Stmt& Bind(int i, bool v) { return Bind(i, static_cast<std::int64_t>(v ? 1 : 0)); }
  Stmt& Bind(int i, double v);
  Stmt& BindNull(int i);
  Stmt& Bind(int i, const std::optional<std::string>& v);
  Stmt& Bind(int i, const std::optional<double>& v);
  // Binds text without copying it: it must stay unchanged until the Stmt goes
  // away or the parameter is bound again.
  Stmt& BindView(int i, std::string_view v);
  Stmt& BindView(int i, const std::string& v) { return BindView(i, std::string_view(v)); }
  Stmt& BindView(int i, const std::optional<std::string>& v);

  // Steps once: true when a row is ready, false when done, or an error.
  base::Result<bool> Step();
  // Steps to the end, for statements that return no rows.
  base::Error Run();
  // Rows changed by the last Run.
  std::int64_t Changes() const;

  bool IsNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
  std::string Text(int col) const;
  std::string_view TextView(int col) const;
  std::optional<std::string> OptText(int col) const;
  std::int64_t Int(int col) const { return sqlite3_column_int64(s_, col); }
  double Double(int col) const { return sqlite3_column_double(s_, col); }
  std::optional<double> OptDouble(int col) const;

 private:
  Conn* conn_;
  sqlite3_stmt* s_;
};

// One SQLite connection, used by one thread at a time. The context of the current
// user is consulted by the progress handler, so a cancelled or expired context
// interrupts the statement in flight.
class Conn {
 public:
  // Opens the file (which must exist) and applies the connection settings.
  static base::Result<std::unique_ptr<Conn>> Open(const std::string& path);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The prepared statement for sql, parsed once per connection.
  base::Result<Stmt> Prepare(std::string_view sql);
  // Runs one or more statements without caching them.
  base::Error Exec(const char* sql);
  // Runs one statement through the statement cache (for the transaction
  // statements every write repeats).
  base::Error Run(std::string_view sql);

  // The error for a failed SQLite call: the context's error when the context ended
  // (the statement was interrupted), otherwise SQLite's message.
  base::Error ErrorFor(int rc) const;

  sqlite3* handle() const { return db_; }
  void set_context(const base::Context* ctx) { ctx_ = ctx; }
  const base::Context* context() const { return ctx_; }

  // While a group runs, a part of a write that fails is not rolled back to its
  // savepoint (once its pages have spilled into the log, that rollback breaks
  // the log): the failure is noted, the group's transaction is rolled back and
  // run again, and in that run the part returns its noted error without running.
  bool in_group() const { return in_group_; }
  void set_in_group(bool on) {
    in_group_ = on;
    noted_.clear();
  }
  // Starts a pass of the group (part_failed() is false again) and one write in it.
  void StartPass() { part_failed_ = false; }
  void StartWrite(std::size_t index) {
    write_ = index;
    part_ = 0;
  }
  // The noted failure of the write's next part, or null when it is to run.
  const base::Error* NextPart();
  void NotePartFailed(const base::Error& err);
  bool part_failed() const { return part_failed_; }
  // Forgets the noted parts of the writes after index, whose state changes once
  // the write at index no longer runs.
  void ForgetPartsAfter(std::size_t index);

 private:
  explicit Conn(sqlite3* db) : db_(db) {}
  static int OnProgress(void* self);

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  sqlite3* db_;
  const base::Context* ctx_ = nullptr;
  bool in_group_ = false;
  bool part_failed_ = false;
  std::size_t write_ = 0;
  int part_ = 0;
  struct NotedPart {
    std::size_t write;
    int part;
    base::Error err;
  };
  std::vector<NotedPart> noted_;
  std::unordered_map<std::string, sqlite3_stmt*, Hash, std::equal_to<>> cache_;
  // Statements found by the address of their text, which for the literals every
  // caller passes is the same on each call: a look here compares the text with
  // the cached key instead of hashing it. Keys live in cache_'s nodes, which
  // never move.
  struct Recent {
    const char* text = nullptr;
    const std::string* key = nullptr;
    sqlite3_stmt* stmt = nullptr;
  };
  static constexpr std::size_t kRecent = 64;
  std::array<Recent, kRecent> recent_{};
};

// Runs `sql` on conn and returns the first column of the first row as an integer.
base::Result<std::int64_t> QueryInt(Conn& conn, std::string_view sql);

class Pool;

// A borrowed callable run by the group commit on the writer connection. It may run
// more than once (when SQLite rolls back the whole group after a failure of
// another write), so it sets its outputs afresh on every run.
class WriteFn {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, WriteFn>>>
  WriteFn(F&& f)  // NOLINT(google-explicit-constructor): borrowed like a reference
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, Conn& c) -> base::Error {
          return (*static_cast<std::remove_reference_t<F>*>(o))(c);
        }) {}
  base::Error operator()(Conn& c) const { return call_(obj_, c); }

 private:
  void* obj_;
  base::Error (*call_)(void*, Conn&);
};

// What every ledger operation returns once the ledger has been closed.
extern const base::Error kErrClosed;  // "sql: database is closed"

// A connection taken from the pool for one operation; it is given back (with the
// context cleared) when the lease goes away. A writer lease also holds the
// process's writer mutex.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&& o) noexcept
      : pool_(std::exchange(o.pool_, nullptr)),
        conn_(std::exchange(o.conn_, nullptr)),
        writer_(o.writer_) {}
  Lease& operator=(Lease&&) = delete;
  ~Lease();
  Conn& operator*() const { return *conn_; }
  Conn* operator->() const { return conn_; }
  // Drops the connection instead of returning it (after an unrecoverable state).
  void Discard();

 private:
  friend class Pool;
  Lease(Pool* pool, Conn* conn, bool writer) : pool_(pool), conn_(conn), writer_(writer) {}
  Pool* pool_ = nullptr;
  Conn* conn_ = nullptr;
  bool writer_ = false;
};

// The connection pool: readers are opened on demand up to a small bound and kept;
// there is exactly one writer connection, so writes of this process queue on a
// mutex here instead of sleeping in SQLite's busy handler.
class Pool {
 public:
  static base::Result<std::unique_ptr<Pool>> Open(const std::string& path);
  ~Pool();

  // Closes idle connections at once and every leased one when it is given back;
  // from then on Reader and Writer fail with kErrClosed. Idempotent.
  void Close();

  // A reader connection; waits (within ctx) while all readers are busy.
  base::Result<Lease> Reader(const base::Context& ctx);
  // The writer connection, exclusively; waits within ctx.
  base::Result<Lease> Writer(const base::Context& ctx);
  // For one short read: the writer when it is idle and no write is queued, as
  // its page cache survives its own commits (a reader's is dropped after every
  // write), else a reader.
  base::Result<Lease> QuickReader(const base::Context& ctx);

  // Runs fn on the writer inside a transaction shared with the writes queued at
  // the same time (group commit): whichever caller is first in the queue runs
  // them all and commits once. When a write fails, the whole transaction is
  // rolled back and the group runs again without it (a rollback to a savepoint
  // could break the log once the write's pages had spilled into it). Returns
  // fn's result, or the commit's, only once the transaction holding fn's rows
  // has committed.
  base::Error Write(const base::Context& ctx, WriteFn fn);

  // Runs fn alone on the writer, in its turn among the queued writes, for work
  // that holds the writer for long (a restore). The writes queued behind it wait
  // for it whatever their deadlines: the time fn holds the writer is added to
  // the deadline of every write that was queued meanwhile. fn may discard the
  // lease. Returns fn's result.
  base::Error Exclusive(const base::Context& ctx, const std::function<base::Error(Lease&)>& fn);

  // For tests and measurement: checkpoints started, group commits run and groups
  // that waited for the checkpointer since the pool opened, and the writes now
  // queued or running in a group.
  std::int64_t checkpoints() const { return checkpoints_.load(std::memory_order_relaxed); }
  std::int64_t groups() const { return groups_.load(std::memory_order_relaxed); }
  std::int64_t throttled() const { return throttled_.load(std::memory_order_relaxed); }
  std::size_t queued();

  const std::string& path() const { return path_; }

 private:
  friend class Lease;
  explicit Pool(std::string path) : path_(std::move(path)) {}
  void Release(Conn* conn, bool writer, bool discard);
  struct PendingWrite;
  struct Extended;
  void RunGroup(Conn& conn, PendingWrite* const* batch, std::size_t n);
  // Wakes the write now first in the queue to lead, after the n before it left.
  void PassLead(std::size_t n);
  // What Exclusive has held the writer so far; wq_mu_ is held.
  std::chrono::nanoseconds PausedLocked() const;
  static int OnWalCommit(void* self, sqlite3* db, const char* db_name, int frames);
  void RunCheckpoints();
  // One round of the checkpointer on its connection; false when it is to be
  // tried again soon, true when nothing is left to do until the log grows.
  bool Checkpoint(Conn& conn);
  // Holds the writer for one checkpoint that copies the rest of the log (of
  // `frames`) and starts it over, cutting the file back a step while Cutting().
  bool Hold(Conn& conn, int frames);
  // Whether the writes have outrun the checkpointer, and waits a moment for it
  // once they have.
  bool Outrun() const;
  void Throttle(const base::Context& ctx);
  // The log file has grown past its bound, or its cut is not yet done.
  bool Cutting() const;
  // Forgets what held back the log before it started over.
  void StartedOver();
  std::int64_t LogBytes() const;
  // Waits on cv until pred holds or ctx ends; lock (of mu_) is held.
  template <class Pred>
  base::Error WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                      const base::Context& ctx, Pred pred);

  static constexpr int kMaxReaders = 8;
  // Most writes one commit holds, so a group's callers are not kept long.
  static constexpr std::size_t kMaxGroup = 128;
  std::string path_;
  std::mutex mu_;
  std::condition_variable readers_cv_;
  std::condition_variable writer_cv_;
  std::vector<std::unique_ptr<Conn>> idle_;  // idle readers
  int open_readers_ = 0;
  std::unique_ptr<Conn> writer_;
  bool writer_busy_ = false;
  bool closed_ = false;

  std::mutex wq_mu_;
  std::deque<PendingWrite*> wq_;  // queued group writes; the front one leads
  // The nanoseconds Exclusive has held the writer, written under wq_mu_ and
  // readable without it, and since when it holds it now (under wq_mu_).
  std::atomic<std::int64_t> paused_ns_{0};
  std::optional<std::chrono::steady_clock::time_point> paused_since_;

  std::mutex ckpt_mu_;
  std::condition_variable ckpt_cv_;
  std::condition_variable ckpt_done_cv_;  // a round of the checkpointer ended
  bool ckpt_wanted_ = false;
  bool ckpt_stop_ = false;
  // The log's frames when a reader or a large transaction was last noted to hold
  // it back, or -1 (see the checkpointer's policy).
  std::atomic<int> held_back_at_{-1};
  std::thread checkpointer_;
  // Log size at the last checkpoint request; touched only by the writer's hook.
  int ckpt_frames_ = 0;
  // Frames in the log after the writer's latest commit.
  std::atomic<int> log_frames_{-1};
  // The log's frames when a hold last gave up on a reader; no hold is tried again
  // until a pass has copied past them. Touched only by the checkpointer.
  int hold_gave_up_at_ = -1;
  int last_behind_ = 0;   // how far the latest pass left the log's end; likewise
  bool cutting_ = false;  // touched only by the checkpointer
  std::atomic<std::int64_t> checkpoints_{0};
  std::atomic<std::int64_t> groups_{0};
  std::atomic<std::int64_t> throttled_{0};
};

// Begins a write transaction with BEGIN IMMEDIATE on conn (the writer), runs fn(conn)
// returning base::Error, and commits; every failure rolls back. The rollback runs
// even when ctx has ended.
template <class Fn>
base::Error InTx(Conn& conn, const base::Context& ctx, Fn&& fn,
                 const char* begin = "BEGIN IMMEDIATE");

base::Error BeginTx(Conn& conn, const char* begin);

// Runs fn() as a part of the open transaction whose failure undoes fn's
// statements alone. Once SQLite has rolled the transaction back, fn does not
// run: its savepoint would be a transaction of its own, committed alone. In a
// group a failure is noted instead, and the group runs again without the part
// (see Conn::in_group); elsewhere fn runs in a nested savepoint.
template <class Fn>
base::Error InSavepoint(Conn& conn, Fn&& fn) {
  if (sqlite3_get_autocommit(conn.handle())) {
    return base::Error::New("write transaction rolled back");
  }
  if (conn.in_group()) {
    if (const base::Error* noted = conn.NextPart()) return *noted;
    base::Error err = fn();
    if (!err.ok()) conn.NotePartFailed(err);
    return err;
  }
  if (base::Error err = conn.Run("SAVEPOINT part"); !err.ok()) return err;
  base::Error err = fn();
  if (err.ok()) err = conn.Run("RELEASE part");
  if (!err.ok()) {
    sqlite3_exec(conn.handle(), "ROLLBACK TO part; RELEASE part", nullptr, nullptr, nullptr);
  }
  return err;
}
base::Error CommitTx(Conn& conn, const base::Context& ctx);
void RollbackTx(Conn& conn);

template <class Fn>
base::Error InTx(Conn& conn, const base::Context& ctx, Fn&& fn, const char* begin) {
  if (base::Error err = BeginTx(conn, begin); !err.ok()) return err;
  if (base::Error err = fn(conn); !err.ok()) {
    RollbackTx(conn);
    return err;
  }
  return CommitTx(conn, ctx);
}

// A list of strings as the JSON array a text column stores ("[]" when empty).
std::string EncodeStringArray(const std::vector<std::string>& items);
// Decodes a stored JSON array of strings (null reads as none, a null item as "").
base::Error DecodeStringArray(std::string_view text, std::vector<std::string>* out);

// "<prefix>: <cause>" wrapping cause, the ledger's form for step failures.
base::Error Wrapf(std::string_view prefix, const base::Error& cause);

}  // namespace ledger::internal

#endif  // PLEXMOOR_LEDGER_STORE_H_
