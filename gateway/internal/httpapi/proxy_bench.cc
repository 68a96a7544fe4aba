// The latency the client API adds over calling the upstream directly: a mock
// upstream on loopback, the gateway's client handler in front of it (key check,
// routing, translation, relay, usage and receipt written to a real ledger file),
// and one keep-alive connection per benchmark thread to each. Every iteration
// makes one direct call and one through the gateway and reports the percentiles
// of both and of their difference (counters in microseconds).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "base/time.h"
#include "httpapi/httpapi.h"
#include "ledger/ledger.h"
#include "provider/provider.h"
#include "routing/routing.h"
#include "secrets/secrets.h"

namespace httpapi {
namespace {

using Clock = std::chrono::steady_clock;

// The whole answer the mock returns, carrying a usage block that the gateway reads for its usage
// rows.
constexpr char kAnswer[] =
    R"({"id":"chatcmpl-1","object":"chat.completion","created":1765000000,"model":"gpt-a",)"
    R"("choices":[{"index":0,"message":{"role":"assistant","content":"hello there"},)"
    R"("finish_reason":"stop"}],"usage":{"prompt_tokens":7,"completion_tokens":3,"total_tokens":10}})";

// The mock's streamed answer: one chunk event per word, then a chunk with no choices that carries
// the usage, then the closing [DONE] event; every event ends in a blank line, which is what Mock
// splits on.
std::string StreamBody() {
  std::string out;
  const char* words[] = {"Hel", "lo", " the", "re", "!"};
  for (const char* w : words) {
    out += R"(data: {"id":"chatcmpl-2","object":"chat.completion.chunk","created":1765000000,)"
           R"("model":"gpt-a","choices":[{"index":0,"delta":{"content":")";
    out += w;
    out += R"("},"finish_reason":null}]})"
           "\n\n";
  }
  out += R"(data: {"id":"chatcmpl-2","object":"chat.completion.chunk","created":1765000000,)"
         R"("model":"gpt-a","choices":[],"usage":{"prompt_tokens":9,"completion_tokens":5,)"
         R"("total_tokens":14}})"
         "\n\ndata: [DONE]\n\n";
  return out;
}

// The upstream: a whole answer, or the stream flushed event by event.
void Mock(ResponseWriter& w, Request& r) {
  // Built once on first use and then shared by every call of the mock, on whatever thread serves
  // it.
  static const std::string stream = StreamBody();
  // Streams only when the body holds the exact text "stream":true with no space after the colon;
  // any other spelling, or an unreadable body, gets the whole answer instead.
  auto body = r.ReadBody(1 << 20);
  bool streamed = body.ok() && body->find("\"stream\":true") != std::string::npos;
  if (!streamed) {
    WriteJSONText(w, 200, kAnswer);
    return;
  }
  w.header().Set("Content-Type", "text/event-stream");
  w.WriteHeader(200);
  std::string_view rest = stream;
  while (!rest.empty()) {
    // Each piece runs up to and including the next blank line, so each write is one whole event.
    std::size_t len = rest.find("\n\n") + 2;
    // A failed write ends the stream; the flush after each event sends it out on its own, so the
    // gateway's relay receives events one at a time rather than in one burst.
    if (!w.Write(rest.substr(0, len)).ok()) return;
    (void)FlushResponse(w);
    rest.remove_prefix(len);
  }
}

// Small event writes must not wait for the peer's delayed acknowledgement.
bool NoDelay(int fd) {
  // The setsockopt result is not checked, and the function returns true in every case.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

// A server on its own thread, for the life of the process.
struct Served {
  // NoDelay is passed as the server's accept_check.
  explicit Served(Handler h) : server(std::move(h), ServerOptions{.accept_check = NoDelay}) {
    // Binding port 0 lets the system choose a free port; the chosen port is parsed from the text
    // after the last ':' of the bound address.
    auto l = ListenLoopback("127.0.0.1:0");
    if (!l.ok()) std::abort();
    port = std::atoi(l->Addr().substr(l->Addr().rfind(':') + 1).c_str());
    // The listener moves into the thread, which serves until Close; the destructor closes first,
    // so that join can return.
    thread = std::thread([this, l = std::move(*l)]() mutable { (void)server.Serve(std::move(l)); });
  }
  ~Served() {
    server.Close();
    thread.join();
  }
  Server server;
  int port = 0;
  std::thread thread;
};

// The gateway as the start-up code wires it, over the mock.
struct Env {
  // mock is the first member declared, so it is built and listening before dialer.Map reads its
  // port.
  Env() : mock(Mock) {
    char tmpl[] = "/tmp/proxy-bench-XXXXXX";
    // mkdtemp fills in the X's in place and creates the directory; the ledger file lives there
    // until the destructor removes the directory.
    dir = ::mkdtemp(tmpl);
    auto opened = ledger::DB::Open(dir + "/ledger.db");
    if (!opened.ok()) std::abort();
    db = std::move(*opened);
    keys = std::make_unique<LedgerKeys>(*db);
    usage = std::make_unique<LedgerUsage>(*db);
    receipts = std::make_unique<LedgerReceipts>(*db);
    // The dialer maps the provider's host and port to the mock's loopback address, and OnDial
    // counts each new upstream connection.
    dialer.Map = {{"api.openai.com:443", "127.0.0.1:" + std::to_string(mock.port)}};
    dialer.OnDial = [this](std::string_view, std::string_view) { dials.fetch_add(1); };
    // The same key text that the direct requests send as their bearer token.
    secrets.Set("openai", "sk-bench-0123456789");
    executor = std::make_unique<provider::Executor>(&secrets, &dialer);
    provider::Config c;
    c.Enabled = true;
    c.Models = {"gpt-a"};
    if (!registry.Put("openai", c).ok()) std::abort();
    router = std::make_unique<routing::Router>(&registry, executor.get());
    router->HasCredential = [this](std::string_view s) { return secrets.Has(s); };
    upstream = std::make_unique<RouterUpstream>(*router);
    log = std::make_unique<Logger>(std::vector<Logger::Sink>{});
    // The client key the gateway requests authenticate with; its secret becomes token.
    auto key = db->CreateClientKey(base::Context::Background(), "bench");
    if (!key.ok()) std::abort();
    token = key->Secret;
    // Two gateways share one upstream: this one writes usage and receipts to the ledger and the
    // other does not, so the ledger_writes argument picks between them.
    gateway = std::make_unique<Served>(
        NewHandler(keys.get(), upstream.get(),
                   {WithUsage(usage.get(), log.get()), WithReceipts(receipts.get())}));
    unrecorded = std::make_unique<Served>(NewHandler(keys.get(), upstream.get()));
  }
  // Both gateways are stopped before the directory is removed, so no server is still handling a
  // request while its ledger file is deleted.
  ~Env() {
    unrecorded.reset();
    gateway.reset();
    std::filesystem::remove_all(dir);
  }

  Served mock;
  std::string dir;
  std::unique_ptr<ledger::DB> db;
  std::unique_ptr<LedgerKeys> keys;
  std::unique_ptr<LedgerUsage> usage;
  std::unique_ptr<LedgerReceipts> receipts;
  provider::Dialer dialer;
  std::atomic<int> dials{0};  // new upstream connections: reuse keeps this near the thread count
  secrets::Store secrets;
  std::unique_ptr<provider::Executor> executor;
  provider::Registry registry;
  std::unique_ptr<routing::Router> router;
  std::unique_ptr<RouterUpstream> upstream;
  std::unique_ptr<Logger> log;
  std::string token;
  std::unique_ptr<Served> gateway;
  std::unique_ptr<Served> unrecorded;  // the same without usage and receipt writes
};

// The first benchmark thread to get here builds the environment, and the other threads wait until
// it is done.
Env& TheEnv() {
  static Env* env = new Env();  // shared by every benchmark thread; left to the process exit
  return *env;
}

// One keep-alive connection that sends a request and reads its whole answer.
class Conn {
 public:
  // Opens a loopback connection, aborting on failure; TCP_NODELAY sends each small request without
  // waiting.
  explicit Conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Conn() { ::close(fd_); }

  // The status of the answer, 0 on failure.
  int Do(const std::string& request) {
    // Loops until the whole request has been sent; MSG_NOSIGNAL turns a closed peer into an error
    // return rather than a SIGPIPE.
    std::string_view out = request;
    while (!out.empty()) {
      ssize_t n = ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL);
      if (n <= 0) return 0;
      out.remove_prefix(static_cast<std::size_t>(n));
    }
    namespace http = boost::beast::http;
    // A fresh parser for each answer, with a body limit of 1<<24 = 16777216 bytes.
    http::response_parser<http::string_body> p;
    p.body_limit(1 << 24);
    boost::beast::error_code ec;
    for (;;) {
      // Buffered bytes are fed to the parser first; need_more only means the answer is unfinished,
      // and used == 0 sends control on to recv. Bytes past a finished answer stay in pending_ for
      // the next call.
      if (!pending_.empty()) {
        std::size_t used = p.put(boost::asio::buffer(pending_), ec);
        if (ec == http::error::need_more) ec = {};
        if (ec) return 0;
        pending_.erase(0, used);
        if (p.is_done()) return static_cast<int>(p.get().result_int());
        if (used > 0) continue;
      }
      char buf[16384];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // A closed or failed socket yields status 0, which the benchmark reports as a failed call.
      if (n <= 0) return 0;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string pending_;
};

// Builds a raw HTTP/1.1 POST, with no Authorization header when auth is empty; a 20-byte body
// gives "Content-Length: 20".
std::string Post(std::string_view path, std::string_view body, std::string_view auth) {
  std::string r = "POST ";
  r += path;
  r += " HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n";
  if (!auth.empty()) {
    r += "Authorization: Bearer ";
    r += auth;
    r += "\r\n";
  }
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  r += body;
  return r;
}

// Nearest rank, with no interpolation: index floor(q*(n-1)). For 3000 samples at q 0.99, that is
// floor(2969.01) = 2969. v is taken by value, so sorting leaves the caller's vector in its order.
double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1));
  return v[i];
}

// Fractional microseconds, so sub-microsecond differences survive.
double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void BM_ClientAPIAddedLatency(benchmark::State& state) {
  Env& env = TheEnv();
  // range(0) picks a streamed request; range(1) picks the gateway that writes usage and receipts.
  bool stream = state.range(0) != 0;
  bool recorded = state.range(1) != 0;
  std::string body =
      stream ? R"({"model":"gpt-a","stream":true,"messages":[{"role":"user","content":"hi"}]})"
             : R"({"model":"gpt-a","messages":[{"role":"user","content":"hi"}]})";
  // The direct call sends what the gateway sends upstream.
  auto upstream_body =
      translate::TranslateRequest("openai-chat", "openai-chat", body, {"gpt-a", ""});
  if (!upstream_body.ok()) std::abort();
  // The direct request carries the translated body and the provider key, while the gateway request
  // carries the client's body and the client key.
  std::string direct_req = Post("/v1/chat/completions", *upstream_body, "sk-bench-0123456789");
  std::string gateway_req = Post("/v1/chat/completions", body, env.token);
  // Each benchmark thread opens its own two keep-alive connections and reuses them for every
  // iteration.
  Conn direct(env.mock.port);
  Conn gateway(recorded ? env.gateway->port : env.unrecorded->port);
  std::vector<double> direct_us, gateway_us, added_us;
  direct_us.reserve(4096);
  gateway_us.reserve(4096);
  added_us.reserve(4096);
  // The direct call and the gateway call run back to back, and added_us keeps the difference of
  // each pair.
  for (auto _ : state) {
    auto t0 = Clock::now();
    // A failed call marks the run as failed, but this iteration's timings are still recorded.
    if (direct.Do(direct_req) != 200) state.SkipWithError("direct call failed");
    auto t1 = Clock::now();
    if (gateway.Do(gateway_req) != 200) state.SkipWithError("gateway call failed");
    auto t2 = Clock::now();
    direct_us.push_back(Micros(t1 - t0));
    gateway_us.push_back(Micros(t2 - t1));
    added_us.push_back(Micros((t2 - t1) - (t1 - t0)));
  }
  using benchmark::Counter;
  // kAvgThreads averages the counter over threads, so with 64 threads each figure is the mean of
  // per-thread percentiles, not a percentile of all samples.
  state.counters["direct_p50_us"] = Counter(Percentile(direct_us, 0.50), Counter::kAvgThreads);
  state.counters["direct_p99_us"] = Counter(Percentile(direct_us, 0.99), Counter::kAvgThreads);
  state.counters["gw_p50_us"] = Counter(Percentile(gateway_us, 0.50), Counter::kAvgThreads);
  state.counters["gw_p99_us"] = Counter(Percentile(gateway_us, 0.99), Counter::kAvgThreads);
  // The difference of two separate percentiles, which can differ from paired_added_p99_us, the
  // 99th percentile of the per-iteration differences.
  state.counters["added_p50_us"] =
      Counter(Percentile(gateway_us, 0.50) - Percentile(direct_us, 0.50), Counter::kAvgThreads);
  state.counters["added_p99_us"] =
      Counter(Percentile(gateway_us, 0.99) - Percentile(direct_us, 0.99), Counter::kAvgThreads);
  // dials is never reset, so it adds up across every benchmark run in the process.
  state.counters["upstream_dials"] = Counter(env.dials.load(), Counter::kAvgThreads);
  state.counters["paired_added_p99_us"] = Counter(Percentile(added_us, 0.99), Counter::kAvgThreads);
}
// Single-thread runs: four combinations of streamed or whole answers, with or without ledger
// writes, 3000 iterations each.
BENCHMARK(BM_ClientAPIAddedLatency)
    ->ArgNames({"stream", "ledger_writes"})
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->Threads(1)
    ->Iterations(3000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
// 64 threads at 100 iterations each, with ledger writes only, all sharing one gateway and one
// ledger file.
BENCHMARK(BM_ClientAPIAddedLatency)
    ->ArgNames({"stream", "ledger_writes"})
    ->ArgsProduct({{0, 1}, {1}})
    ->Threads(64)
    ->Iterations(100)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace httpapi

namespace httpapi {
namespace {

// What the two writes after each answer cost on their own.
void BM_ClientAPILedgerWrites(benchmark::State& state) {
  Env& env = TheEnv();
  ledger::ProxiedRequest req;
  req.Provider = "openai";
  req.Model = "gpt-a";
  req.Input = 7;
  req.Output = 3;
  req.Tier = "payg";
  for (auto _ : state) {
    // Each iteration gets its own 5-second context, as writeContext gives each write in the proxy.
    auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
    auto rec = env.usage->RecordProxied(ctx, req);
    if (!rec.ok()) state.SkipWithError("usage write failed");
    ledger::RouteReceipt rc;
    // A new random ID each iteration, in the same form startReceipt makes.
    rc.ID = "rr_" + base::RandomBase32(26);
    rc.CreatedAt = base::FormatRFC3339Nano(base::Now());
    rc.RequestedModel = "gpt-a";
    rc.Outcome = "served";
    // Links the receipt to the usage row just written, as noteUsage does in the proxy.
    rc.UsageID = rec.ok() ? std::optional<std::string>(rec->Usage.ID) : std::nullopt;
    rc.Attempts.push_back({"openai", "gpt-a", "payg", "served", 200});
    // Timed as the two separate writes: usage first, then the receipt.
    if (!env.receipts->RecordReceipt(ctx, rc, "").ok()) state.SkipWithError("receipt write failed");
  }
}
BENCHMARK(BM_ClientAPILedgerWrites)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace httpapi
