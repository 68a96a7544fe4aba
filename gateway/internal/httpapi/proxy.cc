// The proxy pipeline behind the three dialect routes: head, receipt, routing, the
// attempt loop with 429 fallback, whole and streamed relay, usage and receipt
// recording.
#include <atomic>
#include <memory>
#include <optional>

#include "base/text.h"
#include "base/time.h"
#include "base/timers.h"
#include "httpapi/httpapi.h"
#include "secrets/secrets.h"

namespace httpapi {

namespace {

using Clock = std::chrono::steady_clock;
using UsageFunc = std::function<void(const translate::Usage&)>;
// Records a relayed answer's usage and its attempt (outcome, upstream status) in
// the receipt, committed before the answer reaches the client.
using SettleFunc = std::function<void(const translate::Usage&, std::string_view, int)>;

constexpr std::size_t kMaxReceiptModel = 256;
constexpr std::size_t kMaxUpstreamMessage = 500;
constexpr std::size_t kMaxRunID = 128;
constexpr std::size_t kMaxRole = 256;
constexpr std::size_t kMaxProject = 4096;
constexpr std::string_view kRuntimeKeyName = "plexmoor-runtime";

struct attemptResult {
  std::string outcome;
  int upstreamStatus = 0;
};

Logger& logOf(const options& o) { return o.logger != nullptr ? *o.logger : StderrLogger(); }

// The code an error answer carries: a provider Error's own, else "UPSTREAM_ERROR".
std::string codeOf(const base::Error& err) {
  if (const auto* pe = base::As<provider::Error>(err)) return pe->Code;
  return "UPSTREAM_ERROR";
}

// The message a client gets for a request that does not read or translate.
std::string translateMessage(const base::Error& err) {
  if (const auto* te = base::As<translate::Error>(err)) return te->Msg;
  return err.text();
}

// A context for a ledger write after the answer: its own deadline, and no link to
// the request, so it runs also when the client has gone or the server stops.
base::Context writeContext(const options& o) {
  return base::Context::WithTimeout(base::Context::Background(), o.timeouts.usageWriteTimeout);
}

void writeErr(ResponseWriter& w, const base::Error& err) {
  if (const auto* pe = base::As<provider::Error>(err)) {
    WriteErrorFor(w, pe->Status, pe->Code, pe->Message, pe->Provider);
  } else if (err.Is(base::kDeadlineExceeded)) {
    WriteError(w, 504, "UPSTREAM_ERROR", "upstream did not answer in time");
  } else {
    WriteError(w, 502, "UPSTREAM_ERROR", "upstream request failed");
  }
}

// ---- stream idle timer ----

// The idle limit of a streamed answer, on the process's timer thread. The reading
// side only stores the time of its last data, so restarting the timer costs one
// atomic store; the timer re-queues itself while data came within the limit and
// cancels the call when none did.
class idleTimer final : public base::TimerQueue::Entry {
 public:
  idleTimer(const base::Context& call, Clock::duration idle) : idle_(idle), call_(call) { Touch(); }

  void Start() { base::TimerQueue::Get().Add(this, Clock::now() + idle_); }
  // Called before the timer is destroyed; after it the call is not cancelled by it.
  void Stop() { base::TimerQueue::Get().Remove(this); }
  void Touch() { last_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }

  std::optional<Clock::time_point> Run(Clock::time_point now) override {
    Clock::time_point due =
        Clock::time_point(Clock::duration(last_.load(std::memory_order_relaxed))) + idle_;
    if (due > now) return due;
    call_.Cancel();
    return std::nullopt;
  }

 private:
  std::atomic<Clock::rep> last_{0};  // time of the last read that returned data
  const Clock::duration idle_;
  base::Context call_;
};

// The upstream stream as the translator reads it: every read that returns data
// restarts the idle timer, which cancels the call when it runs out. The events
// written since the last read go to the client before the next one waits.
class idleReader final : public translate::Reader {
 public:
  idleReader(provider::BodyReader& body, const base::Context& call, Clock::duration idle,
             SSEWriter& out)
      : body_(body), call_(call), timer_(call, idle), out_(out) {
    timer_.Start();
  }
  ~idleReader() override { Stop(); }
  idleReader(const idleReader&) = delete;
  idleReader& operator=(const idleReader&) = delete;

  base::Result<std::string_view> Next() override {
    if (base::Error err = out_.Flush(); !err.ok()) return err;
    auto r = body_.Read(call_);
    if (r.ok() && !r->empty()) timer_.Touch();
    return r;
  }

  // Only the reading thread stops the timer (a plain flag: std::call_once costs a
  // futex wake each time).
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    timer_.Stop();
  }

 private:
  provider::BodyReader& body_;
  base::Context call_;
  idleTimer timer_;
  SSEWriter& out_;
  bool stopped_ = false;
};

// ---- relaying ----

void writeUpstreamStatus(ResponseWriter& w, const base::Context& call, provider::Response& resp,
                         const provider::Hop& h) {
  std::string body;
  if (resp.Body) {
    auto read = provider::ReadAll(call, *resp.Body, maxErrorBody);
    if (read.ok()) body = std::move(*read);
  }
  std::string message = upstreamMessage(body, resp.StatusLine);
  if (resp.Header.Has("Retry-After")) {
    w.header().Set("Retry-After", resp.Header.Get("Retry-After"));
  }
  WriteErrorFor(w, resp.Status, "UPSTREAM_ERROR", message, h.Provider);
}

std::string relayBody(ResponseWriter& w, const base::Context& call, provider::Response& resp,
                      const provider::Hop& h, std::string_view client, const SettleFunc& settle) {
  // A same-format relay reads one byte past the limit to tell a whole answer from
  // a cut one, which would otherwise pass through as a broken body. A translated
  // answer is read up to the limit only: cut, it fails its translation and is
  // recorded as such; its unread rest goes with the connection.
  const bool relayed = h.Format == client;
  auto data = provider::ReadAll(call, *resp.Body, relayed ? maxUpstreamBody + 1 : maxUpstreamBody);
  if (!data.ok() || data->size() > maxUpstreamBody) {
    WriteErrorFor(w, 502, "UPSTREAM_ERROR", "upstream response could not be read", h.Provider);
    return "response_error";
  }
  translate::Usage used = translate::ResponseUsage(h.Format, *data).value_or(translate::Usage{});
  // An answer in the client's own format goes out as it came, without a copy.
  auto out = relayed ? base::Result<std::string>(std::move(*data))
                     : translate::TranslateResponse(h.Format, client, *data, h.Model);
  if (!out.ok()) {
    settle(used, "response_error", resp.Status);
    WriteErrorFor(w, 502, "UPSTREAM_ERROR", "upstream response could not be translated",
                  h.Provider);
    return "response_error";
  }
  // The rows go first: an answer the client has is never missing from the ledger.
  settle(used, "served", resp.Status);
  w.header().Set("Content-Type", "application/json");
  w.header().Set("Content-Length", std::to_string(out->size()));
  w.WriteHeader(200);
  base::Error err = w.Write(*out);
  if (err.ok()) err = FlushResponse(w);
  if (err.Is(kErrNotSupported)) err = {};
  return err.ok() ? "served" : "response_error";
}

std::string relayStream(const options& o, ResponseWriter& w, const base::Context& call,
                        provider::Response& resp, const provider::Hop& h, std::string_view client,
                        const translate::Head& head, const SettleFunc& settle) {
  std::unique_ptr<SSEWriter> sse = NewSSEWriter(w, client);
  idleReader reader(*resp.Body, call, o.timeouts.streamIdle, *sse);

  translate::Usage kept;
  translate::StreamOptions so;
  so.Model = h.Model;
  so.IncludeUsage = client == translate::kOpenAIChat && head.IncludeUsage;
  so.OnUsage = [&kept](const translate::Usage& u) { kept = u; };
  // Frames relayed as they came carry the upstream's own texts, its error
  // messages included, so a stored key is masked in each; a frame is whole here,
  // so a key split between two reads is found too.
  const bool relayed = h.Format == client;
  base::Error err = translate::TranslateStream(
      h.Format, client, reader, so, [&sse, relayed](const translate::Frame& f) {
        if (!relayed) return sse->WriteFrame(f);
        std::optional<std::string> event = secrets::MaskRemembered(f.Event);
        std::optional<std::string> data = secrets::MaskRemembered(f.Data);
        if (!event && !data) return sse->WriteFrame(f);
        return sse->WriteFrame(translate::Frame{event ? std::move(*event) : f.Event,
                                                data ? std::move(*data) : f.Data});
      });
  reader.Stop();
  // The rows are committed before the closing event (where the dialect has one).
  const bool cut = !err.ok() || call.Done();
  settle(kept, cut ? "response_interrupted" : "served", resp.Status);
  // A client that leaves after a closing event it received was served.
  base::Error closed = sse->Close();
  return cut || !closed.ok() ? "response_interrupted" : "served";
}

attemptResult attempt(const options& o, ResponseWriter& w, Request& r, Upstream* up,
                      std::string_view client, const provider::Hop& h, const translate::Head& head,
                      const translate::ClientBody& body, const std::function<bool()>& fallback,
                      const SettleFunc& settle) {
  w.header().Set("X-Plexmoor-Provider", h.Provider);

  if (base::Error err = provider::CheckRequest(h, head); !err.ok()) {
    writeErr(w, err);
    return {codeOf(err), 0};
  }

  translate::RenderOptions ro;
  ro.Model = h.Model;
  if (h.Provider == "openai") ro.MaxTokensField = "max_completion_tokens";
  auto translated = translate::TranslateRequest(client, h.Format, body, ro);
  if (!translated.ok()) {
    WriteError(w, 400, "BAD_REQUEST", translateMessage(translated.error()));
    return {"BAD_REQUEST", 0};
  }

  base::Context call = head.Stream
                           ? base::Context::WithCancel(r.context())
                           : base::Context::WithTimeout(r.context(), o.timeouts.requestTimeout);
  struct release {
    const base::Context& c;
    ~release() { c.Cancel(); }
  } released{call};

  auto sent = up->Send(call, h, std::move(*translated), head.Stream);
  if (!sent.ok()) {
    base::Error err = sent.error();
    // A deadline that ended the call is the cause, whatever the transport said.
    if (base::As<provider::Error>(err) == nullptr && !err.Is(base::kDeadlineExceeded) &&
        call.Err().Is(base::kDeadlineExceeded)) {
      err = base::Error::Wrap(err.text(), base::kDeadlineExceeded);
    }
    writeErr(w, err);
    return {codeOf(err), 0};
  }
  provider::Response& resp = *sent;
  if (!resp.Body) resp.Body = provider::StringBody("");

  if (resp.Status == 429 && fallback()) {
    (void)provider::ReadAll(call, *resp.Body, maxErrorBody);
    resp.Body.reset();
    return {"rate_limit_fallback", 429};
  }
  if (resp.Status < 200 || resp.Status > 299) {
    writeUpstreamStatus(w, call, resp, h);
    return {"upstream_error", resp.Status};
  }
  std::string outcome = head.Stream ? relayStream(o, w, call, resp, h, client, head, settle)
                                    : relayBody(w, call, resp, h, client, settle);
  return {std::move(outcome), resp.Status};
}

// ---- recording ----

ledger::ProxiedRequest proxiedRequest(const provider::Hop& h, const translate::Usage& u) {
  ledger::ProxiedRequest req;
  req.Provider = h.Provider;
  req.Model = h.Model;
  req.Input = u.InputTokens;
  req.Output = u.OutputTokens;
  req.Cached = u.CachedTokens;
  req.Tier = h.Tier;
  req.DailyRequestCap = h.DailyRequestCap;
  req.MonthlyRequestCap = h.MonthlyRequestCap;
  return req;
}

// Logs the outcome of a usage record and gives the receipt its usage id.
void noteUsage(const options& o, const provider::Hop& h,
               const base::Result<ledger::ProxiedRecord>& rec, ledger::RouteReceipt* receipt) {
  if (!rec.ok()) {
    logOf(o).Warn("ledger write failed",
                  {{"provider", h.Provider}, {"err", secrets::Redact(rec.error().text())}});
    return;
  }
  if (receipt != nullptr) receipt->UsageID = rec->Usage.ID;
  for (const auto& ev : rec->Events) {
    logOf(o).Info("threshold", {{"window", ev.WindowID}, {"percent", ev.Percent}});
  }
}

UsageFunc recordUsage(Request& /*r*/, const options& o, ledger::RouteReceipt* receipt,
                      const provider::Hop& h) {
  if (o.usage == nullptr) return [](const translate::Usage&) {};
  return [&o, receipt, &h](const translate::Usage& u) {
    noteUsage(o, h, o.usage->RecordProxied(writeContext(o), proxiedRequest(h, u)), receipt);
  };
}

ledger::RouteReceipt startReceipt(ResponseWriter& w, Request& r, const translate::Head& head) {
  ledger::RouteReceipt rc;
  rc.ID = "rr_" + base::RandomBase32(26);
  rc.CreatedAt = base::FormatRFC3339Nano(base::Now());
  const ledger::ClientKey* caller = CallerKey(r);
  if (caller != nullptr) rc.ClientID = caller->ID;
  rc.RequestedModel = receiptModel(head.Model);
  const translate::Scope& s = head.Scope;
  if (caller != nullptr && caller->Name == kRuntimeKeyName && !s.RunID.empty() &&
      s.RunID.size() <= kMaxRunID && s.Role.size() <= kMaxRole && s.Project.size() <= kMaxProject) {
    rc.RunID = s.RunID;
    rc.Agent = s.Role.empty() && s.Project.empty() ? "coordinator" : s.Role;
  }
  w.header().Set("X-Plexmoor-Receipt-ID", rc.ID);
  return rc;
}

// True when the receipt was stored. A receipt stored before is updated.
bool saveReceipt(Request& /*r*/, const options& o, const ledger::RouteReceipt& rc,
                 std::string_view project, bool stored_before = false) {
  base::Error err = stored_before ? o.receipts->UpdateReceiptOutcome(writeContext(o), rc)
                                  : o.receipts->RecordReceipt(writeContext(o), rc, project);
  if (!err.ok()) {
    logOf(o).Warn("routing receipt write failed",
                  {{"receipt", rc.ID}, {"err", secrets::Redact(err.text())}});
  }
  return err.ok();
}

// The matched scope's kind: the text before its first ":".
std::string scopeKind(std::string_view scope) {
  return std::string(scope.substr(0, scope.find(':')));
}

}  // namespace

std::string upstreamMessage(std::string_view body, std::string_view status_line) {
  std::string text;
  auto parsed = base::json::Parse(body);
  if (parsed.ok() && parsed->is_object()) {
    const base::json::Value* err = parsed->Find("error");
    const base::json::Value* msg = nullptr;
    if (err != nullptr && err->is_object()) {
      const base::json::Value* m = err->Find("message");
      if (m != nullptr && m->is_string() && !m->str().empty()) msg = m;
    }
    if (msg == nullptr && err != nullptr && err->is_string() && !err->str().empty()) msg = err;
    if (msg == nullptr) {
      const base::json::Value* m = parsed->Find("message");
      if (m != nullptr && m->is_string()) msg = m;
    }
    if (msg != nullptr) {
      std::string_view t = base::TrimSpace(msg->str());
      text = std::string(t.substr(0, kMaxUpstreamMessage));
    }
  }
  if (text.empty()) text = "upstream returned " + std::string(status_line);
  return text;
}

std::string receiptModel(std::string_view model) {
  std::string redacted = secrets::Redact(model);
  std::string_view cut = base::TrimSpace(redacted);
  cut = cut.substr(0, kMaxReceiptModel);
  std::string out;
  out.reserve(cut.size());
  while (!cut.empty()) {
    base::DecodedRune d = base::DecodeRune(cut);
    std::size_t n = static_cast<std::size_t>(d.size);
    if (!(d.rune == base::kRuneError && n == 1)) out.append(cut.substr(0, n));
    cut.remove_prefix(n);
  }
  return out;
}

Handler proxyHandler(const options& opts, std::string_view client_format, Upstream* upstream) {
  return [o = opts, client = std::string(client_format), upstream,
          decider = dynamic_cast<routeDecider*>(upstream),
          gate = dynamic_cast<FallbackGate*>(upstream)](ResponseWriter& w, Request& r) {
    auto body = r.ReadBody(maxRequestBody);
    if (!body.ok()) {
      WriteError(w, 400, "BAD_REQUEST", "request body too large or unreadable");
      return;
    }
    // Checked and split once, for the head and for every same-format hop.
    const translate::ClientBody client_body(*body);
    auto head_read = translate::ReadHead(client_body);
    if (!head_read.ok()) {
      WriteError(w, 400, "BAD_REQUEST", translateMessage(head_read.error()));
      return;
    }
    const translate::Head& head = *head_read;
    if (head.Model.empty()) {
      WriteError(w, 400, "BAD_REQUEST", "model is required");
      return;
    }

    std::optional<ledger::RouteReceipt> receipt;
    if (o.receipts != nullptr) receipt = startReceipt(w, r, head);
    ledger::RouteReceipt* rc = receipt ? &*receipt : nullptr;
    // A relayed answer saves the receipt before its bytes go out; on return it is
    // saved when that was not tried, or updated when its outcome changed since.
    bool save_tried = false;
    std::optional<std::string> saved_outcome;
    struct saveOnReturn {
      Request& r;
      const options& o;
      ledger::RouteReceipt* rc;
      const translate::Head& head;
      const bool& tried;
      const std::optional<std::string>& saved;
      ~saveOnReturn() {
        if (rc == nullptr) return;
        if (!tried) {
          saveReceipt(r, o, *rc, head.Scope.Project);
        } else if (saved && *saved != rc->Outcome) {
          saveReceipt(r, o, *rc, head.Scope.Project, true);
        }
      }
    } save{r, o, rc, head, save_tried, saved_outcome};

    provider::Route route{client, head.Model, head};
    base::Result<std::vector<provider::Hop>> hops = std::vector<provider::Hop>{};
    if (decider != nullptr && rc != nullptr) {
      auto decision = decider->Decide(r.context(), route);
      if (decision.ok()) {
        rc->ScopeKind = scopeKind(decision->Scope);
        rc->Reason = decision->Reason;
        hops = std::move(decision->Hops);
      } else {
        hops = decision.error();
      }
    } else {
      hops = upstream->Resolve(r.context(), route);
    }
    if (!hops.ok()) {
      if (rc != nullptr) rc->Outcome = codeOf(hops.error());
      writeErr(w, hops.error());
      return;
    }
    if (hops->empty()) {
      if (rc != nullptr) rc->Outcome = "NO_ROUTE";
      WriteError(w, 503, "NO_ROUTE", "no routing hop is usable");
      return;
    }
    const ledger::ClientKey* caller = CallerKey(r);
    bool local_only = caller != nullptr && caller->LocalOnly;
    if (local_only && !hops->front().Local) {
      if (rc != nullptr) rc->Outcome = "LOCAL_ONLY";
      WriteError(w, 403, "LOCAL_ONLY", "this client key permits only local model routes");
      return;
    }

    std::size_t i = 0;
    for (;;) {
      const provider::Hop& h = (*hops)[i];
      std::optional<std::size_t> next;
      UsageFunc usage = recordUsage(r, o, rc, h);
      auto fallback = [&]() {
        if (gate == nullptr) return false;
        for (std::size_t j = i + 1; j < hops->size(); ++j) {
          const provider::Hop& cand = (*hops)[j];
          if (local_only && !cand.Local) continue;
          if (gate->AllowFallback(cand)) {
            next = j;
            return true;
          }
        }
        return false;
      };
      bool settled = false;
      auto settle = [&](const translate::Usage& u, std::string_view outcome, int status) {
        settled = true;
        if (rc != nullptr) {
          rc->Attempts.push_back(ledger::RouteAttempt{h.Provider, receiptModel(h.Model),
                                                      h.Local ? "local" : "payg",
                                                      std::string(outcome), status});
          rc->Outcome = std::string(outcome);
        }
        save_tried = rc != nullptr;
        // One commit for both where one store holds them.
        ledger::ProxiedWithReceipt both{ledger::ProxiedRecord{}, {}};
        if (rc != nullptr && o.usage != nullptr &&
            o.receipts->RecordWithUsage(writeContext(o), *o.usage, proxiedRequest(h, u), *rc,
                                        head.Scope.Project, &both)) {
          noteUsage(o, h, both.Usage, rc);
          if (both.Receipt.ok()) {
            saved_outcome = rc->Outcome;
          } else {
            logOf(o).Warn("routing receipt write failed",
                          {{"receipt", rc->ID}, {"err", secrets::Redact(both.Receipt.text())}});
          }
          return;
        }
        usage(u);
        if (rc != nullptr && saveReceipt(r, o, *rc, head.Scope.Project)) {
          saved_outcome = rc->Outcome;
        }
      };
      attemptResult res =
          attempt(o, w, r, upstream, client, h, head, client_body, fallback, settle);
      if (rc != nullptr) {
        if (!settled) {
          rc->Attempts.push_back(ledger::RouteAttempt{h.Provider, receiptModel(h.Model),
                                                      h.Local ? "local" : "payg", res.outcome,
                                                      res.upstreamStatus});
        } else {
          // Writing the answer failed after its rows were committed.
          rc->Attempts.back().Outcome = res.outcome;
        }
        rc->Outcome = res.outcome;
      }
      if (!next) break;
      i = *next;
    }
  };
}

}  // namespace httpapi
