// Upstream stream framing: server-sent events, and for Gemini also a JSON array or
// a run of JSON values. Frames are handed on as soon as they are complete.
#include <string>
#include <utility>

#include "base/json.h"
#include "translate/dialects.h"
#include "translate/translate.h"

namespace translate {

// Returned by both readers when a line, a frame's data or a JSON value passes the max_frame limit
// given to ReadFrames.
const base::Error ErrFrameTooLarge = base::Error::New("upstream stream frame exceeds 64 MiB");

// A piece size of 0 hands out all the rest at once. Once the data is used up, the call returns an
// empty view, which Source::more takes as the end of the stream.
base::Result<std::string_view> StringReader::Next() {
  std::size_t n = piece_ == 0 ? data_.size() : std::min(piece_, data_.size());
  std::string_view out = data_.substr(0, n);
  data_.remove_prefix(n);
  return out;
}

namespace {

// The bytes read so far; buf_[pos_..] is not consumed yet. Pieces are appended as
// they arrive and consumed bytes are dropped between frames.
class Source {
 public:
  explicit Source(Reader& r) : r_(r) {}

  std::string& buf() { return buf_; }
  std::size_t pos() const { return pos_; }
  void setPos(std::size_t p) { pos_ = p; }

  // Appends the next piece; false at the end of the stream.
  base::Result<bool> more() {
    // eof_ stays set, so the reader is not asked again after its empty piece.
    if (eof_) return false;
    auto piece = r_.Next();
    if (!piece.ok()) return piece.error();
    if (piece->empty()) {
      eof_ = true;
      return false;
    }
    buf_.append(piece->data(), piece->size());
    return true;
  }

  // Forgets the consumed bytes; only between frames, as it moves positions. Done
  // once at least half the buffer is consumed, so that a piece holding many small
  // values is not moved once per value.
  void drop() {
    // Example: pos 600 of 1000 bytes erases the 600 consumed bytes; pos 400 of 1000 keeps them for
    // now.
    if (pos_ == 0 || pos_ * 2 < buf_.size()) return;
    buf_.erase(0, pos_);
    pos_ = 0;
  }

  // The next byte, not consumed; -1 at the end of the stream.
  base::Result<int> peek() {
    // Consumed bytes are dropped before growing the buffer. more appends a non-empty piece or
    // reports the end, so the loop ends after one piece.
    while (pos_ >= buf_.size()) {
      drop();
      auto m = more();
      if (!m.ok()) return m.error();
      if (!*m) return -1;
    }
    // The cast through unsigned char keeps bytes of 0x80 and above non-negative, distinct from the
    // -1 end marker.
    return static_cast<unsigned char>(buf_[pos_]);
  }

  // Skips space, tab, line feed and carriage return; the next byte or -1.
  base::Result<int> skipSpace() {
    for (;;) {
      auto c = peek();
      // Returns an error, -1, or the first non-space byte, which stays unconsumed.
      if (!c.ok() || *c < 0 || !isJSONSpace(static_cast<char>(*c))) return c;
      ++pos_;
    }
  }

 private:
  Reader& r_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
};

// Reads lines ended by a line feed (a trailing carriage return is dropped). Data and event fields
// gather into the pending frame, and a blank line hands it to fn.
class SSEReader {
 public:
  SSEReader(Source& src, const FrameFunc& fn, std::size_t max) : src_(src), fn_(fn), max_(max) {}

  base::Error run() {
    std::string& buf = src_.buf();
    // Where the next search for a line feed starts, so bytes already searched are not searched
    // again when a piece arrives.
    std::size_t scan = src_.pos();
    for (;;) {
      std::size_t nl = buf.find('\n', scan);
      if (nl == std::string::npos) {
        // An unfinished line longer than max fails before more is read, which bounds the buffer.
        if (buf.size() - src_.pos() > max_) return ErrFrameTooLarge;
        src_.drop();
        // Set after drop, which may shift the buffer; none of the remaining bytes holds a line
        // feed.
        scan = buf.size();
        auto m = src_.more();
        if (!m.ok()) return m.error();
        if (!*m) {
          // At the end of the stream, a final line without a line feed is still taken. The frame
          // still pending is then handed on, even without a closing blank line.
          if (src_.pos() < buf.size()) {
            std::string_view last(buf.data() + src_.pos(), buf.size() - src_.pos());
            src_.setPos(buf.size());
            if (base::Error err = line(last); !err.ok()) return err;
          }
          return dispatch();
        }
        continue;
      }
      if (nl - src_.pos() > max_) return ErrFrameTooLarge;
      std::string_view l(buf.data() + src_.pos(), nl - src_.pos());
      // The line is consumed before it is handled, so an error from fn leaves the position after
      // it. The view stays valid because buf is not changed until the next drop or more.
      src_.setPos(nl + 1);
      scan = nl + 1;
      if (base::Error err = line(l); !err.ok()) return err;
    }
  }

 private:
  base::Error line(std::string_view l) {
    while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.remove_suffix(1);
    if (l.empty()) return dispatch();
    // Lines starting with a colon are comments and are ignored.
    if (l.front() == ':') return {};
    std::string_view field = l;
    std::string_view value;
    // A line without a colon is a field name with an empty value. One space after the colon is
    // removed: "data: x" and "data:x" both give "x".
    if (std::size_t colon = l.find(':'); colon != std::string_view::npos) {
      field = l.substr(0, colon);
      value = l.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (field == "data") {
      // Further data lines join the frame's data with a line feed.
      if (seen_) frame_.Data += '\n';
      frame_.Data.append(value);
      seen_ = true;
      if (frame_.Data.size() > max_) return ErrFrameTooLarge;
    } else if (field == "event") {
      // A later event line replaces the name. Fields other than data and event are ignored.
      frame_.Event.assign(value);
    }
    return {};
  }

  // A frame goes out only when a data line was seen; an event name alone is dropped. The frame is
  // reset even when fn fails.
  base::Error dispatch() {
    base::Error err;
    if (seen_) err = fn_(frame_);
    frame_.Event.clear();
    frame_.Data.clear();
    seen_ = false;
    return err;
  }

  Source& src_;
  const FrameFunc& fn_;
  std::size_t max_;
  Frame frame_;  // pending event name and data
  bool seen_ = false;
};

const base::Error kUnexpectedEOF = base::Error::New("unexpected EOF");

// Builds the message with the byte in single quotes, a single quote itself escaped: byte x after
// an element gives "invalid character 'x' after array element".
std::string invalidChar(int c, std::string_view context) {
  std::string q;
  if (c == '\'') {
    q = "'\\''";
  } else if (c == '"') {
    q = "'\"'";
  } else {
    q = "'";
    q += static_cast<char>(c);
    q += "'";
  }
  return "invalid character " + q + " " + std::string(context);
}

// A stream that starts with '[' gives one frame per array element, ending at the matching ']'.
// Otherwise each value of a run, separated by white space, is one frame.
class JSONReader {
 public:
  JSONReader(Source& src, const FrameFunc& fn, std::size_t max) : src_(src), fn_(fn), max_(max) {}

  base::Error run() {
    auto c = src_.skipSpace();
    if (!c.ok()) return c.error();
    if (*c < 0) return kUnexpectedEOF;
    if (*c == '[') return array();
    for (;;) {
      if (base::Error err = value(); !err.ok()) return err;
      c = src_.skipSpace();
      if (!c.ok()) return c.error();
      // The end of the stream right after a value is the normal end of a run.
      if (*c < 0) return {};
    }
  }

 private:
  base::Error array() {
    src_.setPos(src_.pos() + 1);
    auto c = src_.skipSpace();
    if (!c.ok()) return c.error();
    if (*c < 0) return kUnexpectedEOF;
    // An empty array yields no frames.
    if (*c == ']') {
      src_.setPos(src_.pos() + 1);
      return {};
    }
    for (;;) {
      if (base::Error err = value(); !err.ok()) return err;
      c = src_.skipSpace();
      if (!c.ok()) return c.error();
      if (*c < 0) return kUnexpectedEOF;
      if (*c == ']') {
        src_.setPos(src_.pos() + 1);
        return {};
      }
      // After an element only ',' or ']' may follow; trailing bytes after the closing ']' are not
      // read.
      if (*c != ',') return base::Error::New(invalidChar(*c, "after array element"));
      src_.setPos(src_.pos() + 1);
      c = src_.skipSpace();
      if (!c.ok()) return c.error();
      if (*c < 0) return kUnexpectedEOF;
    }
  }

  // Delivers the value starting at the next (non-space) byte as one frame.
  base::Error value() {
    // The drop comes before start is taken, so start is an offset in the trimmed buffer.
    src_.drop();
    std::string& buf = src_.buf();
    const std::size_t start = src_.pos();
    std::size_t i = start;
    // Makes buf[i] readable; false at the end of the stream.
    auto need = [&]() -> base::Result<bool> {
      while (i >= buf.size()) {
        if (i - start > max_) return ErrFrameTooLarge;
        auto m = src_.more();
        if (!m.ok()) return m.error();
        if (!*m) return false;
      }
      return true;
    };
    // buf[i] is readable because the caller's skipSpace just peeked this byte.
    char first = buf[i];
    if (first == '{' || first == '[') {
      // Both bracket kinds share one depth count, so "{]" also closes here; Parse below rejects
      // the mismatch.
      int depth = 0;
      bool in_string = false;
      bool escaped = false;
      for (;; ++i) {
        auto ok = need();
        if (!ok.ok()) return ok.error();
        if (!*ok) return kUnexpectedEOF;
        char c = buf[i];
        // Brackets inside strings are skipped, and an escape skips the next byte so that \" does
        // not end the string.
        if (in_string) {
          if (escaped) {
            escaped = false;
          } else if (c == '\\') {
            escaped = true;
          } else if (c == '"') {
            in_string = false;
          }
          continue;
        }
        if (c == '"') {
          in_string = true;
        } else if (c == '{' || c == '[') {
          ++depth;
        } else if (c == '}' || c == ']') {
          // The bracket that returns depth to 0 ends the value; i moves past it.
          if (--depth == 0) {
            ++i;
            break;
          }
        }
      }
    } else if (first == '"') {
      bool escaped = false;
      for (++i;; ++i) {
        auto ok = need();
        if (!ok.ok()) return ok.error();
        if (!*ok) return kUnexpectedEOF;
        char c = buf[i];
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          ++i;
          break;
        }
      }
    } else if (first == ']' || first == '}' || first == ',' || first == ':') {
      return base::Error::New(invalidChar(first, "looking for beginning of value"));
    } else {
      // A scalar runs to the next delimiter or to the end of the stream; the end is not an error
      // here. Example: "true 1" yields "true", then "1".
      for (;; ++i) {
        auto ok = need();
        if (!ok.ok()) return ok.error();
        if (!*ok) break;
        char c = buf[i];
        if (isJSONSpace(c) || c == ',' || c == ']' || c == '}' || c == '[' || c == '{' ||
            c == '"' || c == ':') {
          break;
        }
      }
    }
    if (i - start > max_) return ErrFrameTooLarge;
    std::string_view text(buf.data() + start, i - start);
    // Every value is parsed in full, so invalid text stops the reading with the parser's error
    // before fn sees it.
    if (auto parsed = base::json::Parse(text); !parsed.ok()) return parsed.error();
    // frame_ is reused and its Event stays empty: JSON frames carry data only.
    frame_.Data.assign(text);
    // The value is consumed before fn runs, so it counts as read even when fn fails.
    src_.setPos(i);
    return fn_(frame_);
  }

  Source& src_;
  const FrameFunc& fn_;
  std::size_t max_;
  Frame frame_;
};

}  // namespace

// A kGemini stream starting with '{' or '[' is read as JSON. Any other stream, including a kGemini
// one starting with other bytes, is read as SSE. An empty or all-space kGemini stream gives no
// frames and no error.
base::Error ReadFrames(std::string_view format, Reader& stream, const FrameFunc& fn,
                       std::size_t max_frame) {
  Source src(stream);
  if (format == kGemini) {
    auto c = src.skipSpace();
    if (!c.ok()) return c.error();
    if (*c < 0) return {};
    if (*c == '{' || *c == '[') return JSONReader(src, fn, max_frame).run();
  }
  return SSEReader(src, fn, max_frame).run();
}

// The SSE event name when there is one. Else the string "type" member of the data parsed as a JSON
// object. Empty when the data is not an object or its type is not a string.
std::string EventName(const Frame& frame) {
  if (!frame.Event.empty()) return frame.Event;
  auto v = base::json::Parse(frame.Data);
  if (!v.ok() || !v->is_object()) return {};
  const Value* t = v->Find("type");
  if (t == nullptr || !t->is_string()) return {};
  return t->str();
}

}  // namespace translate
