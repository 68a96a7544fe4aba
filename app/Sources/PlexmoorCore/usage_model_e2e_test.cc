// The usage model against the real gateway: an allowance, a status-line reading and two
// proxied requests through a local mock upstream, read live over the socket and from the
// ledger file the gateway wrote.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PlexmoorCore/PlexmoorCore.h"
#include "PlexmoorCore/json_coding.h"
#include "PlexmoorTesting/gateway_process.h"
#include "PlexmoorTesting/ledger_fixture.h"

namespace PlexmoorCore {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using PlexmoorTesting::GatewayOptions;
using PlexmoorTesting::GatewayProcess;
using PlexmoorTesting::ManagementClient;
using PlexmoorTesting::TempDir;
using std::chrono::hours;
using std::chrono::minutes;

// An OpenAI-style upstream on 127.0.0.1: every Chat Completions request gets a whole
// reply whose usage comes from the list below, one entry per request in turn.
class MockUpstream {
 public:
  // Token counts put into one reply: prompt, cached prompt, and completion.
  struct Usage {
    int prompt, cached, completion;
  };

  // Binding port 0 makes the system pick a free port, which is read back into port_. The accept
  // thread starts at once, so requests can arrive as soon as the constructor returns.
  explicit MockUpstream(std::vector<Usage> usages)
      : usages_(std::move(usages)),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { acceptLoop(); });
  }

  // Stops in order: set the flag, wake the blocked accept with a throwaway connection, and join
  // the accept thread. Then shut down every accepted socket so each worker blocked in http::read
  // gets an error and returns, and join the workers.
  ~MockUpstream() {
    stopping_ = true;
    {
      // Wakes the blocking accept.
      tcp::socket wake(io_);
      boost::system::error_code ignored;
      wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ignored);
    }
    thread_.join();
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Only shutdown is called; each socket stays owned by its shared_ptr, which the worker's
      // lambda also holds.
      for (auto& socket : sockets_) ::shutdown(socket->native_handle(), SHUT_RDWR);
    }
    for (std::thread& worker : workers_) worker.join();
  }

  std::uint16_t port() const { return port_; }
  int requests() const { return served_.load(); }

 private:
  // Each accepted connection gets its own worker thread. It is also kept in sockets_ under mu_ so
  // the destructor can shut it down.
  void acceptLoop() {
    while (!stopping_) {
      auto socket = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      // The destructor's wake connection lands here with stopping_ set and ends the loop.
      if (ec || stopping_) return;
      std::lock_guard<std::mutex> lock(mu_);
      sockets_.push_back(socket);
      workers_.emplace_back([this, socket] { serve(*socket); });
    }
  }

  // Answers requests on one connection until a read or write fails or the client does not ask for
  // keep-alive.
  void serve(tcp::socket& socket) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      boost::system::error_code ec;
      http::read(socket, buffer, request, ec);
      if (ec) return;
      // The atomic increment gives each request a distinct index across workers. The index modulo
      // the list size cycles through the usages, so the first request gets {1000, 200, 500} and
      // the second {1200, 200, 350}.
      int n = served_++;
      Usage u = usages_[static_cast<std::size_t>(n) % usages_.size()];
      http::response<http::string_body> response(http::status::ok, request.version());
      response.set(http::field::content_type, "application/json");
      response.keep_alive(request.keep_alive());
      // total_tokens is prompt plus completion, for example 1000 + 500 = 1500 for the first reply.
      response.body() =
          R"({"id":"chatcmpl-)" + std::to_string(n) +
          R"(","object":"chat.completion","created":1,"model":"gpt-4.1","choices":[{"index":0,)"
          R"("message":{"role":"assistant","content":"hello"},"finish_reason":"stop"}],)"
          R"("usage":{"prompt_tokens":)" +
          std::to_string(u.prompt) + R"(,"completion_tokens":)" + std::to_string(u.completion) +
          R"(,"total_tokens":)" + std::to_string(u.prompt + u.completion) +
          R"(,"prompt_tokens_details":{"cached_tokens":)" + std::to_string(u.cached) + "}}}";
      response.prepare_payload();
      http::write(socket, response, ec);
      if (ec || !request.keep_alive()) return;
    }
  }

  std::vector<Usage> usages_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> served_{0};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
  std::vector<std::thread> workers_;
};

// One request to the gateway's client API.
int postChat(std::uint16_t port, const std::string& key, const std::string& body) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> request(http::verb::post, "/v1/chat/completions", 11);
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::authorization, "Bearer " + key);
  request.set(http::field::content_type, "application/json");
  request.set(http::field::connection, "close");
  request.body() = body;
  request.prepare_payload();
  http::write(socket, request);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response);
  return static_cast<int>(response.result_int());
}

// The next UTC midnight after the system time.
Date nextUTCMidnight() {
  auto now = std::chrono::system_clock::now();
  // Floors the system time to whole days since the epoch and adds one day, which gives the next
  // midnight UTC.
  return std::chrono::floor<std::chrono::days>(now) + std::chrono::days(1);
}

TEST(UsageModelEndToEndTest, LiveGatewayAndItsLedgerFile) {
  MockUpstream upstream({{1000, 200, 500}, {1200, 200, 350}});
  TempDir dir;
  GatewayOptions options;
  // The dial-map value pairs api.openai.com:443 with the mock's address. The later check that the
  // mock served 2 requests confirms that the proxied calls reached it.
  options.env.push_back({"PLEXMOOR_TEST_DIAL_MAP",
                         "api.openai.com:443=127.0.0.1:" + std::to_string(upstream.port())});
  GatewayProcess gateway(dir.path() / "home", options);
  auto client = std::make_shared<ManagementClient>(gateway.socketPath());

  // Every reset is placed from the next UTC midnight, the end of the daily cap's period,
  // and the model's clock stands 2h 5m before it.
  const Date midnight = nextUTCMidnight();
  // At 2h 5m before midnight, the daily cap's reset reads "resets in 2h 5m".
  const Date now = midnight - hours(2) - minutes(5);
  const std::string midnightText = UsageFormat::timestamp(midnight);
  // The allowance resets 24h after midnight, which is 26h 5m from the model's now and is shown as
  // "1d 2h".
  const std::string allowanceReset = UsageFormat::timestamp(midnight + hours(24));

  client->post("/v1/usage/allowances", boost::json::object{{"provider", "anthropic"},
                                                           {"account", "work"},
                                                           {"plan", "max"},
                                                           {"kind", "5h"},
                                                           {"unit", "requests"},
                                                           {"tier", "included"},
                                                           {"used", 80},
                                                           {"limit", 100},
                                                           {"resets_at", allowanceReset}});
  // The status line takes its reset as epoch seconds; midnight + 3h is 5h 5m from now.
  const auto statusReset =
      std::chrono::duration_cast<std::chrono::seconds>((midnight + hours(3)).time_since_epoch())
          .count();
  client->post("/v1/usage/statusline",
               boost::json::object{
                   {"rate_limits",
                    {{"five_hour", {{"used_percentage", 42.5}, {"resets_at", statusReset}}}}}});

  boost::json::value created =
      client->post("/v1/client-keys", boost::json::object{{"name", "e2e"}});
  // The key the gateway just created, used as the Bearer token for the client API.
  const std::string key(created.at("key").as_string());
  client->updateProvider({"openai", true, std::nullopt, "payg", 2, 0, {"gpt-4.1"}});
  client->pushKey("sk-e2e-0123456789abcdef", "openai");
  const std::string chat = R"({"model":"gpt-4.1","messages":[{"role":"user","content":"hi"}]})";
  // Both calls must answer 200; on failure the gateway's stderr is printed to help diagnosis.
  ASSERT_EQ(postChat(gateway.httpPort(), key, chat), 200) << gateway.stderrText();
  ASSERT_EQ(postChat(gateway.httpPort(), key, chat), 200) << gateway.stderrText();
  EXPECT_EQ(upstream.requests(), 2);

  // Usage is recorded beside the reply; wait (bounded) until both rows are in.
  SQLiteUsageReader ledger(gateway.ledgerPath());
  // Polls for at most 200 × 50 ms = 10 s until the ledger has 2 request rows and 4 threshold
  // events. The loop ends either way, and the assertions below catch a shortfall.
  for (int i = 0;
       i < 200 && (ledger.requestRows(10).size() < 2 || ledger.thresholdEvents().size() < 4); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  auto clock = std::make_shared<FixedClock>(now);
  auto saved = std::make_shared<SQLiteUsageReader>(gateway.ledgerPath());
  // With no live reader, the source must be the ledger with the "no gateway socket" reason.
  UsageModel fromFile(nullptr, saved, clock, 100);
  fromFile.reload();
  ASSERT_EQ(fromFile.source(), UsageModel::Source::ledger("no gateway socket"));

  // Window lines, tightest first, the absent status-line window last.
  const std::vector<UsageWindowLine>& lines = fromFile.windows();
  ASSERT_EQ(lines.size(), 4u);
  for (const UsageWindowLine& line : lines) {
    // If the gateway placed the daily reset at another midnight, every expected text below would
    // be off, so the test is skipped.
    if (line.id == "gateway:openai:daily" && line.resetsAt != midnight) {
      GTEST_SKIP() << "the test ran across a UTC midnight";
    }
  }
  struct LineView {
    std::string id, title, amount, percent, remaining, reset;
  } expected[] = {
      {"gateway:openai:daily", "openai requests", "2 of 2 requests", "100%", "0 requests remaining",
       "resets in 2h 5m at " + midnightText},
      {"manual:anthropic:included:work:max:5h", "anthropic / work 5h", "80 of 100 requests", "80%",
       "20 requests remaining", "resets in 1d 2h at " + allowanceReset},
      {"claude-statusline:5h", "Claude 5h", "42.5 of 100 percent", "43%", "57.5 percent remaining",
       "resets in 5h 5m at " + UsageFormat::timestamp(midnight + hours(3))},
  };
  // Only the first three lines have readings to compare; the absent fourth line is checked on its
  // own below.
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(lines[i].id, expected[i].id);
    EXPECT_EQ(lines[i].title, expected[i].title);
    EXPECT_EQ(lines[i].amountText, expected[i].amount);
    EXPECT_EQ(lines[i].percentText(), expected[i].percent);
    EXPECT_EQ(lines[i].remainingText, expected[i].remaining);
    EXPECT_EQ(lines[i].resetText, expected[i].reset);
  }
  // The daily cap is at 2 of 2 requests, so its fill is exactly 1.0.
  EXPECT_EQ(lines[0].fidelity, Fidelity::observed);
  EXPECT_EQ(lines[0].fill(), 1.0);
  EXPECT_EQ(lines[3].id, "claude-statusline:7d");
  EXPECT_EQ(lines[3].reading, UsageWindowLine::Reading::absent());
  EXPECT_EQ(lines[3].accessibilityValue(),
            "kind 7d, absent: no current reading, no percent shown, fidelity exact");
  // The absent 7d line is not measured, which leaves 3.
  EXPECT_EQ(fromFile.presentWindows().size(), 3u);
  std::vector<std::string> upcoming;
  // Soonest first: the daily cap at midnight (2h 5m), the status line at midnight + 3h, then the
  // allowance at midnight + 24h.
  for (const auto& reset : fromFile.upcomingResets()) upcoming.push_back(reset.id());
  EXPECT_EQ(upcoming, (std::vector<std::string>{"gateway:openai:daily", "claude-statusline:5h",
                                                "manual:anthropic:included:work:max:5h"}));

  // Threshold events: the allowance's 50 and 75, then the daily cap's 50 and 90.
  std::vector<ThresholdBandGroup> groups = fromFile.bandGroups();
  // The four polled events fall into one group per window: the allowance's bands 50 and 75, and
  // the daily cap's 50 and 90.
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0], (ThresholdBandGroup{"manual:anthropic:included:work:max:5h",
                                           "anthropic / work 5h",
                                           allowanceReset,
                                           {50, 75},
                                           true}));
  EXPECT_EQ(groups[1],
            (ThresholdBandGroup{
                "gateway:openai:daily", "openai requests", midnightText, {50, 90}, true}));
  // One banner per group, naming that group's highest band.
  ASSERT_EQ(fromFile.banners().size(), 2u);
  EXPECT_EQ(
      fromFile.banners()[0].message,
      "anthropic / work 5h reached 75% of its limit (resets in 1d 2h at " + allowanceReset + ").");
  EXPECT_EQ(fromFile.banners()[1].message,
            "openai requests reached 90% of its limit (resets in 2h 5m at " + midnightText + ").");

  // Request rows newest first with their list prices, as the management API answers.
  const std::vector<RequestUsageRow>& rows = fromFile.requests();
  ASSERT_EQ(rows.size(), 2u);
  // The second request (1200, 200, 350) comes first because rows are newest first.
  EXPECT_EQ(rows[0].tokensText(), "1200 in (200 cached), 350 out");
  EXPECT_EQ(rows[0].listPriceText(), "$0.004900");
  EXPECT_EQ(rows[1].listPriceMicros, 5700);
  EXPECT_EQ(rows[1].route(), "openai/gpt-4.1");
  // 4900 + 5700 = 10600 micros.
  EXPECT_EQ(fromFile.listPriceTotalMicros(), 10600);
  // The ledger's rows must equal the management API's answer, both through the client helper and
  // through raw JSON decoding.
  EXPECT_EQ(rows, client->requestRows(100));
  EXPECT_EQ(rows, json::decodeList<RequestUsageRow>(
                      ManagementClient::data(client->get("/v1/usage/requests")), "request usage",
                      &RequestUsageRow::decode));

  // Live: the same lists, with the gateway's capabilities.
  UsageModel live(client, saved, clock, 100);
  live.reload();
  EXPECT_EQ(live.source(), UsageModel::Source::gateway());
  EXPECT_EQ(live.windows(), fromFile.windows());
  EXPECT_EQ(live.requests(), fromFile.requests());
  EXPECT_EQ(live.bandGroups(), fromFile.bandGroups());
  EXPECT_EQ(live.banners(), fromFile.banners());
  ASSERT_TRUE(live.executionCapabilities());
  bool openai = false;
  for (const ExecutionCapability& c : *live.executionCapabilities()) {
    openai = openai || (c.id == "gateway:openai" && c.plans && !c.plans->empty());
  }
  EXPECT_TRUE(openai) << "the request-cap plan is lent to the openai entry";

  // With the gateway gone the model falls back to the file and says why.
  ASSERT_EQ(gateway.stop(), 0) << gateway.stderrText();
  live.reload();
  EXPECT_EQ(live.source().kind, UsageModel::Source::Case::ledger);
  // The failure text from the live read names the socket path it could not reach.
  EXPECT_NE(live.source().reason.find(gateway.socketPath()), std::string::npos)
      << live.source().reason;
  // Falling back to the ledger clears the capabilities, while the lists match the file-only model.
  EXPECT_EQ(live.executionCapabilities(), std::nullopt);
  EXPECT_EQ(live.banners(), fromFile.banners());
}

}  // namespace
}  // namespace PlexmoorCore
