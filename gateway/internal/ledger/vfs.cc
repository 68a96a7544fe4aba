// A thin layer over SQLite's default file layer that joins the writes of a
// transaction's log frames. SQLite writes each frame as two calls (its 24-byte
// header, then its page), so six pages made twelve system calls, each a point
// where the writer could be preempted. Here the frames of a transaction collect
// in memory while they come in that pattern, each next to the last, and reach
// the file with the header of the commit frame, inside that call (in writes of
// at most 64 KiB); its page follows on its own. A commit frame's header is written last of a
// transaction, both when its frames are appended and when their checksums are
// written again, so every frame is in the file before SQLite publishes it to
// readers, and a failed write fails the commit as before. Any other call on the
// log, or any other pattern, first passes on what is held. Frames held when the
// write lock is given up belong to a transaction that did not commit (it rolled
// back, or failed): they are dropped there, as later they could land on frames
// another connection has committed since. A log is cut back at most kMaxLogCut
// at a time (see CutLog). The database file passes through unchanged but for
// that look at its locks; other files are the default layer's own.
#include "ledger/vfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <new>
#include <string>

namespace ledger::internal {
namespace {

// The frame header of the write-ahead log: 4 bytes of page number, then 4 bytes
// of database size that are nonzero only on a transaction's commit frame.
constexpr int kFrameHeader = 24;
// Held frames of a transaction too large for memory are passed on at this size,
// in writes of at most kMaxWrite: the default layer takes no write of 128 KiB
// or more (it reports a full disk).
constexpr std::size_t kMaxHeld = std::size_t{1} << 20;
constexpr std::size_t kMaxWrite = std::size_t{64} << 10;

// The log's header, which names the frames after it valid.
constexpr int kLogHeader = 32;

std::atomic<std::int64_t> g_received{0};
std::atomic<std::int64_t> g_issued{0};
std::atomic<std::int64_t> g_largest_cut{0};

sqlite3_vfs* g_real = nullptr;

struct DbFile;

struct LogFile {
  sqlite3_file base;  // first: SQLite sees this
  sqlite3_file* real = nullptr;
  DbFile* db = nullptr;  // the database file of the same connection
  std::string held;      // frames not yet passed on, from held_at on
  sqlite3_int64 held_at = 0;
  bool want_page = false;  // the last held write was a frame header

  static LogFile& Of(sqlite3_file* f) { return *reinterpret_cast<LogFile*>(f); }
};

// A connection's database file, whose shared-memory locks include the log's write
// lock.
struct DbFile {
  sqlite3_file base;  // first: SQLite sees this
  sqlite3_file* real = nullptr;
  LogFile* log = nullptr;  // the connection's log while it is open

  static DbFile& Of(sqlite3_file* f) { return *reinterpret_cast<DbFile*>(f); }
};

// Where the default layer's file lives in the space SQLite gives each file.
constexpr std::size_t kRealOffset =
    (std::max(sizeof(LogFile), sizeof(DbFile)) + alignof(std::max_align_t) - 1) /
    alignof(std::max_align_t) * alignof(std::max_align_t);

// The write lock's slot among the log index's locks.
constexpr int kWriteLock = 0;

template <class F>
const sqlite3_io_methods& RealMethods(F& f) {
  return *f.real->pMethods;
}

int Issue(LogFile& f, const void* p, int n, sqlite3_int64 off) {
  g_issued.fetch_add(1, std::memory_order_relaxed);
  return RealMethods(f).xWrite(f.real, p, n, off);
}

int Flush(LogFile& f) {
  f.want_page = false;
  int rc = SQLITE_OK;
  for (std::size_t at = 0; at < f.held.size() && rc == SQLITE_OK; at += kMaxWrite) {
    const std::size_t n = std::min(kMaxWrite, f.held.size() - at);
    rc = Issue(f, f.held.data() + at, static_cast<int>(n),
               f.held_at + static_cast<sqlite3_int64>(at));
  }
  f.held.clear();
  return rc;
}

int Write(sqlite3_file* file, const void* p, int n, sqlite3_int64 off) {
  LogFile& f = LogFile::Of(file);
  g_received.fetch_add(1, std::memory_order_relaxed);
  const bool next_to_held =
      !f.held.empty() && off == f.held_at + static_cast<sqlite3_int64>(f.held.size());
  // The run goes on with the page of its last header, or with the next header.
  if (!(next_to_held && (f.want_page || n == kFrameHeader))) {
    if (int rc = Flush(f); rc != SQLITE_OK) return rc;
    if (n != kFrameHeader) return Issue(f, p, n, off);
    f.held_at = off;
  }
  const auto* bytes = static_cast<const unsigned char*>(p);
  f.held.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
  if (f.want_page) {
    f.want_page = false;
    return f.held.size() >= kMaxHeld ? Flush(f) : SQLITE_OK;
  }
  // A commit frame's header ends what SQLite writes before it publishes the
  // frames; a header written again to mend checksums has no page after it.
  if ((bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0) return Flush(f);
  f.want_page = true;
  return SQLITE_OK;
}

// SQLite cuts a log back while every connection waits for it (a truncating
// checkpoint), and freeing a file's blocks takes time in proportion to them:
// seconds for gigabytes where the file system discards what it frees. So a cut
// takes off at most kMaxLogCut, and the rest goes at the next cuts. SQLite asks
// for a cut only of what lies past the log's last valid frame, so leaving some of
// it is harmless, but for the header: a log whose header is left and whose
// frames are cut short would recover as an older state of the file. So before a
// cut that leaves frames behind a header SQLite meant to drop, the header is
// cleared, and on disk before the cut.
int CutLog(sqlite3_file* file, sqlite3_int64 size) {
  LogFile& f = LogFile::Of(file);
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  sqlite3_int64 now = 0;
  if (int rc = RealMethods(f).xFileSize(f.real, &now); rc != SQLITE_OK) return rc;
  if (now - size > kMaxLogCut) {
    if (size < kLogHeader) {
      static constexpr char kCleared[kLogHeader] = {};
      if (int rc = Issue(f, kCleared, kLogHeader, 0); rc != SQLITE_OK) return rc;
      if (int rc = RealMethods(f).xSync(f.real, SQLITE_SYNC_NORMAL); rc != SQLITE_OK) return rc;
    }
    size = now - kMaxLogCut;
  }
  std::int64_t largest = g_largest_cut.load(std::memory_order_relaxed);
  while (now - size > largest &&
         !g_largest_cut.compare_exchange_weak(largest, now - size, std::memory_order_relaxed)) {
  }
  return RealMethods(f).xTruncate(f.real, size);
}

// What is held when the transaction ends without its commit frame.
void Drop(LogFile& f) {
  f.held.clear();
  f.want_page = false;
}

int Close(sqlite3_file* file) {
  LogFile& f = LogFile::Of(file);
  // A commit passes its frames on before it returns, so what is left here never
  // committed.
  Drop(f);
  if (f.db != nullptr) f.db->log = nullptr;
  int closed = RealMethods(f).xClose(f.real);
  f.~LogFile();
  return closed;
}

// Every other call sees the file as written so far.
template <auto Method, class... Args>
int AfterFlush(sqlite3_file* file, Args... args) {
  LogFile& f = LogFile::Of(file);
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return (RealMethods(f).*Method)(f.real, args...);
}

// Calls that pass on as they are, on either kind of file.
template <class F, auto Method, class... Args>
int Pass(sqlite3_file* file, Args... args) {
  F& f = F::Of(file);
  return (RealMethods(f).*Method)(f.real, args...);
}

// Shared memory and mapping, which the default layer may lack.
template <class F>
int ShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  F& f = F::Of(file);
  if (RealMethods(f).iVersion < 2) return SQLITE_IOERR;
  return RealMethods(f).xShmMap(f.real, region, size, extend, out);
}
template <class F>
int ShmLock(sqlite3_file* file, int offset, int n, int flags) {
  F& f = F::Of(file);
  if (RealMethods(f).iVersion < 2) return SQLITE_IOERR;
  return RealMethods(f).xShmLock(f.real, offset, n, flags);
}
template <class F>
void ShmBarrier(sqlite3_file* file) {
  F& f = F::Of(file);
  if (RealMethods(f).iVersion >= 2) RealMethods(f).xShmBarrier(f.real);
}
template <class F>
int ShmUnmap(sqlite3_file* file, int remove) {
  F& f = F::Of(file);
  if (RealMethods(f).iVersion < 2) return SQLITE_OK;
  return RealMethods(f).xShmUnmap(f.real, remove);
}
template <class F>
int Fetch(sqlite3_file* file, sqlite3_int64 off, int n, void** out) {
  F& f = F::Of(file);
  *out = nullptr;
  if (RealMethods(f).iVersion < 3) return SQLITE_OK;
  return RealMethods(f).xFetch(f.real, off, n, out);
}
template <class F>
int Unfetch(sqlite3_file* file, sqlite3_int64 off, void* p) {
  F& f = F::Of(file);
  if (RealMethods(f).iVersion < 3) return SQLITE_OK;
  return RealMethods(f).xUnfetch(f.real, off, p);
}

// A mapping of the log sees it as written so far.
int LogFetch(sqlite3_file* file, sqlite3_int64 off, int n, void** out) {
  *out = nullptr;
  if (int rc = Flush(LogFile::Of(file)); rc != SQLITE_OK) return rc;
  return Fetch<LogFile>(file, off, n, out);
}

// The database file: every call passes on as it is, and giving up the write lock
// drops what the log holds.
int DbClose(sqlite3_file* file) {
  DbFile& f = DbFile::Of(file);
  if (f.log != nullptr) f.log->db = nullptr;
  int rc = RealMethods(f).xClose(f.real);
  f.~DbFile();
  return rc;
}

int DbShmLock(sqlite3_file* file, int offset, int n, int flags) {
  DbFile& f = DbFile::Of(file);
  if (f.log != nullptr && (flags & SQLITE_SHM_UNLOCK) != 0 && (flags & SQLITE_SHM_EXCLUSIVE) != 0 &&
      offset <= kWriteLock && kWriteLock < offset + n) {
    Drop(*f.log);
  }
  return ShmLock<DbFile>(file, offset, n, flags);
}

using M = sqlite3_io_methods;
const sqlite3_io_methods kDbMethods = {
    3,
    DbClose,
    Pass<DbFile, &M::xRead, void*, int, sqlite3_int64>,
    Pass<DbFile, &M::xWrite, const void*, int, sqlite3_int64>,
    Pass<DbFile, &M::xTruncate, sqlite3_int64>,
    Pass<DbFile, &M::xSync, int>,
    Pass<DbFile, &M::xFileSize, sqlite3_int64*>,
    Pass<DbFile, &M::xLock, int>,
    Pass<DbFile, &M::xUnlock, int>,
    Pass<DbFile, &M::xCheckReservedLock, int*>,
    Pass<DbFile, &M::xFileControl, int, void*>,
    Pass<DbFile, &M::xSectorSize>,
    Pass<DbFile, &M::xDeviceCharacteristics>,
    ShmMap<DbFile>,
    DbShmLock,
    ShmBarrier<DbFile>,
    ShmUnmap<DbFile>,
    Fetch<DbFile>,
    Unfetch<DbFile>,
};

const sqlite3_io_methods kLogMethods = {
    3,
    Close,
    AfterFlush<&M::xRead, void*, int, sqlite3_int64>,
    Write,
    CutLog,
    AfterFlush<&M::xSync, int>,
    AfterFlush<&M::xFileSize, sqlite3_int64*>,
    AfterFlush<&M::xLock, int>,
    AfterFlush<&M::xUnlock, int>,
    AfterFlush<&M::xCheckReservedLock, int*>,
    AfterFlush<&M::xFileControl, int, void*>,
    Pass<LogFile, &M::xSectorSize>,
    Pass<LogFile, &M::xDeviceCharacteristics>,
    ShmMap<LogFile>,
    ShmLock<LogFile>,
    ShmBarrier<LogFile>,
    ShmUnmap<LogFile>,
    LogFetch,
    Unfetch<LogFile>,
};

// Opens the default layer's file inside `file` behind an F with `methods`; null
// (with nothing left to close, as SQLite will not call Close either) when it
// did not open.
template <class F>
F* OpenWrapped(const char* name, sqlite3_file* file, int flags, int* out_flags,
               const sqlite3_io_methods* methods, int* rc) {
  F* f = new (file) F();
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealOffset);
  f->real->pMethods = nullptr;
  *rc = g_real->xOpen(g_real, name, f->real, flags, out_flags);
  if (f->real->pMethods == nullptr) {
    f->~F();
    file->pMethods = nullptr;
    if (*rc == SQLITE_OK) *rc = SQLITE_CANTOPEN;
    return nullptr;
  }
  file->pMethods = methods;  // Close runs even when the open failed
  return f;
}

int Open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  int rc = SQLITE_OK;
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0) {
    OpenWrapped<DbFile>(name, file, flags, out_flags, &kDbMethods, &rc);
    return rc;
  }
  if ((flags & SQLITE_OPEN_WAL) == 0) return g_real->xOpen(g_real, name, file, flags, out_flags);
  LogFile* f = OpenWrapped<LogFile>(name, file, flags, out_flags, &kLogMethods, &rc);
  if (f == nullptr) return rc;
  // SQLite names the log with a pointer from which it finds the database file of
  // the same connection.
  sqlite3_file* db = sqlite3_database_file_object(name);
  if (db != nullptr && db->pMethods == &kDbMethods) {
    f->db = &DbFile::Of(db);
    f->db->log = f;
  }
  return rc;
}

}  // namespace

const char* LedgerVFS() {
  static const char* const name = [] {
    g_real = sqlite3_vfs_find(nullptr);
    static sqlite3_vfs vfs;
    vfs.iVersion = g_real->iVersion < 3 ? g_real->iVersion : 3;
    vfs.szOsFile = static_cast<int>(kRealOffset) + g_real->szOsFile;
    vfs.mxPathname = g_real->mxPathname;
    vfs.zName = "plexmoor-ledger";
    vfs.xOpen = Open;
    // The rest is the default layer's, called as itself.
    vfs.xDelete = [](sqlite3_vfs*, const char* p, int sync) {
      return g_real->xDelete(g_real, p, sync);
    };
    vfs.xAccess = [](sqlite3_vfs*, const char* p, int flags, int* out) {
      return g_real->xAccess(g_real, p, flags, out);
    };
    vfs.xFullPathname = [](sqlite3_vfs*, const char* p, int n, char* out) {
      return g_real->xFullPathname(g_real, p, n, out);
    };
    vfs.xDlOpen = [](sqlite3_vfs*, const char* p) { return g_real->xDlOpen(g_real, p); };
    vfs.xDlError = [](sqlite3_vfs*, int n, char* out) { g_real->xDlError(g_real, n, out); };
    vfs.xDlSym = [](sqlite3_vfs*, void* h, const char* sym) {
      return g_real->xDlSym(g_real, h, sym);
    };
    vfs.xDlClose = [](sqlite3_vfs*, void* h) { g_real->xDlClose(g_real, h); };
    vfs.xRandomness = [](sqlite3_vfs*, int n, char* out) {
      return g_real->xRandomness(g_real, n, out);
    };
    vfs.xSleep = [](sqlite3_vfs*, int us) { return g_real->xSleep(g_real, us); };
    vfs.xCurrentTime = [](sqlite3_vfs*, double* out) { return g_real->xCurrentTime(g_real, out); };
    vfs.xGetLastError = [](sqlite3_vfs*, int n, char* out) {
      return g_real->xGetLastError(g_real, n, out);
    };
    if (vfs.iVersion >= 2) {
      vfs.xCurrentTimeInt64 = [](sqlite3_vfs*, sqlite3_int64* out) {
        return g_real->xCurrentTimeInt64(g_real, out);
      };
    }
    if (vfs.iVersion >= 3) {
      vfs.xSetSystemCall = [](sqlite3_vfs*, const char* n, sqlite3_syscall_ptr p) {
        return g_real->xSetSystemCall(g_real, n, p);
      };
      vfs.xGetSystemCall = [](sqlite3_vfs*, const char* n) {
        return g_real->xGetSystemCall(g_real, n);
      };
      vfs.xNextSystemCall = [](sqlite3_vfs*, const char* n) {
        return g_real->xNextSystemCall(g_real, n);
      };
    }
    sqlite3_vfs_register(&vfs, 0);
    return vfs.zName;
  }();
  return name;
}

LogWrites CountLogWrites() {
  return {g_received.load(std::memory_order_relaxed), g_issued.load(std::memory_order_relaxed),
          g_largest_cut.load(std::memory_order_relaxed)};
}

}  // namespace ledger::internal
