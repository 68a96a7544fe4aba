// The upstream executor over libcurl.
//
// Each transfer runs on a multi handle driven by the caller's own thread, so the
// answer is pulled: Send drives it until the response head is in, and every Read
// of the body drives it until the next bytes arrive. Idle multi handles keep their
// one cached connection and go back to a pool keyed by where they are connected,
// which is how connections are reused across requests.
#include <curl/curl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/text.h"
#include "provider/internal.h"
#include "provider/provider.h"
#include "secrets/secrets.h"

namespace provider {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kUserAgent = "Plexmoor/0.1";
constexpr std::string_view kAnthropicVersion = "2026-10-21";
constexpr std::string_view kLocalPlaceholderKey = "ollama";
constexpr int kKeepAliveSeconds = 30;
// Longest single wait inside the drive loop; a done context wakes it earlier.
constexpr auto kMaxPoll = std::chrono::milliseconds(1000);
// Bodies up to this size go out inside the request head's send (curl's own limit
// for sending a POST body with its head).
constexpr std::size_t kInlineBody = 64 * 1024;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view StatusText(long code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 529:
      return "Site Overloaded";
    default:
      return "";
  }
}

bool HasHeaderBreak(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The key sent for a hop, or the provider Error that stops the send.
base::Result<std::string> KeyFor(const secrets::Store* store, const Hop& hop) {
  std::string key;
  if (store != nullptr) {
    if (auto stored = store->Get(hop.Provider)) key = std::move(*stored);
  }
  if (key.empty()) {
    if (!hop.Local) {
      return NewError(401, "MISSING_UPSTREAM_KEY",
                      "no upstream key has been pushed for this provider", hop.Provider);
    }
    key = std::string(kLocalPlaceholderKey);
  }
  // A line break or NUL would end the header early and let the key inject others.
  if (HasHeaderBreak(key)) {
    return NewError(401, "MISSING_UPSTREAM_KEY",
                    "the upstream key pushed for this provider holds a line break or NUL and "
                    "cannot be sent; push it again",
                    hop.Provider);
  }
  return key;
}

// What a request derives from the shape of its hop (provider, base URL, format,
// model, stream), apart from the key and the body. The same for every request
// of that shape, since the dial map is fixed after start-up.
struct Plan {
  std::string url;                      // given to curl, and named in transport errors
  std::string pool_key;                 // where the connection goes
  std::string connect_to;               // curl's CONNECT_TO entry, or empty
  std::string asked, via;               // for the dialer
  std::vector<std::string> before_key;  // header lines ahead of the key's
  std::string key_prefix;               // the key's line up to the key
  std::vector<std::string> after_key;
};

// The shape of a hop as a map key; fields carry their lengths so that no two
// shapes share one.
std::string ShapeKey(const Hop& hop, bool stream) {
  const std::string_view fields[] = {hop.Provider, hop.BaseURL, hop.Format, hop.Model};
  std::size_t size = 1;
  for (std::string_view f : fields) size += sizeof(std::uint32_t) + f.size();
  std::string out;
  out.reserve(size);
  for (std::string_view f : fields) {
    auto n = static_cast<std::uint32_t>(f.size());
    out.append(reinterpret_cast<const char*>(&n), sizeof n);
    out.append(f);
  }
  out.push_back(stream ? 's' : 'w');
  return out;
}

}  // namespace

// Plans of the hop shapes seen so far. Bounded: a full map starts over.
struct Executor::Plans {
  static constexpr std::size_t kMax = 256;

  std::shared_ptr<const Plan> Find(const std::string& shape) {
    std::shared_lock lock(mu);
    auto it = by_shape.find(shape);
    return it == by_shape.end() ? nullptr : it->second;
  }

  void Put(std::string shape, std::shared_ptr<const Plan> plan) {
    std::lock_guard lock(mu);
    if (by_shape.size() >= kMax) by_shape.clear();
    by_shape.insert_or_assign(std::move(shape), std::move(plan));
  }

  std::shared_mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const Plan>> by_shape;
};

// ---------------------------------------------------------------------------
// Pool of idle transfer handles

struct Executor::Pool {
  struct Entry {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    std::string key;  // where its cached connection goes
    Clock::time_point idle_since;

    // Options stay on the handle between exchanges: those every exchange of
    // this entry shares are set once, the others by each exchange.
    void* transfer = nullptr;  // the exchange running on it; the callbacks' data
    bool configured = false;
    curl_slist* connect_to = nullptr;
    std::string url;  // the URL last set
    // The header list last set, the plan it was built from and its key line.
    curl_slist* headers = nullptr;
    std::shared_ptr<const Plan> headers_plan;
    curl_slist* key_line = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};

    // The exchange is driven by its own poll: curl names the sockets it waits
    // on and when it next needs to run, and is told which socket is ready, so
    // that it reads at once instead of polling the socket again first.
    struct Sock {
      curl_socket_t fd;
      int what;  // CURL_POLL_IN, CURL_POLL_OUT or CURL_POLL_INOUT
    };
    std::vector<Sock> socks;
    std::vector<pollfd> polled;  // reused by each wait
    bool timer_set = false;
    Clock::time_point timer_at;
    int wake_fd = -1;  // written when the caller's context ends

    ~Entry() {
      if (easy != nullptr) curl_easy_cleanup(easy);
      if (multi != nullptr) curl_multi_cleanup(multi);
      curl_slist_free_all(headers);
      curl_slist_free_all(connect_to);
      if (wake_fd >= 0) close(wake_fd);
    }

    static int OnSocket(CURL* /*easy*/, curl_socket_t fd, int what, void* ud, void* /*sockp*/) {
      auto& socks = static_cast<Entry*>(ud)->socks;
      auto it =
          std::find_if(socks.begin(), socks.end(), [fd](const Sock& s) { return s.fd == fd; });
      if (what == CURL_POLL_REMOVE) {
        if (it != socks.end()) socks.erase(it);
      } else if (it != socks.end()) {
        it->what = what;
      } else {
        socks.push_back({fd, what});
      }
      return 0;
    }

    static int OnTimer(CURLM* /*multi*/, long timeout_ms, void* ud) {
      auto* e = static_cast<Entry*>(ud);
      e->timer_set = timeout_ms >= 0;
      if (e->timer_set) e->timer_at = Clock::now() + std::chrono::milliseconds(timeout_ms);
      return 0;
    }
  };

  Pool(std::size_t max_idle, std::chrono::milliseconds idle_timeout)
      : max_idle(max_idle), idle_timeout(idle_timeout) {}

  // An idle entry last connected to `key`, else a fresh one.
  std::unique_ptr<Entry> Acquire(const std::string& key) {
    std::vector<std::unique_ptr<Entry>> expired;  // a vector allocates only once it holds one
    std::unique_ptr<Entry> found;
    {
      std::lock_guard lock(mu);
      ExpireLocked(&expired);
      for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        if ((*it)->key == key) {
          found = std::move(*it);
          idle.erase(std::next(it).base());
          break;
        }
      }
    }
    if (found) return found;
    auto e = std::make_unique<Entry>();
    e->multi = curl_multi_init();
    e->easy = curl_easy_init();
    e->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (e->multi == nullptr || e->easy == nullptr || e->wake_fd < 0) return nullptr;
    // One cached connection per entry keeps the pool's bound on idle connections.
    bool ok = curl_multi_setopt(e->multi, CURLMOPT_MAXCONNECTS, 1L) == CURLM_OK;
    ok = ok && curl_multi_setopt(e->multi, CURLMOPT_SOCKETFUNCTION, &Entry::OnSocket) == CURLM_OK;
    ok = ok && curl_multi_setopt(e->multi, CURLMOPT_SOCKETDATA, e.get()) == CURLM_OK;
    ok = ok && curl_multi_setopt(e->multi, CURLMOPT_TIMERFUNCTION, &Entry::OnTimer) == CURLM_OK;
    ok = ok && curl_multi_setopt(e->multi, CURLMOPT_TIMERDATA, e.get()) == CURLM_OK;
    if (!ok) return nullptr;
    e->key = key;
    return e;
  }

  void Release(std::unique_ptr<Entry> e) {
    std::vector<std::unique_ptr<Entry>> dropped;  // cleaned up outside the lock
    std::lock_guard lock(mu);
    e->idle_since = Clock::now();
    idle.push_back(std::move(e));
    ExpireLocked(&dropped);
    while (idle.size() > max_idle) {
      dropped.push_back(std::move(idle.front()));
      idle.pop_front();
    }
  }

  void ExpireLocked(std::vector<std::unique_ptr<Entry>>* out) {
    auto now = Clock::now();
    while (!idle.empty() && now - idle.front()->idle_since > idle_timeout) {
      out->push_back(std::move(idle.front()));
      idle.pop_front();
    }
  }

  std::mutex mu;
  std::deque<std::unique_ptr<Entry>> idle;  // oldest first
  std::size_t max_idle;
  std::chrono::milliseconds idle_timeout;
};

namespace {

// One exchange: set up by Send, then owned by the Response's body.
class Transfer final : public BodyReader {
 public:
  using Entry = Executor::Pool::Entry;

  Transfer(Executor::Pool* pool, std::unique_ptr<Entry> entry, const Dialer* dialer,
           const ClientOptions& opts, std::shared_ptr<const Plan> plan)
      : pool_(pool),
        entry_(std::move(entry)),
        dialer_(dialer),
        opts_(opts),
        plan_(std::move(plan)) {}

  ~Transfer() override {
    if (added_) curl_multi_remove_handle(entry_->multi, entry_->easy);
    if (entry_) {
      entry_->transfer = nullptr;
      pool_->Release(std::move(entry_));
    }
  }

  // Sets the options of the exchange: on a fresh handle all of them, on a reused
  // one those that may differ from its last exchange. Returns false when curl
  // refuses one.
  bool Setup(std::string body, std::string_view key) {
    body_ = std::move(body);
    Entry& en = *entry_;
    en.transfer = this;
    en.errbuf[0] = '\0';
    CURL* e = en.easy;
    bool ok = true;
    auto set = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };
    if (!en.configured) {
      Entry* ud = &en;
      set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
      set(curl_easy_setopt(e, CURLOPT_POST, 1L));
      set(curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::OnRead));
      set(curl_easy_setopt(e, CURLOPT_READDATA, ud));
      set(curl_easy_setopt(e, CURLOPT_PREREQDATA, ud));
      set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader));
      set(curl_easy_setopt(e, CURLOPT_HEADERDATA, ud));
      set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite));
      set(curl_easy_setopt(e, CURLOPT_WRITEDATA, ud));
      set(curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::OnOpenSocket));
      set(curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, ud));
      set(curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &Transfer::OnSockOpt));
      set(curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, ud));
      set(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, en.errbuf));
      set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
      // Never a proxy, from the options or the environment; "*" also spares
      // curl its look at the environment's no_proxy on every exchange.
      set(curl_easy_setopt(e, CURLOPT_PROXY, ""));
      set(curl_easy_setopt(e, CURLOPT_NOPROXY, "*"));
      set(curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)));
      set(curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L));
      set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
      // curl's connect phase covers both the TCP dial and the TLS handshake.
      set(curl_easy_setopt(
          e, CURLOPT_CONNECTTIMEOUT_MS,
          static_cast<long>((opts_.DialTimeout + opts_.TLSHandshakeTimeout).count())));
      set(curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L));
      set(curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(kKeepAliveSeconds)));
      set(curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(kKeepAliveSeconds)));
      set(curl_easy_setopt(
          e, CURLOPT_MAXAGE_CONN,
          static_cast<long>(std::max<long long>(
              1,
              std::chrono::duration_cast<std::chrono::seconds>(opts_.IdleConnTimeout).count()))));
      // The entry's pool key holds its CONNECT_TO entry, so it never changes.
      curl_slist_free_all(en.connect_to);
      en.connect_to = nullptr;
      if (!plan_->connect_to.empty()) {
        en.connect_to = curl_slist_append(nullptr, plan_->connect_to.c_str());
        ok = ok && en.connect_to != nullptr;
        set(curl_easy_setopt(e, CURLOPT_CONNECT_TO, en.connect_to));
      }
      if (!ok) return false;
      en.configured = true;
    }
    if (en.url != plan_->url) {
      en.url.clear();
      if (curl_easy_setopt(e, CURLOPT_URL, plan_->url.c_str()) != CURLE_OK) return false;
      en.url = plan_->url;
    }
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size())));
    if (body_.size() <= kInlineBody) {
      // curl writes a body this small with the request head, in one send; the
      // head's time limit starts once the request goes out. curl would send it
      // again on a new connection when a reused one closes before answering,
      // which the prerequest callback refuses (the upstream may have acted on it).
      set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, body_.data()));
      set(curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::OnPrereq));
    } else {
      // Without post fields curl reads the body through the read callback.
      set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr)));
      set(curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, static_cast<curl_prereq_callback>(nullptr)));
    }
    if (!ok || !SetHeaders(key)) return false;
    if (body_.empty()) written_ = Clock::now();
    if (curl_multi_add_handle(en.multi, e) != CURLM_OK) return false;
    added_ = true;
    return true;
  }

  // Drives the exchange until its response head is complete.
  base::Error AwaitHead(const base::Context& ctx) {
    return Drive(ctx, [this] { return head_done_; });
  }

  base::Result<std::string_view> Read(const base::Context& ctx) override {
    if (failure_.ok() && !ctx.Err().ok()) return Abort(ctx.Err());
    if (pending_.empty() && !done_) {
      base::Error err = Drive(ctx, [this] { return !pending_.empty(); });
      if (!err.ok() && pending_.empty()) return err;
    }
    if (!pending_.empty()) {
      current_.clear();
      current_.swap(pending_);
      return std::string_view(current_);
    }
    if (!failure_.ok()) return failure_;
    return std::string_view();
  }

  void TakeHead(Response* r) {
    r->Status = static_cast<int>(status_);
    std::string_view reason = base::TrimASCIISpace(reason_);
    if (reason.empty()) reason = StatusText(status_);
    r->StatusLine = std::to_string(status_);
    if (!reason.empty()) r->StatusLine.append(" ").append(reason);
    r->Header = std::move(header_);
  }

 private:
  static Transfer* Of(void* ud) {
    return static_cast<Transfer*>(static_cast<Entry*>(ud)->transfer);
  }

  // Keeps the entry's header list when its plan and key are those of this
  // exchange, else builds the list anew.
  bool SetHeaders(std::string_view key) {
    Entry& en = *entry_;
    if (en.headers != nullptr && en.headers_plan == plan_ &&
        std::string_view(en.key_line->data).substr(plan_->key_prefix.size()) == key) {
      return true;
    }
    curl_slist* list = nullptr;
    curl_slist* key_line = nullptr;
    bool ok = true;
    auto add = [&](const std::string& line) {
      curl_slist* grown = curl_slist_append(list, line.c_str());
      if (grown == nullptr) {
        ok = false;
        return static_cast<curl_slist*>(nullptr);
      }
      list = grown;
      curl_slist* last = list;
      while (last->next != nullptr) last = last->next;
      return last;
    };
    for (const std::string& line : plan_->before_key) add(line);
    std::string line = plan_->key_prefix;
    line.append(key);
    key_line = add(line);
    for (const std::string& l : plan_->after_key) add(l);
    if (!ok || curl_easy_setopt(en.easy, CURLOPT_HTTPHEADER, list) != CURLE_OK) {
      curl_easy_setopt(en.easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
      curl_slist_free_all(list);
      curl_slist_free_all(en.headers);
      en.headers = nullptr;
      en.headers_plan.reset();
      en.key_line = nullptr;
      return false;
    }
    curl_slist_free_all(en.headers);
    en.headers = list;
    en.headers_plan = plan_;
    en.key_line = key_line;
    return true;
  }

  // Runs the multi handle until `enough()` holds, the exchange ends, or ctx is
  // done. Errors: the exchange failed, the context ended, or the head timed out.
  template <class Pred>
  base::Error Drive(const base::Context& ctx, Pred enough) {
    if (!failure_.ok()) return failure_;
    Entry& en = *entry_;
    drive_ctx_ = &ctx;
    struct Reset {
      const base::Context** p;
      ~Reset() { *p = nullptr; }
    } reset{&drive_ctx_};
    int wake_fd = en.wake_fd;
    // Registered before the first wait only: an answer already in needs none.
    // A context ending before it runs the callback at once, so no end is missed.
    std::optional<base::Context::Registration> wake;
    int running = 0;
    for (;;) {
      if (en.timer_set && Clock::now() >= en.timer_at) {
        en.timer_set = false;
        curl_multi_socket_action(en.multi, CURL_SOCKET_TIMEOUT, 0, &running);
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(en.multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == en.easy) Finish(msg->data.result);
      }
      if (enough()) return {};
      if (done_)
        return failure_.ok() && !head_done_ ? Fail("upstream closed the connection") : failure_;
      if (!ctx.Err().ok()) return Abort(ctx.Err());
      auto now = Clock::now();
      auto wait = kMaxPoll;
      if (!head_done_ && written_) {
        auto left_for_head = *written_ + opts_.HeaderTimeout - now;
        if (left_for_head <= Clock::duration::zero()) {
          return Abort(base::Error::New("timeout awaiting response headers"));
        }
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(left_for_head));
      }
      if (en.timer_set) {
        wait = std::min(wait,
                        std::max(std::chrono::milliseconds(0),
                                 std::chrono::ceil<std::chrono::milliseconds>(en.timer_at - now)));
      }
      en.polled.clear();
      for (const Entry::Sock& sk : en.socks) {
        short events = 0;
        if ((sk.what & CURL_POLL_IN) != 0) events |= POLLIN;
        if ((sk.what & CURL_POLL_OUT) != 0) events |= POLLOUT;
        en.polled.push_back({sk.fd, events, 0});
      }
      en.polled.push_back({wake_fd, POLLIN, 0});
      if (!wake) {
        wake = ctx.OnDone([wake_fd] {
          std::uint64_t one = 1;
          ssize_t n = write(wake_fd, &one, sizeof one);
          (void)n;  // a full counter already wakes the wait
        });
      }
      int ready = poll(en.polled.data(), en.polled.size(), static_cast<int>(wait.count()));
      if (ready <= 0) continue;  // timed out or interrupted: the checks above run again
      if (en.polled.back().revents != 0) {
        std::uint64_t count = 0;
        ssize_t n = read(wake_fd, &count, sizeof count);
        (void)n;
      }
      // The sockets' list may change while curl runs; the ready ones were noted first.
      for (std::size_t i = 0; i + 1 < en.polled.size(); ++i) {
        short rev = en.polled[i].revents;
        if (rev == 0) continue;
        int bits = 0;
        if ((rev & (POLLIN | POLLPRI | POLLHUP | POLLERR)) != 0) bits |= CURL_CSELECT_IN;
        if ((rev & POLLOUT) != 0 ||
            ((rev & (POLLHUP | POLLERR)) != 0 && (en.polled[i].events & POLLOUT) != 0)) {
          bits |= CURL_CSELECT_OUT;
        }
        if ((rev & (POLLERR | POLLNVAL)) != 0) bits |= CURL_CSELECT_ERR;
        en.polled[i].revents = 0;
        curl_multi_socket_action(en.multi, en.polled[i].fd, bits, &running);
      }
    }
  }

  void Finish(CURLcode rc) {
    done_ = true;
    if (rc == CURLE_OK) return;
    const char* errbuf = entry_->errbuf;
    std::string why = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
    if (!dial_error_.ok()) why = dial_error_.text();
    if (resend_refused_) why = "upstream closed the connection before answering";
    failure_ = base::Error::New("Post " + base::Quote(plan_->url) + ": " + why);
  }

  base::Error Fail(std::string why) {
    failure_ = base::Error::New("Post " + base::Quote(plan_->url) + ": " + why);
    return failure_;
  }

  // Stops the exchange; its connection is dropped rather than reused.
  base::Error Abort(const base::Error& cause) {
    if (added_) {
      curl_multi_remove_handle(entry_->multi, entry_->easy);
      added_ = false;
    }
    done_ = true;
    pending_.clear();
    failure_ = base::Error::Wrap("Post " + base::Quote(plan_->url) + ": " + cause.text(), cause);
    return failure_;
  }

  static size_t OnRead(char* buf, size_t size, size_t n, void* ud) {
    Transfer* t = Of(ud);
    std::size_t want = std::min(size * n, t->body_.size() - t->body_off_);
    std::copy_n(t->body_.data() + t->body_off_, want, buf);
    t->body_off_ += want;
    if (t->body_off_ == t->body_.size() && !t->written_) t->written_ = Clock::now();
    return want;
  }

  static int OnPrereq(void* ud, char* /*conn_primary_ip*/, char* /*conn_local_ip*/,
                      int /*conn_primary_port*/, int /*conn_local_port*/) {
    Transfer* t = Of(ud);
    if (t->requested_) {
      t->resend_refused_ = true;
      return CURL_PREREQFUNC_ABORT;
    }
    t->requested_ = true;
    if (!t->written_) t->written_ = Clock::now();
    return CURL_PREREQFUNC_OK;
  }

  static size_t OnHeader(char* buf, size_t size, size_t n, void* ud) {
    Transfer* t = Of(ud);
    std::string_view line(buf, size * n);
    if (t->head_done_) return size * n;  // trailers
    if (base::HasPrefix(line, "HTTP/")) {
      // A new response head (after an interim 1xx, the previous one is dropped).
      t->header_ = Header();
      std::size_t sp = line.find(' ');
      std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
      long code = 0;
      std::size_t i = 0;
      while (i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9') {
        code = code * 10 + (rest[i] - '0');
        ++i;
      }
      t->status_ = code;
      t->reason_ = std::string(base::TrimASCIISpace(rest.substr(i)));
      return size * n;
    }
    std::string_view trimmed = base::TrimASCIISpace(line);
    if (trimmed.empty()) {
      if (t->status_ >= 200) t->head_done_ = true;
      return size * n;
    }
    std::size_t colon = trimmed.find(':');
    if (colon != std::string_view::npos && t->status_ >= 200) {
      t->header_.Add(std::string(base::TrimASCIISpace(trimmed.substr(0, colon))),
                     std::string(base::TrimASCIISpace(trimmed.substr(colon + 1))));
    }
    return size * n;
  }

  static size_t OnWrite(char* buf, size_t size, size_t n, void* ud) {
    Transfer* t = Of(ud);
    t->pending_.append(buf, size * n);
    return size * n;
  }

  static curl_socket_t OnOpenSocket(void* ud, curlsocktype purpose, curl_sockaddr* addr) {
    Transfer* t = Of(ud);
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    if (!t->dialled_) {
      t->dialled_ = true;
      if (t->dialer_ != nullptr && t->dialer_->OnDial) {
        t->dialer_->OnDial(t->plan_->asked, t->plan_->via);
      }
    }
    if (t->dialer_ != nullptr && t->dialer_->Dial) {
      const Plan& plan = *t->plan_;
      std::string_view to = plan.via.empty() ? std::string_view(plan.asked) : plan.via;
      auto fd = t->dialer_->Dial(
          t->drive_ctx_ != nullptr ? *t->drive_ctx_ : base::Context::Background(), "tcp", to);
      if (!fd.ok()) {
        t->dial_error_ = fd.error();
        return CURL_SOCKET_BAD;
      }
      t->preconnected_ = true;
      return *fd;
    }
    int fd = socket(addr->family, addr->socktype, addr->protocol);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
  }

  // Keep-alive comes from the transfer's own options; a socket the Dial
  // replacement opened is already connected.
  static int OnSockOpt(void* ud, curl_socket_t /*fd*/, curlsocktype /*purpose*/) {
    Transfer* t = Of(ud);
    if (t->preconnected_) {
      t->preconnected_ = false;
      return CURL_SOCKOPT_ALREADY_CONNECTED;
    }
    return CURL_SOCKOPT_OK;
  }

  Executor::Pool* pool_;
  std::unique_ptr<Entry> entry_;
  const Dialer* dialer_;
  const ClientOptions& opts_;  // the executor's, which outlives its bodies
  std::shared_ptr<const Plan> plan_;
  const base::Context* drive_ctx_ = nullptr;  // while Drive runs

  std::string body_;
  std::size_t body_off_ = 0;
  bool dialled_ = false;
  bool requested_ = false;  // the request went out once
  bool resend_refused_ = false;
  bool preconnected_ = false;
  base::Error dial_error_;
  bool added_ = false;

  std::optional<Clock::time_point> written_;
  long status_ = 0;
  std::string reason_;
  Header header_;
  bool head_done_ = false;
  bool done_ = false;
  base::Error failure_;
  std::string pending_;
  std::string current_;
};

}  // namespace

namespace {

base::Error BuildError() {
  return NewError(500, "INTERNAL", "could not build the upstream request");
}

// The plan of a hop whose base URL passed its checks, or the error that stops
// the send.
base::Result<std::shared_ptr<const Plan>> MakePlan(const Hop& hop, bool stream,
                                                   const Dialer* dialer) {
  auto endpoint = URL(hop, stream);
  if (!endpoint.ok()) return endpoint.error();

  auto target = internal::ParseURL(*endpoint);
  if (!target.ok() || target->Host.empty() ||
      (target->Scheme != "http" && target->Scheme != "https")) {
    return BuildError();
  }
  bool tls = target->Scheme == "https";
  const std::string& host = target->Host;
  std::string_view bare_host = host;
  if (bare_host.size() > 1 && bare_host.front() == '[') {
    bare_host = bare_host.substr(1, bare_host.size() - 2);
  }
  std::string port = target->Port.empty() ? (tls ? "443" : "80") : target->Port;
  auto plan = std::make_shared<Plan>();
  plan->asked = JoinHostPort(base::ToLowerASCII(bare_host), port);

  if (dialer != nullptr) {
    auto planned = dialer->Target(plan->asked, tls);
    if (!planned.ok()) {
      return base::Error::Wrap("Post " + base::Quote(*endpoint) + ": " + planned.error().text(),
                               planned.error());
    }
    plan->via = std::move(*planned);
  }

  plan->before_key = {
      "Content-Type: application/json",
      "User-Agent: " + std::string(kUserAgent),
      std::string("Accept: ") +
          (stream && hop.Format != translate::kGemini ? "text/event-stream" : "application/json"),
  };
  plan->key_prefix =
      hop.Format == translate::kGemini ? "x-goog-api-key: " : "Authorization: Bearer ";
  if (hop.Format == translate::kAnthropicMessages) {
    plan->after_key.push_back("anthropic-version: " + std::string(kAnthropicVersion));
  }
  plan->after_key.push_back("Expect:");  // the body goes at once, as any HTTP client sends it

  plan->url = *endpoint;
  if (!plan->via.empty()) {
    std::string_view vhost, vport;
    SplitHostPort(plan->via, &vhost, &vport);
    plan->connect_to = host + ":" + port + ":" + std::string(vhost) + ":" + std::string(vport);
    if (tls) {
      // A mapped TLS address is spoken to in plain HTTP; the Host header keeps
      // the authority the request was meant for.
      internal::ParsedURL plain = *target;
      plain.Scheme = "http";
      plain.Port = port;
      plan->url = plain.String();
      plan->after_key.push_back("Host: " + target->Authority());
    }
  }
  plan->pool_key = target->Scheme + "://" + plan->asked + "|" + plan->connect_to;
  return std::shared_ptr<const Plan>(std::move(plan));
}

}  // namespace

Executor::Executor(const secrets::Store* secrets, const Dialer* dialer, ClientOptions opts)
    : secrets_(secrets),
      dialer_(dialer),
      opts_(opts),
      pool_(std::make_unique<Pool>(opts.MaxIdleConns, opts.IdleConnTimeout)),
      plans_(std::make_unique<Plans>()) {
  GlobalInit();
}

Executor::~Executor() = default;

base::Result<Response> Executor::Send(const base::Context& ctx, const Hop& hop, std::string body,
                                      bool stream) {
  // A hop's shape is checked and planned once; the key is read on every send,
  // as it may be pushed again at any time.
  std::string shape = ShapeKey(hop, stream);
  std::shared_ptr<const Plan> plan = plans_->Find(shape);
  base::Result<std::string> key = std::string();
  if (plan) {
    key = KeyFor(secrets_, hop);
    if (!key.ok()) return key.error();
  } else {
    auto base_url = internal::ParseURL(hop.BaseURL);
    if (!base_url.ok()) return NewError(400, "BAD_REQUEST", "provider base_url is not a URL");
    if (auto checked = internal::CheckBase(hop.Provider, *base_url); !checked.ok()) {
      return checked.error();
    }
    key = KeyFor(secrets_, hop);
    if (!key.ok()) return key.error();
    auto made = MakePlan(hop, stream, dialer_);
    if (!made.ok()) return made.error();
    plan = std::move(*made);
    plans_->Put(std::move(shape), plan);
  }

  // The caller's body is moved on (a stripped one is written anew), so that a
  // large one is held once while it is sent.
  std::string payload =
      hop.Format == translate::kAnthropicMessages
          ? internal::StripFields(std::move(body), {"temperature", "top_p", "top_k"})
          : std::move(body);

  auto entry = pool_->Acquire(plan->pool_key);
  if (!entry) return BuildError();
  auto transfer = std::make_unique<Transfer>(pool_.get(), std::move(entry), dialer_, opts_, plan);
  if (!transfer->Setup(std::move(payload), *key)) return BuildError();
  base::Error err = transfer->AwaitHead(ctx);
  if (!err.ok()) return err;
  Response r;
  transfer->TakeHead(&r);
  r.Body = std::move(transfer);
  return r;
}

}  // namespace provider
