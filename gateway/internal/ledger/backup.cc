// Backup, inspection and restore of ledger files.
//
// Files to inspect or restore come from outside this process's own writes, so every
// connection that reads one runs in SQLite's defensive mode with an untrusted
// schema: a crafted file's views, triggers and defaults cannot call functions with
// side effects or write to the schema while it is checked, migrated or attached.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "ledger/file.h"
#include "ledger/ledger.h"
#include "ledger/schema.h"
#include "ledger/store.h"

namespace ledger {

namespace {

using internal::Conn;
using internal::Wrapf;

constexpr const char* kRestoreSchema = "restore_src";

std::string quoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// A relative name handed to SQLite must not read as a "file:" URI.
std::string sqlitePath(const std::string& path) {
  if (!path.empty() && path[0] != '/') return "./" + path;
  return path;
}

// A database file's own name ("") and the names of its sidecars, after it.
constexpr std::string_view kDBFileSuffixes[] = {"", "-wal", "-shm", "-journal"};

// Removes a database file and its sidecars, ignoring failures.
void removeDB(const std::string& path) {
  for (std::string_view suffix : kDBFileSuffixes) {
    ::unlink((path + std::string(suffix)).c_str());
  }
}

base::Error notLedger(const base::Error& cause) {
  return base::Error::Wrap(ErrNotLedger.text() + ": " + cause.text(), ErrNotLedger);
}

// Defensive mode and an untrusted schema; the settings are kept so that a shared
// connection can be put back as it was.
struct Hardening {
  int defensive = 0;
  int trusted = 1;
};
void harden(sqlite3* db) {
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
}
Hardening currentHardening(sqlite3* db) {
  Hardening h;
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, -1, &h.defensive);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, -1, &h.trusted);
  return h;
}
void setHardening(sqlite3* db, Hardening h) {
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, h.defensive, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, h.trusted, nullptr);
}

// The error of a failed SQLite call on db: the context's error when it ended (the
// progress handler interrupted the statement), otherwise SQLite's message.
base::Error sqliteError(sqlite3* db, int rc, const base::Context& ctx) {
  if ((rc & 0xff) == SQLITE_INTERRUPT && ctx.Done()) return ctx.Err();
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : nullptr;
  return base::Error::New(msg != nullptr && *msg != '\0' ? msg : sqlite3_errstr(rc));
}

// One statement prepared on db and finalized when it goes away.
class Query {
 public:
  Query(sqlite3* db, const base::Context& ctx) : db_(db), ctx_(ctx) {}
  ~Query() { sqlite3_finalize(s_); }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  base::Error Prepare(const std::string& sql) {
    if (ctx_.Done()) return ctx_.Err();
    int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &s_, nullptr);
    if (rc != SQLITE_OK) return sqliteError(db_, rc, ctx_);
    if (s_ == nullptr) return base::Error::New("empty statement");
    return {};
  }
  void Bind(int i, std::string_view v) {
    sqlite3_bind_text64(s_, i, v.data() == nullptr ? "" : v.data(), v.size(), SQLITE_TRANSIENT,
                        SQLITE_UTF8);
  }
  base::Result<bool> Step() {
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return sqliteError(db_, rc, ctx_);
  }
  std::string Text(int col) const {
    const unsigned char* p = sqlite3_column_text(s_, col);
    return p == nullptr ? std::string()
                        : std::string(reinterpret_cast<const char*>(p),
                                      static_cast<std::size_t>(sqlite3_column_bytes(s_, col)));
  }
  std::int64_t Int(int col) const { return sqlite3_column_int64(s_, col); }

 private:
  sqlite3* db_;
  const base::Context& ctx_;
  sqlite3_stmt* s_ = nullptr;
};

base::Error exec(sqlite3* db, const base::Context& ctx, const std::string& sql) {
  if (ctx.Done()) return ctx.Err();
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return sqliteError(db, rc, ctx);
  return {};
}

// The first column of the first row of sql, as text.
base::Result<std::string> queryText(sqlite3* db, const base::Context& ctx, const std::string& sql) {
  Query q(db, ctx);
  if (base::Error err = q.Prepare(sql); !err.ok()) return err;
  base::Result<bool> row = q.Step();
  if (!row.ok()) return row.error();
  if (!*row) return base::Error::New("no rows in result set");
  return q.Text(0);
}

base::Result<std::int64_t> queryInt(sqlite3* db, const base::Context& ctx, const std::string& sql) {
  Query q(db, ctx);
  if (base::Error err = q.Prepare(sql); !err.ok()) return err;
  base::Result<bool> row = q.Step();
  if (!row.ok()) return row.error();
  if (!*row) return base::Error::New("no rows in result set");
  return q.Int(0);
}

// The tables of a schema by name, SQLite's own left out.
base::Result<std::vector<std::string>> tableNames(sqlite3* db, const base::Context& ctx,
                                                  std::string_view schema) {
  Query q(db, ctx);
  if (base::Error err = q.Prepare("SELECT name FROM " + quoteIdent(schema) +
                                  ".sqlite_master WHERE type = 'table' AND "
                                  "substr(name, 1, 7) <> 'sqlite_' ORDER BY name");
      !err.ok()) {
    return err;
  }
  std::vector<std::string> names;
  for (;;) {
    base::Result<bool> row = q.Step();
    if (!row.ok()) return row.error();
    if (!*row) return names;
    names.push_back(q.Text(0));
  }
}

base::Result<RowCounts> tableCounts(sqlite3* db, const base::Context& ctx,
                                    std::string_view schema) {
  base::Result<std::vector<std::string>> names = tableNames(db, ctx, schema);
  if (!names.ok()) return names.error();
  RowCounts counts;
  for (const std::string& name : *names) {
    Query q(db, ctx);
    if (base::Error err =
            q.Prepare("SELECT count(*) FROM " + quoteIdent(schema) + "." + quoteIdent(name));
        !err.ok()) {
      return err;
    }
    base::Result<bool> row = q.Step();
    if (!row.ok()) return row.error();
    counts[name] = *row ? q.Int(0) : 0;
  }
  return counts;
}

// The column names of a table, in its column order.
base::Result<std::vector<std::string>> columnNames(sqlite3* db, const base::Context& ctx,
                                                   std::string_view schema,
                                                   std::string_view table) {
  Query q(db, ctx);
  if (base::Error err = q.Prepare("SELECT name FROM pragma_table_info(?1, ?2) ORDER BY cid");
      !err.ok()) {
    return err;
  }
  q.Bind(1, table);
  q.Bind(2, schema);
  std::vector<std::string> names;
  for (;;) {
    base::Result<bool> row = q.Step();
    if (!row.ok()) return row.error();
    if (!*row) return names;
    names.push_back(q.Text(0));
  }
}

// The columns that the live table and the staged table of the same name both
// have, in the live table's order.
base::Result<std::vector<std::string>> sharedColumns(sqlite3* db, const base::Context& ctx,
                                                     std::string_view table) {
  base::Result<std::vector<std::string>> live = columnNames(db, ctx, "main", table);
  if (!live.ok()) return live.error();
  base::Result<std::vector<std::string>> staged = columnNames(db, ctx, kRestoreSchema, table);
  if (!staged.ok()) return staged.error();
  std::vector<std::string> shared;
  for (const std::string& c : *live) {
    for (const std::string& s : *staged) {
      if (s == c) {
        shared.push_back(c);
        break;
      }
    }
  }
  return shared;
}

// Whether the staged table is declared exactly as the live table of the same name.
base::Result<bool> declaredAlike(sqlite3* db, const base::Context& ctx, std::string_view table) {
  Query q(db, ctx);
  if (base::Error err = q.Prepare(std::string("SELECT 1 FROM main.sqlite_master l JOIN ") +
                                  quoteIdent(kRestoreSchema) +
                                  ".sqlite_master s ON s.type = 'table' AND s.name = l.name AND "
                                  "s.sql = l.sql WHERE l.type = 'table' AND l.name = ?1");
      !err.ok()) {
    return err;
  }
  q.Bind(1, table);
  return q.Step();
}

// The statement that refills the emptied live table from the staged one, in the
// staged table's insertion order so that lists ordered by insertion come back as
// they were; empty when the two tables share no column. OR ROLLBACK, as a refill
// that fails is undone whole anyway: then no statement keeps a journal of the
// pages it changes, which here is held in memory and grows to the table's size.
// (It would override a column's own conflict clause; the ledger declares none.)
base::Result<std::string> refillStatement(sqlite3* db, const base::Context& ctx,
                                          const std::string& table) {
  const std::string into = "INSERT OR ROLLBACK INTO main." + quoteIdent(table);
  const std::string from = " FROM " + quoteIdent(kRestoreSchema) + "." + quoteIdent(table);
  base::Result<bool> alike = declaredAlike(db, ctx, table);
  if (!alike.ok()) return alike.error();
  if (*alike) {
    // SQLite copies a table declared alike into an empty one as it is stored,
    // the rows in rowid order with their rowids and then each index in its own
    // order, instead of inserting every key at its place in the indexes. It does
    // not check the rows again: the integrity check of the staged file has held
    // them to the same declaration. Should it copy row by row after all, NOT
    // INDEXED keeps that a scan in rowid order.
    return into + " SELECT *" + from + " NOT INDEXED";
  }
  base::Result<std::vector<std::string>> cols = sharedColumns(db, ctx, table);
  if (!cols.ok()) return cols.error();
  if (cols->empty()) return std::string();
  std::string list;
  for (const std::string& col : *cols) {
    if (!list.empty()) list += ", ";
    list += quoteIdent(col);
  }
  return into + " (" + list + ") SELECT " + list + from + " ORDER BY rowid";
}

// Switches the connection's foreign-key enforcement, which SQLite changes only
// outside a transaction (and otherwise ignores), and reads it back.
base::Error setForeignKeys(sqlite3* db, const base::Context& ctx, bool on) {
  if (base::Error err =
          exec(db, ctx, on ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF");
      !err.ok()) {
    return err;
  }
  base::Result<std::int64_t> now = queryInt(db, ctx, "PRAGMA foreign_keys");
  if (!now.ok()) return now.error();
  if ((*now != 0) != on) return base::Error::New("foreign key enforcement did not change");
  return {};
}

// Whether a row of the live tables names a parent key that no row holds.
base::Result<bool> keyWithoutParent(sqlite3* db, const base::Context& ctx) {
  Query q(db, ctx);
  if (base::Error err = q.Prepare("PRAGMA main.foreign_key_check"); !err.ok()) return err;
  return q.Step();
}

// A connection of its own on a file from outside, hardened, interrupted when ctx
// ends, closed when it goes away.
class FileConn {
 public:
  explicit FileConn(const base::Context& ctx) : ctx_(ctx) {}
  ~FileConn() { Close(); }
  FileConn(const FileConn&) = delete;
  FileConn& operator=(const FileConn&) = delete;

  // With keep_file, closing never checkpoints a log found beside the file into it.
  base::Error Open(const std::string& path, bool keep_file = false) {
    int rc = sqlite3_open_v2(sqlitePath(path).c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK) {
      base::Error err = sqliteError(db_, rc, ctx_);
      Close();
      return err;
    }
    sqlite3_extended_result_codes(db_, 0);
    harden(db_);
    if (keep_file) sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_busy_timeout(db_, 5000);
    sqlite3_progress_handler(db_, 1000, &FileConn::OnProgress, this);
    return {};
  }
  base::Error Close() {
    if (db_ == nullptr) return {};
    int rc = sqlite3_close(db_);
    if (rc != SQLITE_OK) {
      base::Error err = sqliteError(db_, rc, ctx_);
      sqlite3_close_v2(db_);
      db_ = nullptr;
      return err;
    }
    db_ = nullptr;
    return {};
  }
  sqlite3* handle() const { return db_; }

 private:
  static int OnProgress(void* self) { return static_cast<FileConn*>(self)->ctx_.Done() ? 1 : 0; }
  const base::Context& ctx_;
  sqlite3* db_ = nullptr;
};

// Copies source (its last element not followed when it is a symbolic link) into a
// new private file in dir and returns the new file's path.
base::Result<std::string> stageCopy(const std::string& source, const std::string& dir) {
  int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return internal::FileError("open", source, errno);
  std::string staged;
  int out = -1;
  for (int attempt = 0; attempt < 16; ++attempt) {
    staged = dir + "/" + internal::StagedRestoreName();
    out = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out >= 0 || errno != EEXIST) break;
  }
  if (out < 0) {
    base::Error err = internal::FileError("open", staged, errno);
    ::close(in);
    return Wrapf("stage restore", err);
  }
  ::fchmod(out, 0600);
  base::Error err;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = internal::FileError("read", source, errno);
      break;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t m = ::write(out, buf + off, static_cast<std::size_t>(n - off));
      if (m < 0 && errno == EINTR) continue;
      if (m < 0) {
        err = internal::FileError("write", staged, errno);
        break;
      }
      off += m;
    }
    if (!err.ok()) break;
  }
  ::close(in);
  if (::close(out) != 0 && err.ok()) err = internal::FileError("close", staged, errno);
  if (!err.ok()) {
    removeDB(staged);
    return Wrapf("stage restore", err);
  }
  return staged;
}

// Brings a staged copy to this build's schema as DB::Open does a ledger, on a
// hardened connection of its own.
base::Error upgradeStaged(const base::Context& ctx, const std::string& path) {
  base::Result<std::unique_ptr<Conn>> conn = Conn::Open(sqlitePath(path));
  if (!conn.ok()) return Wrapf("open ledger", conn.error());
  (*conn)->set_context(&ctx);
  harden((*conn)->handle());
  if (base::Error err = (*conn)->Exec(internal::kBaseSchema); !err.ok()) {
    return Wrapf("apply ledger schema", err);
  }
  if (base::Error err = internal::RelaxWindowUsed(**conn, ctx); !err.ok()) {
    return Wrapf("migrate ledger window table", err);
  }
  if (base::Error err = internal::Migrate(**conn, ctx); !err.ok()) {
    return Wrapf("migrate ledger", err);
  }
  // Back to a single file, so that attaching it needs no log of its own.
  if (base::Error err = (*conn)->Exec("PRAGMA journal_mode = DELETE"); !err.ok()) {
    return Wrapf("open ledger", err);
  }
  return {};
}

// Refills every live table from the staged file at path in one transaction on the
// writer connection; any failure leaves the live ledger as it was.
base::Error refill(internal::Lease& lease, const base::Context& ctx, const std::string& path) {
  Conn& conn = *lease;
  sqlite3* db = conn.handle();
  const Hardening saved = currentHardening(db);
  harden(db);
  {
    Query attach(db, ctx);
    base::Error err = attach.Prepare(std::string("ATTACH DATABASE ?1 AS ") + kRestoreSchema);
    if (err.ok()) {
      attach.Bind(1, sqlitePath(path));
      base::Result<bool> r = attach.Step();
      if (!r.ok()) err = r.error();
    }
    if (!err.ok()) {
      setHardening(db, saved);
      return notLedger(err);
    }
  }

  // Foreign keys are checked once, over the refilled tables, instead of on every
  // row: without enforcement SQLite empties a table at once rather than row by
  // row, and copies a table declared alike whole. Changed only outside the
  // transaction, they are put back below whatever happens.
  bool keys_changed = false;
  base::Error result = [&]() -> base::Error {
    base::Result<std::vector<std::string>> tables = tableNames(db, ctx, "main");
    if (!tables.ok()) return Wrapf("restore", tables.error());
    keys_changed = true;
    if (base::Error e = setForeignKeys(db, ctx, false); !e.ok()) return Wrapf("restore", e);
    if (base::Error e = internal::BeginTx(conn, "BEGIN IMMEDIATE"); !e.ok()) {
      return Wrapf("restore", e);
    }
    base::Error failed;
    for (std::size_t i = 0; failed.ok() && i < tables->size(); ++i) {
      const std::string& table = (*tables)[i];
      base::Result<std::string> insert = refillStatement(db, ctx, table);
      if (!insert.ok()) {
        failed = Wrapf("restore " + table, insert.error());
        break;
      }
      if (base::Error e = exec(db, ctx, "DELETE FROM main." + quoteIdent(table)); !e.ok()) {
        failed = Wrapf("restore " + table, e);
        break;
      }
      if (insert->empty()) continue;
      if (base::Error e = exec(db, ctx, *insert); !e.ok()) failed = Wrapf("restore " + table, e);
    }
    if (failed.ok()) {
      base::Result<bool> orphan = keyWithoutParent(db, ctx);
      if (!orphan.ok()) {
        failed = Wrapf("restore", orphan.error());
      } else if (*orphan) {
        // As SQLite words a deferred key that fails at commit.
        failed = Wrapf("restore", base::Error::New("FOREIGN KEY constraint failed"));
      }
    }
    if (!failed.ok()) {
      internal::RollbackTx(conn);
      return failed;
    }
    if (base::Error e = internal::CommitTx(conn, ctx); !e.ok()) return Wrapf("restore", e);
    return {};
  }();

  // The connection serves every later write, so the detach and the keys must be
  // put back even when ctx has ended; when either fails, the connection is
  // discarded instead of returning to the pool.
  const base::Context* held = conn.context();
  conn.set_context(nullptr);
  const bool keys_back =
      !keys_changed || setForeignKeys(db, base::Context::Background(), true).ok();
  int rc = sqlite3_exec(db, (std::string("DETACH DATABASE ") + kRestoreSchema).c_str(), nullptr,
                        nullptr, nullptr);
  conn.set_context(held);
  setHardening(db, saved);
  if (rc != SQLITE_OK || !keys_back) lease.Discard();
  return result;
}

// The refill holds the writer for as long as it takes; the writes that arrive
// meanwhile wait for it (their deadlines moved by its time) and then land in the
// ledger it leaves.
base::Error replaceFrom(internal::Pool& pool, const base::Context& ctx, const std::string& path) {
  bool ran = false;
  base::Error err = pool.Exclusive(ctx, [&](internal::Lease& lease) {
    ran = true;
    return refill(lease, ctx, path);
  });
  return ran || err.ok() ? err : Wrapf("restore", err);
}

}  // namespace

base::Result<FileInfo> InspectFile(const base::Context& ctx, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return internal::FileError("stat", path, errno);
  if (path.find('?') != std::string::npos) return ErrNotLedger;
  FileInfo info;
  info.Path = path;
  info.Bytes = static_cast<std::int64_t>(st.st_size);

  FileConn conn(ctx);
  if (base::Error err = conn.Open(path, true); !err.ok()) return notLedger(err);
  sqlite3* db = conn.handle();
  if (base::Error err = exec(db, ctx, "PRAGMA query_only = ON"); !err.ok()) return notLedger(err);
  base::Result<std::string> integrity = queryText(db, ctx, "PRAGMA integrity_check");
  if (!integrity.ok()) return notLedger(integrity.error());
  info.Integrity = std::move(*integrity);
  base::Result<std::int64_t> version = queryInt(db, ctx, "PRAGMA user_version");
  if (!version.ok()) return notLedger(version.error());
  info.UserVersion = *version;
  base::Result<RowCounts> rows = tableCounts(db, ctx, "main");
  if (!rows.ok()) return notLedger(rows.error());
  info.Rows = std::move(*rows);
  if (base::Error err = conn.Close(); !err.ok()) return notLedger(err);
  return info;
}

base::Error DB::Backup(const base::Context& ctx, const std::string& path) {
  if (path.find('?') != std::string::npos) {
    return base::Error::New("backup path must not contain '?'");
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return ErrExists;
    return Wrapf("create backup", internal::FileError("open", path, errno));
  }
  ::fchmod(fd, 0600);
  ::close(fd);

  base::Error err = [&]() -> base::Error {
    {
      base::Result<internal::Lease> lease = pool().Reader(ctx);
      if (!lease.ok()) return Wrapf("backup ledger", lease.error());
      base::Result<internal::Stmt> st = (*lease)->Prepare("VACUUM INTO ?1");
      if (!st.ok()) return Wrapf("backup ledger", st.error());
      st->Bind(1, sqlitePath(path));
      if (base::Error e = st->Run(); !e.ok()) return Wrapf("backup ledger", e);
    }
    FileConn copy(ctx);
    if (base::Error e = copy.Open(path); !e.ok()) return Wrapf("backup ledger", e);
    base::Result<std::string> mode = queryText(copy.handle(), ctx, "PRAGMA journal_mode = DELETE");
    if (!mode.ok() || *mode != "delete") {
      std::string text =
          "backup ledger: set journal mode: " + base::Quote(mode.ok() ? *mode : std::string()) +
          " " + (mode.ok() ? std::string("<nil>") : mode.error().text());
      return mode.ok() ? base::Error::New(std::move(text))
                       : base::Error::Wrap(std::move(text), mode.error());
    }
    return copy.Close();
  }();
  if (!err.ok()) removeDB(path);
  return err;
}

base::Result<RowCounts> DB::TableCounts(const base::Context& ctx) {
  base::Result<internal::Lease> lease = pool().Reader(ctx);
  if (!lease.ok()) return Wrapf("count rows", lease.error());
  base::Result<RowCounts> counts = tableCounts((*lease)->handle(), ctx, "main");
  if (!counts.ok()) return Wrapf("count rows", counts.error());
  return counts;
}

base::Error DB::Restore(const base::Context& ctx, const std::string& source,
                        const std::string& stagingDir) {
  base::Result<std::string> staged = stageCopy(source, stagingDir);
  if (!staged.ok()) return staged.error();
  struct Cleanup {
    std::string path;
    ~Cleanup() { removeDB(path); }
  } cleanup{*staged};

  base::Result<FileInfo> info = InspectFile(ctx, *staged);
  if (!info.ok()) return info.error();
  if (info->Integrity != "ok" || info->UserVersion < 0 || info->UserVersion > SchemaVersion) {
    return ErrNotLedger;
  }
  for (std::string_view table : internal::kV01Tables) {
    if (info->Rows.find(table) == info->Rows.end()) return ErrNotLedger;
  }
  if (base::Error err = upgradeStaged(ctx, *staged); !err.ok()) {
    if (ctx.Done()) return ctx.Err();
    return notLedger(err);
  }
  return replaceFrom(pool(), ctx, *staged);
}

void WriteJSON(base::json::Writer& w, const FileInfo& v) {
  w.BeginObject();
  w.Key("path");
  w.String(v.Path);
  w.Key("bytes");
  w.Int(v.Bytes);
  w.Key("user_version");
  w.Int(v.UserVersion);
  w.Key("integrity");
  w.String(v.Integrity);
  w.Key("rows");
  w.BeginObject();
  for (const auto& [name, n] : v.Rows) {
    w.Key(name);
    w.Int(n);
  }
  w.EndObject();
  w.EndObject();
}

// ---- staged copies that a killed restore left behind ----

namespace {

constexpr std::string_view kStagedPrefix = ".restore-";
constexpr std::size_t kStagedRandomBytes = 8;
constexpr std::string_view kStagedSuffix = ".sqlite";

// Whether name is one that StagedRestoreName makes, or a sidecar of one.
bool isStagedRestore(std::string_view name) {
  if (!base::HasPrefix(name, kStagedPrefix)) return false;
  name.remove_prefix(kStagedPrefix.size());
  const std::size_t digits = 2 * kStagedRandomBytes;
  if (name.size() < digits) return false;
  for (char c : name.substr(0, digits)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  name.remove_prefix(digits);
  if (!base::HasPrefix(name, kStagedSuffix)) return false;
  name.remove_prefix(kStagedSuffix.size());
  return std::find(std::begin(kDBFileSuffixes), std::end(kDBFileSuffixes), name) !=
         std::end(kDBFileSuffixes);
}

}  // namespace

std::string internal::StagedRestoreName() {
  return std::string(kStagedPrefix) + base::HexEncode(base::RandomBytes(kStagedRandomBytes)) +
         std::string(kStagedSuffix);
}

base::Result<StagedRestores> RemoveStagedRestores(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return internal::FileError("open", dir, errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return internal::FileError("open", dir, err);
  }
  // The whole listing first, so that a failed read removes nothing.
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      const int err = errno;
      if (err == 0) break;
      ::closedir(d);
      return internal::FileError("read", dir, err);
    }
    if (isStagedRestore(e->d_name)) names.emplace_back(e->d_name);
  }
  std::sort(names.begin(), names.end());

  StagedRestores out;
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    // A restore creates its file exclusively, which never goes through a link, so a
    // link of such a name is not one of ours: it stays, and so does what it points
    // at. unlinkat never follows a link either, should one replace the file after
    // this check.
    struct stat st {};
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      out.Failed.push_back({path, internal::FileError("stat", path, errno)});
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    if (::unlinkat(::dirfd(d), name.c_str(), 0) != 0) {
      out.Failed.push_back({path, internal::FileError("remove", path, errno)});
      continue;
    }
    out.Removed.push_back(path);
  }
  ::closedir(d);
  return out;
}

}  // namespace ledger
