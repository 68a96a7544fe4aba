/*
 * Tests the server-sent event writers, first against a recording response writer and then against
 * a real socket. Recorder keeps each Write and Flush as a separate entry. That lets the tests see
 * which events leave alone and which are held and joined, and check that every send is followed by
 * exactly one flush. The table cases check the event and data lines that each client format
 * produces. The later tests check when held events leave, that a failed write returns before any
 * flush, and that a closed client surfaces as kErrConnectionGone.
 */
#include "httpapi/httpapi.h"
#include "httpapi/testing_test.h"

namespace httpapi {
namespace {

// Records each Write and Flush separately, to check one write and one flush per event.
class Recorder : public ResponseWriter {
 public:
  Header& header() override { return header_; }
  void WriteHeader(int status) override {
    // Only the first status is kept, so a later WriteHeader call cannot hide the 200 that
    // NewSSEWriter sent.
    if (status_ == 0) status_ = status;
  }
  base::Error Write(std::string_view data) override {
    // A failing write records nothing, so writes holds only sends that succeeded.
    if (fail) return kErrConnectionGone;
    writes.emplace_back(data);
    return {};
  }
  base::Error Flush() override {
    ++flushes;
    return {};
  }
  int status_ = 0;
  std::vector<std::string> writes;
  int flushes = 0;
  bool fail = false;

 private:
  Header header_;
};

TEST(SSEWriterTest, HeadersAndStatus) {
  for (const char* format : {"openai-chat", "openai-responses", "anthropic-messages"}) {
    SCOPED_TRACE(format);
    Recorder w;
    auto sse = NewSSEWriter(w, format);
    EXPECT_EQ(w.status_, 200);
    EXPECT_EQ(w.header().Get("Content-Type"), "text/event-stream");
    EXPECT_EQ(w.header().Get("Cache-Control"), "no-cache");
    EXPECT_EQ(w.header().Get("X-Accel-Buffering"), "no");
    // The head is set, but no bytes are written until the first event.
    EXPECT_TRUE(w.writes.empty());
  }
}

TEST(SSEWriterTest, Events) {
  struct Case {
    const char* name;
    const char* format;
    std::vector<translate::Frame> frames;
    std::vector<std::string> events;  // in order, Close's included
  };
  const Case cases[] = {
      {"chat frames then done",
       "openai-chat",
       {{"", "{\"a\":1}"}, {"ignored", "{\"a\":2}"}, {"", "{\"a\":3}"}},
       {"data: {\"a\":1}\n\n", "data: {\"a\":2}\n\n", "data: {\"a\":3}\n\n", "data: [DONE]\n\n"}},
      {"messages name from type",
       "anthropic-messages",
       {{"", "{\"type\":\"message_start\"}"}},
       {"event: message_start\ndata: {\"type\":\"message_start\"}\n\n"}},
      {"messages name kept whatever the data says",
       "anthropic-messages",
       {{"content_block_delta", "{\"type\":\"other\"}"}},
       {"event: content_block_delta\ndata: {\"type\":\"other\"}\n\n"}},
      {"responses name from type",
       "openai-responses",
       {{"", "{\"type\":\"response.created\"}"}},
       {"event: response.created\ndata: {\"type\":\"response.created\"}\n\n"}},
      {"unknown format writes messages events",
       "gemini",
       {{"", "{\"type\":\"t\"}"}},
       {"event: t\ndata: {\"type\":\"t\"}\n\n"}},
      {"two lines, two data lines",
       "openai-responses",
       {{"e", "one\ntwo"}},
       {"event: e\ndata: one\ndata: two\n\n"}},
      {"trailing line feed gives an empty data line",
       "openai-responses",
       {{"e", "x\n"}},
       {"event: e\ndata: x\ndata: \n\n"}},
      {"empty data", "anthropic-messages", {{"e", ""}}, {"event: e\ndata: \n\n"}},
      {"carriage returns kept",
       "openai-chat",
       {{"", "a\r\nb"}},
       {"data: a\r\ndata: b\n\n", "data: [DONE]\n\n"}},
      {"no name when data has none",
       "anthropic-messages",
       {{"", "not json"}},
       {"data: not json\n\n"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Recorder w;
    auto sse = NewSSEWriter(w, tc.format);
    for (const auto& f : tc.frames) EXPECT_TRUE(sse->WriteFrame(f).ok());
    EXPECT_TRUE(sse->Close().ok());
    // The first event goes out alone and at once; Close writes the rest together.
    std::vector<std::string> want{tc.events[0]};
    std::string rest;
    for (std::size_t i = 1; i < tc.events.size(); ++i) rest += tc.events[i];
    // A single-event case, such as the messages ones, expects no second write, because Close's
    // flush finds nothing held and sends nothing.
    if (!rest.empty()) want.push_back(rest);
    EXPECT_EQ(w.writes, want);
    // Each nonempty send is followed by one FlushResponse, and an empty flush does neither, so the
    // flush count matches the write count.
    EXPECT_EQ(w.flushes, static_cast<int>(want.size()));
  }
}

// Events written after the first wait for Flush, so that the events of one
// upstream read leave in one write; nothing is written twice or lost.
TEST(SSEWriterTest, LaterEventsWaitForFlush) {
  Recorder w;
  auto sse = NewSSEWriter(w, "openai-chat");
  ASSERT_TRUE(sse->Flush().ok());  // before any event: the head waits for the first
  EXPECT_EQ(w.flushes, 0);
  ASSERT_TRUE(sse->WriteFrame({"", "1"}).ok());
  EXPECT_EQ(w.writes, std::vector<std::string>{"data: 1\n\n"});
  EXPECT_EQ(w.flushes, 1);
  ASSERT_TRUE(sse->WriteFrame({"", "2"}).ok());
  ASSERT_TRUE(sse->WriteFrame({"", "3"}).ok());
  // Events 2 and 3 stay held: the first event has already gone, and their 18 bytes are far below
  // the 64 KiB limit.
  EXPECT_EQ(w.writes.size(), 1u);
  ASSERT_TRUE(sse->Flush().ok());
  ASSERT_TRUE(sse->Flush().ok());  // nothing held: no empty write
  // The second Flush held nothing, so it neither wrote nor flushed.
  EXPECT_EQ(w.flushes, 2);
  ASSERT_TRUE(sse->WriteFrame({"", "4"}).ok());
  ASSERT_TRUE(sse->Close().ok());
  EXPECT_EQ(w.writes, (std::vector<std::string>{"data: 1\n\n", "data: 2\n\ndata: 3\n\n",
                                                "data: 4\n\ndata: [DONE]\n\n"}));
}

TEST(SSEWriterTest, AFailedWriteIsReturnedWithoutFlush) {
  Recorder w;
  auto sse = NewSSEWriter(w, "openai-chat");
  w.fail = true;
  // The buffer is cleared even when the write fails, so Close then holds only the [DONE] event,
  // sends it, and fails again on that write.
  EXPECT_TRUE(sse->WriteFrame({"", "{}"}).Is(kErrConnectionGone));
  EXPECT_TRUE(sse->Close().Is(kErrConnectionGone));
  // FlushResponse is reached only after a successful write, so a failing writer is never flushed.
  EXPECT_EQ(w.flushes, 0);
}

TEST(SSEWriterTest, GoneClientFailsTheStreamOverASocket) {
  using testing::Client;
  testing::Latch closed, done;
  base::Error last;
  testing::TestServer s([&](ResponseWriter& w, Request&) {
    auto sse = NewSSEWriter(w, "anthropic-messages");
    EXPECT_TRUE(sse->WriteFrame({"ping", "{}"}).ok());
    EXPECT_TRUE(closed.Wait());
    // Each event is 8227 bytes (27 for the event line, 8192 data bytes plus the data: prefix and
    // two line feeds), so the eighth one brings the held bytes to 65816, past 64 KiB, and forces a
    // send. The cap of 1000 bounds the loop if the closed socket keeps accepting bytes.
    for (int i = 0; i < 1000 && last.ok(); ++i) {
      last = sse->WriteFrame({"content_block_delta", std::string(8192, 'd')});
    }
    done.Open();
  });
  Client c = Client::To(s);
  ASSERT_TRUE(c.Send("POST /v1/messages HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n"));
  ASSERT_TRUE(c.ReadUntil("event: ping\ndata: {}\n\n"));
  c.Close();
  closed.Open();
  // Waiting on done means the handler has stopped writing before last is read.
  ASSERT_TRUE(done.Wait());
  EXPECT_TRUE(last.Is(kErrConnectionGone)) << last.text();
}

}  // namespace
}  // namespace httpapi
