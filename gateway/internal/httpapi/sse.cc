// Server-sent event writers, one per client dialect.
#include "httpapi/httpapi.h"

namespace httpapi {

namespace {

// What every writer holds: the response writer, flushed through whatever wraps it.
class sseBase {
 public:
  explicit sseBase(ResponseWriter& w) : w_(w) {}

  // One event: an optional "event:" line, one "data:" line per line of data, a
  // blank line; written at once, then flushed.
  base::Error write(std::string_view event, std::string_view data) {
    buf_.clear();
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
    base::Error err = w_.Write(buf_);
    if (!err.ok()) return err;
    return FlushResponse(w_);
  }

 private:
  ResponseWriter& w_;
  std::string buf_;  // reused across events of one stream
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
  base::Error Close() override { return base_.write({}, "[DONE]"); }
  base::Error WriteFrame(const translate::Frame& f) override { return base_.write({}, f.Data); }

 private:
  sseBase base_;
};

class responsesSSE final : public SSEWriter {
 public:
  explicit responsesSSE(ResponseWriter& w) : base_(w) {}
  base::Error Close() override { return {}; }
  base::Error WriteFrame(const translate::Frame& f) override { return writeNamed(base_, f); }

 private:
  sseBase base_;
};

class messagesSSE final : public SSEWriter {
 public:
  explicit messagesSSE(ResponseWriter& w) : base_(w) {}
  base::Error Close() override { return {}; }
  base::Error WriteFrame(const translate::Frame& f) override { return writeNamed(base_, f); }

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
