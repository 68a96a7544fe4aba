// The built plexmoor-gateway driven from outside, as a user would: a temporary
// home, a free client port and the test dial map pointing the real provider hosts
// at mock upstreams served here on 127.0.0.1.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "httpapi/httpapi.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The gateway's shutdown budget.
constexpr auto kShutdownGrace = 5s;

constexpr const char* kOpenAIKey = "sk-e2e-openai-0123456789abcdef";
constexpr const char* kAnthropicKey = "sk-ant-e2e-0123456789abcdef";

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Polls cond every 20 ms until it holds or the deadline passes.
bool Eventually(const std::function<bool()>& cond, Clock::duration limit = 10s) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

int FreePort() {
  auto ln = httpapi::ListenLoopback("127.0.0.1:0");
  if (!ln.ok()) return 0;
  return std::atoi(ln->Addr().substr(ln->Addr().rfind(':') + 1).c_str());
}

// ---- HTTP client ----

struct Reply {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string error;
};

struct Call {
  std::string method = "GET";
  std::string url;
  std::string body;
  std::vector<std::string> headers;
  std::string unix_socket;
  long timeout_ms = 10000;
  std::function<void()> on_first_byte;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* p = static_cast<std::pair<Reply*, Call*>*>(user);
  if (p->first->body.empty() && p->second->on_first_byte) p->second->on_first_byte();
  p->first->body.append(data, size * n);
  return size * n;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  std::string line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    static_cast<Reply*>(user)->headers[name] = value;
  }
  return size * n;
}

Reply Do(Call call) {
  Reply reply;
  CURL* c = curl_easy_init();
  std::pair<Reply*, Call*> sink{&reply, &call};
  curl_easy_setopt(c, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  if (call.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (!call.body.empty() || call.method == "POST" || call.method == "PUT") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, call.body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body.size()));
  }
  curl_slist* hs = nullptr;
  hs = curl_slist_append(hs, "Content-Type: application/json");
  hs = curl_slist_append(hs, "Expect:");
  for (const auto& h : call.headers) hs = curl_slist_append(hs, h.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hs);
  if (!call.unix_socket.empty()) {
    curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, call.unix_socket.c_str());
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, call.timeout_ms);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) reply.error = curl_easy_strerror(rc);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(hs);
  curl_easy_cleanup(c);
  return reply;
}

std::string Str(const base::json::Value& v, std::string_view name) {
  const base::json::Value* m = v.FindExact(name);
  return m != nullptr && m->is_string() ? m->str() : "";
}

// ---- mock upstreams ----

// One provider's mock: answers its dialect's endpoint, 429 for the model
// "gpt-busy", a slow stream for "gpt-slow"; counts requests and keeps the last
// authorization header seen.
class MockUpstream {
 public:
  explicit MockUpstream(bool anthropic) : anthropic_(anthropic) {
    auto ln = httpapi::ListenLoopback("127.0.0.1:0");
    addr_ = ln->Addr();
    server_ = std::make_unique<httpapi::Server>(
        [this](httpapi::ResponseWriter& w, httpapi::Request& r) { Handle(w, r); });
    thread_ =
        std::thread([this, l = std::move(*ln)]() mutable { (void)server_->Serve(std::move(l)); });
  }
  ~MockUpstream() {
    server_->Close();
    thread_.join();
  }
  const std::string& addr() const { return addr_; }
  int requests() const { return requests_.load(); }
  std::string auth() {
    std::lock_guard<std::mutex> lock(mu_);
    return auth_;
  }

 private:
  void Handle(httpapi::ResponseWriter& w, httpapi::Request& r) {
    ++requests_;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auth_ = std::string(r.Header(anthropic_ ? "x-api-key" : "Authorization"));
      if (auth_.empty()) auth_ = std::string(r.Header("Authorization"));
    }
    auto body = r.ReadBody(1 << 20);
    auto json = base::json::Parse(body.ok() ? *body : "");
    std::string model = json.ok() ? Str(*json, "model") : "";
    const base::json::Value* stream = json.ok() ? json->FindExact("stream") : nullptr;
    bool streaming = stream != nullptr && stream->is_bool() && stream->boolean();
    w.header().Set("Content-Type", "application/json");
    if (model == "gpt-busy") {
      w.WriteHeader(429);
      (void)w.Write(R"({"error":{"message":"slow down","type":"rate_limit"}})");
      return;
    }
    if (anthropic_) {
      (void)w.Write(R"({"id":"msg_1","type":"message","role":"assistant","model":")" + model +
                    R"(","content":[{"type":"text","text":"hello from anthropic"}],)"
                    R"("stop_reason":"end_turn","usage":{"input_tokens":6,"output_tokens":4}})");
      return;
    }
    if (!streaming) {
      (void)w.Write(R"({"id":"chatcmpl-1","object":"chat.completion","created":1,"model":")" +
                    model +
                    R"(","choices":[{"index":0,"message":{"role":"assistant","content":"hello )"
                    R"(from openai"},"finish_reason":"stop"}],)"
                    R"("usage":{"prompt_tokens":5,"completion_tokens":3,"total_tokens":8}})");
      return;
    }
    w.header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    auto chunk = [&](std::string_view delta) {
      std::string data = R"(data: {"id":"chatcmpl-2","object":"chat.completion.chunk",)"
                         R"("created":1,"model":")" +
                         model + R"(","choices":[{"index":0,"delta":{"content":")" +
                         std::string(delta) + R"("},"finish_reason":null}]})" + "\n\n";
      return w.Write(data).ok() && httpapi::FlushResponse(w).ok();
    };
    // The slow stream goes on (bounded) until the client side goes away; the
    // endless one sends a chunk every millisecond and never ends by itself
    // (bounded in time).
    if (model == "gpt-endless") {
      auto until = Clock::now() + 60s;
      for (int i = 0; Clock::now() < until; ++i) {
        if (!chunk(i == 0 ? "hel" : "lo") || !r.context().SleepFor(1ms)) return;
      }
      return;
    }
    int parts = model == "gpt-slow" ? 300 : 2;
    for (int i = 0; i < parts; ++i) {
      if (!chunk(i == 0 ? "hel" : "lo")) return;
      if (model == "gpt-slow" && !r.context().SleepFor(100ms)) return;
    }
    (void)w.Write(R"(data: {"id":"chatcmpl-2","object":"chat.completion.chunk","created":1,)"
                  R"("model":")" +
                  model +
                  R"(","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
                  "\n\n"
                  R"(data: {"id":"chatcmpl-2","object":"chat.completion.chunk","created":1,)"
                  R"("model":")" +
                  model +
                  R"(","choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2,)"
                  R"("total_tokens":7}})"
                  "\n\ndata: [DONE]\n\n");
  }

  bool anthropic_;
  std::string addr_;
  std::unique_ptr<httpapi::Server> server_;
  std::thread thread_;
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::string auth_;
};

// ---- the gateway process ----

class Gateway {
 public:
  Gateway(const std::string& home, int port, const std::string& dial_map,
          const std::string& socket = "")
      : home_(home), port_(port) {
    socket_ = socket.empty() ? home + "/gateway.sock" : socket;
    stderr_path_ = home + ".stderr." + std::to_string(port);
    // The environment is built before fork: the child only execs.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env.erase("PLEXMOOR_LEDGER");
    env.erase("PLEXMOOR_PRICE_TABLE");
    env["PLEXMOOR_HOME"] = home;
    env["PLEXMOOR_HTTP_ADDR"] = "127.0.0.1:" + std::to_string(port);
    env["PLEXMOOR_SOCKET"] = socket_;
    env["PLEXMOOR_TEST_DIAL_MAP"] = dial_map;
    std::vector<std::string> kvs;
    for (const auto& [k, v] : env) kvs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& kv : kvs) envp.push_back(kv.data());
    envp.push_back(nullptr);
    std::string bin = PLEXMOOR_GATEWAY_BIN;
    std::string cmd = "serve";
    char* argv[] = {bin.data(), cmd.data(), nullptr};
    int err_fd = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(err_fd, STDERR_FILENO);
      ::dup2(null_fd, STDIN_FILENO);
      ::dup2(null_fd, STDOUT_FILENO);
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    ::close(err_fd);
    ::close(null_fd);
  }
  ~Gateway() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Waits for "listening" (or for the process to end).
  bool WaitReady() {
    return Eventually([&] {
             return stderr_text().find("msg=listening") != std::string::npos || Exited();
           }) &&
           !Exited();
  }
  bool Exited() {
    if (status_) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    return status_.has_value();
  }
  // The exit status, or -1 when the process has not ended within limit.
  int Wait(Clock::duration limit = 10s) {
    if (!Eventually([&] { return Exited(); }, limit)) return -1;
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
  }
  void Signal(int sig) { ::kill(pid_, sig); }

  std::string stderr_text() const { return ReadFile(stderr_path_); }
  std::string log_text() const { return ReadFile(home_ + "/gateway.log"); }
  const std::string& socket() const { return socket_; }
  std::string client_url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  Reply Mgmt(std::string method, std::string path, std::string body = "") {
    Call c;
    c.method = std::move(method);
    c.url = "http://localhost" + path;
    c.body = std::move(body);
    c.unix_socket = socket_;
    return Do(c);
  }
  Reply Client(std::string method, std::string path, std::string body, const std::string& key) {
    Call c;
    c.method = std::move(method);
    c.url = client_url(path);
    c.body = std::move(body);
    if (!key.empty()) c.headers.push_back("Authorization: Bearer " + key);
    return Do(c);
  }

 private:
  std::string home_;
  int port_;
  std::string socket_;
  std::string stderr_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

class GatewayE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "plexmoor-e2e-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    home_ = root_ + "/home";
    dial_map_ =
        "api.openai.com:443=" + openai_.addr() + ",api.anthropic.com:443=" + anthropic_.addr();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::unique_ptr<Gateway> Start(int port = 0) {
    auto gw = std::make_unique<Gateway>(home_, port == 0 ? FreePort() : port, dial_map_);
    EXPECT_TRUE(gw->WaitReady()) << gw->stderr_text();
    return gw;
  }

  // Client key, two providers with their upstream keys, and a profile that sends
  // the project "fallback" first to a busy model and then, with paid fallback,
  // to Anthropic.
  std::string Configure(Gateway& gw) {
    Reply key = gw.Mgmt("POST", "/v1/client-keys", R"({"name":"e2e"})");
    EXPECT_EQ(key.status, 201) << key.body;
    EXPECT_EQ(key.headers["cache-control"], "no-store");
    auto parsed = base::json::Parse(key.body);
    std::string client_key = parsed.ok() ? Str(*parsed, "key") : "";
    EXPECT_FALSE(client_key.empty()) << key.body;

    Reply p1 =
        gw.Mgmt("PUT", "/v1/providers/openai", R"({"models":["gpt-x","gpt-busy","gpt-slow"]})");
    EXPECT_EQ(p1.status, 200) << p1.body;
    Reply p2 = gw.Mgmt("PUT", "/v1/providers/anthropic", R"({"models":["claude-x"]})");
    EXPECT_EQ(p2.status, 200) << p2.body;
    EXPECT_EQ(gw.Mgmt("POST", "/v1/providers/openai/secret",
                      std::string(R"({"key":")") + kOpenAIKey + R"("})")
                  .status,
              204);
    EXPECT_EQ(gw.Mgmt("POST", "/v1/providers/anthropic/secret",
                      std::string(R"({"key":")") + kAnthropicKey + R"("})")
                  .status,
              204);
    Reply prof = gw.Mgmt(
        "PUT", "/v1/routing-profiles",
        R"({"profiles":[{"scope":"project:fallback","hops":[)"
        R"({"provider":"openai","model":"gpt-busy","tier":"payg"},)"
        R"({"provider":"anthropic","model":"claude-x","tier":"payg","allow_paid_fallback":true}]}]})");
    EXPECT_EQ(prof.status, 200) << prof.body;
    return client_key;
  }

  MockUpstream openai_{false};
  MockUpstream anthropic_{true};
  std::string root_;
  std::string home_;
  std::string dial_map_;
};

std::int64_t CountRows(const std::string& ledger, const char* sql) {
  sqlite3* db = nullptr;
  std::int64_t n = -1;
  if (sqlite3_open_v2(ledger.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 1000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

TEST_F(GatewayE2E, ServesRecordsRestartsAndRefusesASecondGateway) {
  auto gw = Start();
  std::string key = Configure(*gw);

  // The client API.
  EXPECT_EQ(gw->Client("GET", "/health", "", "").status, 200);
  Reply bad = gw->Client("POST", "/v1/chat/completions",
                         R"({"model":"gpt-x","messages":[{"role":"user","content":"hi"}]})",
                         "pmk-not-a-key");
  EXPECT_EQ(bad.status, 401);
  EXPECT_NE(bad.body.find("\"UNAUTHORIZED\""), std::string::npos) << bad.body;
  EXPECT_FALSE(bad.headers["www-authenticate"].empty());
  EXPECT_EQ(gw->Client("GET", "/v1/models", "", "").status, 401);

  Reply whole = gw->Client("POST", "/v1/chat/completions",
                           R"({"model":"gpt-x","messages":[{"role":"user","content":"hi"}]})", key);
  EXPECT_EQ(whole.status, 200) << whole.body;
  EXPECT_NE(whole.body.find("hello from openai"), std::string::npos) << whole.body;
  EXPECT_EQ(whole.headers["x-plexmoor-provider"], "openai");
  EXPECT_EQ(whole.headers["x-plexmoor-receipt-id"].rfind("rr_", 0), 0u);
  EXPECT_EQ(openai_.auth(), std::string("Bearer ") + kOpenAIKey);

  Reply streamed =
      gw->Client("POST", "/v1/chat/completions",
                 R"({"model":"gpt-x","stream":true,"stream_options":{"include_usage":true},)"
                 R"("messages":[{"role":"user","content":"hi"}]})",
                 key);
  EXPECT_EQ(streamed.status, 200) << streamed.body;
  EXPECT_EQ(streamed.headers["content-type"].rfind("text/event-stream", 0), 0u);
  EXPECT_NE(streamed.body.find("hel"), std::string::npos) << streamed.body;
  EXPECT_NE(streamed.body.find("data: [DONE]"), std::string::npos) << streamed.body;

  int anthropic_before = anthropic_.requests();
  Reply fallback = gw->Client("POST", "/v1/chat/completions",
                              R"({"model":"gpt-busy","plexmoor":{"project":"fallback"},)"
                              R"("messages":[{"role":"user","content":"hi"}]})",
                              key);
  EXPECT_EQ(fallback.status, 200) << fallback.body;
  EXPECT_NE(fallback.body.find("hello from anthropic"), std::string::npos) << fallback.body;
  EXPECT_EQ(fallback.headers["x-plexmoor-provider"], "anthropic");
  EXPECT_EQ(anthropic_.requests(), anthropic_before + 1);

  // What the ledger holds, over the management API and in the file.
  Reply usage = gw->Mgmt("GET", "/v1/usage/requests");
  EXPECT_EQ(usage.status, 200);
  auto rows = base::json::Parse(usage.body);
  ASSERT_TRUE(rows.ok()) << usage.body;
  ASSERT_NE(rows->FindExact("data"), nullptr);
  EXPECT_EQ(rows->FindExact("data")->items().size(), 3u) << usage.body;
  Reply receipts = gw->Mgmt("GET", "/v1/usage/receipts");
  EXPECT_EQ(receipts.status, 200);
  EXPECT_EQ(receipts.headers["cache-control"], "no-store");
  EXPECT_NE(receipts.body.find(fallback.headers["x-plexmoor-receipt-id"]), std::string::npos);
  EXPECT_NE(receipts.body.find("\"http_status\":429"), std::string::npos) << receipts.body;
  const std::string ledger = home_ + "/ledger.sqlite";
  EXPECT_EQ(CountRows(ledger, "SELECT count(*) FROM request_usage"), 3);
  EXPECT_EQ(CountRows(ledger, "SELECT count(*) FROM route_receipt"), 3);
  EXPECT_EQ(CountRows(ledger,
                      "SELECT count(*) FROM request_usage WHERE provider='anthropic' "
                      "AND input_tokens=6 AND output_tokens=4"),
            1);

  // Modes and log lines.
  EXPECT_EQ(ModeOf(home_), 0700u);
  EXPECT_EQ(ModeOf(home_ + "/gateway.log"), 0600u);
  EXPECT_EQ(ModeOf(gw->socket()), 0600u);
  EXPECT_EQ(ModeOf(ledger), 0600u);
  std::string log = gw->log_text();
  for (const char* want :
       {"msg=\"config loaded\" providers=0 profiles=0",
        "level=WARN msg=\"PLEXMOOR_TEST_DIAL_MAP is set", "msg=listening http=127.0.0.1:",
        "msg=request surface=http method=POST "
        "path=/v1/chat/completions status=200",
        "msg=request surface=mgmt method=PUT path=/v1/routing-profiles status=200",
        "msg=\"upstream dial\" addr=api.openai.com:443 via=127.0.0.1:",
        "msg=\"upstream dial\" addr=api.anthropic.com:443 via=127.0.0.1:"}) {
    EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
  }
  EXPECT_EQ(log.find(kOpenAIKey), std::string::npos) << "an upstream key reached the log";
  EXPECT_EQ(log.find(key), std::string::npos) << "a client key reached the log";
  EXPECT_EQ(gw->stderr_text(), log) << "standard error and the file carry the same lines";

  // A second gateway on the same socket is refused and releases its port.
  int port2 = FreePort();
  Gateway second(home_ + "2", port2, dial_map_, gw->socket());
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_NE(
      second.stderr_text().find("plexmoor-gateway: another process is serving " + gw->socket()),
      std::string::npos)
      << second.stderr_text();
  auto again = httpapi::ListenLoopback("127.0.0.1:" + std::to_string(port2));
  EXPECT_TRUE(again.ok()) << "the refused gateway kept its client port";
  EXPECT_EQ(gw->Client("GET", "/health", "", "").status, 200) << "the first gateway still serves";

  // Stop, then start again on the same home: the configuration is restored and
  // the upstream keys are gone with the old process.
  gw->Signal(SIGTERM);
  EXPECT_EQ(gw->Wait(), 0) << gw->stderr_text();
  EXPECT_NE(gw->log_text().find("msg=stopped"), std::string::npos);
  EXPECT_FALSE(fs::exists(gw->socket()));

  auto restarted = Start();
  EXPECT_NE(restarted->log_text().find("msg=\"config loaded\" providers=2 profiles=1"),
            std::string::npos)
      << restarted->log_text();
  Reply openai = restarted->Mgmt("GET", "/v1/providers/openai");
  EXPECT_NE(openai.body.find(R"("models":["gpt-x","gpt-busy","gpt-slow"])"), std::string::npos)
      << openai.body;
  EXPECT_NE(openai.body.find(R"("has_key":false)"), std::string::npos) << openai.body;
  EXPECT_NE(restarted->Mgmt("GET", "/v1/routing-profiles").body.find("project:fallback"),
            std::string::npos);
  EXPECT_EQ(restarted->Client("GET", "/v1/models", "", key).status, 200);
  Reply no_key =
      restarted->Client("POST", "/v1/chat/completions",
                        R"({"model":"gpt-x","messages":[{"role":"user","content":"hi"}]})", key);
  EXPECT_EQ(no_key.status, 401) << no_key.body;
  EXPECT_NE(no_key.body.find("MISSING_UPSTREAM_KEY"), std::string::npos) << no_key.body;
  restarted->Signal(SIGINT);
  EXPECT_EQ(restarted->Wait(), 0);
}

TEST_F(GatewayE2E, TerminateDuringASlowStreamExitsWithinTheGrace) {
  auto gw = Start();
  std::string key = Configure(*gw);

  std::atomic<bool> first_byte{false};
  Reply reply;
  std::thread client([&] {
    Call c;
    c.method = "POST";
    c.url = gw->client_url("/v1/chat/completions");
    c.body = R"({"model":"gpt-slow","stream":true,"messages":[{"role":"user","content":"hi"}]})";
    c.headers.push_back("Authorization: Bearer " + key);
    c.timeout_ms = 20000;
    c.on_first_byte = [&] { first_byte = true; };
    reply = Do(c);
  });
  ASSERT_TRUE(Eventually([&] { return first_byte.load(); })) << gw->stderr_text();

  auto signalled = Clock::now();
  gw->Signal(SIGTERM);
  gw->Signal(SIGTERM);  // a second signal changes nothing
  int status = gw->Wait(15s);
  auto took = Clock::now() - signalled;
  client.join();
  EXPECT_EQ(status, 0) << gw->stderr_text();
  EXPECT_GE(took, 4s) << "the stream was given its grace";
  EXPECT_LT(took, 8s) << "the grace is 5 seconds";
  EXPECT_FALSE(fs::exists(gw->socket()));
  std::string log = gw->log_text();
  EXPECT_NE(log.find("msg=stopped"), std::string::npos) << log;
  EXPECT_EQ(gw->stderr_text().find("plexmoor-gateway:"), std::string::npos) << "no error printed";
  EXPECT_NE(reply.body.find("hel"), std::string::npos) << "the stream was relayed until the close";
  // The ledger was closed cleanly and still opens with its receipt.
  EXPECT_GE(CountRows(home_ + "/ledger.sqlite", "SELECT count(*) FROM route_receipt"), 1);
}

// Sends one request on a new connection whose receive buffer is tiny, and never
// reads; the descriptor, to be closed by the caller.
int SendAndNeverRead(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The grace is one budget for the whole process, whatever the streams do: an
// upstream stream that never ends, relayed to a client that reads it and to one
// that reads nothing, is closed when the grace runs out, and the process exits
// right after. The reading client learns that its stream was cut.
TEST_F(GatewayE2E, TerminateDuringEndlessStreamsExitsWithinTheGrace) {
  auto gw = Start();
  std::string key = Configure(*gw);
  ASSERT_EQ(gw->Mgmt("PUT", "/v1/providers/openai", R"({"models":["gpt-endless"]})").status, 200);
  const std::string body =
      R"({"model":"gpt-endless","stream":true,"messages":[{"role":"user","content":"hi"}]})";

  std::atomic<bool> first_byte{false};
  Reply reply;
  std::thread client([&] {
    Call c;
    c.method = "POST";
    c.url = gw->client_url("/v1/chat/completions");
    c.body = body;
    c.headers.push_back("Authorization: Bearer " + key);
    c.timeout_ms = 20000;
    c.on_first_byte = [&] { first_byte = true; };
    reply = Do(c);
  });
  ASSERT_TRUE(Eventually([&] { return first_byte.load(); })) << gw->stderr_text();
  std::string url = gw->client_url("");
  int deaf = SendAndNeverRead(std::atoi(url.substr(url.rfind(':') + 1).c_str()),
                              "POST /v1/chat/completions HTTP/1.1\r\nHost: t\r\n"
                              "Authorization: Bearer " +
                                  key + "\r\nContent-Length: " + std::to_string(body.size()) +
                                  "\r\n\r\n" + body);
  ASSERT_GE(deaf, 0);
  // Until its buffers are full and the relay waits on it.
  std::this_thread::sleep_for(500ms);

  auto signalled = Clock::now();
  gw->Signal(SIGTERM);
  int status = gw->Wait(15s);
  auto took = Clock::now() - signalled;
  client.join();
  ::close(deaf);
  EXPECT_EQ(status, 0) << gw->stderr_text();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  EXPECT_GE(took, 4s) << ms << " ms: the streams were given their grace";
  EXPECT_LT(took, kShutdownGrace + 1s) << ms << " ms";
  EXPECT_NE(gw->log_text().find("msg=stopped"), std::string::npos) << gw->log_text();
  EXPECT_NE(reply.body.find("hel"), std::string::npos) << "the stream was relayed until the close";
  std::size_t cut = reply.body.rfind(R"(data: {"error":{"code":"UPSTREAM_ERROR")");
  EXPECT_NE(cut, std::string::npos)
      << "the stream ends with an error event: "
      << reply.body.substr(reply.body.size() > 300 ? reply.body.size() - 300 : 0);
  if (cut != std::string::npos) {
    EXPECT_EQ(reply.body.find(R"("content":"lo")", cut), std::string::npos) << "nothing after it";
  }
  EXPECT_EQ(CountRows(home_ + "/ledger.sqlite",
                      "SELECT count(*) FROM route_receipt WHERE outcome = 'response_interrupted'"),
            2);
}

// A gateway killed under load keeps the rows of every whole answer it delivered:
// the rows are committed before the answer's bytes go out.
TEST_F(GatewayE2E, KillUnderLoadKeepsTheRowsOfEveryDeliveredAnswer) {
  auto gw = Start();
  std::string key = Configure(*gw);

  constexpr int kClients = 8;
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::vector<std::string>> delivered(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      // Bounded: the gateway is killed after a short while, and every call has a
      // time limit.
      for (int n = 0; n < 100000 && !stop.load(); ++n) {
        Reply r =
            gw->Client("POST", "/v1/chat/completions",
                       R"({"model":"gpt-x","messages":[{"role":"user","content":"hi"}]})", key);
        if (!r.error.empty() || r.status != 200) break;  // the gateway is gone
        if (r.body.find("hello from openai") == std::string::npos) continue;
        delivered[i].push_back(r.headers["x-plexmoor-receipt-id"]);
        ++answered;
      }
    });
  }
  EXPECT_TRUE(Eventually([&] { return answered.load() >= 200; }, 30s));
  gw->Signal(SIGKILL);
  EXPECT_EQ(gw->Wait(), 128 + SIGKILL);
  stop = true;
  for (std::thread& t : clients) t.join();

  // The file opens again in a new gateway, which then reads every row.
  auto restarted = Start();
  restarted->Signal(SIGTERM);
  EXPECT_EQ(restarted->Wait(), 0) << restarted->stderr_text();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((home_ + "/ledger.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT count(*) FROM route_receipt r JOIN request_usage u "
                               "ON u.id = r.usage_id WHERE r.id = ?1 AND r.outcome = 'served'",
                               -1, &st, nullptr),
            SQLITE_OK);
  int missing = 0;
  std::size_t total = 0;
  std::string first_missing;
  for (const auto& ids : delivered) {
    for (const std::string& id : ids) {
      ++total;
      sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      bool found = sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int64(st, 0) == 1;
      sqlite3_reset(st);
      if (!found && missing++ == 0) first_missing = id;
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  EXPECT_GE(total, 200u);
  EXPECT_EQ(missing, 0) << "of " << total << " delivered answers, first missing " << first_missing;
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  curl_global_cleanup();
  return rc;
}
