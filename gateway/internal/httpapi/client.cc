// The client handler: health probe, bearer key check, routes and the model list.
#include <algorithm>
#include <any>

#include "base/text.h"
#include "httpapi/httpapi.h"

namespace httpapi {

namespace {

// The request value under which the key check leaves the caller's key.
constexpr std::string_view clientContextKey = "httpapi.clientKey";

// The token of an "Authorization: Bearer <token>" value, or empty when the value
// is not one.
std::string_view bearerToken(std::string_view value) {
  // The scheme is compared lowercased, so "Bearer" and "BEARER" both match; the trailing space is
  // required, so "Bearer" alone (6 bytes) is shorter than the scheme and yields empty.
  constexpr std::string_view kScheme = "bearer ";
  if (value.size() < kScheme.size()) return {};
  if (base::ToLowerASCII(value.substr(0, kScheme.size())) != kScheme) return {};
  std::string_view token = base::TrimSpace(value.substr(kScheme.size()));
  // After trimming, "Bearer  abc " gives "abc", while "Bearer a b" gives empty because of the
  // inner space.
  if (token.find(' ') != std::string_view::npos || token.find('\t') != std::string_view::npos) {
    return {};
  }
  return token;
}

void unauthorized(ResponseWriter& w) {
  w.header().Set("WWW-Authenticate", "Bearer realm=\"plexmoor\"");
  WriteError(w, 401, "UNAUTHORIZED", "missing or invalid client key");
}

void listModels(ModelLister* lister, ResponseWriter& w, Request& r) {
  const ledger::ClientKey* caller = CallerKey(r);
  // With no key on the request, such as when the verifier cannot identify callers, every enabled
  // model is listed.
  bool local_only = caller != nullptr && caller->LocalOnly;
  std::vector<provider::Config> configs;
  if (lister != nullptr) configs = lister->Enabled();
  // The list is sorted by slug so its order does not depend on the lister; stable_sort keeps
  // configurations with equal slugs in their given order.
  std::stable_sort(
      configs.begin(), configs.end(),
      [](const provider::Config& a, const provider::Config& b) { return a.Slug < b.Slug; });
  WriteJSON(w, 200, [&](base::json::Writer& jw) {
    jw.BeginObject();
    jw.Key("data");
    jw.BeginArray();
    for (const auto& cfg : configs) {
      if (local_only) {
        // A local-only key sees only configurations whose slug has a spec marked Local; an unknown
        // slug is skipped.
        const provider::Spec* spec = provider::Lookup(cfg.Slug);
        if (spec == nullptr || !spec->Local) continue;
      }
      for (const auto& model : cfg.Models) {
        jw.BeginObject();
        jw.Key("id");
        jw.String(model);
        jw.Key("object");
        jw.String("model");
        jw.Key("owned_by");
        jw.String(cfg.Slug);
        jw.EndObject();
      }
    }
    jw.EndArray();
    jw.Key("object");
    jw.String("list");
    jw.EndObject();
  });
}

}  // namespace

Option WithUsage(UsageRecorder* usage, Logger* logger) {
  return [usage, logger](options& o) {
    o.usage = usage;
    o.logger = logger;
  };
}

Option WithReceipts(ReceiptRecorder* receipts) {
  return [receipts](options& o) { o.receipts = receipts; };
}

Option WithTimeoutsForTest(ProxyTimeouts timeouts) {
  return [timeouts](options& o) { o.timeouts = timeouts; };
}

const ledger::ClientKey* CallerKey(const Request& r) {
  const std::any* v = r.Value(clientContextKey);
  // The pointer form of any_cast returns null when the stored value is not a ClientKey.
  return v == nullptr ? nullptr : std::any_cast<ledger::ClientKey>(v);
}

Handler NewHandler(KeyVerifier* verifier, Upstream* upstream, std::initializer_list<Option> opts) {
  options o;
  for (const auto& opt : opts) {
    // Empty Option functions are skipped instead of being called.
    if (opt) opt(o);
  }
  auto router = std::make_shared<Router>();
  router->Handle("GET", "/health", Health);
  // The model list is an optional capability found at run time; a null upstream or one without it
  // gives a null lister and an empty list.
  ModelLister* lister = dynamic_cast<ModelLister*>(upstream);
  router->Handle("GET", "/v1/models",
                 [lister](ResponseWriter& w, Request& r) { listModels(lister, w, r); });
  struct dialect {
    std::string_view path;
    std::string_view format;
  };
  const dialect dialects[] = {
      {"/v1/chat/completions", translate::kOpenAIChat},
      {"/v1/responses", translate::kOpenAIResponses},
      {"/v1/messages", translate::kAnthropicMessages},
  };
  for (const auto& d : dialects) {
    router->Handle("POST", d.path,
                   upstream != nullptr ? proxyHandler(o, d.format, upstream) : NotImplemented);
  }
  // When the verifier can also identify keys, that path replaces VerifyClientKey below and leaves
  // the key on the request.
  clientIdentifier* identifier = dynamic_cast<clientIdentifier*>(verifier);

  return [router, verifier, identifier](ResponseWriter& w, Request& r) {
    // The health probe is answered before any key check, and HEAD is accepted here although the
    // router only registers GET.
    if (r.path() == "/health" && (r.method() == "GET" || r.method() == "HEAD")) {
      Health(w, r);
      return;
    }
    std::string_view token = bearerToken(r.Header("Authorization"));
    // A missing or malformed header and a null verifier both get the same 401.
    if (token.empty() || verifier == nullptr) {
      unauthorized(w);
      return;
    }
    if (identifier != nullptr) {
      std::optional<ledger::ClientKey> key = identifier->IdentifyClientKey(r.context(), token);
      if (!key) {
        unauthorized(w);
        return;
      }
      // The stored key is what CallerKey returns, and listModels uses it to enforce the local-only
      // limit.
      r.SetValue(clientContextKey, std::move(*key));
    } else if (!verifier->VerifyClientKey(r.context(), token)) {
      unauthorized(w);
      return;
    }
    // Routing happens only after the key has passed, so every other route is behind the key check.
    router->ServeHTTP(w, r);
  };
}

}  // namespace httpapi
