// The backup and restore routes: ledger copies confined to the gateway home,
// never the live ledger or its sidecar files, one at a time.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "base/time.h"
#include "mgmt/internal.h"

namespace mgmt::internal {

namespace {

using httpapi::Request;
using httpapi::ResponseWriter;

// homePath and notLiveLedger return these as they are, so their text is the 400 message clients
// see.
const base::Error errBadPath = base::Error::New("path must be a file path without '?' or NUL");
const base::Error errOutsideHome = base::Error::New("path must be inside the gateway home");
const base::Error errNoDir = base::Error::New("the directory for this path does not exist");
const base::Error errSymlink = base::Error::New("path must not be a symbolic link");
const base::Error errLiveLedger =
    base::Error::New("path is the live ledger or one of its sidecar files");

// One instance serves both routes, so the mutex also keeps a backup and a restore from
// overlapping.
struct backupRoutes {
  const BackupConfig* cfg;
  std::mutex mu;  // held for a whole backup or restore
};

// "<op> <path>: <reason>" with the reason in lower case, as file errors read.
base::Error pathError(std::string_view op, std::string_view path, int errnum) {
  // Lowers only a leading capital that is not followed by another, so "No such file or directory"
  // becomes "no such file or directory" but an acronym keeps its case.
  std::string reason = std::strerror(errnum);
  if (reason.size() > 1 && reason[0] >= 'A' && reason[0] <= 'Z' &&
      !(reason[1] >= 'A' && reason[1] <= 'Z')) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return base::Error::New(std::string(op) + " " + std::string(path) + ": " + reason);
}

// Lexical cleaning: "." and ".." elements and doubled separators removed.
std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  for (std::string_view part : base::Split(path, '/')) {
    if (part.empty() || part == ".") continue;
    // A ".." drops the element before it. With none, it is kept in a relative path ("a/../../b"
    // gives "../b") and dropped at the root ("/../x" gives "/x").
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // An empty result, as from "a/..", means the current directory.
  if (out.empty()) out = ".";
  return out;
}

// The path is cleaned after joining, so a name like "../x" can climb out of dir; callers that
// confine paths check the result.
std::string joinPath(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  joined += '/';
  joined += name;
  return cleanPath(joined);
}

// The parent directory and the last element of a clean path.
std::string dirOf(const std::string& path) {
  // On a clean path, "/a/b" gives "/a", "/a" gives "/" and a bare "b" gives ".".
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}
std::string baseOf(const std::string& path) {
  if (path == "/") return "/";
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Every symbolic link of path resolved; the error keeps errno's meaning in *errnum.
base::Result<std::string> evalSymlinks(const std::string& path, int* errnum = nullptr) {
  // realpath fails with ENOENT when any element is missing, which homePath uses to tell a missing
  // directory apart.
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) {
    if (errnum != nullptr) *errnum = errno;
    return pathError("realpath", path, errno);
  }
  return std::string(buf);
}

base::Result<std::string> absPath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return cleanPath(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return pathError("getcwd", path, errno);
  return joinPath(buf, path);
}

// The path made absolute with its parent's links resolved, and the last element
// resolved too when it exists.
base::Result<std::string> realPath(const std::string& path) {
  base::Result<std::string> abs = absPath(path);
  if (!abs.ok()) return abs.error();
  // Only the parent must exist; a last element not yet created, like a new backup file, is joined
  // on unresolved.
  base::Result<std::string> parent = evalSymlinks(dirOf(*abs));
  if (!parent.ok()) return parent.error();
  std::string joined = joinPath(*parent, baseOf(*abs));
  struct stat st {};
  if (::lstat(joined.c_str(), &st) == 0) return evalSymlinks(joined);
  return joined;
}

// Confines path to the home: the result lies strictly inside the resolved home,
// its parent's links resolved, and is not itself a symbolic link.
base::Result<std::string> homePath(const std::string& home, const std::string& path) {
  // A NUL would cut the C string short, so the file used could differ from the path checked.
  if (path.empty() || path.find('?') != std::string::npos || path.find('\0') != std::string::npos) {
    return errBadPath;
  }
  base::Result<std::string> root = realPath(home);
  if (!root.ok()) return base::Error::Wrap("resolve home: " + root.error().text(), root.error());
  // Relative paths start from the home, and cleaning is lexical before any link is resolved. So
  // "sub/../../x" climbs out even when sub does not exist.
  std::string p = path[0] == '/' ? cleanPath(path) : joinPath(home, path);
  int errnum = 0;
  base::Result<std::string> parent = evalSymlinks(dirOf(p), &errnum);
  // ENOENT gives errNoDir; any other resolution failure counts as outside the home.
  if (!parent.ok()) return errnum == ENOENT ? errNoDir : errOutsideHome;
  std::string target = joinPath(*parent, baseOf(p));
  // Requiring more than root plus a slash rejects the home itself: with home /h, "." joins to /h,
  // whose parent resolves to / and whose target is /h, not longer than "/h/".
  std::string prefix = *root == "/" ? "/" : *root + "/";
  if (target.size() <= prefix.size() || target.compare(0, prefix.size(), prefix) != 0) {
    return errOutsideHome;
  }
  struct stat st {};
  // lstat is used rather than resolving, so a link here is refused even when it points inside the
  // home.
  if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return errSymlink;
  return target;
}

// Refuses the live ledger and its sidecar files.
base::Error notLiveLedger(const std::string& ledger, const std::string& target) {
  base::Result<std::string> live = realPath(ledger);
  if (!live.ok()) return live.error();
  // Plain string comparison against the resolved live path; the sidecar names match whether or not
  // those files exist.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    if (target == *live + suffix) return errLiveLedger;
  }
  return {};
}

// The body {"path":"..."}; a blank body gives an empty path. The path comes back
// trimmed; nullopt once a 400 has been answered.
std::optional<std::string> readPathRequest(ResponseWriter& w, Request& r) {
  std::optional<std::string> body = ReadBody(w, r, maxBody);
  if (!body) return std::nullopt;
  // A body of whitespace only means no path: backup then picks its default file and restore
  // refuses.
  if (base::TrimSpace(*body).empty()) return std::string();
  std::string path;
  base::Result<base::json::Value> v = base::json::Parse(*body);
  // A JSON null passes on to ReadString along with objects; arrays, scalars and a path of another
  // type give the 400.
  if (!v.ok() || !(v->is_object() || v->is_null()) ||
      !base::json::ReadString(*v, "path", &path).ok()) {
    WriteBadRequest(w, "body must be {\"path\":\"...\"}");
    return std::nullopt;
  }
  return std::string(base::TrimSpace(path));
}

base::Error mkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", path, ENOTDIR);
  }
  std::string parent = dirOf(path);
  // Recursion stops at "." or "/", and an existing non-directory fails with ENOTDIR.
  if (parent != path && parent != "." && parent != "/") {
    if (base::Error err = mkdirAll(parent, mode); !err.ok()) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return pathError("mkdir", path, errno);
  return {};
}

// "20260101T000000.000Z": the UTC time with milliseconds, compact so that file
// names carry no ':'.
std::string backupStamp(base::Time t) {
  std::string stamp = base::FormatRFC3339Millis(t);
  std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });
  return stamp;
}

void backup(backupRoutes& b, ResponseWriter& w, Request& r) {
  std::optional<std::string> path = readPathRequest(w, r);
  if (!path) return;
  // The body is read before locking, so a slow client holds up no other backup or restore.
  std::lock_guard<std::mutex> lock(b.mu);
  const BackupConfig& cfg = *b.cfg;
  // The default name comes from the current millisecond; a second default backup in that same
  // millisecond would get the 409 below.
  if (path->empty()) {
    std::string dir = joinPath(cfg.Home, "backups");
    if (!mkdirAll(dir, 0700).ok())
      return WriteInternal(w, "could not create the backups directory");
    *path = joinPath(dir, "ledger-" + backupStamp(base::Now()) + ".sqlite");
  }
  base::Result<std::string> target = homePath(cfg.Home, *path);
  if (!target.ok()) return WriteBadRequest(w, target.error().text());
  if (base::Error err = notLiveLedger(cfg.Ledger, *target); !err.ok()) {
    return WriteBadRequest(w, err.text());
  }
  if (base::Error err = cfg.Store->Backup(r.context(), *target); !err.ok()) {
    // ErrExists is the only failure answered with 409.
    if (err.Is(ledger::ErrExists)) {
      return httpapi::WriteError(w, 409, "CONFLICT",
                                 "a file already exists at that path; backups never overwrite");
    }
    return WriteInternal(w, "could not write the backup");
  }
  // The written copy is opened and checked again, and its inspection is what the 201 reply
  // carries.
  base::Result<ledger::FileInfo> info = ledger::InspectFile(r.context(), *target);
  if (!info.ok() || info->Integrity != "ok") {
    return WriteInternal(w, "the backup failed its integrity check");
  }
  httpapi::WriteJSON(w, 201, [&](base::json::Writer& jw) { ledger::WriteJSON(jw, *info); });
}

void restore(backupRoutes& b, ResponseWriter& w, Request& r) {
  std::optional<std::string> path = readPathRequest(w, r);
  if (!path) return;
  // Restore has no default file, so a blank path is refused before locking.
  if (path->empty()) {
    return WriteBadRequest(
        w, "body must be {\"path\":\"...\"} naming a backup inside the gateway home");
  }
  std::lock_guard<std::mutex> lock(b.mu);
  const BackupConfig& cfg = *b.cfg;
  base::Result<std::string> target = homePath(cfg.Home, *path);
  if (!target.ok()) return WriteBadRequest(w, target.error().text());
  if (base::Error err = notLiveLedger(cfg.Ledger, *target); !err.ok()) {
    return WriteBadRequest(w, err.text());
  }
  struct stat st {};
  // homePath already refused a link as the last element; stat errors other than ENOENT are
  // answered as not a regular file.
  if (::stat(target->c_str(), &st) != 0) {
    if (errno == ENOENT) return httpapi::WriteError(w, 404, "NOT_FOUND", "no file at that path");
    return WriteBadRequest(w, "path must be a regular file");
  }
  if (!S_ISREG(st.st_mode)) return WriteBadRequest(w, "path must be a regular file");
  if (base::Error err = cfg.Store->Restore(r.context(), *target, cfg.Home); !err.ok()) {
    if (err.Is(ledger::ErrNotLedger)) {
      return WriteBadRequest(
          w, "the file is not an intact plexmoor ledger from this or an older gateway");
    }
    return WriteInternal(w, "could not restore the ledger");
  }
  // The registry's and the profile store's write locks are taken under the
  // backup mutex, never the other way round.
  if (cfg.Reload) {
    // A failed reload answers 500 but leaves the ledger restored.
    if (base::Error err = cfg.Reload(r.context()); !err.ok()) {
      return WriteInternal(w, "restored the ledger but could not reload its configuration");
    }
  }
  base::Result<ledger::RowCounts> rows = cfg.Store->TableCounts(r.context());
  if (!rows.ok()) return WriteInternal(w, "could not count restored rows");
  httpapi::WriteJSON(w, 200, [&](base::json::Writer& jw) {
    jw.BeginObject();
    jw.Key("restored_from");
    jw.String(*target);
    jw.Key("user_version");
    // The gateway's own schema constant, not a value read from the restored file.
    jw.Int(ledger::SchemaVersion);
    jw.Key("rows");
    jw.BeginObject();
    for (const auto& [name, n] : *rows) {
      jw.Key(name);
      jw.Int(n);
    }
    jw.EndObject();
    jw.EndObject();
  });
}

}  // namespace

void registerBackupRoutes(httpapi::Router& router, const BackupConfig* cfg) {
  if (cfg == nullptr || cfg->Store == nullptr) {
    router.Handle("POST", "/v1/backup", httpapi::NotImplemented);
    router.Handle("POST", "/v1/restore", httpapi::NotImplemented);
    return;
  }
  // The shared pointer gives both handlers one mutex. cfg is read through its pointer on each
  // request, so it must outlive the router, and later changes to its fields take effect.
  auto b = std::make_shared<backupRoutes>();
  b->cfg = cfg;
  router.Handle("POST", "/v1/backup", [b](ResponseWriter& w, Request& r) { backup(*b, w, r); });
  router.Handle("POST", "/v1/restore", [b](ResponseWriter& w, Request& r) { restore(*b, w, r); });
}

}  // namespace mgmt::internal
