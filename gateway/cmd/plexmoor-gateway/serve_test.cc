/*
 * Tests the gateway's start-up and shutdown: privateDir modes, loading saved configuration from a
 * ledger, and whole serve runs inside this process. Running starts serve on an async thread, waits
 * up to ten seconds for the ready callback's address, and Stop cancels the context and collects
 * serve's result once. TempDir gives each test a fresh directory that is removed afterwards, and
 * Lines gathers log output from any thread under a mutex so tests can search it. Several tests
 * start a second serve against the same socket to check that it is refused without keeping its
 * port or touching the running gateway's files.
 */
#include "serve.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "httpapi/httpapi.h"
#include "httpapi/testing_test.h"

namespace gateway {
namespace {

namespace fs = std::filesystem;

// A mkdtemp directory under the system temp path; everything under it is removed on destruction,
// with errors ignored.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "plexmoor-serve-XXXXXX").string();
    // mkdtemp fills in the XXXXXX suffix inside tmpl's buffer and returns that buffer.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Joins name under the directory, e.g. dir / "home" gives path_ + "/home".
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Permission bits, including setuid, setgid and sticky, of path itself rather than a link target;
// 0 when lstat fails, which matches none of the expected modes.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Log lines collected from any thread.
class Lines {
 public:
  // Each call appends under the lock, so writes from request threads and the serving thread never
  // interleave within one write.
  Output AsOutput() {
    return [this](std::string_view s) {
      std::lock_guard<std::mutex> lock(mu_);
      text_.append(s);
      return base::Error();
    };
  }
  // Adapts the same appending Output to the logger's sink type.
  httpapi::Logger::Sink AsSink() {
    Output out = AsOutput();
    return [out](std::string_view s) { return out(s); };
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Home, socket and ledger sit in three separate subdirectories that do not exist yet, so serve
// must create run and data itself; port 0 lets the system pick a free port.
Config ConfigIn(const TempDir& dir) {
  Config cfg;
  cfg.Home = dir / "home";
  cfg.HTTPAddr = "127.0.0.1:0";
  cfg.Socket = dir / "run/gateway.sock";
  cfg.Ledger = dir / "data/ledger.sqlite";
  return cfg;
}

// A gateway serving in this process until Stop.
class Running {
 public:
  // ctx_ and lines_ are constructed before the body starts the thread that reads them.
  explicit Running(Config cfg) : ctx_(base::Context::WithCancel(base::Context::Background())) {
    std::promise<std::string> ready;
    std::future<std::string> addr = ready.get_future();
    // The promise is moved into the lambda, so serve's ready callback or a start-up error reaches
    // the future addr.
    done_ = std::async(std::launch::async, [this, cfg, r = std::move(ready)]() mutable {
      base::Error e = serve(ctx_, cfg, lines_.AsOutput(),
                            [&r](std::string_view a) { r.set_value(std::string(a)); });
      // A start-up failure becomes an exception on the future, so the wait below ends at once
      // instead of after ten seconds.
      if (!e.ok()) r.set_exception(std::make_exception_ptr(std::runtime_error(e.text())));
      return e;
    });
    // On a timeout or a start-up error addr_ stays empty; tests assert on that and print the log.
    if (addr.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
      try {
        addr_ = addr.get();
      } catch (const std::exception&) {
      }
    }
  }
  ~Running() { Stop(); }
  // Cancelling ends serve's wait; done_.get may run only once, so stopped_ keeps the first result
  // for later calls and for the destructor.
  base::Error Stop() {
    ctx_.Cancel();
    if (!stopped_) {
      stopped_ = true;
      result_ = done_.get();
    }
    return result_;
  }
  const std::string& addr() const { return addr_; }
  std::string log() { return lines_.text(); }

 private:
  base::Context ctx_;
  Lines lines_;
  std::future<base::Error> done_;
  std::string addr_;
  bool stopped_ = false;
  base::Error result_;
};

// True when a loopback TCP socket can bind port right now, i.e. no listener still holds it.
bool CanBind(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

int PortOf(const std::string& addr) { return std::atoi(addr.substr(addr.rfind(':') + 1).c_str()); }

// A provider row that the registry accepts.
provider::Config OpenAIConfig() {
  provider::Config cfg;
  cfg.Slug = "openai";
  cfg.Enabled = true;
  cfg.BaseURL = "https://api.openai.com/v1";
  cfg.Tier = "payg";
  cfg.Models = {"gpt-x"};
  return cfg;
}

// A path with missing parents is created, an existing 0755 directory is tightened to 0700, a
// regular file is refused, and a path below a file fails in the parent mkdir.
TEST(PrivateDir, CreatesAndLocksDown) {
  TempDir dir;
  fs::create_directory(dir / "open");
  fs::permissions(dir / "open", fs::perms(0755));
  std::ofstream(dir / "file") << "x";

  struct Case {
    const char* name;
    std::string path;
    std::string error;  // the error text starts with it; empty: success with mode 0700
  } cases[] = {
      {"new with parents", dir / "a/b/home", ""},
      {"existing 0755", dir / "open", ""},
      {"a file", dir / "file", (dir / "file") + " is not a directory"},
      {"below a file", dir / "file/home", "create home: mkdir " + (dir / "file")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error e = privateDir(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(e.ok()) << e.text();
      EXPECT_EQ(ModeOf(c.path), 0700u);
    } else {
      ASSERT_FALSE(e.ok());
      // rfind(prefix, 0) is 0 only when the error text starts with the expected prefix.
      EXPECT_EQ(e.text().rfind(c.error, 0), 0u) << e.text();
    }
  }
  // Parents made on the way keep their own mode, 0700 when new.
  EXPECT_EQ(ModeOf(dir / "a"), 0700u);
}

// One accepted and one refused provider row plus one routing profile are saved; restoreConfig must
// keep the accepted row, log a WARN for the other, and count providers=2 because the count is of
// the ledger's rows, while profiles=1 is what the store holds.
TEST(ReloadLedgerConfig, SkipsInvalidRowsAndCountsThem) {
  TempDir dir;
  auto db = ledger::DB::Open(dir / "ledger.sqlite");
  ASSERT_TRUE(db.ok()) << db.error().text();
  base::Context ctx = base::Context::Background();
  provider::Config good = OpenAIConfig();
  provider::Config bad = good;
  bad.Slug = "chatgpt";  // sign-in providers are refused by the registry
  ASSERT_TRUE((*db)->SaveProviderConfig(ctx, good).ok());
  ASSERT_TRUE((*db)->SaveProviderConfig(ctx, bad).ok());
  routing::Profile profile{"global", {{"", "openai", "gpt-x", "payg", false}}};
  ASSERT_TRUE((*db)->SaveRoutingProfiles(ctx, {profile}).ok());

  Lines lines;
  httpapi::Logger logger({lines.AsSink()});
  provider::Registry registry;
  routing::Store profiles;
  ASSERT_TRUE(restoreConfig(ctx, **db, registry, profiles, logger).ok());
  std::string log = lines.text();
  EXPECT_NE(log.find("level=WARN msg=\"skipped stored provider config\" err="), std::string::npos)
      << log;
  EXPECT_NE(log.find("msg=\"config loaded\" providers=2 profiles=1"), std::string::npos) << log;
  EXPECT_TRUE(registry.Get("openai").has_value());
  EXPECT_FALSE(registry.Get("chatgpt").has_value());

  // With the ledger attached as saver, a change is written through.
  good.Models = {"gpt-y"};
  // After restoreConfig the registry has the ledger as saver, so this Put must show up when the
  // ledger is read again; found reflects the last matching row read.
  ASSERT_TRUE(registry.Put("openai", good).ok());
  auto stored = (*db)->ProviderConfigs(ctx);
  ASSERT_TRUE(stored.ok());
  bool found = false;
  for (const auto& c : *stored) {
    if (c.Slug == "openai") found = c.Models == std::vector<std::string>{"gpt-y"};
  }
  EXPECT_TRUE(found);
  (void)(*db)->Close();
}

// Starts from a 0755 home to see serve tighten it, then checks the modes serve gives the parents
// it creates, the log file and the socket.
TEST(Serve, StartsLocksDownAndStops) {
  TempDir dir;
  Config cfg = ConfigIn(dir);
  fs::create_directory(cfg.Home);
  fs::permissions(cfg.Home, fs::perms(0755));
  Running gw(cfg);
  ASSERT_FALSE(gw.addr().empty()) << gw.log();
  EXPECT_EQ(ModeOf(cfg.Home), 0700u);
  EXPECT_EQ(ModeOf(dir / "run"), 0700u);
  EXPECT_EQ(ModeOf(dir / "data"), 0700u);
  EXPECT_EQ(ModeOf(cfg.Home + "/gateway.log"), 0600u);
  EXPECT_EQ(ModeOf(cfg.Socket), 0600u);
  EXPECT_TRUE(fs::is_socket(cfg.Socket));
  EXPECT_NE(gw.log().find("msg=listening http=" + gw.addr() + " socket=" + cfg.Socket),
            std::string::npos)
      << gw.log();

  // A second gateway on the same socket is refused and lets its port go.
  Config second = cfg;
  // A different home but the same socket path, so only the socket clash can refuse it.
  second.Home = dir / "home2";
  int port = 0;
  {
    // A free port to ask for.
    auto probe = httpapi::ListenLoopback("127.0.0.1:0");
    ASSERT_TRUE(probe.ok());
    // probe closes at the end of this block, leaving a port that was just free for the second
    // serve to ask for.
    port = PortOf(probe->Addr());
  }
  second.HTTPAddr = "127.0.0.1:" + std::to_string(port);
  Lines second_log;
  base::Error refused =
      serve(base::Context::Background(), second, second_log.AsOutput(), ReadyFunc());
  EXPECT_EQ(refused.text(), "another process is serving " + cfg.Socket);
  // serve opens the client listener before the socket, so a successful bind shows it closed that
  // listener when refused.
  EXPECT_TRUE(CanBind(port));
  EXPECT_TRUE(fs::is_socket(cfg.Socket)) << "the running gateway's socket stays";

  base::Error stopped = gw.Stop();
  EXPECT_TRUE(stopped.ok()) << stopped.text();
  std::string log = gw.log();
  EXPECT_NE(log.find("msg=stopped"), std::string::npos) << log;
  // Shutdown closes the peer listener, which removes the socket file.
  EXPECT_FALSE(fs::exists(cfg.Socket));
  // The redacting writer sends each line both to the log output and to gateway.log, so the file
  // must equal the collected text exactly.
  std::ifstream file(cfg.Home + "/gateway.log");
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, log) << "the file gets every line the log output gets";
}

// Seeds a ledger in the home with one provider, then writes fake staged files beside it; serve
// must delete the staged copy and its -journal, -shm and -wal companions, logging one INFO line
// each, and keep names that differ or sit in a subdirectory.
TEST(Serve, RemovesStagedRestoreFilesAKilledRestoreLeftInTheHome) {
  TempDir dir;
  Config cfg = ConfigIn(dir);
  // The ledger lives in the home here, alongside the staged files.
  cfg.Ledger = cfg.Home + "/ledger.sqlite";
  fs::create_directories(cfg.Home + "/backups");
  {
    // A ledger with one saved provider, to tell it apart from a new one.
    auto db = ledger::DB::Open(cfg.Ledger);
    ASSERT_TRUE(db.ok()) << db.error().text();
    ASSERT_TRUE((*db)->SaveProviderConfig(base::Context::Background(), OpenAIConfig()).ok());
    ASSERT_TRUE((*db)->Close().ok());
  }
  const std::string staged = cfg.Home + "/.restore-00ff00ff00ff00ff.sqlite";
  const std::vector<std::string> removed = {staged, staged + "-journal", staged + "-shm",
                                            staged + "-wal"};
  const std::vector<std::string> kept = {cfg.Home + "/.restore-x.sqlite", staged + ".bak",
                                         cfg.Home + "/backups/.restore-00ff00ff00ff00ff.sqlite"};
  for (const std::string& path : removed) std::ofstream(path) << "left by a killed restore";
  for (const std::string& path : kept) std::ofstream(path) << "not a staged copy";

  Running gw(cfg);
  ASSERT_FALSE(gw.addr().empty()) << gw.log();
  const std::string log = gw.log();
  for (const std::string& path : removed) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_NE(log.find("level=INFO msg=\"removed staged restore file\" path=" + path + "\n"),
              std::string::npos)
        << log;
  }
  for (const std::string& path : kept) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(fs::exists(path));
  }
  // A clean sweep logs no WARN at all, and providers=1 shows that the seeded ledger was opened
  // rather than a new one.
  EXPECT_EQ(log.find("level=WARN"), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"config loaded\" providers=1"), std::string::npos) << log;

  // A second gateway on the same home is refused before it touches what a restore
  // of the running one may have staged.
  std::ofstream(staged) << "staged by a running restore";
  // Same home and socket: serve refuses at the socket before it sweeps, so the staged file written
  // just above must survive.
  Config second = cfg;
  {
    auto probe = httpapi::ListenLoopback("127.0.0.1:0");
    ASSERT_TRUE(probe.ok());
    second.HTTPAddr = "127.0.0.1:" + std::to_string(PortOf(probe->Addr()));
  }
  Lines second_log;
  base::Error refused =
      serve(base::Context::Background(), second, second_log.AsOutput(), ReadyFunc());
  EXPECT_EQ(refused.text(), "another process is serving " + cfg.Socket);
  EXPECT_TRUE(fs::exists(staged));
  EXPECT_TRUE(gw.Stop().ok());
}

// With a finite hard limit of at least 1024 the soft limit is first lowered to 512 so serve's
// raise is visible; each server then gets a header line of over 64 KiB and must answer 431 and
// close, after which a new connection still gets 200.
TEST(Serve, RaisesTheDescriptorLimitAndOutlivesALongHeaderOnBothServers) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  const bool lowered = before.rlim_max != RLIM_INFINITY && before.rlim_max >= 1024;
  if (lowered) {
    rlimit low = before;
    low.rlim_cur = 512;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  }
  TempDir dir;
  Config cfg = ConfigIn(dir);
  Running gw(cfg);
  ASSERT_FALSE(gw.addr().empty()) << gw.log();
  if (lowered) {
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, before.rlim_max);
  }

  using httpapi::testing::Client;
  const std::string request =
      "GET /health HTTP/1.1\r\nHost: t\r\nX-A: " + std::string(65534, 'a') + "\r\n\r\n";
  struct Case {
    const char* name;
    std::function<Client()> dial;
  };
  const Case cases[] = {
      {"client API", [&] { return Client::TCP(PortOf(gw.addr())); }},
      {"management socket", [&] { return Client::Unix(cfg.Socket); }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c = tc.dial();
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.Send(request));
    // The server closes the connection after the 431; raw holds everything it sent before that.
    EXPECT_TRUE(c.WaitClosed());
    EXPECT_EQ(c.raw().rfind("HTTP/1.1 431 ", 0), 0u) << c.raw().substr(0, 80);
    // A fresh connection shows the server kept serving after the oversized request.
    Client next = tc.dial();
    EXPECT_EQ(next.Do("GET", "/health").status, 200);
  }
  EXPECT_TRUE(gw.Stop().ok());
  ::setrlimit(RLIMIT_NOFILE, &before);
}

// Each case breaks one input and expects serve to fail with an error that starts with the given
// prefix, and with no listening line, i.e. before both servers run.
TEST(Serve, StartUpFailures) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  std::ofstream(dir / "prices.json") << "not json";
  Config base_cfg = ConfigIn(dir);

  struct Case {
    const char* name;
    Config cfg;
    std::string prefix;  // the error text starts with it
  };
  Config home_file = base_cfg;
  home_file.Home = dir / "file";
  Config sock_file = base_cfg;
  sock_file.Socket = dir / "file";
  Config bad_prices = base_cfg;
  bad_prices.PriceTable = dir / "prices.json";
  Config bad_addr = base_cfg;
  bad_addr.HTTPAddr = "127.0.0.2:1";
  Case cases[] = {
      {"home is a file", home_file, (dir / "file") + " is not a directory"},
      {"socket path is a file", sock_file, (dir / "file") + " exists and is not a socket"},
      {"bad price table", bad_prices, ""},
      {"listen fails", bad_addr, "listen \"127.0.0.2:1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines;
    base::Error e = serve(base::Context::Background(), c.cfg, lines.AsOutput(), ReadyFunc());
    ASSERT_FALSE(e.ok());
    // An empty prefix, as for the price table, accepts any error text, so only the failure itself
    // is checked.
    EXPECT_EQ(e.text().rfind(c.prefix, 0), 0u) << e.text();
    EXPECT_EQ(lines.text().find("msg=listening"), std::string::npos);
  }
}

}  // namespace
}  // namespace gateway
