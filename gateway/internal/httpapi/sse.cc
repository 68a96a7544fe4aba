// Server-sent event writers, one per client dialect.
#include "httpapi/httpapi.h"

namespace httpapi {

namespace {

// What every writer holds: the response writer, flushed through whatever wraps it.
// The first event goes out at once, with the response head; later ones collect
// until Flush, so the events of one upstream read leave in one send.
class sseBase {
  static constexpr std::size_t kHeld = 64 * 1024;

 public:
  explicit sseBase(ResponseWriter& w) : w_(w) {}

  // One event: an optional "event:" line, one "data:" line per line of data, a
  // blank line.
  base::Error write(std::string_view event, std::string_view data) {
    if (!event.empty()) {
      buf_ += "event: ";
      buf_ += event;
      buf_ += '\n';
    }
    for (;;) {
      std::size_t nl = data.find('\n');
      buf_ += "data: ";
      buf_ += data.substr(0, nl);
      buf_ += '\n';
      if (nl == std::string_view::npos) break;
      data.remove_prefix(nl + 1);
    }
    buf_ += '\n';
    // Held events stay few: a caller that writes many between reads still
    // sends (and learns of a gone client) every kHeld bytes.
    return sent_ && buf_.size() < kHeld ? base::Error() : flush();
  }

  // Nothing held, nothing to do: before the first event the head waits for it.
  base::Error flush() {
    if (buf_.empty()) return {};
    sent_ = true;
    base::Error err = w_.Write(buf_);
    buf_.clear();
    if (!err.ok()) return err;
    return FlushResponse(w_);
  }

 private:
  ResponseWriter& w_;
  std::string buf_;  // events not yet written, reused across the stream
  bool sent_ = false;
};

// A frame under its own event name, else the one its data's "type" gives; the
// common case needs no copy of the name.
base::Error writeNamed(sseBase& b, const translate::Frame& f) {
  if (!f.Event.empty()) return b.write(f.Event, f.Data);
  return b.write(translate::EventName(f), f.Data);
}

class chatSSE final : public SSEWriter {
 public:
  explicit chatSSE(ResponseWriter& w) : base_(w) {}
  base::Error Close() override {
    base::Error err = base_.write({}, "[DONE]");
    return err.ok() ? base_.flush() : err;
  }
  base::Error WriteFrame(const translate::Frame& f) override { return base_.write({}, f.Data); }
  base::Error Flush() override { return base_.flush(); }

 private:
  sseBase base_;
};

class responsesSSE final : public SSEWriter {
 public:
  explicit responsesSSE(ResponseWriter& w) : base_(w) {}
  base::Error Close() override { return base_.flush(); }
  base::Error WriteFrame(const translate::Frame& f) override { return writeNamed(base_, f); }
  base::Error Flush() override { return base_.flush(); }

 private:
  sseBase base_;
};

class messagesSSE final : public SSEWriter {
 public:
  explicit messagesSSE(ResponseWriter& w) : base_(w) {}
  base::Error Close() override { return base_.flush(); }
  base::Error WriteFrame(const translate::Frame& f) override { return writeNamed(base_, f); }
  base::Error Flush() override { return base_.flush(); }

 private:
  sseBase base_;
};

}  // namespace

std::unique_ptr<SSEWriter> NewSSEWriter(ResponseWriter& w, std::string_view client_format) {
  Header& h = w.header();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-cache");
  h.Set("X-Accel-Buffering", "no");
  w.WriteHeader(200);
  if (client_format == translate::kOpenAIChat) return std::make_unique<chatSSE>(w);
  if (client_format == translate::kOpenAIResponses) return std::make_unique<responsesSSE>(w);
  return std::make_unique<messagesSSE>(w);
}

}  // namespace httpapi
