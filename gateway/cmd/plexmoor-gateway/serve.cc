#include "serve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "fdlimit.h"
#include "httpapi/httpapi.h"
#include "mgmt/mgmt.h"
#include "secrets/secrets.h"

namespace gateway {
namespace {

// The errno text as the rest of the gateway prints it ("no such file or directory").
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) &&
      !std::isupper(static_cast<unsigned char>(s[1]))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

base::Error PathError(std::string_view op, const std::string& path, int err) {
  return base::Error::New(std::string(op) + " " + path + ": " + ErrnoText(err));
}

std::string Dir(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  std::size_t end = path.find_last_not_of('/', slash);
  if (end == std::string::npos) return "/";
  return path.substr(0, end + 1);
}

// Creates path and its missing parents with mode; an existing directory is fine.
base::Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Error();
    return PathError("mkdir", path, ENOTDIR);
  }
  std::string parent = Dir(path);
  if (parent != path && parent != "." && parent != "/") {
    if (base::Error e = MkdirAll(parent, mode); !e.ok()) return e;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return base::Error();
    }
    return PathError("mkdir", path, err);
  }
  return base::Error();
}

// gateway.log, which request threads may still write to while the main thread
// closes it at the very end; a line after the close is dropped.
class LogFile {
 public:
  explicit LogFile(int fd) : fd_(fd) {}
  ~LogFile() { Close(); }

  base::Error Write(std::string_view data) {
    std::lock_guard<std::mutex> lock(mu_);
    while (fd_ >= 0 && !data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return PathError("write", "gateway.log", errno);
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return base::Error();
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::mutex mu_;
  int fd_;
};

// Serve results of both serving threads; room for both, so neither ever blocks.
class ResultQueue {
 public:
  void Put(base::Error err) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      results_.push_back(std::move(err));
    }
    cv_.notify_all();
  }
  void Wake() { cv_.notify_all(); }
  // The first result, or nothing once ctx ends.
  std::optional<base::Error> Wait(const base::Context& ctx) {
    base::Context::Registration reg = ctx.OnDone([this] {
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !results_.empty() || ctx.Done(); });
    if (results_.empty()) return std::nullopt;
    return results_.front();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<base::Error> results_;
};

// The backup store may be the stores adapter or the ledger itself, whichever
// implements the interface.
template <class Stores, class DB>
mgmt::BackupStore* BackupStoreOf(Stores* stores, DB* db) {
  if constexpr (std::is_base_of_v<mgmt::BackupStore, Stores>) {
    return stores;
  } else if constexpr (std::is_base_of_v<mgmt::BackupStore, DB>) {
    return db;
  } else {
    (void)stores;
    (void)db;
    return nullptr;
  }
}

// Removes what restores killed part-way left staged in the home (the management
// API stages there), one line per file. A failure is only logged: the files are
// litter, and the ledger does not depend on them.
void SweepStagedRestores(const std::string& home, httpapi::Logger& logger) {
  base::Result<ledger::StagedRestores> swept = ledger::RemoveStagedRestores(home);
  if (!swept.ok()) {
    logger.Warn("could not list staged restore files", {{"err", swept.error()}});
    return;
  }
  for (const std::string& path : swept->Removed) {
    logger.Info("removed staged restore file", {{"path", path}});
  }
  for (const ledger::StagedRestores::Failure& f : swept->Failed) {
    logger.Warn("could not remove staged restore file", {{"path", f.Path}, {"err", f.Err}});
  }
}

// Stops one server within the shared deadline, forcibly once it has passed.
void StopServer(httpapi::Server& server, const base::Context& deadline) {
  if (!server.Shutdown(deadline).ok()) server.Close();
}

}  // namespace

base::Error privateDir(const std::string& path) {
  // Parents first, then the home itself, so that an existing file at the path is
  // reported as such below rather than as a failed mkdir.
  std::string parent = Dir(path);
  if (parent != path && parent != "." && parent != "/") {
    if (base::Error e = MkdirAll(parent, 0700); !e.ok()) {
      return base::Error::Wrap("create home: " + e.text(), e);
    }
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    base::Error e = PathError("mkdir", path, errno);
    return base::Error::Wrap("create home: " + e.text(), e);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  if (!S_ISDIR(st.st_mode)) return base::Error::New(path + " is not a directory");
  if (::chmod(path.c_str(), 0700) != 0) {
    base::Error e = PathError("chmod", path, errno);
    return base::Error::Wrap("chmod home: " + e.text(), e);
  }
  return base::Error();
}

base::Error reloadLedgerConfig(const base::Context& ctx, ledger::DB& db,
                               provider::Registry& registry, routing::Store& profiles,
                               httpapi::Logger& logger) {
  base::Result<std::vector<provider::Config>> configs = db.ProviderConfigs(ctx);
  if (!configs.ok()) {
    return base::Error::Wrap("load provider config: " + configs.error().text(), configs.error());
  }
  if (base::Error e = registry.Load(*configs); !e.ok()) {
    logger.Warn("skipped stored provider config", {{"err", secrets::Redact(e.text())}});
  }
  base::Result<std::vector<routing::Profile>> stored = db.RoutingProfiles(ctx);
  if (!stored.ok()) {
    return base::Error::Wrap("load routing profiles: " + stored.error().text(), stored.error());
  }
  if (base::Error e = profiles.Load(std::move(*stored)); !e.ok()) {
    logger.Warn("skipped stored routing profile", {{"err", secrets::Redact(e.text())}});
  }
  logger.Info("config loaded",
              {{"providers", configs->size()}, {"profiles", profiles.List().size()}});
  return base::Error();
}

base::Error restoreConfig(const base::Context& ctx, ledger::DB& db, provider::Registry& registry,
                          routing::Store& profiles, httpapi::Logger& logger) {
  if (base::Error e = reloadLedgerConfig(ctx, db, registry, profiles, logger); !e.ok()) return e;
  registry.SetSaver(&db);
  profiles.SetSaver(&db);
  return base::Error();
}

std::function<void(std::string_view, std::string_view)> upstreamDialLogger(
    httpapi::Logger& logger) {
  return [&logger](std::string_view addr, std::string_view via) {
    if (via.empty()) {
      logger.Info("upstream dial", {{"addr", addr}});
    } else {
      logger.Info("upstream dial", {{"addr", addr}, {"via", via}});
    }
  };
}

base::Error serve(const base::Context& ctx, const Config& cfg, const Output& log,
                  const ReadyFunc& ready) {
  // Every connection holds a descriptor; a low soft limit would refuse clients (and
  // the management socket with them) long before the system must. Best effort: a
  // limit that cannot be raised is served with as it is.
  (void)RaiseOpenFileLimit();

  // 1-3: home, parents, log file.
  if (base::Error e = privateDir(cfg.Home); !e.ok()) return e;
  for (const std::string* p : {&cfg.Socket, &cfg.Ledger}) {
    if (base::Error e = MkdirAll(Dir(*p), 0700); !e.ok()) return e;
  }
  const std::string log_path = cfg.Home + "/gateway.log";
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (log_fd < 0) {
    base::Error e = PathError("open", log_path, errno);
    return base::Error::Wrap("open log: " + e.text(), e);
  }
  LogFile log_file(log_fd);

  // 4: every line is redacted, then goes to the log output and the file.
  secrets::RedactingWriter redacting([&log, &log_file](std::string_view line) -> base::Error {
    if (log) (void)log(line);
    return log_file.Write(line);
  });
  httpapi::Logger logger({redacting.AsSink()});

  // 5-7: prices and the ledger.
  std::optional<ledger::Prices> prices;
  if (!cfg.PriceTable.empty()) {
    base::Result<ledger::Prices> loaded = ledger::LoadPrices(cfg.PriceTable);
    if (!loaded.ok()) return loaded.error();
    prices = std::move(*loaded);
  }
  base::Result<std::unique_ptr<ledger::DB>> opened = ledger::DB::Open(cfg.Ledger);
  if (!opened.ok()) return opened.error();
  std::unique_ptr<ledger::DB> db = std::move(*opened);
  // Closed on every way out, before the log file (destroyed after this guard).
  struct LedgerCloser {
    ledger::DB* db;
    ~LedgerCloser() {
      if (db != nullptr) (void)db->Close();
    }
  } ledger_closer{db.get()};
  if (prices) db->SetPrices(std::move(*prices));

  // 8: saved configuration, loaded before the ledger becomes the saver.
  provider::Registry registry;
  routing::Store profiles;
  if (base::Error e = restoreConfig(ctx, *db, registry, profiles, logger); !e.ok()) return e;

  // 9-10: listeners; the client listener closes with its object when the socket fails.
  base::Result<httpapi::Listener> client_ln = httpapi::ListenLoopback(cfg.HTTPAddr);
  if (!client_ln.ok()) return client_ln.error();
  base::Result<mgmt::PeerListener> peer = mgmt::Listen(cfg.Socket);
  if (!peer.ok()) {
    client_ln->Close();
    return peer.error();
  }
  const std::string client_addr = client_ln->Addr();
  // With the socket this process's own, no other gateway serves this home, and
  // this one runs no restore yet: any staged copy in the home is left over.
  SweepStagedRestores(cfg.Home, logger);

  // 11-13: keys, dialer, executor, router.
  secrets::Store keys;
  provider::Dialer dialer;
  if (cfg.DialMap) dialer.Map = *cfg.DialMap;
  dialer.OnDial = upstreamDialLogger(logger);
  if (!dialer.Map.empty()) {
    logger.Warn(
        "PLEXMOOR_TEST_DIAL_MAP is set: mapped hosts go to local mocks without TLS and other "
        "public dials are refused");
  }
  provider::Executor executor(&keys, &dialer);
  routing::Router router(&registry, &executor);
  router.Profiles = &profiles;
  router.Counts = std::make_shared<routing::Counter>();
  ledger::DB* ledger_db = db.get();
  router.Headroom = [ledger_db](const base::Context& c, std::string_view provider,
                                std::string_view tier, std::string_view plan,
                                base::Time now) -> std::optional<double> {
    ledger::Headroom h = ledger_db->PlanHeadroom(c, provider, tier, plan, now);
    if (!h.Known) return std::nullopt;
    return h.Score;
  };
  router.HasCredential = [&keys](std::string_view slug) { return keys.Has(slug); };

  // 14: the client API.
  httpapi::LedgerKeys verifier(*db);
  httpapi::LedgerUsage usage(*db);
  httpapi::LedgerReceipts receipts(*db);
  httpapi::RouterUpstream upstream(router);
  httpapi::Handler client_handler = httpapi::AccessLog(
      logger, "http",
      httpapi::NewHandler(&verifier, &upstream,
                          {httpapi::WithUsage(&usage, &logger), httpapi::WithReceipts(&receipts)}));

  // 15: the management API.
  mgmt::LedgerStores stores(db.get());
  mgmt::BackupConfig backup;
  backup.Home = cfg.Home;
  backup.Ledger = cfg.Ledger;
  backup.Store = BackupStoreOf(&stores, db.get());
  backup.Reload = [ledger_db, &registry, &profiles, &logger](const base::Context& c) {
    return reloadLedgerConfig(c, *ledger_db, registry, profiles, logger);
  };
  std::shared_ptr<const httpapi::Router> mgmt_routes =
      mgmt::NewHandler(&stores, &registry, &keys, &profiles, &stores,
                       {mgmt::WithBackup(&backup), mgmt::WithRuns(&stores),
                        mgmt::WithRoutePreview(&router), mgmt::WithReceipts(&stores)});
  httpapi::Handler mgmt_handler = httpapi::AccessLog(
      logger, "mgmt", [mgmt_routes](httpapi::ResponseWriter& w, httpapi::Request& r) {
        mgmt_routes->ServeHTTP(w, r);
      });

  // 16-17: both servers, each on its own thread. The server objects outlive their
  // threads, and their destruction waits for every connection thread, so no
  // request is left running when the ledger closes.
  httpapi::ServerOptions client_opts;
  client_opts.read_header_timeout = kReadHeaderTimeout;
  client_opts.error_log = &logger;
  httpapi::ServerOptions mgmt_opts = client_opts;
  const mgmt::PeerListener* peer_ln = &*peer;
  mgmt_opts.accept_check = [peer_ln](int fd) { return peer_ln->Allow(fd); };
  auto client_srv = std::make_unique<httpapi::Server>(std::move(client_handler), client_opts);
  auto mgmt_srv = std::make_unique<httpapi::Server>(std::move(mgmt_handler), mgmt_opts);
  httpapi::Listener mgmt_ln(peer->ReleaseFD(), peer->Addr());

  ResultQueue results;
  std::thread client_thread(
      [&results, srv = client_srv.get(), ln = std::move(*client_ln)]() mutable {
        results.Put(srv->Serve(std::move(ln)));
      });
  std::thread mgmt_thread([&results, srv = mgmt_srv.get(), ln = std::move(mgmt_ln)]() mutable {
    results.Put(srv->Serve(std::move(ln)));
  });

  // 18.
  logger.Info("listening", {{"http", client_addr}, {"socket", cfg.Socket}});
  if (ready) ready(client_addr);

  std::optional<base::Error> ended = results.Wait(ctx);

  // One deadline for both servers, not tied to the stop context.
  base::Context deadline = base::Context::WithTimeout(base::Context::Background(), shutdownGrace);
  StopServer(*client_srv, deadline);
  StopServer(*mgmt_srv, deadline);
  client_thread.join();
  mgmt_thread.join();
  peer->Close();  // removes the socket file
  logger.Info("stopped");

  client_srv.reset();
  mgmt_srv.reset();

  if (ended && !ended->ok() && !ended->Is(httpapi::kErrServerClosed)) return *ended;
  return base::Error();
}

}  // namespace gateway
