/*
 * Exercises the HTTP server end to end: keep-alive and pipelining, path, query and header
 * handling, body limits and 100-continue, reply framing (HEAD, 204, chunked, HTTP/1.0),
 * cancellation when the client leaves or the handler returns, limits on headers, bodies, idle
 * connections and sends, malformed and oversized input, and graceful and forced shutdown. Most
 * tests build a TestServer around a handler lambda, open a Client to it and compare the status,
 * headers, body or raw bytes read back. Latches pass control between the handler's connection
 * thread and the test thread where order matters, and RecordingLog catches the server's WARN
 * lines. Each test starts its own server.
 */
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>

#include "httpapi/testing_test.h"

namespace httpapi {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::Latch;
using testing::RecordingLog;
using testing::Response;
using testing::TempDir;
using testing::TestServer;

// Reports what the server parsed: the decoded and the escaped path go out as headers, and the body
// is the method and decoded path, so tests can check both forms of the target.
void Echo(ResponseWriter& w, Request& r) {
  // The lower-case name is stored in canonical form, which is why the path test reads it back as
  // X-Path.
  w.header().Set("x-path", r.path());
  w.header().Set("x-raw-path", std::string(r.raw_path()));
  w.Write(r.method() + " " + r.path());
}

// Three requests on one connection must each get 200, a Content-Length equal to the body size,
// keep-alive and a Date header.
TEST(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  TestServer s(Echo);
  Client c = Client::To(s);
  // Each path differs (/a/0, /a/1, /a/2), so a reply matched to the wrong request would show in
  // the body.
  for (int i = 0; i < 3; ++i) {
    Response resp = c.Do("GET", "/a/" + std::to_string(i));
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, "GET /a/" + std::to_string(i));
    // A small body written once is framed with an exact length; compare
    // LargeBodiesAreSentChunkedAndWhole, where 100000 bytes go out chunked.
    EXPECT_EQ(resp.Header("Content-Length"), std::to_string(resp.body.size()));
    EXPECT_TRUE(resp.keep_alive);
    EXPECT_FALSE(resp.Header("Date").empty());
  }
}

// Both requests go out in one send, so the second already sits in the server's buffer while the
// first is handled; the replies must come back in request order.
TEST(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  TestServer s(Echo);
  Client c = Client::To(s);
  ASSERT_TRUE(c.Send("GET /one HTTP/1.1\r\nHost: t\r\n\r\nGET /two HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(c.Read().body, "GET /one");
  EXPECT_EQ(c.Read().body, "GET /two");
}

TEST(ServerTest, ServesOnAUnixSocket) {
  TempDir dir;
  // The third argument is a socket path; the empty string used in the client-gone test selects TCP
  // instead.
  TestServer s(Echo, {}, dir.path() + "/s.sock");
  Client c = Client::To(s);
  ASSERT_TRUE(c.connected());
  Response resp = c.Do("GET", "/over/unix");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "GET /over/unix");
}

// Each target either reaches the handler once with its decoded path in X-Path, or is answered 400
// with no handler call and the connection closed.
TEST(ServerTest, PathIsDecodedAndAnInvalidEscapeIsRefusedBeforeAnyHandler) {
  // Atomic because the handler runs on a connection thread, not the test thread.
  std::atomic<int> calls{0};
  TestServer s([&](ResponseWriter& w, Request& r) {
    ++calls;
    Echo(w, r);
  });
  struct Case {
    const char* name;
    const char* target;
    int status;
    const char* path;
  };
  // An encoded slash decodes to a real slash, while a '+' stays a '+' in the path (only query
  // values turn it into a space); the absolute form keeps just its path; %zz and a cut-off %2 are
  // invalid escapes.
  const Case cases[] = {
      {"plain", "/v1/models", 200, "/v1/models"},
      {"encoded slash", "/v1/runs/a%2Fb", 200, "/v1/runs/a/b"},
      {"encoded space and plus", "/a%20b+c", 200, "/a b+c"},
      {"query not in path", "/x?limit=5", 200, "/x"},
      {"absolute form", "http://host/abs/p?q=1", 200, "/abs/p"},
      {"bad escape", "/v1/%zz", 400, ""},
      {"truncated escape", "/v1/%2", 400, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Reset per case because one server serves every case.
    calls = 0;
    // A new connection per case, since a 400 closes the connection it came on.
    Client c = Client::To(s);
    Response resp = c.Do("GET", tc.target);
    EXPECT_EQ(resp.status, tc.status);
    if (tc.status == 200) {
      EXPECT_EQ(resp.Header("X-Path"), tc.path);
      EXPECT_EQ(calls.load(), 1);
    } else {
      EXPECT_EQ(calls.load(), 0);
      EXPECT_TRUE(c.WaitClosed());
    }
  }
}

// Request headers match whatever their letter case, and names set in any case go out canonical:
// WWW-AUTHENTICATE becomes Www-Authenticate because only the first letter and letters after
// hyphens stay upper case.
TEST(ServerTest, RequestHeadersMatchWithoutCaseAndResponseHeadersAreCanonical) {
  TestServer s([](ResponseWriter& w, Request& r) {
    w.header().Set("x-plexmoor-receipt-id", "rr_1");
    w.header().Set("WWW-AUTHENTICATE", "Bearer realm=\"plexmoor\"");
    // A value holding CR LF; the test only checks that no header named Injected reaches the
    // client.
    w.header().Set("x-evil", "a\r\nInjected: yes");
    w.Write(std::string(r.Header("x-client-thing")) + "|" +
            std::string(r.Header("X-CLIENT-THING")));
  });
  Client c = Client::To(s);
  // The fourth argument carries extra raw header lines, sent here in mixed case so both lookups in
  // the handler have to match it.
  Response resp = c.Do("GET", "/", {}, "X-Client-THING: v1\r\n");
  EXPECT_EQ(resp.body, "v1|v1");
  std::vector<std::string> names;
  for (const auto& [k, v] : resp.headers) names.push_back(k);
  EXPECT_NE(std::find(names.begin(), names.end(), "X-Plexmoor-Receipt-Id"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "Www-Authenticate"), names.end());
  // A line break in a value cannot start a header of its own.
  EXPECT_EQ(std::find(names.begin(), names.end(), "Injected"), names.end());
}

TEST(ServerTest, QueryValuesAreDecoded) {
  // Built with the test constructor, so the query parser runs without a server. For a repeated key
  // the first value wins (limit is 5, not 9); '+' gives a space, %41 gives 'A'; an empty value
  // counts as present; a pair with an invalid escape is dropped, so HasQuery reports it absent.
  Request r("GET", "/v1/runs?limit=5&status=a+b&x=%41&empty=&bad=%zz&limit=9");
  EXPECT_EQ(r.Query("limit"), "5");
  EXPECT_EQ(r.Query("status"), "a b");
  EXPECT_EQ(r.Query("x"), "A");
  EXPECT_TRUE(r.HasQuery("empty"));
  EXPECT_EQ(r.Query("empty"), "");
  EXPECT_FALSE(r.HasQuery("bad"));
  EXPECT_FALSE(r.HasQuery("missing"));
  // raw_query keeps the text after '?' exactly as sent, the bad escape and the duplicate included.
  EXPECT_EQ(r.raw_query(), "limit=5&status=a+b&x=%41&empty=&bad=%zz&limit=9");
}

// Reads the body under a limit of 16 bytes and answers as the APIs do.
void LimitedBody(ResponseWriter& w, Request& r) {
  // A limit of 16 keeps the refusal cases small: 17 declared bytes, or a 16-byte chunk followed by
  // one more byte, already fail.
  auto body = r.ReadBody(16);
  if (!body.ok()) {
    // The JSON reply written here is what the declared-over-the-limit case compares byte for byte.
    WriteError(w, 400, "BAD_REQUEST", "request body too large or unreadable");
    return;
  }
  w.Write("got:" + *body);
}

// Each case checks the status, the body where one is given, and whether the connection survives;
// bodies within 16 bytes keep it, and any refusal closes it after the reply.
TEST(ServerTest, BodyLimit) {
  TestServer s(LimitedBody);
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* body;
    bool closes;
  };
  const std::string sixteen(16, 'a');
  const std::string seventeen(17, 'b');
  // In the chunked refusal the first chunk is hex 10, i.e. 16 bytes, exactly the limit, so only
  // the second 1-byte chunk crosses it; its body is not compared (null).
  const Case cases[] = {
      {"at the limit", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 16\r\n\r\n" + sixteen, 200,
       "got:aaaaaaaaaaaaaaaa", false},
      {"empty", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", 200, "got:", false},
      {"declared over the limit",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 17\r\n\r\n" + seventeen, 400,
       "{\"error\":{\"code\":\"BAD_REQUEST\",\"message\":\"request body too large or "
       "unreadable\"}}\n",
       true},
      {"chunked within the limit",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       200, "got:abcde", false},
      {"chunked over the limit",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" + sixteen +
           "\r\n1\r\nx\r\n0\r\n\r\n",
       400, nullptr, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c = Client::To(s);
    ASSERT_TRUE(c.Send(tc.request));
    Response resp = c.Read();
    EXPECT_EQ(resp.status, tc.status);
    if (tc.body != nullptr) {
      EXPECT_EQ(resp.body, tc.body);
    }
    // The client must see keep-alive exactly when the case does not expect a close.
    EXPECT_EQ(resp.keep_alive, !tc.closes);
    if (tc.closes) {
      EXPECT_TRUE(c.WaitClosed());
    }
  }
}

// A body source that declares a length and hands out its bytes a few at a time,
// noting the most room the reader asked it to fill at once.
class TrickleSource final : public Request::Source {
 public:
  // declared is what ContentLength reports and may exceed the bytes actually held; step caps each
  // read so bytes come in small pieces.
  TrickleSource(std::optional<std::uint64_t> declared, std::string bytes, std::size_t step)
      : declared_(declared), bytes_(std::move(bytes)), step_(step) {}
  std::string_view HeaderValue(std::string_view) const override { return {}; }
  void HeaderValues(std::string_view, std::vector<std::string_view>*) const override {}
  // Returns 0 once pos_ reaches the end of bytes_, which Request::ReadBody accepts as the end of
  // the body even when the declared length is larger, as the first test case relies on.
  base::Result<std::size_t> ReadBody(char* buf, std::size_t n) override {
    // The largest buffer offered in one call shows how much room ReadBody had set aside for a
    // single read.
    most_offered_ = std::max(most_offered_, n);
    // The smallest of the room offered, the step and what remains; with 60 bytes and a step of 60
    // the first call returns 60 and the next one 0.
    std::size_t k = std::min({n, step_, bytes_.size() - pos_});
    std::memcpy(buf, bytes_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  std::optional<std::uint64_t> ContentLength() const override { return declared_; }
  void CloseAfterReply() override {}
  std::size_t most_offered() const { return most_offered_; }

 private:
  std::optional<std::uint64_t> declared_;
  std::string bytes_;
  std::size_t step_;
  std::size_t pos_ = 0;
  std::size_t most_offered_ = 0;
};

// ReadBody must grow its buffer with the bytes that arrive rather than reserving the declared
// length: a head claiming 32 MiB followed by 60 bytes may use at most 256 KiB, and 300 KiB
// received may use at most 1 MiB, declared length or not.
TEST(ServerTest, BodyBufferFollowsTheBytesReceivedNotTheDeclaredLength) {
  // 32 << 20 is 32 MiB, the limit every case reads under, so no case is refused.
  constexpr std::size_t kLimit = 32 << 20;
  struct Case {
    const char* name;
    std::optional<std::uint64_t> declared;
    std::size_t sent;
    std::size_t step;
    std::size_t most_room;  // the most memory the read may have held
  };
  const Case cases[] = {
      // A head that declares the whole limit, then a few bytes (the rest never comes).
      {"declared at the limit, 60 bytes sent", kLimit, 60, 60, 256 << 10},
      {"declared at the limit, 300 KiB sent", kLimit, 300 << 10, 4096, 1 << 20},
      {"chunked, 300 KiB sent", std::nullopt, 300 << 10, 4096, 1 << 20},
      // A whole body still arrives whole.
      {"declared and sent in full", 3 << 20, 3 << 20, 65536, 8 << 20},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string bytes(tc.sent, 'b');
    // A letter every 977 bytes makes lost, repeated or misplaced bytes visible in the comparison,
    // which a uniform fill would hide.
    for (std::size_t i = 0; i < bytes.size(); i += 977) bytes[i] = static_cast<char>('a' + i % 26);
    TrickleSource src(tc.declared, bytes, tc.step);
    // Uses the served-request constructor so the body comes from the TrickleSource; src is
    // declared first and so outlives r, as that constructor requires.
    Request r("POST", "/", &src, "127.0.0.1:1", base::Context::Background());
    auto body = r.ReadBody(kLimit);
    ASSERT_TRUE(body.ok()) << body.error().text();
    EXPECT_EQ(*body, bytes);
    // Both the largest single read and the final string's capacity must stay within the case's
    // bound; for the full 3 MiB body that bound is 8 MiB.
    EXPECT_LE(src.most_offered(), tc.most_room);
    EXPECT_LE(body->capacity(), tc.most_room);
  }
}

// The 4 MiB chunk is sent from a second thread while the test thread reads, so neither side blocks
// on a full socket buffer; the 16-byte refusal must reach the client although it is still writing.
TEST(ServerTest, LargeRefusedBodyStillGetsItsReply) {
  // The client keeps sending after the refusal; it must still read the 400.
  TestServer s(LimitedBody);
  Client c = Client::To(s);
  const std::string body(4 << 20, 'z');
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"));
  std::thread sender([&] {
    char line[32];
    // The chunk-size line is hex: 4 << 20 bytes is written as 400000.
    std::snprintf(line, sizeof line, "%zx\r\n", body.size());
    c.Send(line);
    c.Send(body);
  });
  Response resp = c.Read();
  sender.join();
  EXPECT_EQ(resp.status, 400);
}

// Echo never reads the 1000-byte body; the server discards it after the handler, so the next
// request on the connection is parsed from the right place.
TEST(ServerTest, UnreadBodyIsDiscardedAndTheConnectionKept) {
  TestServer s(Echo);
  Client c = Client::To(s);
  Response first = c.Do("POST", "/ignored", std::string(1000, 'q'));
  EXPECT_EQ(first.status, 200);
  EXPECT_TRUE(first.keep_alive);
  EXPECT_EQ(c.Do("GET", "/next").body, "GET /next");
}

// The client sends the head alone and waits for 100 Continue, which the server writes when
// LimitedBody first reads the body; only then is the 5-byte body sent.
TEST(ServerTest, ExpectContinueIsAnsweredOnTheFirstBodyRead) {
  TestServer s(LimitedBody);
  Client c = Client::To(s);
  ASSERT_TRUE(
      c.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  ASSERT_TRUE(c.ReadUntil("HTTP/1.1 100 Continue\r\n\r\n"));
  // Drops what was read so far, so Read parses the final response and not the interim 100.
  c.ClearRaw();
  ASSERT_TRUE(c.Send("hello"));
  Response resp = c.Read();
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "got:hello");
}

// 500 declared bytes exceed the limit of 16, so ReadBody fails on the length alone: no 100
// Continue goes out, the body is never sent, and the connection closes after the 400.
TEST(ServerTest, ExpectContinueRefusedByDeclaredLengthSendsNoContinue) {
  TestServer s(LimitedBody);
  Client c = Client::To(s);
  ASSERT_TRUE(
      c.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 500\r\nExpect: 100-continue\r\n\r\n"));
  Response resp = c.Read();
  EXPECT_EQ(resp.status, 400);
  EXPECT_EQ(c.raw().find("100 Continue"), std::string::npos);
  EXPECT_TRUE(c.WaitClosed());
}

// HEAD and GET are pipelined; the HEAD reply carries the length the GET would (12) but no body
// bytes, which the following GET proves by parsing cleanly right after it.
TEST(ServerTest, HeadAnswersWithoutBody) {
  TestServer s([](ResponseWriter& w, Request&) { w.Write("twelve bytes"); });
  Client c = Client::To(s);
  ASSERT_TRUE(c.Send("HEAD / HTTP/1.1\r\nHost: t\r\n\r\nGET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  // Tells the reader not to expect body bytes after the head's headers.
  Response head = c.Read(/*head=*/true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "12");
  EXPECT_EQ(head.body, "");
  // The next response starts right after the head: no stray body bytes.
  EXPECT_EQ(c.Read().body, "twelve bytes");
}

// After a 204 the handler's Write fails with kErrBodyNotAllowed and the reply has no
// Content-Length; a second request on the same connection still parses, so no stray byte was sent.
TEST(ServerTest, NoContentAnswersHaveNoBody) {
  TestServer s([](ResponseWriter& w, Request&) {
    w.WriteHeader(204);
    EXPECT_TRUE(w.Write("x").Is(kErrBodyNotAllowed));
  });
  Client c = Client::To(s);
  Response resp = c.Do("DELETE", "/k");
  EXPECT_EQ(resp.status, 204);
  EXPECT_EQ(resp.Header("Content-Length"), "");
  EXPECT_EQ(c.Do("DELETE", "/k").status, 204);
}

// The second WriteHeader changes nothing on the wire but is reported as a WARN line; WaitFor
// allows for that line arriving after the reply has already been read.
TEST(ServerTest, FirstStatusWinsAndASecondIsLogged) {
  RecordingLog log;
  ServerOptions opts;
  opts.error_log = &log.logger();
  TestServer s(
      [](ResponseWriter& w, Request&) {
        w.WriteHeader(201);
        w.WriteHeader(500);
        w.Write("made");
      },
      std::move(opts));
  Client c = Client::To(s);
  EXPECT_EQ(c.Do("POST", "/").status, 201);
  EXPECT_TRUE(log.WaitFor("level=WARN msg=\"http: superfluous response.WriteHeader call\""));
}

// Two writes of 10 and 99990 bytes go out chunked instead of with a length; the second request
// shows the chunked body ended cleanly, so the connection parses on.
TEST(ServerTest, LargeBodiesAreSentChunkedAndWhole) {
  const std::string big(100000, 'x');
  TestServer s([&](ResponseWriter& w, Request&) {
    w.Write(big.substr(0, 10));
    w.Write(big.substr(10));
  });
  Client c = Client::To(s);
  Response resp = c.Do("GET", "/");
  EXPECT_TRUE(resp.chunked);
  EXPECT_EQ(resp.body, big);
  EXPECT_EQ(c.Do("GET", "/").body.size(), big.size());
}

// The SSE writer sits on top of the access log's wrapping writer, so each flush has to reach the
// connection through it. The latches hold the handler until the client has seen each event,
// proving they arrive one at a time rather than together at the end.
TEST(ServerTest, FlushedEventsArriveOneByOneThroughTheAccessLog) {
  RecordingLog log;
  Latch first_seen, second_seen;
  Handler stream = [&](ResponseWriter& w, Request&) {
    auto sse = NewSSEWriter(w, "openai-chat");
    EXPECT_TRUE(sse->WriteFrame({"", "{\"n\":1}"}).ok());
    // The client must see the first event while the handler is still running.
    EXPECT_TRUE(first_seen.Wait());
    EXPECT_TRUE(sse->WriteFrame({"", "{\"n\":2}"}).ok());
    EXPECT_TRUE(sse->Flush().ok());
    EXPECT_TRUE(second_seen.Wait());
    EXPECT_TRUE(sse->Close().ok());
  };
  TestServer s(AccessLog(log.logger(), "http", stream));
  Client c = Client::To(s);
  ASSERT_TRUE(c.Send("POST /v1/chat/completions HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n"));
  ASSERT_TRUE(c.ReadUntil("data: {\"n\":1}\n\n"));
  // The raw bytes read with the first event also hold the stream's headers: chunked framing, the
  // event-stream type and the buffering hint.
  EXPECT_NE(c.raw().find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_NE(c.raw().find("Content-Type: text/event-stream\r\n"), std::string::npos);
  EXPECT_NE(c.raw().find("X-Accel-Buffering: no\r\n"), std::string::npos);
  // The second event cannot be there yet, because the handler is blocked on first_seen.
  EXPECT_EQ(c.raw().find("{\"n\":2}"), std::string::npos);
  first_seen.Open();
  ASSERT_TRUE(c.ReadUntil("data: {\"n\":2}\n\n"));
  EXPECT_EQ(c.raw().find("[DONE]"), std::string::npos);
  second_seen.Open();
  // Close writes the [DONE] event, and the handler's return ends the chunked body with the
  // zero-size chunk.
  ASSERT_TRUE(c.ReadUntil("data: [DONE]\n\n\r\n0\r\n\r\n"));
  // The access log line comes once the handler returns and records the stream's 200.
  EXPECT_TRUE(
      log.WaitFor("msg=request surface=http method=POST path=/v1/chat/completions status=200"));
}

// Runs over TCP and over a unix socket. The handler blocks on its context until the client closes;
// after that, up to 100 writes of 64 KiB must fail rather than end the process, and the server
// still serves a new client.
TEST(ServerTest, ClientGoneMidStreamCancelsTheContext) {
  for (bool over_unix : {false, true}) {
    SCOPED_TRACE(over_unix ? "unix socket" : "tcp");
    TempDir dir;
    Latch cancelled, finished;
    std::atomic<bool> write_failed{false};
    std::atomic<int> calls{0};
    TestServer s(
        [&](ResponseWriter& w, Request& r) {
          w.Write("first");
          w.Flush();
          r.context().Wait();  // ends when the client goes away
          // Client d's request also waits on its context, which its d.Close ends; calls past the
          // first return at once and leave the latches alone.
          if (++calls > 1) return;
          cancelled.Open();
          // Writing to the gone client fails quietly, without a signal killing the process.
          base::Error err;
          for (int i = 0; i < 100 && err.ok(); ++i) err = w.Write(std::string(65536, 'y'));
          write_failed = !err.ok();
          finished.Open();
        },
        {}, over_unix ? dir.path() + "/s.sock" : "");
    Client c = Client::To(s);
    ASSERT_TRUE(c.Send("GET /stream HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(c.ReadUntil("first"));
    c.Close();
    EXPECT_TRUE(cancelled.Wait());
    EXPECT_TRUE(finished.Wait());
    EXPECT_TRUE(write_failed.load());
    // The server goes on serving.
    Client d = Client::To(s);
    ASSERT_TRUE(d.Send("GET /s HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(d.ReadUntil("first"));
    d.Close();
  }
}

TEST(ServerTest, ClientGoneIsNoticedOnTheRequestAfterADrainedBody) {
  // The first request's unread body is drained after its handler; the watch for a
  // gone client must still follow the second request.
  Latch cancelled;
  TestServer s([&](ResponseWriter& w, Request& r) {
    if (r.path() == "/first") {
      w.Write("one");
      return;
    }
    w.Write("two");
    w.Flush();
    // Waits up to 5 s; checking r.context() afterwards tells a cancellation by the client apart
    // from this timeout.
    auto limit = base::Context::WithTimeout(r.context(), 5s);
    limit.Wait();
    if (r.context().Done()) cancelled.Open();
  });
  Client c = Client::To(s);
  // The POST body is left unread, so the server drains it before reading the second request.
  EXPECT_EQ(c.Do("POST", "/first", "unread body").body, "one");
  ASSERT_TRUE(c.Send("GET /second HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(c.ReadUntil("two"));
  c.Close();
  EXPECT_TRUE(cancelled.Wait());
}

TEST(ServerTest, ClientGoneIsNoticedOnALaterKeptAliveRequest) {
  // The watch for a gone client stays registered between a connection's requests;
  // it must still follow each new request's context.
  Latch cancelled;
  std::atomic<int> early_cancelled{0};
  TestServer s([&](ResponseWriter& w, Request& r) {
    if (r.path() != "/last") {
      // Counts requests whose context is already cancelled on entry; a watch left from an earlier
      // request must never cancel a later one.
      if (r.context().Done()) ++early_cancelled;
      w.Write("ok");
      return;
    }
    w.Write("last");
    w.Flush();
    auto limit = base::Context::WithTimeout(r.context(), 5s);
    limit.Wait();
    if (r.context().Done()) cancelled.Open();
  });
  Client c = Client::To(s);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c.Do("GET", "/early").body, "ok");
  ASSERT_TRUE(c.Send("GET /last HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(c.ReadUntil("last"));
  c.Close();
  EXPECT_TRUE(cancelled.Wait());
  EXPECT_EQ(early_cancelled.load(), 0);
}

TEST(ServerTest, ContextEndsWhenTheHandlerReturns) {
  // Keeps a copy of the request's context beyond the handler, so the test can see it become done
  // after the reply.
  std::optional<base::Context> seen;
  Latch handled;
  TestServer s([&](ResponseWriter& w, Request& r) {
    EXPECT_FALSE(r.context().Done());
    seen = r.context();
    handled.Open();
    w.Write("ok");
  });
  Client c = Client::To(s);
  EXPECT_EQ(c.Do("GET", "/").status, 200);
  ASSERT_TRUE(handled.Wait());
  // Cancelled right after the reply went out.
  base::Context::WithTimeout(*seen, 5s).Wait();
  EXPECT_TRUE(seen->Done());
}

// An exception out of the handler is caught, logged with the peer address and its message, and
// closes only that connection; another client's connection is served before and after.
TEST(ServerTest, HandlerThatThrowsIsLoggedAndClosesOnlyItsConnection) {
  RecordingLog log;
  ServerOptions opts;
  opts.error_log = &log.logger();
  TestServer s(
      [](ResponseWriter& w, Request& r) {
        if (r.path() == "/boom") throw std::runtime_error("kaboom");
        w.Write("fine");
      },
      std::move(opts));
  Client other = Client::To(s);
  EXPECT_EQ(other.Do("GET", "/").body, "fine");
  Client c = Client::To(s);
  ASSERT_TRUE(c.Send("GET /boom HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_TRUE(log.WaitFor("level=WARN msg=\"http: panic serving 127.0.0.1:"));
  EXPECT_TRUE(log.WaitFor(": kaboom\""));
  EXPECT_EQ(other.Do("GET", "/").body, "fine");
}

// With a 150 ms header limit, a client that sends nothing or half a head is closed after at least
// about 100 ms with nothing written to it.
TEST(ServerTest, HeaderReadLimitClosesASlowClient) {
  ServerOptions opts;
  opts.read_header_timeout = 150ms;
  TestServer s(Echo, std::move(opts));
  struct Case {
    const char* name;
    const char* sent;
  };
  const Case cases[] = {{"nothing sent", ""}, {"half a header", "GET / HTTP/1.1\r\nHost:"}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c = Client::To(s);
    ASSERT_TRUE(c.Send(tc.sent));
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.WaitClosed(3000ms));
    // Checks 100 ms rather than 150, leaving room for timer slack.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_EQ(c.raw(), "");
  }
  // A kept-alive connection waits without limit for its next request, then gets the
  // limit again from that request's first byte.
  Client c = Client::To(s);
  EXPECT_EQ(c.Do("GET", "/1").status, 200);
  // 250 ms of waiting exceeds the header limit, yet the next request succeeds: between requests
  // idle_timeout applies (2 minutes by default), and the header limit starts again with the first
  // byte.
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(c.Do("GET", "/2").status, 200);
}

TEST(ServerTest, AcceptCheckRefusesConnectionsUnserved) {
  ServerOptions opts;
  std::atomic<int> seen{0};
  // Answers false for the first connection and true for the second (odd and even counts), so the
  // first is closed with nothing written and the second is served.
  opts.accept_check = [&](int fd) {
    EXPECT_GE(fd, 0);
    return ++seen % 2 == 0;
  };
  TestServer s(Echo, std::move(opts));
  Client refused = Client::To(s);
  ASSERT_TRUE(refused.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_TRUE(refused.WaitClosed());
  EXPECT_EQ(refused.raw(), "");
  Client served = Client::To(s);
  EXPECT_EQ(served.Do("GET", "/x").body, "GET /x");
}

// Each malformed head gets a plain status line and a close: garbage gives 400, a 1,100,000-byte
// header 431, and an unknown Expect value 417.
TEST(ServerTest, MalformedRequestsGetPlainErrors) {
  TestServer s(Echo);
  struct Case {
    const char* name;
    std::string request;
    const char* status_line;
  };
  const Case cases[] = {
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"header too large", "GET / HTTP/1.1\r\nX-Big: " + std::string(1100000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"unknown expectation", "GET / HTTP/1.1\r\nHost: t\r\nExpect: tea\r\n\r\n",
       "HTTP/1.1 417 Expectation Failed\r\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c = Client::To(s);
    // The send result is not asserted, since the server may stop reading and close before the
    // whole 1.1 MB head is written.
    c.Send(tc.request);
    EXPECT_TRUE(c.WaitClosed());
    EXPECT_EQ(c.raw().rfind(tc.status_line, 0), 0u) << c.raw().substr(0, 80);
  }
}

TEST(ServerTest, OversizedHeaderFieldsAnswer431AndServingGoesOn) {
  // One field longer than the header store holds (65,534 bytes or more) used to
  // throw out of the reader and end the process.
  TempDir dir;
  // Both transports get a field of 65,534 bytes, refused with 431, and one of 65,533 bytes, served
  // with 200.
  TestServer tcp(Echo);
  TestServer unix_socket(Echo, {}, dir.path() + "/s.sock");
  struct Case {
    const char* name;
    std::string field;
    const char* status_line;
  };
  const Case cases[] = {
      {"value of 65,534 bytes", "X-A: " + std::string(65534, 'a'),
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"name of 65,534 bytes", std::string(65534, 'n') + ": v",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"value of 65,533 bytes", "X-A: " + std::string(65533, 'a'), "HTTP/1.1 200 OK\r\n"},
  };
  for (TestServer* s : {&tcp, &unix_socket}) {
    for (const Case& tc : cases) {
      SCOPED_TRACE(std::string(tc.name) + (s == &tcp ? " over TCP" : " over a unix socket"));
      Client c = Client::To(*s);
      ASSERT_TRUE(
          c.Send("GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + tc.field + "\r\n\r\n"));
      EXPECT_TRUE(c.WaitClosed());
      EXPECT_EQ(c.raw().rfind(tc.status_line, 0), 0u) << c.raw().substr(0, 80);
      // A fresh connection after every case shows the process and listener survived the refusal.
      EXPECT_EQ(Client::To(*s).Do("GET", "/after").body, "GET /after");
    }
  }
}

// A 70000-byte trailer field after the last chunk fails the body read, giving LimitedBody's 400
// and a closed connection; a new connection is then served as usual.
TEST(ServerTest, TrailerFieldTooLargeEndsOnlyItsRequest) {
  TestServer s(LimitedBody);
  Client c = Client::To(s);
  ASSERT_TRUE(
      c.Send("POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
             "1\r\na\r\n0\r\nX-T: " +
             std::string(70000, 't') + "\r\n\r\n"));
  EXPECT_EQ(c.Read().status, 400);
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(Client::To(s).Do("POST", "/", "ok").body, "got:ok");
}

// Transfer-Encoding must be chunked alone: another coding before, after or instead of it gives
// 501, while a doubled or empty coding, a length together with chunked, folded lines and a missing
// or doubled Host give 400. Chunked in any letter case, and HTTP/1.0 without Host, reach the
// handler.
TEST(ServerTest, FramingHostAndFoldedHeadersAreCheckedBeforeAnyHandler) {
  std::atomic<int> calls{0};
  TestServer s([&](ResponseWriter& w, Request& r) {
    ++calls;
    LimitedBody(w, r);
  });
  struct Case {
    const char* name;
    std::string request;
    const char* status_line;
  };
  const std::string post = "POST / HTTP/1.1\r\nHost: t\r\n";
  const Case cases[] = {
      {"gzip before chunked",
       post + "Transfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\n"},
      {"unknown coding with a length",
       post + "Transfer-Encoding: xchunked\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 501 Not Implemented\r\n"},
      {"chunked before another coding",
       post + "Transfer-Encoding: chunked, identity\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\n"},
      {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"empty coding", post + "Transfer-Encoding: ,chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"length then chunked", post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"folded header line", post + "X-Long: one\r\n two\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"folded with a tab", post + "X-Long: one\r\n\ttwo\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"no Host", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"two Hosts", post + "Host: u\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"chunked in any letter case",
       post + "Transfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"HTTP/1.0 without Host", "POST / HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 200 OK\r\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    calls = 0;
    Client c = Client::To(s);
    ASSERT_TRUE(c.Send(tc.request));
    // Reads up to the status line only, because the served cases keep their connection open.
    ASSERT_TRUE(c.ReadUntil("\r\n"));
    EXPECT_EQ(c.raw().rfind(tc.status_line, 0), 0u) << c.raw().substr(0, 80);
    // A 200 status line means the handler ran once; any other status means it never ran and the
    // connection must close.
    bool served = std::string_view(tc.status_line).find(" 200 ") != std::string_view::npos;
    EXPECT_EQ(calls.load(), served ? 1 : 0);
    if (!served) {
      EXPECT_TRUE(c.WaitClosed());
    }
  }
}

TEST(ServerTest, ReplyToAnUnreadBodyGoesOutAtOnce) {
  // The handler refuses before reading, as the key check does.
  TestServer s([](ResponseWriter& w, Request&) { WriteError(w, 401, "UNAUTHORIZED", "no key"); });
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"large body never sent", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 200000\r\n\r\n"},
      {"small body never sent", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n"},
      {"chunked body never sent",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c = Client::To(s);
    ASSERT_TRUE(c.Send(tc.request));
    // Before, the server waited for the body without limit and never answered.
    Response resp = c.Read(false, 3000ms);
    EXPECT_EQ(resp.status, 401);
    // The rest of the body is not worth waiting for: the connection closes soon.
    EXPECT_TRUE(c.WaitClosed(3000ms));
  }
}

TEST(ServerTest, ReplyBeforeAnUnreadBodyOnAClosingConnectionEndsWithoutAReset) {
  // Closing with the body still unread would reset the connection, which can
  // destroy the reply before the client reads it.
  TestServer s([](ResponseWriter& w, Request&) { WriteError(w, 401, "UNAUTHORIZED", "no key"); });
  Client c = Client::To(s);
  ASSERT_TRUE(
      c.Send("POST / HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: 60000\r\n\r\n" +
             std::string(60000, 'b')));
  EXPECT_EQ(c.Read().status, 401);
  auto deadline = std::chrono::steady_clock::now() + 5000ms;
  char buf[256];
  // 0 from Recv is an orderly end of the stream; a reset would come back as an error instead.
  EXPECT_EQ(platform::Recv(c.fd(), buf, sizeof buf, &deadline), 0);  // an orderly end
}

TEST(ServerTest, ChunkLineOrTrailersWithoutEndAreBounded) {
  // The parser holds a chunk-size line and the trailers whole until they end;
  // without a cap on what is buffered, one that never ends grows without bound.
  ServerOptions opts;
  opts.body_read_timeout = 60000ms;  // the bound, not the timer, must end these
  TestServer s(LimitedBody, std::move(opts));
  struct Case {
    const char* name;
    std::string start;
    std::string filler;
  };
  // Each case feeds about 3 MiB that never ends a chunk extension, a size line or a trailer block;
  // the server must refuse with 400 and close long before the 60 s body limit.
  const Case cases[] = {
      {"chunk extension", "1;ext=", "e"},
      {"chunk size digits", "", "0"},
      {"many small trailers", "1\r\na\r\n0\r\n", "X-T: t\r\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c = Client::To(s);
    ASSERT_TRUE(
        c.Send("POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + tc.start));
    std::string more;
    while (more.size() < (3u << 20)) more += tc.filler;
    // Sent from another thread because the server answers and stops reading before the 3 MiB is
    // all written.
    std::thread sender([&] { c.Send(more); });
    Response resp = c.Read(false, 20000ms);
    sender.join();
    EXPECT_EQ(resp.status, 400);
    EXPECT_TRUE(c.WaitClosed(5000ms));
  }
  EXPECT_EQ(Client::To(s).Do("POST", "/", "ok").body, "got:ok");
}

// Four cases under 300 ms body and idle limits: a body that stops after 10 of 100 bytes, one
// trickling a byte every 30 ms, one sent in 1000-byte pieces with 100 ms pauses that succeeds, and
// a kept-alive connection closed after about 300 ms idle.
TEST(ServerTest, StalledBodyAndIdleConnectionAreClosedWithinTheirLimits) {
  ServerOptions opts;
  opts.body_read_timeout = 300ms;
  opts.idle_timeout = 300ms;
  auto read_all = [](ResponseWriter& w, Request& r) {
    auto body = r.ReadBody(1 << 20);
    if (!body.ok())
      return WriteError(w, 400, "BAD_REQUEST", "request body too large or unreadable");
    w.Write("got " + std::to_string(body->size()));
  };
  TestServer s(read_all, std::move(opts));

  {
    SCOPED_TRACE("a body that stops");
    Client c = Client::To(s);
    ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n0123456789"));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.Read(false, 5000ms).status, 400);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    EXPECT_TRUE(c.WaitClosed(3000ms));
  }
  {
    SCOPED_TRACE("a body that trickles");
    Client c = Client::To(s);
    ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n"));
    // One byte every 30 ms is far below any real client; bounded to about 6 s.
    bool closed = false;
    // About 10 bytes per 300 ms is less progress than the body limit asks for, so the read fails
    // although bytes keep coming; the loop stops once the socket turns readable, meaning the
    // server answered.
    for (int i = 0; i < 200 && !closed; ++i) {
      if (!c.Send("x")) break;
      pollfd p{c.fd(), POLLIN, 0};
      closed = ::poll(&p, 1, 30) > 0;
    }
    EXPECT_TRUE(closed);
    EXPECT_EQ(c.Read(false, 3000ms).status, 400);
  }
  {
    SCOPED_TRACE("a body in pieces with pauses shorter than the limit");
    Client c = Client::To(s);
    ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3000\r\n\r\n"));
    // 1000 bytes every 100 ms is enough progress within each 300 ms window, so all 3000 arrive.
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(100ms);
      ASSERT_TRUE(c.Send(std::string(1000, 'p')));
    }
    EXPECT_EQ(c.Read().body, "got 3000");
  }
  {
    SCOPED_TRACE("an idle kept-alive connection");
    Client c = Client::To(s);
    EXPECT_EQ(c.Do("POST", "/", "abc").body, "got 3");
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.WaitClosed(3000ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  }
}

// A client that reads nothing stalls the server's sends; with a 300 ms send limit the write or
// flush must fail after 250 ms to 3 s, the context must be cancelled, and the connection thread
// must end so Shutdown finds nothing running.
TEST(ServerTest, ClientThatNeverReadsIsCutAtTheSendLimit) {
  struct Case {
    const char* name;
    bool over_unix;
    bool stream;
  };
  const Case cases[] = {
      {"stream over tcp", false, true},
      {"whole answer over tcp", false, false},
      {"stream over a unix socket", true, true},
      {"whole answer over a unix socket", true, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    Latch finished;
    std::atomic<bool> write_failed{false}, cancelled{false};
    std::atomic<long long> stuck_ms{0};
    ServerOptions opts;
    opts.send_timeout = 300ms;
    TestServer s(
        [&](ResponseWriter& w, Request& r) {
          base::Error err;
          auto start = std::chrono::steady_clock::now();
          if (tc.stream) {
            // Bounded: 256 MiB is far more than any socket buffers.
            const std::string event = "data: " + std::string(65536, 'e') + "\n\n";
            for (int i = 0; i < 4096 && err.ok(); ++i) {
              // The clock restarts for each event, so stuck_ms measures only the send that
              // stalled, not the earlier ones that filled the buffers.
              start = std::chrono::steady_clock::now();
              err = w.Write(event);
              if (err.ok()) err = w.Flush();
            }
          } else {
            // 16 MiB with a declared length goes out as a single write, so the stall happens
            // inside one send.
            const std::string whole(16 << 20, 'w');
            w.header().Set("Content-Length", std::to_string(whole.size()));
            err = w.Write(whole);
          }
          stuck_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count();
          write_failed = !err.ok();
          cancelled = r.context().Done();
          finished.Open();
        },
        std::move(opts), tc.over_unix ? dir.path() + "/s.sock" : "");
    Client c = tc.over_unix ? Client::To(s) : Client::TCP(s.port(), 4096);
    ASSERT_TRUE(c.Send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
    // The client reads nothing; the server gives up on it.
    ASSERT_TRUE(finished.Wait(5000ms));
    EXPECT_TRUE(write_failed.load());
    EXPECT_TRUE(cancelled.load());
    EXPECT_GE(stuck_ms.load(), 250);
    EXPECT_LT(stuck_ms.load(), 3000);
    // The connection's thread has ended: a graceful shutdown finds nothing left.
    base::Context deadline = base::Context::WithTimeout(base::Context::Background(), 2s);
    EXPECT_TRUE(s.server().Shutdown(deadline).ok());
  }
}

// Over HTTP/1.0, a keep-alive request gets a keep-alive reply; a request without it gets the
// 20000-byte body unchunked and then a close, since HTTP/1.0 has no chunked framing.
TEST(ServerTest, HTTP10ClientsGetLengthOrClose) {
  const std::string big(20000, 'b');
  TestServer s([&](ResponseWriter& w, Request& r) { w.Write(r.path() == "/big" ? big : "small"); });
  Client c = Client::To(s);
  ASSERT_TRUE(c.Send("GET /small HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  Response small = c.Read();
  EXPECT_EQ(small.body, "small");
  EXPECT_EQ(small.Header("Connection"), "keep-alive");
  ASSERT_TRUE(c.Send("GET /big HTTP/1.0\r\n\r\n"));
  Response resp = c.Read();
  EXPECT_EQ(resp.body, big);
  EXPECT_FALSE(resp.chunked);
  EXPECT_TRUE(c.WaitClosed());
}

// Shutdown runs on its own thread because it blocks until /long ends; meanwhile the idle
// connection closes, Serve returns kErrServerClosed and new connections fail. Releasing the
// handler lets /long reply without keep-alive, after which Shutdown returns ok.
TEST(ServerTest, GracefulShutdownClosesIdleAndWaitsForTheRunningRequest) {
  Latch started, release;
  TestServer s([&](ResponseWriter& w, Request& r) {
    if (r.path() == "/long") {
      started.Open();
      EXPECT_TRUE(release.Wait());
    }
    w.Write("done " + r.path());
  });
  Client idle = Client::To(s);
  EXPECT_EQ(idle.Do("GET", "/quick").status, 200);
  Client busy = Client::To(s);
  ASSERT_TRUE(busy.Send("GET /long HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(started.Wait());

  std::optional<base::Error> shutdown_result;
  std::thread stopper([&] {
    auto ctx = base::Context::WithTimeout(base::Context::Background(), 5s);
    shutdown_result = s.server().Shutdown(ctx);
  });
  // The idle connection is closed and the listener stops accepting.
  EXPECT_TRUE(idle.WaitClosed());
  auto served = s.ServeResult();
  ASSERT_TRUE(served.has_value());
  EXPECT_TRUE(served->Is(kErrServerClosed));
  EXPECT_FALSE(Client::TCP(s.port()).connected());
  // The running request finishes and its connection then closes.
  release.Open();
  Response resp = busy.Read();
  EXPECT_EQ(resp.body, "done /long");
  EXPECT_FALSE(resp.keep_alive);
  EXPECT_TRUE(busy.WaitClosed());
  stopper.join();
  ASSERT_TRUE(shutdown_result.has_value());
  EXPECT_TRUE(shutdown_result->ok()) << shutdown_result->text();
}

// Shutdown with a 100 ms deadline returns kDeadlineExceeded while the handler waits on its
// context; Close then cancels that context, and the handler's late write still reaches the client
// before the close.
TEST(ServerTest, ShutdownPastItsDeadlineThenCloseCancelsTheRequest) {
  Latch started, cancelled;
  TestServer s([&](ResponseWriter& w, Request& r) {
    started.Open();
    r.context().Wait();
    cancelled.Open();
    w.Write("late");
  });
  Client c = Client::To(s);
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(started.Wait());
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 100ms);
  base::Error err = s.server().Shutdown(ctx);
  EXPECT_TRUE(err.Is(base::kDeadlineExceeded)) << err.text();
  s.server().Close();
  EXPECT_TRUE(cancelled.Wait());
  // A request that ends on its cancelled context still sends its last bytes (a
  // stream its closing event) before the connection closes.
  Response resp = c.Read();
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "late");
  EXPECT_FALSE(resp.keep_alive);
  EXPECT_TRUE(c.WaitClosed());
}

// The handler ignores cancellation for up to 10 s; Close must return within 2 s and the connection
// must be cut within 2 s. Opening release at the end lets the handler thread finish before the
// server is destroyed.
TEST(ServerTest, CloseCutsARequestThatIgnoresItsContextAfterAMoment) {
  Latch started, release;
  TestServer s([&](ResponseWriter& w, Request&) {
    w.Write("first");
    w.Flush();
    started.Open();
    release.Wait(10s);  // deaf to cancellation
  });
  Client c = Client::To(s);
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(started.Wait());
  auto start = std::chrono::steady_clock::now();
  s.server().Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(c.WaitClosed(2000ms));
  release.Open();
}

// Shutdown before any Serve leaves the server closed, so a later Serve returns kErrServerClosed at
// once; port 0 asks the system for any free port.
TEST(ServerTest, ServeAfterShutdownReportsClosed) {
  Server server(Echo);
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 1s);
  EXPECT_TRUE(server.Shutdown(ctx).ok());
  auto l = ListenLoopback("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  EXPECT_TRUE(server.Serve(std::move(*l)).Is(kErrServerClosed));
}

}  // namespace
}  // namespace httpapi
