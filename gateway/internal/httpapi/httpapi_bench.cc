// The per-request costs of the HTTP layer: route matching, JSON replies, log lines,
// and a whole keep-alive round trip through the server on loopback.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "httpapi/httpapi.h"
#include "httpapi/log.h"
#include "httpapi/server.h"

namespace httpapi {
namespace {

// Writes nowhere; keeps the body so the work is not optimised away.
class NullWriter : public ResponseWriter {
 public:
  Header& header() override { return h_; }
  void WriteHeader(int) override {}
  base::Error Write(std::string_view data) override {
    bytes += data.size();
    return {};
  }
  std::size_t bytes = 0;

 private:
  Header h_;
};

void Nop(ResponseWriter& w, Request&) { w.WriteHeader(204); }

// The shape of the management API's route table.
Router ManagementLikeRouter() {
  Router rt;
  const char* routes[][2] = {
      {"GET", "/health"},
      {"POST", "/v1/client-keys"},
      {"GET", "/v1/client-keys"},
      {"DELETE", "/v1/client-keys/{id}"},
      {"GET", "/v1/providers"},
      {"GET", "/v1/providers/{slug}"},
      {"PUT", "/v1/providers/{slug}"},
      {"POST", "/v1/providers/{slug}/secret"},
      {"GET", "/v1/routing-profiles"},
      {"PUT", "/v1/routing-profiles"},
      {"POST", "/v1/routing-preview"},
      {"GET", "/v1/capabilities"},
      {"GET", "/v1/accounts"},
      {"GET", "/v1/usage/windows"},
      {"POST", "/v1/usage/allowances"},
      {"POST", "/v1/usage/statusline"},
      {"GET", "/v1/usage/events"},
      {"GET", "/v1/usage/requests"},
      {"POST", "/v1/backup"},
      {"POST", "/v1/restore"},
      {"POST", "/v1/runs"},
      {"GET", "/v1/runs"},
      {"GET", "/v1/runs/{id}"},
      {"POST", "/v1/runs/{id}/status"},
      {"POST", "/v1/runs/{id}/approvals"},
      {"GET", "/v1/runs/{id}/approvals"},
      {"POST", "/v1/runs/{id}/costs"},
      {"GET", "/v1/runs/{id}/costs"},
      {"POST", "/v1/runs/{id}/audit"},
      {"GET", "/v1/runs/{id}/audit"},
      {"GET", "/v1/approvals"},
      {"GET", "/v1/approvals/{id}"},
      {"POST", "/v1/approvals/{id}/decision"},
      {"GET", "/v1/usage/receipts"},
      {"GET", "/v1/runs/{id}/receipts"},
  };
  for (const auto& r : routes) rt.Handle(r[0], r[1], Nop);
  return rt;
}

void BM_RouterMatch(benchmark::State& state, const char* method, const char* target) {
  Router rt = ManagementLikeRouter();
  Request r(method, target);
  NullWriter w;
  for (auto _ : state) {
    rt.ServeHTTP(w, r);
    benchmark::DoNotOptimize(w.bytes);
  }
}
BENCHMARK_CAPTURE(BM_RouterMatch, first_route, "GET", "/health");
BENCHMARK_CAPTURE(BM_RouterMatch, last_route, "GET", "/v1/runs/run_0123456789abcdef/receipts");
BENCHMARK_CAPTURE(BM_RouterMatch, not_found, "GET", "/v1/nothing/here");
BENCHMARK_CAPTURE(BM_RouterMatch, method_not_allowed, "DELETE", "/v1/runs/r1");

void BM_WriteError(benchmark::State& state) {
  NullWriter w;
  for (auto _ : state) {
    WriteErrorFor(w, 502, "UPSTREAM_ERROR", "upstream returned 503 Service Unavailable", "openai");
  }
  benchmark::DoNotOptimize(w.bytes);
}
BENCHMARK(BM_WriteError);

void BM_WriteJSONList(benchmark::State& state) {
  NullWriter w;
  const auto n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    WriteJSON(w, 200, [n](base::json::Writer& jw) {
      jw.BeginObject();
      jw.Key("data");
      jw.BeginArray();
      for (int i = 0; i < n; ++i) {
        jw.BeginObject();
        jw.Key("id");
        jw.String("model-name-of-some-length");
        jw.Key("object");
        jw.String("model");
        jw.Key("owned_by");
        jw.String("openrouter");
        jw.EndObject();
      }
      jw.EndArray();
      jw.Key("object");
      jw.String("list");
      jw.EndObject();
    });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(w.bytes));
}
BENCHMARK(BM_WriteJSONList)->Arg(10)->Arg(1000);

void BM_LogLine(benchmark::State& state) {
  Logger logger({[](std::string_view) { return base::Error(); }});
  for (auto _ : state) {
    logger.Info("request", {{"surface", "http"},
                            {"method", "POST"},
                            {"path", "/v1/chat/completions"},
                            {"status", 200},
                            {"ms", 12}});
  }
}
BENCHMARK(BM_LogLine);

// One keep-alive client against the real server: the cost the layer adds to every
// request (parse, dispatch, reply, access log), loopback round trip included.
void BM_ServerRoundTrip(benchmark::State& state) {
  Router rt;
  rt.Handle("GET", "/health", Health);
  Logger quiet({[](std::string_view) { return base::Error(); }});
  Server server(
      AccessLog(quiet, "http", [&rt](ResponseWriter& w, Request& r) { rt.ServeHTTP(w, r); }));
  auto l = ListenLoopback("127.0.0.1:0");
  if (!l.ok()) {
    state.SkipWithError(l.error().text().c_str());
    return;
  }
  int port = std::atoi(l->Addr().substr(l->Addr().rfind(':') + 1).c_str());
  std::thread serving([&server, l = std::move(*l)]() mutable { server.Serve(std::move(l)); });

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string req = "GET /health HTTP/1.1\r\nHost: b\r\n\r\n";
  char buf[4096];
  for (auto _ : state) {
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) < 0) break;
    // The reply ends with the body's line feed.
    std::size_t got = 0;
    for (;;) {
      ssize_t n = ::recv(fd, buf + got, sizeof buf - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
      if (got >= 12 && std::string_view(buf + got - 12, 12) == "{\"ok\":true}\n") break;
    }
  }
  ::close(fd);
  server.Close();
  serving.join();
}
BENCHMARK(BM_ServerRoundTrip)->UseRealTime();

}  // namespace
}  // namespace httpapi
