/*
 * Tests for ReadFrames, which pulls bytes from a reader and cuts them into frames of an event name
 * and data. It supports two framings: server-sent event lines for kOpenAIChat, and for kGemini a
 * JSON array, a run of bare JSON values, or event lines. The table tests feed each input through
 * CollectFrames at several piece sizes and compare the frames. The reader-driven tests use
 * FuncReader to check that a frame reaches the callback before the next piece is asked for, and
 * that read errors, callback errors and a size bound end the reading. EventName is tested last.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "translate/test_util.h"
#include "translate/translate.h"

namespace translate {
namespace {

using testing::CollectFrames;

// One table row: the input bytes, their format, and the exact frames expected, each braced Frame
// giving the event name first and the data second.
struct FrameCase {
  const char* name;
  std::string_view format;
  std::string data;
  std::vector<Frame> want;
};

TEST(ReadFrames, SplitsStreams) {
  // In the first row the two data lines "x" and "y" join with a line feed into the data "x\ny"
  // under the name "a". In the blank-line row, "event: a" is followed by a blank line, so the name
  // is dropped before "data: 1" and that frame's name is empty.
  const FrameCase cases[] = {
      {"event with two data lines", kOpenAIChat, "event: a\ndata: x\ndata: y\n\n", {{"a", "x\ny"}}},
      {"one space after the colon is removed, no more",
       kOpenAIChat,
       "data:x\n\ndata:  x\n\n",
       {{"", "x"}, {"", " x"}}},
      {"carriage returns", kOpenAIChat, "event: e\r\ndata: 1\r\n\r\n", {{"e", "1"}}},
      {"blank line without data clears the name",
       kOpenAIChat,
       "event: a\n\ndata: 1\n\n",
       {{"", "1"}}},
      {"last line without blank line or line feed",
       kOpenAIChat,
       "data: 1\n\ndata: 2",
       {{"", "1"}, {"", "2"}}},
      {"comment", kOpenAIChat, ": keep-alive\n\n", {}},
      {"field names compare exactly", kOpenAIChat, "Data: 1\nEvent: x\ndata: 2\n\n", {{"", "2"}}},
      {"other fields ignored", kOpenAIChat, "id: 7\nretry: 10\ndata\n\n", {{"", ""}}},
      {"colon inside the value",
       kOpenAIChat,
       "data: {\"a\":\"b:c\"}\n\n",
       {{"", "{\"a\":\"b:c\"}"}}},
      {"every trailing carriage return removed", kOpenAIChat, "data: x\r\r\n\n", {{"", "x"}}},
      {"empty stream", kOpenAIChat, "", {}},
      {"gemini array of two objects",
       kGemini,
       "[{\"a\":1}\n,\r\n {\"b\":[2, \"]\"]}]",
       {{"", "{\"a\":1}"}, {"", "{\"b\":[2, \"]\"]}"}}},
      {"gemini run of values",
       kGemini,
       " {\"a\":1}\n{\"b\":\"}\\\"\"}\n",
       {{"", "{\"a\":1}"}, {"", "{\"b\":\"}\\\"\"}"}}},
      {"gemini scalars in a run",
       kGemini,
       "{}\n\"s\" 12 true",
       {{"", "{}"}, {"", "\"s\""}, {"", "12"}, {"", "true"}}},
      {"gemini empty array", kGemini, "[ ]", {}},
      {"gemini as server-sent events", kGemini, "\n data: {\"a\":1}\n\n", {{"", "{\"a\":1}"}}},
      {"gemini empty answer", kGemini, " \r\n\t", {}},
  };
  for (const FrameCase& c : cases) {
    // Each row runs under its name, so a failure shows which row and, through the inner trace,
    // which piece size broke.
    SCOPED_TRACE(c.name);
    // Whole, and one byte at a time: the framing must not depend on the pieces.
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
      SCOPED_TRACE(piece);
      base::Error err;
      // CollectFrames gathers every delivered frame and stores the first error in err, so a row
      // must produce both no error and exactly its frames.
      std::vector<Frame> got = CollectFrames(c.format, c.data, piece, &err);
      EXPECT_TRUE(err.ok()) << err.text();
      EXPECT_EQ(got, c.want);
    }
  }
}

// Gemini framing errors use JSON-decoder style messages, and frames finished before the bad byte
// are still delivered. In "[{\"a\":1},{\"b\":" the first element closes before the input runs out,
// so one frame arrives and the error is unexpected EOF.
TEST(ReadFrames, JSONErrorsAfterDeliveredFrames) {
  struct Case {
    const char* name;
    std::string data;
    std::size_t delivered;
    std::string err;
  } cases[] = {
      {"truncated element", "[{\"a\":1},{\"b\":", 1, "unexpected EOF"},
      {"missing closing bracket", "[{\"a\":1}", 1, "unexpected EOF"},
      {"malformed element", "[{\"a\":1},{\"b\":}]", 1,
       "invalid character '}' looking for beginning of value"},
      {"bad separator", "[{\"a\":1};{}]", 1, "invalid character ';' after array element"},
      {"truncated value in a run", "{\"a\":1}\n{\"b\"", 1, "unexpected EOF"},
      {"garbage in a run", "{}\n]", 1, "invalid character ']' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err;
    // Pieces of 2 bytes make the parser carry partial values across reads before it meets the
    // error.
    std::vector<Frame> got = CollectFrames(kGemini, c.data, 2, &err);
    EXPECT_EQ(got.size(), c.delivered);
    EXPECT_EQ(err.text(), c.err);
  }
}

TEST(ReadFrames, DeliversEachFrameBeforeReadingOn) {
  // The reader may ask for the next piece only after the frame ending in this
  // piece was handed on.
  const std::vector<std::string> pieces = {"data: 1\n\n", "data: 2\n", "\n", "data: 3\n\n"};
  // Entry i is the frame count required when piece i is requested, and entry 4 is for the call
  // after the last piece. "data: 2\n" ends no frame, so piece 2 is still asked for after one
  // frame, and the lone "\n" completes the second frame before piece 3 is requested.
  const std::vector<std::size_t> frames_before = {0, 1, 1, 2, 3};
  std::size_t next = 0;
  std::size_t frames = 0;
  // Returns an empty view once the pieces run out, which ReadFrames takes as the end of the
  // stream.
  FuncReader r([&]() -> base::Result<std::string_view> {
    EXPECT_EQ(frames, frames_before[next]) << "piece " << next;
    if (next == pieces.size()) {
      ++next;
      return std::string_view();
    }
    return std::string_view(pieces[next++]);
  });
  base::Error err = ReadFrames(kOpenAIChat, r, [&](const Frame&) {
    ++frames;
    return base::Error();
  });
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(frames, 3u);
}

// An element is handed on when its closing brace arrives, not when the next comma does. So {"a":1}
// is delivered before the second piece is read, and the closing bracket adds no frame, keeping the
// count at 2 for the last two reads.
TEST(ReadFrames, JSONValuesDeliveredAsTheyComplete) {
  const std::vector<std::string> pieces = {"[{\"a\":1}", ",{\"b\":2}", "]"};
  const std::vector<std::size_t> frames_before = {0, 1, 2, 2};
  std::size_t next = 0;
  std::size_t frames = 0;
  FuncReader r([&]() -> base::Result<std::string_view> {
    EXPECT_EQ(frames, frames_before[next]) << "piece " << next;
    if (next == pieces.size()) return std::string_view();
    return std::string_view(pieces[next++]);
  });
  EXPECT_TRUE(ReadFrames(kGemini, r, [&](const Frame&) {
                ++frames;
                return base::Error();
              }).ok());
  EXPECT_EQ(frames, 2u);
}

// A read error ends ReadFrames at once and is returned as the same error. The half-read second
// event or element is dropped, so only the first, complete frame reaches the callback.
TEST(ReadFrames, ReadErrorIsReturnedWithoutDispatchingThePendingEvent) {
  const base::Error broken = base::Error::New("connection reset");
  for (std::string_view format : {kOpenAIChat, kGemini}) {
    SCOPED_TRACE(format);
    int calls = 0;
    // "data: 2\n" lacks its closing blank line and {"b" lacks its value, so in both formats the
    // second frame is still open when the read fails.
    std::string first = format == kGemini ? "[{\"a\":1},{\"b\"" : "data: 1\n\ndata: 2\n";
    FuncReader r([&]() -> base::Result<std::string_view> {
      if (calls++ == 0) return std::string_view(first);
      return broken;
    });
    std::vector<Frame> got;
    base::Error err = ReadFrames(format, r, [&](const Frame& f) {
      got.push_back(f);
      return base::Error();
    });
    EXPECT_TRUE(err.Is(broken));
    ASSERT_EQ(got.size(), 1u);
  }
}

TEST(ReadFrames, CallbackErrorStopsTheReading) {
  const base::Error stop = base::Error::New("client went away");
  for (std::string_view format : {kOpenAIChat, kGemini}) {
    SCOPED_TRACE(format);
    std::string data = format == kGemini ? "[{},{},{}]" : "data: 1\n\ndata: 2\n\ndata: 3\n\n";
    StringReader r(data);
    int n = 0;
    base::Error err =
        ReadFrames(format, r, [&](const Frame&) { return ++n == 2 ? stop : base::Error(); });
    EXPECT_TRUE(err.Is(stop));
    EXPECT_EQ(n, 2);
  }
}

// The last argument to ReadFrames bounds the size of a line, an event's joined data, or a JSON
// value. Going over the bound ends the stream with ErrFrameTooLarge, after the frames already
// complete have been delivered.
TEST(ReadFrames, OverlongLineOrValueEndsTheStream) {
  constexpr std::size_t kMax = 64;
  const std::string big(kMax + 1, 'x');
  struct Case {
    const char* name;
    std::string_view format;
    std::string data;
    std::size_t delivered;
  } cases[] = {
      {"line without line feed", kOpenAIChat, "data: 1\n\n" + big, 1},
      {"complete overlong line", kOpenAIChat, "data: 1\n\ndata: " + big + "\n\n", 1},
      {"event data over many lines", kOpenAIChat,
       "data: 1\n\n" + std::string(20, 'd').insert(0, "data: ") + "\n" +
           std::string(20, 'd').insert(0, "data: ") + "\n" +
           std::string(30, 'd').insert(0, "data: ") + "\n\n",
       1},
      {"json value", kGemini, "[{\"a\":1},\"" + big + "\"]", 1},
      {"json object", kGemini, "{\"a\":1}{\"b\":\"" + big + "\"}", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Piece size 7 splits the overlong input across reads, so the bound must hold for data
    // gathered over several pieces.
    for (std::size_t piece : {std::size_t{0}, std::size_t{7}}) {
      StringReader r(c.data, piece);
      std::size_t n = 0;
      base::Error err = ReadFrames(
          c.format, r,
          [&](const Frame&) {
            ++n;
            return base::Error();
          },
          kMax);
      EXPECT_TRUE(err.Is(ErrFrameTooLarge)) << err.text();
      EXPECT_EQ(n, c.delivered);
    }
  }
  // Exactly at the bound still reads.
  std::string at(kMax - 5, 'y');
  // The line "data:" plus 59 bytes is exactly 64 bytes, equal to kMax, and its 59 bytes of data
  // still pass.
  const std::string data = "data:" + at + "\n\n";
  StringReader r(data);
  std::size_t n = 0;
  base::Error err = ReadFrames(
      kOpenAIChat, r,
      [&](const Frame& f) {
        EXPECT_EQ(f.Data.size(), kMax - 5);
        ++n;
        return base::Error();
      },
      kMax);
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(n, 1u);
}

// A 200000-byte line fed in 4096-byte pieces must be gathered whole, so the default bound must
// admit it.
TEST(ReadFrames, LongLinesAcrossManyPieces) {
  std::string payload(200000, 'z');
  std::string data = "data: " + payload + "\n\n";
  base::Error err;
  std::vector<Frame> got = CollectFrames(kOpenAIChat, data, 4096, &err);
  ASSERT_TRUE(err.ok());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Data, payload);
}

// EventName prefers the frame's event name. Otherwise it reads a string "type" field from JSON
// object data, matched without regard to case, and gives an empty name for data that is not JSON,
// a type that is not a string, or no type at all.
TEST(EventName, FromFrame) {
  struct Case {
    const char* name;
    Frame frame;
    std::string want;
  } cases[] = {
      {"event name wins", {"message_start", "{\"type\":\"other\"}"}, "message_start"},
      {"type of the data", {"", "{\"type\":\"response.created\"}"}, "response.created"},
      {"type matched without regard to case", {"", "{\"TYPE\":\"x\"}"}, "x"},
      {"data not JSON", {"", "[DONE]"}, ""},
      {"type not a string", {"", "{\"type\":5}"}, ""},
      {"no type", {"", "{\"a\":1}"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EventName(c.frame), c.want);
  }
}

}  // namespace
}  // namespace translate

namespace translate {
namespace {

// 5000 elements in one array check that a piece holding many complete values yields every one of
// them in order, whether the input is read whole or in 4096-byte pieces.
TEST(ReadFrames, ManyValuesInOnePiece) {
  std::string data = "[";
  for (int i = 0; i < 5000; ++i) data += (i ? ",{\"n\":" : "{\"n\":") + std::to_string(i) + "}";
  data += "]";
  for (std::size_t piece : {std::size_t{0}, std::size_t{4096}}) {
    base::Error err;
    std::vector<Frame> got = testing::CollectFrames(kGemini, data, piece, &err);
    ASSERT_TRUE(err.ok());
    ASSERT_EQ(got.size(), 5000u);
    EXPECT_EQ(got[4999].Data, "{\"n\":4999}");
  }
}

}  // namespace
}  // namespace translate
