// The client API: the handler local clients talk to on 127.0.0.1. It answers the
// health probe without a key, checks the bearer client key of every other request,
// lists the models of the enabled providers and runs the proxy pipeline behind the
// three dialect routes. It reaches the ledger and the router only through the
// interfaces below; the adapters at the end wire the real ones in.
//
// Included by httpapi/httpapi.h; use that.
#ifndef PLEXMOOR_HTTPAPI_CLIENT_H_
#define PLEXMOOR_HTTPAPI_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "httpapi/log.h"
#include "httpapi/server.h"
#include "ledger/ledger.h"
#include "provider/provider.h"
#include "routing/routing.h"
#include "translate/translate.h"

namespace httpapi {

// ---- What the client handler consumes ----

// Checks a bearer client key. Required.
class KeyVerifier {
 public:
  virtual ~KeyVerifier() = default;
  virtual bool VerifyClientKey(const base::Context& ctx, std::string_view token) = 0;
};

// Optional, found on the key verifier at run time: names the caller, so that a key
// limited to local models is held to them.
class clientIdentifier {
 public:
  virtual ~clientIdentifier() = default;
  virtual std::optional<ledger::ClientKey> IdentifyClientKey(const base::Context& ctx,
                                                             std::string_view token) = 0;
};

// Where requests go: the ordered hops of a route, and one send. Safe for concurrent use.
class Upstream {
 public:
  virtual ~Upstream() = default;
  virtual base::Result<std::vector<provider::Hop>> Resolve(const base::Context& ctx,
                                                           const provider::Route& route) = 0;
  virtual base::Result<provider::Response> Send(const base::Context& ctx, const provider::Hop& hop,
                                                std::string body, bool stream) = 0;
};

// Optional on the upstream: the routing decision with its matched scope and reason.
class routeDecider {
 public:
  virtual ~routeDecider() = default;
  virtual base::Result<routing::Decision> Decide(const base::Context& ctx,
                                                 const provider::Route& route) = 0;
};

// Optional on the upstream: whether a hop may be tried after an upstream 429.
// Without it there is no fallback.
class FallbackGate {
 public:
  virtual ~FallbackGate() = default;
  virtual bool AllowFallback(const provider::Hop& hop) = 0;
};

// Optional on the upstream: the enabled provider configurations, by slug.
class ModelLister {
 public:
  virtual ~ModelLister() = default;
  virtual std::vector<provider::Config> Enabled() = 0;
};

// Records the usage of an answer an upstream gave with success.
class UsageRecorder {
 public:
  virtual ~UsageRecorder() = default;
  virtual base::Result<ledger::ProxiedRecord> RecordProxied(const base::Context& ctx,
                                                            const ledger::ProxiedRequest& req) = 0;
};

// Stores a routing receipt; project is the request scope's project.
class ReceiptRecorder {
 public:
  virtual ~ReceiptRecorder() = default;
  virtual base::Error RecordReceipt(const base::Context& ctx, const ledger::RouteReceipt& receipt,
                                    std::string_view project) = 0;
  // Stores the receipt in the same commit as its answer's usage record, giving it
  // the record's usage id, when this recorder and usage write one store. False
  // when they do not: the caller then records one after the other.
  virtual bool RecordWithUsage(const base::Context& /*ctx*/, UsageRecorder& /*usage*/,
                               const ledger::ProxiedRequest& /*req*/,
                               const ledger::RouteReceipt& /*receipt*/,
                               std::string_view /*project*/, ledger::ProxiedWithReceipt* /*out*/) {
    return false;
  }
  // Rewrites the outcome and attempts of a receipt already recorded, when an
  // answer failed after its receipt was committed.
  virtual base::Error UpdateReceiptOutcome(const base::Context& /*ctx*/,
                                           const ledger::RouteReceipt& /*receipt*/) {
    return base::Error::New("receipt updates are not supported");
  }
};

// ---- Options ----

// The time limits of the proxy. The defaults are the gateway's; only tests change them.
struct ProxyTimeouts {
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(120)};
  std::chrono::milliseconds streamIdle{std::chrono::seconds(120)};
  std::chrono::milliseconds usageWriteTimeout{std::chrono::seconds(5)};
};

// Everything absent by default. Pointers are not owned and outlive the handler.
struct options {
  UsageRecorder* usage = nullptr;
  ReceiptRecorder* receipts = nullptr;
  Logger* logger = nullptr;
  ProxyTimeouts timeouts{};
};
using Option = std::function<void(options&)>;

// The usage recorder and the logger of the proxy.
Option WithUsage(UsageRecorder* usage, Logger* logger);
Option WithReceipts(ReceiptRecorder* receipts);
// Shorter time limits, for tests.
Option WithTimeoutsForTest(ProxyTimeouts timeouts);

// The client handler. `verifier` is required (null refuses every key); `upstream`
// may be null, and then the three dialect routes answer 501 and the model list is
// empty. Both are not owned and outlive the handler. The routes:
//   GET|HEAD /health (no key), GET /v1/models, POST /v1/chat/completions,
//   POST /v1/responses, POST /v1/messages.
Handler NewHandler(KeyVerifier* verifier, Upstream* upstream,
                   std::initializer_list<Option> opts = {});

// The caller's key as the key check left it on the request, or null (then the
// caller counts as not limited to local models).
const ledger::ClientKey* CallerKey(const Request& r);

// ---- Adapters over the real components ----

// The ledger's client keys, as KeyVerifier and client identifier.
class LedgerKeys final : public KeyVerifier, public clientIdentifier {
 public:
  explicit LedgerKeys(ledger::DB& db) : db_(db) {}
  bool VerifyClientKey(const base::Context& ctx, std::string_view token) override {
    return db_.VerifyClientKey(ctx, token);
  }
  std::optional<ledger::ClientKey> IdentifyClientKey(const base::Context& ctx,
                                                     std::string_view token) override {
    return db_.IdentifyClientKey(ctx, token);
  }

 private:
  ledger::DB& db_;
};

// The ledger's usage accounting.
class LedgerUsage final : public UsageRecorder {
 public:
  explicit LedgerUsage(ledger::DB& db) : db_(db) {}
  base::Result<ledger::ProxiedRecord> RecordProxied(const base::Context& ctx,
                                                    const ledger::ProxiedRequest& req) override {
    return db_.RecordProxied(ctx, req);
  }
  ledger::DB& db() const { return db_; }

 private:
  ledger::DB& db_;
};

// The ledger's routing receipts.
class LedgerReceipts final : public ReceiptRecorder {
 public:
  explicit LedgerReceipts(ledger::DB& db) : db_(db) {}
  base::Error RecordReceipt(const base::Context& ctx, const ledger::RouteReceipt& receipt,
                            std::string_view project) override {
    return db_.RecordReceipt(ctx, receipt, project);
  }
  bool RecordWithUsage(const base::Context& ctx, UsageRecorder& usage,
                       const ledger::ProxiedRequest& req, const ledger::RouteReceipt& receipt,
                       std::string_view project, ledger::ProxiedWithReceipt* out) override {
    auto* same = dynamic_cast<LedgerUsage*>(&usage);
    if (same == nullptr || &same->db() != &db_) return false;
    *out = db_.RecordProxiedWithReceipt(ctx, req, receipt, project);
    return true;
  }
  base::Error UpdateReceiptOutcome(const base::Context& ctx,
                                   const ledger::RouteReceipt& receipt) override {
    return db_.UpdateReceiptOutcome(ctx, receipt);
  }

 private:
  ledger::DB& db_;
};

// The router as the proxy's upstream, route decider, fallback gate and model lister.
class RouterUpstream final : public Upstream,
                             public routeDecider,
                             public FallbackGate,
                             public ModelLister {
 public:
  explicit RouterUpstream(const routing::Router& router) : router_(router) {}
  base::Result<std::vector<provider::Hop>> Resolve(const base::Context& ctx,
                                                   const provider::Route& route) override {
    return router_.Resolve(ctx, route);
  }
  base::Result<provider::Response> Send(const base::Context& ctx, const provider::Hop& hop,
                                        std::string body, bool stream) override {
    return router_.Send(ctx, hop, std::move(body), stream);
  }
  base::Result<routing::Decision> Decide(const base::Context& ctx,
                                         const provider::Route& route) override {
    return router_.Decide(ctx, route);
  }
  bool AllowFallback(const provider::Hop& hop) override { return router_.AllowFallback(hop); }
  std::vector<provider::Config> Enabled() override { return router_.Enabled(); }

 private:
  const routing::Router& router_;
};

// ---- The proxy pipeline (exposed for the package's tests) ----

// Limits of the proxy.
inline constexpr std::size_t maxRequestBody = std::size_t{32} << 20;
inline constexpr std::size_t maxUpstreamBody = std::size_t{64} << 20;
inline constexpr std::size_t maxErrorBody = std::size_t{64} << 10;

// The handler of one dialect route: client format "openai-chat", "openai-responses"
// or "anthropic-messages".
Handler proxyHandler(const options& opts, std::string_view client_format, Upstream* upstream);

// The message of an upstream error body, or "upstream returned " and the status line.
std::string upstreamMessage(std::string_view body, std::string_view status_line);

// A model name as a receipt stores it: redacted, trimmed, at most 256 bytes of
// valid UTF-8.
std::string receiptModel(std::string_view model);

}  // namespace httpapi

#endif  // PLEXMOOR_HTTPAPI_CLIENT_H_
