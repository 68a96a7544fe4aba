/*
 * Drives the gateway's client-facing proxy end to end. Each fixture test sets a routing profile of
 * hops and scripts the mock upstream per host. It then sends a request and checks three things:
 * the HTTP answer, what the mock saw, and the route receipts and usage rows written to the ledger.
 * Receipts(n) is used as a bounded wait for n receipts that hands them back newest first, which is
 * why tests bump a running count and read front(). Helper code builds hops, posts while reading,
 * splits an event stream into events, and runs a bare socket upstream that ends its stream by
 * closing. Two fixture-free tests pin the upstream error-message extraction and the cleaning of
 * model names kept in receipts.
 */
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "base/text.h"
#include "gtest/gtest.h"
#include "httpapi/client_fixture_test.h"

namespace httpapi::testing {
namespace {

using namespace std::chrono_literals;

// Builds one routing hop. The fallback flag becomes AllowPaidFallback, and the tests below treat
// it as the gate on whether a hop may be reached after an earlier one fails. A hop left at false
// is passed over and never contacted. Tier defaults to "payg", and that value shows up as the
// attempt's Billing.
routing::Hop H(const char* provider, const char* model, bool fallback = false,
               const char* tier = "payg") {
  routing::Hop h;
  h.Provider = provider;
  h.Model = model;
  h.Tier = tier;
  h.AllowPaidFallback = fallback;
  return h;
}

// Host keys the mock upstream scripts its replies by. The local provider is reached on a loopback
// port rather than a public name.
constexpr char kOpenAI[] = "api.openai.com";
constexpr char kAnthropic[] = "api.anthropic.com";
constexpr char kOllama[] = "127.0.0.1:11434";

// Sends on another thread while the answer is read, so that an answer given
// before the whole body was taken is not lost to a reset.
Response PostWhileReading(int port, const std::string& auth, const std::string& path,
                          const std::string& body) {
  // The request line and head are written by hand so that the exact Content-Length goes out even
  // when the body will be refused.
  Client c = Client::TCP(port);
  std::string head = "POST " + path + " HTTP/1.1\r\nHost: t\r\n" + auth +
                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  // Send failures are ignored on purpose, because the gateway may close before the body is fully
  // sent. The lambda captures locals by reference, so the thread must be joined before they go out
  // of scope.
  std::thread sender([&] { (void)(c.Send(head) && c.Send(body)); });
  Response r = c.Read(false, 10000ms);
  ::shutdown(c.fd(), SHUT_RDWR);
  // The socket was shut down just before, which makes a sender blocked on a full buffer return;
  // without that, the join could hang.
  sender.join();
  return r;
}

TEST_F(ClientAPITest, RefusedBodiesLeaveNoReceipt) {
  // Shadows the free function so each case only names path and body; the port and the fixture's
  // client key are bound here.
  auto PostWhileReading = [this](const std::string& path, const std::string& body) {
    return testing::PostWhileReading(gateway_->port(), Auth(key_), path, body);
  };
  struct Case {
    const char* name;
    std::string body;
    std::string message;
  };
  // The first case is maxRequestBody + 1 spaces, so the size check trips before any JSON parsing.
  // The other two parse but lack a usable model.
  const Case cases[] = {
      {"one byte over the limit", std::string(maxRequestBody + 1, ' '),
       "request body too large or unreadable"},
      {"no model", R"({"messages":[{"role":"user","content":"hi"}]})", "model is required"},
      {"blank model", R"({"model":"","messages":[]})", "model is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = PostWhileReading("/v1/chat/completions", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(ErrorOf(r).code, "BAD_REQUEST");
    EXPECT_EQ(ErrorOf(r).message, c.message);
    // An empty header means no receipt id was handed out for a refused body.
    EXPECT_EQ(r.Header("X-Plexmoor-Receipt-ID"), "");
  }
  // Truncated JSON is posted the ordinary way; only a non-empty message is required, without
  // pinning its wording.
  Response r = Post("/v1/chat/completions", R"({"model":)");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(ErrorOf(r).message, "");
  // Across all four refusals nothing reached the ledger and the mock upstream was never called.
  EXPECT_EQ(Receipts().size(), 0u);
  EXPECT_EQ(mock_.seen().size(), 0u);
}

// A request in the messages dialect for "claude-x" is routed by the profile to an "openai" hop.
// The upstream gets a chat-completions request and the client gets the answer translated back.
TEST_F(ClientAPITest, WholeAnswerServedAndRecorded) {
  Profile({H("openai", "gpt-a")});
  mock_.On(kOpenAI, Reply(200, ReadFixture("chat_answer.json")));
  Response r =
      Post("/v1/messages",
           R"({"model":"claude-x","max_tokens":50,"messages":[{"role":"user","content":"hi"}]})");
  // ASSERT rather than EXPECT: the rest parses the body and would only add noise if the status
  // were wrong.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("X-Plexmoor-Provider"), "openai");
  auto answer = base::json::Parse(r.body);
  ASSERT_TRUE(answer.ok()) << r.body;
  // The translated answer carries the messages dialect's top-level type, not the chat shape the
  // upstream sent.
  EXPECT_EQ(answer->Find("type")->str(), "message");
  EXPECT_NE(r.body.find("hello from openai"), std::string::npos);

  auto seen = mock_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  // The stored upstream key is sent as a bearer token; the client's own key never goes upstream.
  EXPECT_EQ(seen[0].auth, std::string("Bearer ") + kOpenAIKey);
  auto sent = base::json::Parse(seen[0].body);
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(sent->Find("model")->str(), "gpt-a");
  // The client's max_tokens reaches the upstream under the chat member name, so its presence
  // proves the mapping ran.
  EXPECT_NE(sent->Find("max_completion_tokens"), nullptr) << seen[0].body;

  ledger::RouteReceipt rc = OnlyReceipt();
  auto usages = Usages();
  ASSERT_EQ(usages.size(), 1u);
  EXPECT_EQ(usages[0].Provider, "openai");
  // The 7 and 3 come from the usage block of chat_answer.json.
  EXPECT_EQ(usages[0].InputTokens, 7);
  EXPECT_EQ(usages[0].OutputTokens, 3);

  EXPECT_EQ(r.Header("X-Plexmoor-Receipt-ID"), rc.ID);
  EXPECT_TRUE(base::HasPrefix(rc.ID, "rr_")) << rc.ID;
  // The id is 29 bytes in all: the 3-byte "rr_" prefix plus 26 more.
  EXPECT_EQ(rc.ID.size(), 29u);
  EXPECT_EQ(rc.Outcome, "served");
  EXPECT_EQ(rc.ScopeKind, "global");
  // "profile_order" is the reason when a profile picked the hop; compare "model_lookup" when no
  // profile is set.
  EXPECT_EQ(rc.Reason, "profile_order");
  EXPECT_EQ(rc.RequestedModel, "claude-x");
  // The receipt points at the usage row written for the same request.
  EXPECT_EQ(rc.UsageID, usages[0].ID);
  EXPECT_FALSE(rc.ClientID.empty());
  ASSERT_EQ(rc.Attempts.size(), 1u);
  EXPECT_EQ(rc.Attempts[0].Provider, "openai");
  EXPECT_EQ(rc.Attempts[0].Model, "gpt-a");
  EXPECT_EQ(rc.Attempts[0].Billing, "payg");
  EXPECT_EQ(rc.Attempts[0].Outcome, "served");
  EXPECT_EQ(rc.Attempts[0].HTTPStatus, 200);
}

// A whole answer past the upstream body limit is read only up to the limit.
// Translated, the cut body cannot be, and it is recorded once like any answer
// that did not translate; relayed as it came, it counts as one that could not
// be read.
TEST_F(ClientAPITest, WholeAnswerOverTheLimit) {
  // Counts every upstream dial, so the test can tell whether a connection was reused or opened
  // fresh.
  std::atomic<int> dials{0};
  dialer_.OnDial = [&dials](std::string_view, std::string_view) { dials.fetch_add(1); };
  // The usage comes last, beyond the limit, and more is left than one read of
  // the upstream takes in.
  const std::string huge =
      R"({"id":"chatcmpl-1","model":"gpt-a","choices":[{"index":0,"message":{"role":"assistant",)"
      R"("content":")" +
      std::string(maxUpstreamBody + (8 << 20), 'a') +
      R"("},"finish_reason":"stop"}],"usage":{"prompt_tokens":7,"completion_tokens":3}})";
  struct Case {
    const char* name;
    const char* path;
    std::string body;
    std::string message;
    std::size_t usages;  // rows written for it
  };
  // The translated case still writes one usage row, with zero tokens because the usage block lies
  // past the cut. The same-format case writes none.
  const Case cases[] = {
      {"translated", "/v1/messages",
       R"({"model":"m","max_tokens":5,"messages":[{"role":"user","content":"hi"}]})",
       "upstream response could not be translated", 1},
      {"same format", "/v1/chat/completions", kChatBody, "upstream response could not be read", 0},
  };
  Profile({H("openai", "gpt-a")});
  // n counts receipts and rows counts usage rows, both running across iterations. Each iteration
  // adds one failing request and one follow-up success.
  std::size_t n = 0;
  std::size_t rows = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Re-scripted each iteration, because the follow-up below replaces this reply.
    mock_.On(kOpenAI, Reply(200, huge));
    // Reading and failing to parse so much takes a while in a sanitizer build.
    Client client = Client::TCP(gateway_->port());
    // The body is small, so unlike PostWhileReading it goes out in one send ahead of the read.
    ASSERT_TRUE(client.Send("POST " + std::string(c.path) + " HTTP/1.1\r\nHost: t\r\n" +
                            Auth(key_) + "Content-Length: " + std::to_string(c.body.size()) +
                            "\r\n\r\n" + c.body));
    // The generous timeout covers reading the whole limit and then failing to parse it.
    Response r = client.Read(false, 60000ms);
    // Taken before the follow-up, so the next check sees exactly the dials it caused.
    const int dialled = dials.load();
    EXPECT_EQ(r.status, 502) << r.body.substr(0, 200);
    EXPECT_EQ(ErrorOf(r).code, "UPSTREAM_ERROR");
    EXPECT_EQ(ErrorOf(r).message, c.message);
    EXPECT_EQ(ErrorOf(r).provider, "openai");
    // ++n first: this request's receipt is the newest and comes first.
    ledger::RouteReceipt rc = Receipts(++n).front();
    EXPECT_EQ(rc.Outcome, "response_error");
    ASSERT_EQ(rc.Attempts.size(), 1u);
    EXPECT_EQ(rc.Attempts[0].HTTPStatus, 200);
    auto usages = Usages();
    rows += c.usages;
    ASSERT_EQ(usages.size(), rows);
    if (c.usages == 1) {
      // The usage block sits past the cut, so the recorded counts fall back to zero.
      EXPECT_EQ(usages[0].InputTokens, 0);
      EXPECT_EQ(usages[0].OutputTokens, 0);
      EXPECT_EQ(rc.UsageID, usages[0].ID);
    } else {
      EXPECT_EQ(rc.UsageID, std::nullopt);
    }
    // The unread rest is left with its connection: the next call dials anew.
    mock_.On(kOpenAI, Reply(200, ReadFixture("chat_answer.json")));
    // The follow-up succeeds on a fresh connection.
    EXPECT_EQ(Post("/v1/chat/completions", kChatBody).status, 200);
    // Exactly one new dial: the connection still holding the unread rest of the huge answer was
    // not handed back for reuse.
    EXPECT_EQ(dials.load(), dialled + 1);
    // The follow-up's receipt and usage row are counted so the next iteration's checks line up.
    Receipts(++n);
    ++rows;
  }
}

// No Profile call here, so the hop comes from a lookup of the requested model. "claude-b" resolves
// to the anthropic host, and the receipt carries no scope kind.
TEST_F(ClientAPITest, ModelLookupWithoutProfile) {
  mock_.On(kAnthropic, Reply(200, ReadFixture("messages_answer.json")));
  Response r = Post("/v1/chat/completions",
                    R"({"model":"claude-b","messages":[{"role":"user","content":"hi"}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("hello from anthropic"), std::string::npos);
  EXPECT_EQ(r.Header("X-Plexmoor-Provider"), "anthropic");
  ledger::RouteReceipt rc = OnlyReceipt();
  EXPECT_EQ(rc.Reason, "model_lookup");
  EXPECT_EQ(rc.ScopeKind, "");

  // A model that no provider lists gets 503 NO_ROUTE.
  r = Post("/v1/chat/completions", R"({"model":"nobody-lists-this","messages":[]})");
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(ErrorOf(r).code, "NO_ROUTE");
  // The receipt's outcome is the error code itself. With no hop tried, its attempt list is empty.
  EXPECT_EQ(Receipts(2).front().Outcome, "NO_ROUTE");
  EXPECT_TRUE(Receipts(2).front().Attempts.empty());
}

// The first hop answers 429 and the second allows fallback, so the request is served by the
// second. The 429's Retry-After is dropped and not passed to the client.
TEST_F(ClientAPITest, RateLimitFallsBackToNextAllowedHop) {
  Profile({H("openai", "gpt-a"), H("anthropic", "claude-b", true)});
  mock_.On(kOpenAI, Reply(429, R"({"error":{"message":"slow down"}})", {{"Retry-After", "7"}}));
  mock_.On(kAnthropic, Reply(200, ReadFixture("messages_answer.json")));
  Response r = Post("/v1/chat/completions", kChatBody);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("hello from anthropic"), std::string::npos);
  EXPECT_EQ(r.Header("X-Plexmoor-Provider"), "anthropic");
  EXPECT_EQ(r.Header("Retry-After"), "");

  ledger::RouteReceipt rc = OnlyReceipt();
  EXPECT_EQ(rc.Outcome, "served");
  ASSERT_EQ(rc.Attempts.size(), 2u);
  EXPECT_EQ(rc.Attempts[0].Provider, "openai");
  // The rate-limited hop stays in the receipt as its own attempt, with the upstream's status.
  EXPECT_EQ(rc.Attempts[0].Outcome, "rate_limit_fallback");
  EXPECT_EQ(rc.Attempts[0].HTTPStatus, 429);
  EXPECT_EQ(rc.Attempts[1].Provider, "anthropic");
  EXPECT_EQ(rc.Attempts[1].Outcome, "served");
  EXPECT_EQ(rc.Attempts[1].HTTPStatus, 200);
  auto usages = Usages();
  // Only the serving hop writes a usage row; the 429 attempt costs nothing in the ledger.
  ASSERT_EQ(usages.size(), 1u);
  EXPECT_EQ(usages[0].Provider, "anthropic");
  EXPECT_EQ(rc.UsageID, usages[0].ID);
}

// A hop the gate refuses is passed over without an attempt of its own.
TEST_F(ClientAPITest, FallbackPassesOverRefusedHops) {
  // The middle hop has fallback false and the third has true with tier "local". After the 429 the
  // middle hop is skipped and the third serves.
  Profile({H("openai", "gpt-a"), H("anthropic", "claude-b", false),
           H("ollama", "llama3", true, "local")});
  mock_.On(kOpenAI, Reply(429, R"({"error":{"message":"slow down"}})"));
  mock_.On(kAnthropic, Reply(200, ReadFixture("messages_answer.json")));
  mock_.On(kOllama, Reply(200, ReadFixture("chat_answer.json")));
  Response r = Post("/v1/chat/completions", kChatBody);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("X-Plexmoor-Provider"), "ollama");
  // The refused hop was never contacted, although its mock would have answered 200.
  EXPECT_EQ(mock_.Count(kAnthropic), 0);

  ledger::RouteReceipt rc = OnlyReceipt();
  // Two attempts, not three: a refused hop leaves no attempt in the receipt.
  ASSERT_EQ(rc.Attempts.size(), 2u);
  EXPECT_EQ(rc.Attempts[0].Outcome, "rate_limit_fallback");
  EXPECT_EQ(rc.Attempts[1].Provider, "ollama");
  EXPECT_EQ(rc.Attempts[1].Billing, "local");
  EXPECT_EQ(rc.Attempts[1].Outcome, "served");
  EXPECT_EQ(rc.Outcome, "served");
}

// Each case is an upstream error that ends the request at the first hop and is relayed with that
// hop's status.
TEST_F(ClientAPITest, UpstreamErrorsEndTheRequest) {
  struct Case {
    const char* name;
    std::vector<routing::Hop> hops;
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string message;
    std::string retry_after;
  };
  // Case one: 429 where the next hop forbids fallback, so it is relayed with a trimmed message and
  // its Retry-After. Case two: a 500 is not retried even though the next hop permits it. Case
  // three: an HTML page yields the generic message built from the status text.
  const Case cases[] = {
      {"429 on the last permitted hop",
       {H("openai", "gpt-a"), H("anthropic", "claude-b", false)},
       429,
       R"({"error":{"message":"  slow down  ","type":"rate_limit"}})",
       {{"Retry-After", "7"}},
       "slow down",
       "7"},
      {"500 relayed at once",
       {H("openai", "gpt-a"), H("anthropic", "claude-b", true)},
       500,
       R"({"error":"boom"})",
       {},
       "boom",
       ""},
      {"html error page",
       {H("openai", "gpt-a")},
       502,
       ReadFixture("error_page.html"),
       {},
       "upstream returned 502 Bad Gateway",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Profile(c.hops);
    mock_.On(kOpenAI, Reply(c.status, c.body, c.headers));
    mock_.On(kAnthropic, Reply(200, ReadFixture("messages_answer.json")));
    // The mock and ledger persist across cases, so counts are taken before the request and
    // compared after.
    int before = mock_.Count(kAnthropic);
    std::size_t receipts = Receipts().size();
    Response r = Post("/v1/chat/completions", kChatBody);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(ErrorOf(r).code, "UPSTREAM_ERROR");
    EXPECT_EQ(ErrorOf(r).message, c.message);
    EXPECT_EQ(ErrorOf(r).provider, "openai");
    EXPECT_EQ(r.Header("Retry-After"), c.retry_after);
    // The anthropic mock would answer 200, but it was never reached in any case.
    EXPECT_EQ(mock_.Count(kAnthropic), before);
    // Exactly one more receipt; its outcome is "upstream_error" and it has a single attempt with
    // the relayed status.
    auto all = Receipts(receipts + 1);
    ASSERT_EQ(all.size(), receipts + 1);
    EXPECT_EQ(all.front().Outcome, "upstream_error");
    ASSERT_EQ(all.front().Attempts.size(), 1u);
    EXPECT_EQ(all.front().Attempts[0].HTTPStatus, c.status);
  }
  // No case wrote a usage row: an error answer is recorded only in the receipt.
  EXPECT_TRUE(Usages().empty());
}

// Each case is refused by a check made before anything is sent upstream. The receipt still holds
// one attempt for the first hop, with HTTP status 0.
TEST_F(ClientAPITest, RefusalsBeforeSending) {
  // The third argument gives dashscope a base URL. Its host, "dashscope.test", is what the mock
  // keys on further down.
  Enable("dashscope", {"qwen"}, "https://dashscope.test/v1");
  struct Case {
    const char* name;
    routing::Hop hop;
    const char* path;
    std::string body;
    int status;
    std::string code;
    std::string provider;
  };
  const char* kTools =
      R"("tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object"}}}])";
  // The xai hop is enabled below, but this test stores no secret for it, so the gateway answers
  // 401. A previous_response_id is a 400 toward the anthropic hop, with no provider named, and
  // OLLAMA_STATELESS toward the local one. A dashscope stream with tools hits PROVIDER_LIMIT.
  const Case cases[] = {
      {"missing upstream key", H("xai", "grok"), "/v1/chat/completions", kChatBody, 401,
       "MISSING_UPSTREAM_KEY", "xai"},
      {"previous id towards anthropic", H("anthropic", "claude-b"), "/v1/responses",
       R"({"model":"m","input":"hi","previous_response_id":"resp_1"})", 400, "BAD_REQUEST", ""},
      {"previous id towards ollama", H("ollama", "llama3", false, "local"), "/v1/responses",
       R"({"model":"m","input":"hi","previous_response_id":"resp_1"})", 400, "OLLAMA_STATELESS",
       "ollama"},
      {"dashscope stream with tools", H("dashscope", "qwen"), "/v1/chat/completions",
       std::string(R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}],)") +
           kTools + "}",
       400, "PROVIDER_LIMIT", "dashscope"},
  };
  // Enabled after the cases are built but before the loop, so the xai hop is routable while still
  // lacking a key.
  Enable("xai", {"grok"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The later hop has a key and would answer: it must never be tried.
    Profile({c.hop, H("openai", "gpt-a", true)});
    // Taken before the request; an unchanged count afterwards means nothing was sent upstream.
    std::size_t seen = mock_.seen().size();
    std::size_t receipts = Receipts().size();
    Response r = Post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(ErrorOf(r).code, c.code);
    EXPECT_EQ(ErrorOf(r).provider, c.provider);
    EXPECT_EQ(mock_.seen().size(), seen);
    ledger::RouteReceipt rc = Receipts(receipts + 1).front();
    // As with NO_ROUTE, a refusal's receipt outcome is the error code.
    EXPECT_EQ(rc.Outcome, c.code);
    ASSERT_EQ(rc.Attempts.size(), 1u);
    EXPECT_EQ(rc.Attempts[0].HTTPStatus, 0);
  }

  // Without a stream DashScope takes the tools.
  Profile({H("dashscope", "qwen")});
  // Same tools body without "stream": the provider-limit check applies only to streams, so this
  // one is sent and served.
  mock_.On("dashscope.test", Reply(200, ReadFixture("chat_answer.json")));
  Response r = Post(
      "/v1/chat/completions",
      std::string(R"({"model":"m","messages":[{"role":"user","content":"hi"}],)") + kTools + "}");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(mock_.Count("dashscope.test"), 1);
}

TEST_F(ClientAPITest, StreamRelayedEventByEvent) {
  Profile({H("openai", "gpt-a")});
  // Held closed until the client has read the first event's text.
  Latch first_read;
  // The mock holds the rest of the stream until the client has the first event,
  // so a relay that buffered the answer would never get there.
  mock_.On(kOpenAI, Stream(ReadFixture("chat_stream.sse"), [&](Request&, int n) {
             // The mock stops after its first event and waits here, bounded, so the test fails
             // instead of hanging if the relay buffers.
             if (n == 1) first_read.Wait(5000ms);
           }));
  Client c = Client::TCP(gateway_->port());
  std::string body = R"({"model":"m","stream":true,"stream_options":{"include_usage":true},)"
                     R"("messages":[{"role":"user","content":"hi"}]})";
  ASSERT_TRUE(c.Send("POST /v1/chat/completions HTTP/1.1\r\nHost: t\r\n" + Auth(key_) +
                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  // "Hel" is the text of the first delta in chat_stream.sse; seeing it before the latch opens
  // proves the first event was flushed alone.
  ASSERT_TRUE(c.ReadUntil("Hel", 5000ms)) << c.raw();
  first_read.Open();
  ASSERT_TRUE(c.ReadUntil("data: [DONE]\n\n", 5000ms)) << c.raw();
  const std::string& raw = c.raw();
  EXPECT_NE(raw.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(raw.find("X-Plexmoor-Provider: openai"), std::string::npos);
  // The raw bytes are searched, so this matches the header name exactly as written on the wire.
  EXPECT_NE(raw.find("X-Plexmoor-Receipt-Id: rr_"), std::string::npos);
  // The usage chunk, asked for by include_usage, is relayed too; its prompt count is what the
  // ledger records below.
  EXPECT_NE(raw.find("\"prompt_tokens\":9"), std::string::npos);

  // The receipt is saved after the last event; wait for it, bounded.
  std::vector<ledger::RouteReceipt> all = Receipts(1);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Outcome, "served");
  auto usages = Usages();
  ASSERT_EQ(usages.size(), 1u);
  EXPECT_EQ(usages[0].InputTokens, 9);
  EXPECT_EQ(usages[0].OutputTokens, 2);
  EXPECT_EQ(all[0].UsageID, usages[0].ID);
}

TEST_F(ClientAPITest, IdleStreamInterruptedKeepsItsUsage) {
  ProxyTimeouts t;
  // Short idle limit; the mock's 5 s pause after the third event is far past it.
  t.streamIdle = 300ms;
  Serve(t);
  Profile({H("anthropic", "claude-b")});
  // Three events, then silence longer than the idle limit.
  mock_.On(kAnthropic, Stream(ReadFixture("messages_stream_cut.sse"), [](Request& r, int n) {
             // After the third event the upstream goes silent for 5 s.
             if (n == 3) r.context().SleepFor(5s);
           }));
  auto start = std::chrono::steady_clock::now();
  Response r = Post("/v1/chat/completions",
                    R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.status, 200);
  // Under 3 s shows the idle timer ended the stream, not the end of the mock's 5 s sleep.
  EXPECT_LT(took, 3s);
  // Headers went out with 200 before the cut. The failure therefore shows up inside the body,
  // after the partial text.
  EXPECT_NE(r.body.find("partial"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("upstream stream failed"), std::string::npos) << r.body;

  ledger::RouteReceipt rc = OnlyReceipt();
  EXPECT_EQ(rc.Outcome, "response_interrupted");
  ASSERT_EQ(rc.Attempts.size(), 1u);
  EXPECT_EQ(rc.Attempts[0].HTTPStatus, 200);
  auto usages = Usages();
  ASSERT_EQ(usages.size(), 1u);
  // The 11 input tokens were reported by an event sent before the cut, and they are kept.
  EXPECT_EQ(usages[0].InputTokens, 11);
  EXPECT_EQ(rc.UsageID, usages[0].ID);
}

TEST_F(ClientAPITest, CutSameFormatStreamEndsWithErrorEvent) {
  ProxyTimeouts t;
  t.streamIdle = 300ms;
  Serve(t);
  // A four-event responses stream numbered 0 to 3. Cut after three events, the client sees 0, 1
  // and 2, never the completed event.
  const std::string responses =
      "event: response.created\n"
      R"(data: {"type":"response.created","sequence_number":0,"response":{"id":"resp_1"}})"
      "\n\n"
      "event: response.output_text.delta\n"
      R"(data: {"type":"response.output_text.delta","sequence_number":1,"delta":"partial"})"
      "\n\n"
      "event: response.output_text.delta\n"
      R"(data: {"type":"response.output_text.delta","sequence_number":2,"delta":" more"})"
      "\n\n"
      "event: response.completed\n"
      R"(data: {"type":"response.completed","sequence_number":3,"response":{"id":"resp_1"}})"
      "\n\n";
  struct Case {
    const char* name;
    routing::Hop hop;
    const char* host;
    std::string upstream;
    // Compared with the mock's event counter; the mock falls silent once that many events have
    // gone out.
    int cut_after;        // events sent before the upstream falls silent
    const char* partial;  // text of the events that came through
    const char* path;
    std::string body;
    std::string error_event;  // the dialect's error rendering, as written
    std::string last;         // what the client stream ends with
  };
  // Chat ends with its error chunk and then "data: [DONE]". Messages and responses end on the
  // error event itself. With events 0, 1 and 2 delivered, the responses error is numbered 3.
  const Case cases[] = {
      {"chat", H("openai", "gpt-a"), kOpenAI, ReadFixture("chat_stream.sse"), 1, "Hel",
       "/v1/chat/completions",
       R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})",
       "data: {\"error\":{\"code\":\"UPSTREAM_ERROR\",\"message\":\"upstream stream "
       "failed\"}}\n\n",
       "data: [DONE]\n\n"},
      {"messages", H("anthropic", "claude-b"), kAnthropic, ReadFixture("messages_stream_cut.sse"),
       3, "partial", "/v1/messages",
       R"({"model":"m","max_tokens":5,"stream":true,"messages":[{"role":"user","content":"hi"}]})",
       "event: error\ndata: {\"error\":{\"message\":\"upstream stream "
       "failed\",\"type\":\"api_error\"},\"type\":\"error\"}\n\n",
       ""},
      // The error event continues the upstream's numbering.
      {"responses", H("openai", "gpt-a"), kOpenAI, responses, 3, " more", "/v1/responses",
       R"({"model":"m","stream":true,"input":"hi"})",
       "event: error\ndata: {\"code\":\"upstream_error\",\"message\":\"upstream stream "
       "failed\",\"sequence_number\":3,\"type\":\"error\"}\n\n",
       ""},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Profile({c.hop});
    const int cut = c.cut_after;
    // cut is captured by value, so the lambda does not depend on the loop variable.
    mock_.On(c.host, Stream(c.upstream, [cut](Request& r, int n) {
               if (n == cut) r.context().SleepFor(5s);
             }));
    Response r = Post(c.path, c.body);
    ASSERT_EQ(r.status, 200);
    std::size_t at = r.body.find(c.error_event);
    ASSERT_NE(at, std::string::npos) << r.body;
    // The partial text must precede the error event, showing the events that arrived were relayed
    // before the failure.
    EXPECT_LT(r.body.find(c.partial), at) << r.body;
    if (c.last.empty()) {
      // No closing event: the error event is the last one.
      EXPECT_EQ(r.body.find("\n\n", at), r.body.size() - 2) << r.body;
    } else {
      // For chat, everything after the error event is exactly "data: [DONE]\n\n".
      EXPECT_EQ(r.body.substr(r.body.find("\n\n", at) + 2), c.last) << r.body;
    }
    // No completion event leaks through, in either the upstream's form or a synthesized one.
    EXPECT_EQ(r.body.find("completed"), std::string::npos) << r.body;
    // One more receipt per case, newest first, outcome "response_interrupted".
    auto receipts = Receipts(++n);
    ASSERT_EQ(receipts.size(), n);
    EXPECT_EQ(receipts.front().Outcome, "response_interrupted");
  }
}

// An upstream that answers every request with an event stream framed by the
// connection's close (no length, no chunking): the pieces its script gives for
// the request path, each in its own send, then the socket closes.
class ClosingUpstream {
 public:
  using Script = std::function<std::vector<std::string>(const std::string& path)>;

  // Binds loopback with port 0 so the kernel picks a free port, then asks getsockname which one.
  // The acceptor starts last, once port_ and fd_ are set.
  explicit ClosingUpstream(Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  // stop_ makes the acceptor leave its poll loop within one 20 ms tick. It is joined first so no
  // connection thread is added while conns_ is walked; the listening socket closes last.
  ~ClosingUpstream() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  // Loopback address and chosen port, in the host:port form the dialer map takes.
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  // A 20 ms poll timeout keeps the loop checking stop_. conns_ is touched only by this thread
  // until the destructor joins it.
  void Accept() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) conns_.emplace_back([this, c] { Serve(c); });
    }
  }

  // Reads one request, answers 200 with an event-stream head and no length, then sends the
  // script's pieces and returns, closing the socket.
  void Serve(int c) {
    Client conn(c);  // closes the socket when done
    // The request: its head, then as many body bytes as its length says.
    std::string in;
    // npos until the head is complete; then it holds the total bytes expected, head plus body.
    std::size_t need = std::string::npos;
    auto deadline = std::chrono::steady_clock::now() + 5000ms;
    while (need == std::string::npos || in.size() < need) {
      char buf[4096];
      long got = platform::Recv(c, buf, sizeof buf, &deadline);
      // Timeout, error or peer close ends the connection without an answer.
      if (got <= 0) return;
      in.append(buf, static_cast<std::size_t>(got));
      std::size_t end = in.find("\r\n\r\n");
      // Parse the length only once, when the blank line first shows up.
      if (need != std::string::npos || end == std::string::npos) continue;
      std::string lower = base::ToLowerASCII(in.substr(0, end));
      std::size_t at = lower.find("content-length:");
      // 4 is the length of the blank line and 15 of "content-length:". stoul skips the space after
      // the colon. A head ending at offset 100 with length 20 needs 124 bytes; no length header
      // means head only.
      need = end + 4 + (at == std::string::npos ? 0 : std::stoul(lower.substr(at + 15)));
    }
    std::size_t sp = in.find(' ');
    // The path is the request line's text between its first and second spaces.
    std::string path = in.substr(sp + 1, in.find(' ', sp + 1) - sp - 1);
    // Without Content-Length or chunking, the body can end only when the connection closes.
    if (!conn.Send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                   "Connection: close\r\n\r\n")) {
      return;
    }
    for (const std::string& piece : script_(path)) {
      if (!conn.Send(piece)) return;
      // The pause keeps each piece from merging with the next, so the gateway sees them as
      // separate reads.
      std::this_thread::sleep_for(30ms);  // each piece is its own read upstream of the gateway
    }
  }

  Script script_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor writes it while the acceptor thread reads it.
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  // One thread per accepted connection, all joined in the destructor.
  std::vector<std::thread> conns_;
};

// The events of a client's stream, in order, each without its closing blank line.
std::vector<std::string> EventsOf(std::string_view body) {
  // "a\n\nb" gives {"a", "b"}; "a\n\n" gives only {"a"}, because a trailing empty remainder is not
  // kept.
  std::vector<std::string> out;
  for (std::size_t end; (end = body.find("\n\n")) != std::string_view::npos;) {
    out.emplace_back(body.substr(0, end));
    body.remove_prefix(end + 2);
  }
  // A tail without its blank line is still an event, which is how an unterminated last event stays
  // visible to the checks.
  if (!body.empty()) out.emplace_back(body);
  return out;
}

// A stream whose connection closes before its dialect's end is cut, whatever the
// framing said; only a Chat stream may end without its [DONE].
TEST_F(ClientAPITest, CloseDelimitedStreamCutBeforeItsEnd) {
  const std::string messages = ReadFixture("messages_stream_cut.sse");
  const std::string chat = ReadFixture("chat_stream.sse");
  const std::string responses =
      "event: response.created\n"
      R"(data: {"type":"response.created","sequence_number":0,"response":{"id":"resp_1"}})"
      "\n\n"
      "event: response.output_text.delta\n"
      R"(data: {"type":"response.output_text.delta","sequence_number":1,"delta":"partial"})"
      "\n\n";
  // Two pieces each: the first event, then the rest up to the cut.
  auto split = [](const std::string& sse, std::size_t events) {
    // first is the end of event one. For events = 3 the loop advances end twice, so the second
    // piece holds events 2 and 3 and drops the rest.
    std::size_t first = sse.find("\n\n") + 2;
    std::size_t end = first;
    for (std::size_t i = 1; i < events; ++i) end = sse.find("\n\n", end) + 2;
    return std::vector<std::string>{sse.substr(0, first), sse.substr(first, end - first)};
  };
  // The script picks by path. Messages get three events of the cut fixture and responses get two.
  // The gemini path gets two JSON array elements with no closing bracket. Everything else gets two
  // chat chunks.
  ClosingUpstream upstream([&](const std::string& path) {
    if (path == "/v1/messages") return split(messages, 3);
    if (path == "/v1/responses") return split(responses, 2);
    if (path.find(":streamGenerateContent") != std::string::npos) {
      return std::vector<std::string>{R"([{"candidates":[{"content":{"parts":[{"text":"Hel"}]}}]})",
                                      R"(,{"candidates":[{"content":{"parts":[{"text":"lo"}]}}]})"};
    }
    return split(chat, 2);  // chat chunks, without the usage chunk and [DONE]
  });
  // Every provider host is pointed at this one local upstream, so the route alone decides which
  // dialect it is asked for.
  for (const char* host : {"api.openai.com:443", "api.anthropic.com:443", "127.0.0.1:11434",
                           "generativelanguage.googleapis.com:443"}) {
    dialer_.Map[host] = upstream.Address();
  }
  // Gives gemini a stored secret so its hop is not refused for a missing key.
  secrets_.Set("gemini", "gemini-test-key-0123");
  Enable("gemini", {"gem-a"});

  const std::string chat_body =
      R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})";
  const std::string messages_body =
      R"({"model":"m","max_tokens":5,"stream":true,"messages":[{"role":"user","content":"hi"}]})";
  const std::string responses_body = R"({"model":"m","stream":true,"input":"hi"})";
  const std::string chat_error =
      R"(data: {"error":{"code":"UPSTREAM_ERROR","message":"upstream stream failed"}})";
  const std::string messages_error =
      "event: error\ndata: "
      R"({"error":{"message":"upstream stream failed","type":"api_error"},"type":"error"})";
  // Ends just before the sequence number, so each case can append the number it expects.
  const std::string responses_error =
      "event: error\ndata: "
      R"({"code":"upstream_error","message":"upstream stream failed","sequence_number":)";

  struct Case {
    const char* name;
    routing::Hop hop;
    const char* path;
    std::string body;
    const char* partial;      // text that came through before the cut
    std::string last;         // how the client's last event begins
    std::string before_last;  // how the event before it begins (empty: not checked)
    const char* outcome;
  };
  // The first five cases are cut before their dialect's end; a Chat client stream then ends with
  // [DONE] after the error chunk. The last three read a chat upstream. Those are served, with the
  // gateway supplying the client dialect's end: [DONE], message_stop or response.completed.
  const Case cases[] = {
      {"messages through messages", H("anthropic", "claude-b"), "/v1/messages", messages_body,
       "partial", messages_error, "", "response_interrupted"},
      {"chat through messages", H("anthropic", "claude-b"), "/v1/chat/completions", chat_body,
       "partial", "data: [DONE]", chat_error, "response_interrupted"},
      {"responses through messages", H("anthropic", "claude-b"), "/v1/responses", responses_body,
       "partial", responses_error, "", "response_interrupted"},
      {"responses through responses", H("openai", "gpt-a"), "/v1/responses", responses_body,
       "partial", responses_error + "2,", "", "response_interrupted"},
      {"chat through gemini", H("gemini", "gem-a"), "/v1/chat/completions", chat_body, "Hel",
       "data: [DONE]", chat_error, "response_interrupted"},
      // A Chat stream without [DONE] still finishes.
      {"chat through chat", H("openai", "gpt-a"), "/v1/chat/completions", chat_body, "lo",
       "data: [DONE]", "data: {\"id\":\"chatcmpl-2\"", "served"},
      {"messages through chat", H("openai", "gpt-a"), "/v1/messages", messages_body, "lo",
       "event: message_stop", "", "served"},
      {"responses through chat", H("ollama", "llama3", false, "local"), "/v1/responses",
       responses_body, "lo", "event: response.completed", "", "served"},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Profile({c.hop});
    Response r = Post(c.path, c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    std::vector<std::string> events = EventsOf(r.body);
    // At least a partial event and a closing one.
    ASSERT_GE(events.size(), 2u) << r.body;
    EXPECT_NE(r.body.find(c.partial), std::string::npos) << r.body;
    EXPECT_TRUE(base::HasPrefix(events.back(), c.last)) << r.body;
    if (!c.before_last.empty()) {
      EXPECT_TRUE(base::HasPrefix(events[events.size() - 2], c.before_last)) << r.body;
    }
    // The outcome column decides whether this case is treated as cut.
    const bool cut = std::string_view(c.outcome) == "response_interrupted";
    // The error rendering comes once, at the end, and only for a cut stream.
    std::size_t failed = r.body.find("upstream stream failed");
    // The failure text is present exactly when the case is cut.
    EXPECT_EQ(failed == std::string::npos, !cut) << r.body;
    if (cut) {
      EXPECT_EQ(r.body.find("upstream stream failed", failed + 1), std::string::npos) << r.body;
      // A cut stream must not carry a completion or stop event, even one the gateway would
      // synthesize.
      EXPECT_EQ(r.body.find("completed"), std::string::npos) << r.body;
      EXPECT_EQ(r.body.find("message_stop"), std::string::npos) << r.body;
    }
    auto receipts = Receipts(++n);
    ASSERT_EQ(receipts.size(), n);
    EXPECT_EQ(receipts.front().Outcome, c.outcome);
    ASSERT_EQ(receipts.front().Attempts.size(), 1u);
    EXPECT_EQ(receipts.front().Attempts[0].HTTPStatus, 200);
  }
  // Every case, cut or served, wrote one usage row, so the total equals the receipt count.
  EXPECT_EQ(Usages().size(), n);
}

// A same-format stream passes the upstream's events on, but never a stored key,
// also when the key arrives split over two reads.
TEST_F(ClientAPITest, RelayedStreamMasksStoredKeys) {
  const std::string openai_key = kOpenAIKey;
  const std::string anthropic_key = kAnthropicKey;
  struct Case {
    const char* name;
    routing::Hop hop;
    const char* host;
    const char* path;
    std::string body;
    std::string key;
    // The split is computed in the loop from the key's position.
    std::string upstream;  // the key is split in its middle between two sends
    std::string masked;    // what the client sees in its place
  };
  const Case cases[] = {
      {"chat", H("openai", "gpt-a"), kOpenAI, "/v1/chat/completions",
       R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})", openai_key,
       R"(data: {"error":{"message":"upstream failure for key )" + openai_key + "\"}}\n\n" +
           ReadFixture("chat_stream.sse"),
       "upstream failure for key [REDACTED]\"}}"},
      {"messages", H("anthropic", "claude-b"), kAnthropic, "/v1/messages",
       R"({"model":"m","max_tokens":5,"stream":true,"messages":[{"role":"user","content":"hi"}]})",
       anthropic_key,
       ReadFixture("messages_stream_cut.sse") +
           "event: error\n"
           R"(data: {"type":"error","error":{"type":"api_error","message":"bad key )" +
           anthropic_key + "\"}}\n\nevent: message_stop\ndata: {\"type\":\"message_stop\"}\n\n",
       "bad key [REDACTED]\"}}"},
      {"responses", H("openai", "gpt-a"), kOpenAI, "/v1/responses",
       R"({"model":"m","stream":true,"input":"hi"})", openai_key,
       "event: error\n"
       R"(data: {"type":"error","code":"auth","message":"key )" +
           openai_key +
           " refused\",\"sequence_number\":0}\n\n"
           "event: response.completed\n"
           R"(data: {"type":"response.completed","sequence_number":1,"response":{"id":"r"}})"
           "\n\n",
       "key [REDACTED] refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Profile({c.hop});
    // The split falls in the key's middle: a 40-byte key found at offset 30 gives a split at 50.
    const std::size_t split = c.upstream.find(c.key) + c.key.size() / 2;
    const std::string first = c.upstream.substr(0, split);
    const std::string rest = c.upstream.substr(split);
    // first and rest are copied into the handler so it does not depend on the loop's locals.
    mock_.On(c.host, [first, rest](ResponseWriter& w, Request& r) {
      w.header().Set("Content-Type", "text/event-stream");
      w.WriteHeader(200);
      if (!w.Write(first).ok()) return;
      (void)FlushResponse(w);
      // A flush followed by a pause makes the gateway see the halves in separate reads.
      r.context().SleepFor(50ms);  // the rest comes in a read of its own
      (void)w.Write(rest);
    });
    Response r = Post(c.path, c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    // Neither half of the key appears, so masking works across reads rather than within each one.
    EXPECT_EQ(r.body.find(c.key.substr(0, c.key.size() / 2)), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find(c.key.substr(c.key.size() / 2)), std::string::npos) << r.body;
    // The client sees the masked text where the key stood.
    EXPECT_NE(r.body.find(c.masked), std::string::npos) << r.body;
  }
}

TEST_F(ClientAPITest, IdleTimerRestartsOnData) {
  ProxyTimeouts t;
  // Each 120 ms pause is under half the 250 ms limit.
  t.streamIdle = 250ms;
  Serve(t);
  Profile({H("openai", "gpt-a")});
  // Every pause is shorter than the limit, the whole stream is longer.
  mock_.On(kOpenAI, Stream(ReadFixture("chat_stream.sse"),
                           [](Request& r, int) { r.context().SleepFor(120ms); }));
  Response r = Post("/v1/chat/completions",
                    R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_EQ(r.status, 200);
  // The stream completes with [DONE], and no failure event appears.
  EXPECT_TRUE(base::HasSuffix(r.body, "data: [DONE]\n\n")) << r.body;
  EXPECT_EQ(r.body.find("upstream stream failed"), std::string::npos) << r.body;
  EXPECT_EQ(OnlyReceipt().Outcome, "served");
}

TEST_F(ClientAPITest, ClientGoneMidStreamStillRecorded) {
  Profile({H("openai", "gpt-a")});
  // Held closed until the client has disconnected.
  Latch gone;
  mock_.On(kOpenAI, Stream(ReadFixture("chat_stream.sse"), [&](Request& r, int n) {
             // After the first event the mock waits for the client to leave.
             if (n == 1) gone.Wait(5000ms);
             // Spacing the remaining events gives the gateway's writes to the gone client time to
             // fail.
             r.context().SleepFor(30ms);
           }));
  {
    // The client lives only in this block; leaving it drops the connection after "Hel".
    Client c = Client::TCP(gateway_->port());
    std::string body = R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})";
    ASSERT_TRUE(c.Send("POST /v1/chat/completions HTTP/1.1\r\nHost: t\r\n" + Auth(key_) +
                       "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    ASSERT_TRUE(c.ReadUntil("Hel", 5000ms)) << c.raw();
  }
  // Opened after the client is gone, so the remaining events meet a closed connection.
  gone.Open();
  ledger::RouteReceipt rc = OnlyReceipt();
  // The outcome is interrupted, yet the usage row is still written and linked.
  EXPECT_EQ(rc.Outcome, "response_interrupted");
  auto usages = Usages();
  ASSERT_EQ(usages.size(), 1u);
  EXPECT_EQ(rc.UsageID, usages[0].ID);
}

TEST_F(ClientAPITest, ClientThatNeverReadsIsCutAndRecordedAsGone) {
  ServerOptions opts;
  // Writes to the client give up after 300 ms.
  opts.send_timeout = 300ms;
  Serve({}, std::move(opts));
  Profile({H("openai", "gpt-a")});
  // Far more than the socket buffers hold (bounded: the upstream stops when the
  // gateway goes).
  std::string sse;
  // 1024 chunks of 16 KiB each, about 16 MiB, well past what socket buffers absorb.
  const std::string piece(16384, 'x');
  for (int i = 0; i < 1024; ++i) {
    sse += R"(data: {"id":"c","object":"chat.completion.chunk","created":1,"model":"m",)"
           R"("choices":[{"index":0,"delta":{"content":")" +
           piece + R"("},"finish_reason":null}]})" + "\n\n";
  }
  sse += "data: [DONE]\n\n";
  mock_.On(kOpenAI, Stream(sse));
  Client c = Client::TCP(gateway_->port(), 4096);
  std::string body = R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})";
  ASSERT_TRUE(c.Send("POST /v1/chat/completions HTTP/1.1\r\nHost: t\r\n" + Auth(key_) +
                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  // The client never reads; within the send limit the stream ends as for a client
  // that went away.
  ledger::RouteReceipt rc;
  // Polls for up to 200 × 25 ms = 5 s until the receipt shows the interruption.
  for (int i = 0; i < 200 && rc.Outcome != "response_interrupted"; ++i) {
    std::this_thread::sleep_for(25ms);
    auto all = Receipts();
    if (!all.empty()) rc = all.front();
  }
  EXPECT_EQ(rc.Outcome, "response_interrupted");
  ASSERT_EQ(rc.Attempts.size(), 1u);
  // The one attempt is marked interrupted too, not only the receipt.
  EXPECT_EQ(rc.Attempts[0].Outcome, "response_interrupted");
  auto usages = Usages();
  ASSERT_EQ(usages.size(), 1u);
  EXPECT_EQ(rc.UsageID, usages[0].ID);
}

TEST_F(ClientAPITest, ForcedCloseEndsAnEndlessStreamWithItsErrorEvent) {
  Profile({H("openai", "gpt-a")});
  const std::string event =
      R"(data: {"id":"c","object":"chat.completion.chunk","created":1,"model":"m",)"
      R"("choices":[{"index":0,"delta":{"content":"lo"},"finish_reason":null}]})"
      "\n\n";
  // The event is copied: the mock may write once more after the test body ends.
  mock_.On(kOpenAI, [event](ResponseWriter& w, Request&) {
    w.header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    // Never ends by itself (bounded in time).
    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      if (!w.Write(event).ok() || !FlushResponse(w).ok()) return;
    }
  });
  Client c = Client::TCP(gateway_->port());
  std::string body = R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})";
  ASSERT_TRUE(c.Send("POST /v1/chat/completions HTTP/1.1\r\nHost: t\r\n" + Auth(key_) +
                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  // Waits until relaying has begun before the server is closed.
  ASSERT_TRUE(c.ReadUntil("\"lo\"", 5000ms));
  // Reads until the socket closes, while Close runs on this thread.
  std::thread reader([&] { c.WaitClosed(10000ms); });
  auto start = std::chrono::steady_clock::now();
  // Shutting the server down must end the open stream promptly.
  gateway_->server().Close();
  auto took = std::chrono::steady_clock::now() - start;
  reader.join();
  // The endless stream must not hold Close up.
  EXPECT_LT(took, 400ms);
  const std::string& raw = c.raw();
  // The last failure text, searched from the end, marks where the stream was closed.
  std::size_t cut = raw.rfind("upstream stream failed");
  // Only the last 300 bytes are printed, since the raw stream is large.
  ASSERT_NE(cut, std::string::npos) << raw.substr(raw.size() > 300 ? raw.size() - 300 : 0);
  // No chunk follows the error event.
  EXPECT_EQ(raw.find("\"lo\"", cut), std::string::npos);
  EXPECT_EQ(OnlyReceipt().Outcome, "response_interrupted");
}

TEST_F(ClientAPITest, SilentWholeAnswerTimesOut) {
  ProxyTimeouts t;
  // A whole-answer request gets 300 ms in all; the mock sleeps 5 s before its reply.
  t.requestTimeout = 300ms;
  Serve(t);
  Profile({H("openai", "gpt-a")});
  mock_.On(kOpenAI, [](ResponseWriter& w, Request& r) {
    r.context().SleepFor(5s);
    Reply(200, "{}")(w, r);
  });
  Response r = Post("/v1/chat/completions", kChatBody);
  EXPECT_EQ(r.status, 504) << r.body;
  EXPECT_EQ(ErrorOf(r).code, "UPSTREAM_ERROR");
  EXPECT_EQ(ErrorOf(r).message, "upstream did not answer in time");
  // The timeout names no provider, and the receipt outcome is the error code itself.
  EXPECT_EQ(ErrorOf(r).provider, "");
  EXPECT_EQ(OnlyReceipt().Outcome, "UPSTREAM_ERROR");
  EXPECT_TRUE(Usages().empty());
}

TEST_F(ClientAPITest, LocalOnlyKey) {
  // The third argument marks the key as local-only, as its LOCAL_ONLY refusal below shows.
  auto key = db_->CreateClientKeyWithPolicy(ctx_, "local tool", true);
  ASSERT_TRUE(key.ok());
  Profile({H("openai", "gpt-a"), H("ollama", "llama3", true, "local")});
  Response r = Post("/v1/chat/completions", kChatBody, key->Secret);
  // The first hop is paid, so the key is refused with 403 before any attempt, even though a local
  // hop follows.
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(ErrorOf(r).code, "LOCAL_ONLY");
  EXPECT_EQ(ErrorOf(r).message, "this client key permits only local model routes");
  ledger::RouteReceipt rc = OnlyReceipt();
  EXPECT_EQ(rc.Outcome, "LOCAL_ONLY");
  EXPECT_TRUE(rc.Attempts.empty());
  EXPECT_EQ(rc.ClientID, key->Key.ID);

  // A local first hop that answers 429 may fall back to later local hops only.
  Profile({H("ollama", "llama3", false, "local"), H("openai", "gpt-a", true)});
  // The local first hop answers 429. The paid second hop allows fallback, but this key may not use
  // it.
  mock_.On(kOllama, Reply(429, R"({"error":{"message":"busy"}})"));
  mock_.On(kOpenAI, Reply(200, ReadFixture("chat_answer.json")));
  r = Post("/v1/chat/completions", kChatBody, key->Secret);
  // The 429 and its message are relayed, with only the local attempt in the receipt.
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(ErrorOf(r).message, "busy");
  EXPECT_EQ(mock_.Count(kOpenAI), 0);
  EXPECT_EQ(Receipts(2).front().Attempts.size(), 1u);
  EXPECT_EQ(Receipts(2).front().Attempts[0].Billing, "local");

  // Any other key moves on to the paid hop.
  r = Post("/v1/chat/completions", kChatBody);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(mock_.Count(kOpenAI), 1);
}

TEST_F(ClientAPITest, RuntimeKeyLinksReceiptToRun) {
  ledger::RunInput run;
  run.ID = "run_0123456789abcdef";
  run.ProjectPath = "/tmp/plexmoor-proj";
  run.Goal = "ship it";
  ASSERT_TRUE(db_->CreateRun(ctx_, run).ok());
  // A client key created under the runtime name, which links receipts to runs.
  auto runtime = db_->CreateClientKey(ctx_, "plexmoor-runtime");
  ASSERT_TRUE(runtime.ok());
  Profile({H("openai", "gpt-a")});
  mock_.On(kOpenAI, Reply(200, ReadFixture("chat_answer.json")));
  // The extra member in the body names the run created above.
  std::string body = R"({"model":"m","plexmoor":{"run_id":"run_0123456789abcdef"},)"
                     R"("messages":[{"role":"user","content":"hi"}]})";

  ASSERT_EQ(Post("/v1/chat/completions", body, runtime->Secret).status, 200);
  ledger::RouteReceipt rc = OnlyReceipt();
  EXPECT_EQ(rc.RunID, std::optional<std::string>("run_0123456789abcdef"));
  // The link also sets the agent to "coordinator".
  EXPECT_EQ(rc.Agent, "coordinator");
  // The plexmoor member never goes upstream.
  EXPECT_EQ(mock_.seen().back().body.find("plexmoor"), std::string::npos);

  ASSERT_EQ(Post("/v1/chat/completions", body).status, 200);
  // The same body under the default key records no run id.
  EXPECT_EQ(Receipts(2).front().RunID, std::nullopt);
}

// Ledger writes that fail are logged and never reach the client.
class FailingRecorders final : public UsageRecorder, public ReceiptRecorder {
 public:
  base::Result<ledger::ProxiedRecord> RecordProxied(const base::Context&,
                                                    const ledger::ProxiedRequest&) override {
    return base::Error::New("disk I/O error");
  }
  // Records whether the receipt write got a context with its own deadline.
  base::Error RecordReceipt(const base::Context& ctx, const ledger::RouteReceipt&,
                            std::string_view) override {
    // The write has its own deadline, not the request's.
    has_deadline = ctx.Deadline().has_value();
    return base::Error::New("database is locked");
  }
  // Atomic because the write may run on a different thread from the test that reads it.
  std::atomic<bool> has_deadline{false};
};

TEST_F(ClientAPITest, LedgerFailuresAreLogged) {
  FailingRecorders fail;
  // The handler is rebuilt so usage and receipts go to the failing recorders, with usage failures
  // logged to the test log.
  gateway_ = std::make_unique<TestServer>(NewHandler(
      keys_.get(), upstream_.get(), {WithUsage(&fail, &log_.logger()), WithReceipts(&fail)}));
  Profile({H("openai", "gpt-a")});
  mock_.On(kOpenAI, Reply(200, ReadFixture("chat_answer.json")));
  Response r = Post("/v1/chat/completions", kChatBody);
  // The client still gets 200 even though both writes failed.
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(log_.WaitFor("ledger write failed"));
  EXPECT_TRUE(log_.WaitFor("routing receipt write failed"));
  EXPECT_TRUE(fail.has_deadline);
  bool found = false;
  for (const auto& l : log_.lines()) {
    if (l.find("routing receipt write failed") == std::string::npos) continue;
    found = true;
    // The receipt-write log line carries the receipt id the client got in its header, plus the
    // recorder's error text.
    EXPECT_NE(l.find("receipt=" + std::string(r.Header("X-Plexmoor-Receipt-ID"))),
              std::string::npos)
        << l;
    EXPECT_NE(l.find("database is locked"), std::string::npos) << l;
  }
  EXPECT_TRUE(found);
}

TEST(UpstreamMessageTest, Extraction) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  // Extraction looks at the error object's message, trimmed, with member names matched in any
  // case. Next comes a string error, then a top-level message. Blank or unusable bodies fall to
  // "upstream returned " plus the status text, and long messages are cut to 500 bytes.
  const Case cases[] = {
      {"error object message trimmed", R"({"error":{"message":"  over quota \n"}})", "over quota"},
      {"member names without case", R"({"Error":{"Message":"bad key"}})", "bad key"},
      {"error string", R"({"error":"nope"})", "nope"},
      {"empty error message falls to top level", R"({"error":{"message":""},"message":"top"})",
       "top"},
      {"top-level message", R"({"message":"gone"})", "gone"},
      {"blank message", R"({"message":"   "})", "upstream returned 503 Service Unavailable"},
      {"not an object", R"(["x"])", "upstream returned 503 Service Unavailable"},
      {"html page", "<html>oops</html>", "upstream returned 503 Service Unavailable"},
      {"empty body", "", "upstream returned 503 Service Unavailable"},
      {"cut to 500 bytes", R"({"message":")" + std::string(600, 'x') + R"("})",
       std::string(500, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(upstreamMessage(c.body, "503 Service Unavailable"), c.want);
  }
}

TEST(ReceiptModelTest, Cleaning) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // 255 bytes plus a two-byte character make 257, and the cut at 256 splits that character, so it
  // is dropped entirely. Invalid bytes are removed and the replacement character survives. A
  // secret-shaped model name becomes "[REDACTED]".
  const Case cases[] = {
      {"trimmed", "  gpt-a \t", "gpt-a"},
      {"300 bytes cut to 256", std::string(300, 'm'), std::string(256, 'm')},
      {"character split by the cut disappears", std::string(255, 'm') + "\xc3\xa9",
       std::string(255, 'm')},
      {"invalid bytes left out", "gpt\xff-a", "gpt-a"},
      {"replacement character kept", "a\xef\xbf\xbd", "a\xef\xbf\xbd"},
      {"secret redacted", "sk-or-v1-0123456789abcdef0123456789abcdef", "[REDACTED]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(receiptModel(c.in), c.want);
  }
}

}  // namespace
}  // namespace httpapi::testing
