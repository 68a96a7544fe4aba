// The client API end to end: the handler on a loopback port, a scripted mock
// upstream on another one reached through the real executor and the test dial
// map, a real ledger file in a temporary folder.
#ifndef PLEXMOOR_HTTPAPI_CLIENT_FIXTURE_TEST_H_
#define PLEXMOOR_HTTPAPI_CLIENT_FIXTURE_TEST_H_

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "gtest/gtest.h"
#include "httpapi/httpapi.h"
#include "httpapi/testing_test.h"
#include "ledger/ledger.h"
#include "provider/provider.h"
#include "routing/routing.h"
#include "secrets/secrets.h"

namespace httpapi::testing {

inline std::string ReadFixture(const std::string& name) {
  std::ifstream in("testdata/proxy/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One request the mock upstream received.
struct Seen {
  std::string host;
  std::string path;
  std::string auth;
  std::string body;
};

// A scripted upstream: one handler per upstream host ("api.openai.com",
// "127.0.0.1:11434"), and a record of what arrived.
class MockUpstream {
 public:
  MockUpstream() : server_([this](ResponseWriter& w, Request& r) { Serve(w, r); }) {}

  void On(const std::string& host, Handler h) {
    std::lock_guard<std::mutex> lock(mu_);
    script_[host] = std::move(h);
  }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  int Count(const std::string& host) {
    int n = 0;
    for (const auto& s : seen()) n += s.host == host ? 1 : 0;
    return n;
  }
  int port() const { return server_.port(); }

 private:
  void Serve(ResponseWriter& w, Request& r) {
    auto body = r.ReadBody(64 << 20);
    Handler h;
    {
      std::lock_guard<std::mutex> lock(mu_);
      std::string host(r.Header("Host"));
      seen_.push_back(
          {host, r.path(), std::string(r.Header("Authorization")), body.ok() ? *body : ""});
      auto it = script_.find(host);
      if (it != script_.end()) h = it->second;
    }
    if (!h) {
      WriteJSONText(w, 404, R"({"error":{"message":"no script"}})");
      return;
    }
    h(w, r);
  }

  std::mutex mu_;
  std::map<std::string, Handler> script_;
  std::vector<Seen> seen_;
  TestServer server_;
};

// A JSON reply with extra headers.
inline Handler Reply(int status, std::string body,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
  return [=](ResponseWriter& w, Request&) {
    for (const auto& [k, v] : headers) w.header().Set(k, v);
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    (void)w.Write(body);
  };
}

// An event stream sent piece by piece: each SSE event flushed on its own.
inline Handler Stream(std::string sse, std::function<void(Request&, int)> after_event = nullptr) {
  return [=](ResponseWriter& w, Request& r) {
    w.header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    std::string_view rest = sse;
    int n = 0;
    while (!rest.empty()) {
      std::size_t end = rest.find("\n\n");
      std::size_t len = end == std::string_view::npos ? rest.size() : end + 2;
      if (!w.Write(rest.substr(0, len)).ok()) return;
      (void)FlushResponse(w);
      rest.remove_prefix(len);
      if (after_event) after_event(r, ++n);
    }
  };
}

constexpr char kOpenAIKey[] = "sk-test-openai-0123456789";
constexpr char kAnthropicKey[] = "sk-ant-test-0123456789";

// The whole gateway side of the client API, wired as the start-up code wires it.
class ClientAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = ledger::DB::Open(dir_.path() + "/ledger.db");
    ASSERT_TRUE(db.ok()) << db.error().text();
    db_ = std::move(*db);
    keys_ = std::make_unique<LedgerKeys>(*db_);
    usage_ = std::make_unique<LedgerUsage>(*db_);
    receipts_ = std::make_unique<LedgerReceipts>(*db_);

    std::string to = "127.0.0.1:" + std::to_string(mock_.port());
    dialer_.Map = {{"api.openai.com:443", to},
                   {"api.anthropic.com:443", to},
                   {"dashscope.test:443", to},
                   {"127.0.0.1:11434", to}};
    secrets_.Set("openai", kOpenAIKey);
    secrets_.Set("anthropic", kAnthropicKey);
    secrets_.Set("dashscope", "sk-dashscope-test-0123");
    executor_ = std::make_unique<provider::Executor>(&secrets_, &dialer_);

    Enable("openai", {"gpt-a", "gpt-b"});
    Enable("anthropic", {"claude-b"});
    Enable("ollama", {"llama3"});

    router_ = std::make_unique<routing::Router>(&registry_, executor_.get());
    router_->Profiles = &profiles_;
    router_->HasCredential = [this](std::string_view slug) { return secrets_.Has(slug); };
    upstream_ = std::make_unique<RouterUpstream>(*router_);

    auto key = db_->CreateClientKey(ctx_, "tester");
    ASSERT_TRUE(key.ok()) << key.error().text();
    key_ = key->Secret;
    Serve();
  }

  void TearDown() override { gateway_.reset(); }

  // (Re)starts the gateway with these time limits.
  void Serve(ProxyTimeouts t = {}, ServerOptions opts = {}) {
    gateway_.reset();
    gateway_ = std::make_unique<TestServer>(
        NewHandler(keys_.get(), upstream_.get(),
                   {WithUsage(usage_.get(), &log_.logger()), WithReceipts(receipts_.get()),
                    WithTimeoutsForTest(t)}),
        std::move(opts));
  }

  void Enable(const std::string& slug, std::vector<std::string> models, std::string base = "") {
    provider::Config c;
    c.Enabled = true;
    c.Models = std::move(models);
    c.BaseURL = std::move(base);
    auto put = registry_.Put(slug, c);
    ASSERT_TRUE(put.ok()) << put.error().text();
  }
  void Disable(const std::string& slug) {
    auto cfg = registry_.Get(slug);
    ASSERT_TRUE(cfg.has_value());
    cfg->Enabled = false;
    ASSERT_TRUE(registry_.Put(slug, *cfg).ok());
  }

  // A global profile of (provider, model, tier, allow paid fallback) hops.
  void Profile(std::vector<routing::Hop> hops) {
    auto r = profiles_.Replace({routing::Profile{"global", std::move(hops)}});
    ASSERT_TRUE(r.ok()) << r.error().text();
  }

  std::string Auth(const std::string& key) { return "Authorization: Bearer " + key + "\r\n"; }

  Response Post(const std::string& path, const std::string& body, const std::string& key = "") {
    Client c = Client::TCP(gateway_->port());
    return c.Do("POST", path, body, Auth(key.empty() ? key_ : key));
  }
  Response Get(const std::string& path, const std::string& headers) {
    Client c = Client::TCP(gateway_->port());
    return c.Do("GET", path, {}, headers);
  }

  // The stored receipts, newest first. A whole answer reaches the client before
  // its receipt is saved, so this waits (bounded) until at least `at_least` exist.
  std::vector<ledger::RouteReceipt> Receipts(std::size_t at_least = 0) {
    for (int i = 0;; ++i) {
      auto r = db_->RouteReceipts(ctx_, "", 100);
      EXPECT_TRUE(r.ok()) << r.error().text();
      if (!r.ok()) return {};
      if (r->size() >= at_least || i == 500) return *r;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // The one receipt stored, or an empty one (with a failure) when there is not one.
  ledger::RouteReceipt OnlyReceipt() {
    auto all = Receipts(1);
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? ledger::RouteReceipt{} : all.front();
  }
  std::vector<ledger::RequestUsage> Usages() {
    auto r = db_->RequestUsages(ctx_, 100);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : std::vector<ledger::RequestUsage>{};
  }

  // The error member of an error body.
  static ErrorDetail ErrorOf(const Response& resp) {
    ErrorDetail d;
    auto v = base::json::Parse(resp.body);
    if (!v.ok()) return d;
    const base::json::Value* e = v->Find("error");
    if (e == nullptr) return d;
    (void)base::json::ReadString(*e, "code", &d.code);
    (void)base::json::ReadString(*e, "message", &d.message);
    (void)base::json::ReadString(*e, "provider", &d.provider);
    return d;
  }

  base::Context ctx_ = base::Context::Background();
  TempDir dir_;
  RecordingLog log_;
  std::unique_ptr<ledger::DB> db_;
  std::unique_ptr<LedgerKeys> keys_;
  std::unique_ptr<LedgerUsage> usage_;
  std::unique_ptr<LedgerReceipts> receipts_;
  MockUpstream mock_;
  provider::Dialer dialer_;
  secrets::Store secrets_;
  std::unique_ptr<provider::Executor> executor_;
  provider::Registry registry_;
  routing::Store profiles_;
  std::unique_ptr<routing::Router> router_;
  std::unique_ptr<RouterUpstream> upstream_;
  std::string key_;
  std::unique_ptr<TestServer> gateway_;
};

constexpr char kChatBody[] = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";

}  // namespace httpapi::testing

#endif  // PLEXMOOR_HTTPAPI_CLIENT_FIXTURE_TEST_H_
