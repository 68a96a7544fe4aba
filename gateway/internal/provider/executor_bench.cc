/*
 * Benchmarks a full send-and-read round trip through the executor and, separately, the field
 * stripper. EchoUpstream runs its own poll thread on a loopback port and answers every complete
 * request on a kept-alive connection with one fixed JSON reply. The round-trip benchmark points a
 * hop at it and times Send plus reading the whole answer, for a 256-byte and a 64 KiB body. The
 * strip benchmark times internal::StripFields over a fixed chat body and reports bytes processed.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "benchmark/benchmark.h"
#include "provider/internal.h"
#include "provider/provider.h"
#include "secrets/secrets.h"

namespace provider {
namespace {

// A keep-alive loopback upstream that answers every request with one small body.
class EchoUpstream {
 public:
  // Binding to port 0 lets the kernel pick a free port; getsockname reads it back into port_
  // before the serving thread starts.
  EchoUpstream() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  // Loop rechecks stop_ after each 20 ms poll timeout, so join returns soon; the listener is
  // closed only once the thread can no longer touch it.
  ~EchoUpstream() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

 private:
  void Loop() {
    static const std::string kAnswer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n"
        "{\"ok\":true}";
    // fds and bufs are parallel: slot 0 is the listener with an unused buffer, and each later slot
    // is one client connection with its unparsed bytes.
    std::vector<pollfd> fds{{fd_, POLLIN, 0}};
    std::vector<std::string> bufs(1);
    while (!stop_) {
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        if (i == 0) {
          int c = accept(fd_, nullptr, nullptr);
          if (c >= 0) {
            fds.push_back({c, POLLIN, 0});
            bufs.emplace_back();
          }
          continue;
        }
        char tmp[8192];
        ssize_t n = recv(fds[i].fd, tmp, sizeof tmp, 0);
        // A dead connection gets fd -1, which poll skips; its slot stays so indices into bufs keep
        // lining up.
        if (n <= 0) {
          close(fds[i].fd);
          fds[i].fd = -1;
          continue;
        }
        bufs[i].append(tmp, static_cast<std::size_t>(n));
        // Requests carry Content-Length bodies; answer once head and body are in.
        for (;;) {
          std::size_t end = bufs[i].find("\r\n\r\n");
          if (end == std::string::npos) break;
          std::size_t cl = bufs[i].find("Content-Length: ");
          // The value is read from the text after "Content-Length: ", which is 16 characters long.
          // With the head ending at offset 200 and a 256-byte body, the request is complete at 200
          // + 4 + 256 = 460 bytes.
          std::size_t len = cl < end ? std::stoul(bufs[i].substr(cl + 16)) : 0;
          if (bufs[i].size() < end + 4 + len) break;
          // The loop answers each complete request in the buffer in turn, so several pipelined
          // requests that arrive in one read each get a reply.
          bufs[i].erase(0, end + 4 + len);
          send(fds[i].fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
        }
      }
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].fd >= 0) close(fds[i].fd);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_SendRoundTrip(benchmark::State& state) {
  EchoUpstream upstream;
  secrets::Store keys;
  keys.Set("openai", "sk-bench-key");
  Dialer dialer;
  Executor exec(&keys, &dialer);
  Hop hop;
  hop.Provider = "openai";
  hop.Format = "openai-chat";
  hop.BaseURL = upstream.Base();
  hop.Model = "m";
  // state.range(0) is the body size from the registration below: 256 bytes or 64 KiB.
  const std::string body(static_cast<std::size_t>(state.range(0)), 'x');
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto r = exec.Send(ctx, hop, body, false);
    if (!r.ok()) {
      state.SkipWithError(r.error().text().c_str());
      break;
    }
    // Reading the body to its end finishes the exchange before the next Send starts.
    auto got = ReadAll(ctx, *r->Body);
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_SendRoundTrip)->Arg(256)->Arg(64 << 10);

void BM_StripFields(benchmark::State& state) {
  // Only temperature among the stripped names is present, so the benchmark takes the rewriting
  // path over about 50 messages.
  std::string body = R"({"model":"claude","max_tokens":1024,"temperature":0.7,"messages":[)";
  for (int i = 0; i < 50; ++i) {
    body += R"({"role":"user","content":"hello there, how are you doing today?"},)";
  }
  body += R"({"role":"user","content":"end"}]})";
  const std::vector<std::string_view> names = {"temperature", "top_p", "top_k"};
  for (auto _ : state) {
    benchmark::DoNotOptimize(internal::StripFields(body, names));
  }
  // Reports throughput as the body size times the number of iterations.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_StripFields);

}  // namespace
}  // namespace provider
