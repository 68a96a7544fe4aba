#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "provider/provider.h"

namespace provider {
namespace {

TEST(ParseDialMapTest, Accepts) {
  struct Case {
    const char* name;
    const char* text;
    DialMap want;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"white space", "  \t ", {}},
      {"one entry",
       "api.openai.com:443=127.0.0.1:9001",
       {{"api.openai.com:443", "127.0.0.1:9001"}}},
      {"host lower-cased, entries trimmed, blanks skipped",
       " API.Example.COM:443 = 127.0.0.1:9001 ,, x.test:80=127.0.0.1:9002,",
       {{"api.example.com:443", "127.0.0.1:9001"}, {"x.test:80", "127.0.0.1:9002"}}},
      {"later entry replaces earlier",
       "a.test:443=127.0.0.1:1,A.TEST:443=127.0.0.1:2",
       {{"a.test:443", "127.0.0.1:2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseDialMap(c.text);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseDialMapTest, Refuses) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"no equals sign", "ok.test:1=127.0.0.1:2, api.test:443",
       "dial map entry \"api.test:443\": want host:port=127.0.0.1:port"},
      {"source port 0", "api.test:0=127.0.0.1:9001",
       "dial map entry \"api.test:0=127.0.0.1:9001\": source must be host:port"},
      {"source without port", "api.test=127.0.0.1:9001",
       "dial map entry \"api.test=127.0.0.1:9001\": source must be host:port"},
      {"source empty host", ":443=127.0.0.1:9001",
       "dial map entry \":443=127.0.0.1:9001\": source must be host:port"},
      {"source port too large", "a.test:65536=127.0.0.1:9001",
       "dial map entry \"a.test:65536=127.0.0.1:9001\": source must be host:port"},
      {"target host not loopback", "a.test:443=localhost:9001",
       "dial map entry \"a.test:443=localhost:9001\": target must be 127.0.0.1:port"},
      {"target port not a number", "a.test:443=127.0.0.1:http",
       "dial map entry \"a.test:443=127.0.0.1:http\": target must be 127.0.0.1:port"},
      {"target off limits", "a.test:443=127.0.0.1:8318",
       "dial map entry \"a.test:443=127.0.0.1:8318\": target port 8318 is off limits"},
      {"quoted with escapes", "a\"b", "dial map entry \"a\\\"b\": want host:port=127.0.0.1:port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseDialMap(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), c.want);
  }
}

// A loopback listener on an ephemeral port.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { close(fd_); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Whether a connection is waiting to be accepted.
  bool HasPending() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(DialerTest, RoutesAndRefuses) {
  Listener mock;
  struct Call {
    std::string addr, via;
  };
  std::vector<Call> calls;
  Dialer d;
  d.Map = {{"api.test:443", mock.Address()}};
  d.OnDial = [&](std::string_view addr, std::string_view via) {
    calls.push_back({std::string(addr), std::string(via)});
  };
  auto ctx = base::Context::Background();

  auto tls = d.DialTLSContext(ctx, "tcp", "API.test:443");
  ASSERT_TRUE(tls.ok()) << tls.error().text();
  close(*tls);
  auto plain_mapped = d.DialContext(ctx, "tcp", "api.test:443");
  ASSERT_TRUE(plain_mapped.ok()) << plain_mapped.error().text();
  close(*plain_mapped);
  auto loopback = d.DialContext(ctx, "tcp", mock.Address());
  ASSERT_TRUE(loopback.ok()) << loopback.error().text();
  close(*loopback);

  auto other_tls = d.DialTLSContext(ctx, "tcp", "127.0.0.1:443");
  ASSERT_FALSE(other_tls.ok());
  EXPECT_EQ(other_tls.error().text(), "dial 127.0.0.1:443 refused: not in PLEXMOOR_TEST_DIAL_MAP");
  auto other_plain = d.DialContext(ctx, "tcp", "other.test:80");
  ASSERT_FALSE(other_plain.ok());
  EXPECT_EQ(other_plain.error().text(),
            "dial other.test:80 refused: not in PLEXMOOR_TEST_DIAL_MAP");

  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].addr, "API.test:443");
  EXPECT_EQ(calls[0].via, mock.Address());
  EXPECT_EQ(calls[1].via, mock.Address());
  EXPECT_EQ(calls[2].addr, mock.Address());
  EXPECT_EQ(calls[2].via, "");
}

TEST(DialerTest, EmptyMapRefusesNothingAndUsesDialOverride) {
  std::vector<std::string> dialled;
  Dialer d;
  d.Dial = [&](const base::Context&, std::string_view network,
               std::string_view address) -> base::Result<int> {
    dialled.push_back(std::string(network) + " " + std::string(address));
    return base::Error::New("no network in tests");
  };
  auto got = d.DialContext(base::Context::Background(), "tcp", "api.test:443");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "no network in tests");
  EXPECT_EQ(dialled, std::vector<std::string>{"tcp api.test:443"});
  auto target = d.Target("anything.test:443", true);
  ASSERT_TRUE(target.ok());
  EXPECT_EQ(*target, "");
}

TEST(DialerTest, TCPDialWithDoneContextConnectsNothing) {
  Listener mock;
  auto ctx = base::Context::WithCancel(base::Context::Background());
  ctx.Cancel();
  auto got = DialTCP(ctx, mock.Address(), std::chrono::seconds(5));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(base::kCanceled)) << got.error().text();
  EXPECT_FALSE(mock.HasPending());
}

TEST(SplitHostPortTest, Forms) {
  std::string_view h, p;
  ASSERT_TRUE(SplitHostPort("[::1]:80", &h, &p));
  EXPECT_EQ(h, "::1");
  EXPECT_EQ(p, "80");
  EXPECT_FALSE(SplitHostPort("a:b:c", &h, &p));
  EXPECT_FALSE(SplitHostPort("nohost", &h, &p));
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
}

}  // namespace
}  // namespace provider
