#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "mgmt/internal.h"

namespace mgmt {
namespace {

using httpapi::Request;
using httpapi::ResponseWriter;
using internal::ReadBody;
using internal::WriteBadRequest;
using internal::WriteInternal;
using internal::writeProviderErr;

// ---- client keys ----

void WriteKey(base::json::Writer& jw, const ledger::ClientKey& key, const std::string* secret) {
  jw.BeginObject();
  ledger::WriteClientKeyMembers(jw, key);
  if (secret != nullptr) {
    jw.Key("key");
    jw.String(*secret);
  }
  jw.EndObject();
}

void CreateKey(ClientKeyStore* keys, ResponseWriter& w, Request& r) {
  auto body = ReadBody(w, r, maxBody);
  if (!body) return;
  std::string name;
  bool local_only = false;
  if (!base::TrimSpace(*body).empty()) {
    auto v = base::json::Parse(*body);
    bool ok = v.ok() && (v->is_object() || v->is_null());
    ok = ok && base::json::ReadString(*v, "name", &name).ok() &&
         base::json::ReadBool(*v, "local_only", &local_only).ok();
    if (!ok) return WriteBadRequest(w, "body must be a JSON object");
  }
  name = std::string(base::TrimSpace(name));
  if (name.empty()) name = "client";
  if (name.size() > maxNameLen) return WriteBadRequest(w, "name is longer than 128 bytes");

  base::Result<ledger::MintedClientKey> minted = base::Error::New("unset");
  if (local_only) {
    auto* policy = dynamic_cast<clientKeyPolicyStore*>(keys);
    if (policy == nullptr) return httpapi::NotImplemented(w, r);
    minted = policy->CreateClientKeyWithPolicy(r.context(), name, true);
  } else {
    minted = keys->CreateClientKey(r.context(), name);
  }
  if (!minted.ok()) return WriteInternal(w, "could not create client key");
  w.header().Set("Cache-Control", "no-store");
  httpapi::WriteJSON(w, 201,
                     [&](base::json::Writer& jw) { WriteKey(jw, minted->Key, &minted->Secret); });
}

void ListKeys(ClientKeyStore* keys, ResponseWriter& w, Request& r) {
  auto list = keys->ListClientKeys(r.context());
  if (!list.ok()) return WriteInternal(w, "could not list client keys");
  internal::WriteList(w, 200, *list, [](base::json::Writer& jw, const ledger::ClientKey& k) {
    WriteKey(jw, k, nullptr);
  });
}

void RevokeKey(clientKeyPolicyStore* policy, ResponseWriter& w, Request& r) {
  std::string_view id = r.PathValue("id");
  if (!base::HasPrefix(id, "ck_") || id.size() > 128) {
    return WriteBadRequest(w, "invalid client key id");
  }
  if (!policy->RevokeClientKey(r.context(), id).ok()) {
    return WriteInternal(w, "could not revoke client key");
  }
  w.WriteHeader(204);
}

// ---- providers ----

void WriteProviderView(base::json::Writer& jw, const provider::Config& c,
                       const secrets::Store* upstreamKeys) {
  const provider::Spec* spec = provider::Lookup(c.Slug);
  jw.BeginObject();
  provider::WriteConfigMembers(jw, c);
  jw.Key("local");
  jw.Bool(spec != nullptr && spec->Local);
  jw.Key("tier_a");
  jw.Bool(spec != nullptr && spec->TierA);
  jw.Key("has_key");
  jw.Bool(upstreamKeys->Has(c.Slug));
  jw.EndObject();
}

void ListProviders(provider::Registry* registry, secrets::Store* upstreamKeys, ResponseWriter& w,
                   Request&) {
  internal::WriteList(w, 200, registry->List(),
                      [&](base::json::Writer& jw, const provider::Config& c) {
                        WriteProviderView(jw, c, upstreamKeys);
                      });
}

void GetProvider(provider::Registry* registry, secrets::Store* upstreamKeys, ResponseWriter& w,
                 Request& r) {
  std::string_view slug = r.PathValue("slug");
  for (const provider::Config& c : registry->List()) {
    if (c.Slug == slug) {
      return httpapi::WriteJSON(
          w, 200, [&](base::json::Writer& jw) { WriteProviderView(jw, c, upstreamKeys); });
    }
  }
  httpapi::WriteError(w, 404, "NOT_FOUND", "unknown provider");
}

// The body of PUT /v1/providers/{slug}; false when it does not read.
bool ReadPutProvider(std::string_view body, provider::Config* cfg) {
  auto v = base::json::Parse(body);
  if (!v.ok() || !(v->is_object() || v->is_null())) return false;
  std::optional<bool> enabled;
  bool ok = base::json::ReadOptBool(*v, "enabled", &enabled).ok() &&
            base::json::ReadString(*v, "base_url", &cfg->BaseURL).ok() &&
            base::json::ReadString(*v, "tier", &cfg->Tier).ok() &&
            base::json::ReadInt64(*v, "daily_request_cap", &cfg->DailyRequestCap).ok() &&
            base::json::ReadInt64(*v, "monthly_request_cap", &cfg->MonthlyRequestCap).ok() &&
            base::json::ReadStrings(*v, "models", &cfg->Models).ok();
  cfg->Enabled = enabled.value_or(true);
  cfg->BaseURL = std::string(base::TrimSpace(cfg->BaseURL));
  return ok;
}

void PutProvider(provider::Registry* registry, ResponseWriter& w, Request& r) {
  auto body = ReadBody(w, r, maxBody);
  if (!body) return;
  provider::Config cfg;
  if (!ReadPutProvider(*body, &cfg)) {
    return WriteBadRequest(w, "body must be a provider configuration object");
  }
  auto stored = registry->Put(r.PathValue("slug"), std::move(cfg));
  if (!stored.ok()) return writeProviderErr(w, stored.error());
  httpapi::WriteJSONText(w, 200, provider::ConfigJSON(*stored));
}

void PushSecret(secrets::Store* upstreamKeys, ResponseWriter& w, Request& r) {
  std::string_view slug = r.PathValue("slug");
  const provider::Spec* spec = provider::Lookup(slug);
  if (spec == nullptr) return httpapi::WriteError(w, 404, "NOT_FOUND", "unknown provider");
  if (spec->TierA) {
    return httpapi::WriteErrorFor(w, 501, "TIER_A_DISABLED",
                                  "Tier A providers are disabled in this build", slug);
  }
  auto body = ReadBody(w, r, maxBody);
  if (!body) return;
  std::string key;
  auto v = base::json::Parse(base::TrimSpace(*body));
  bool ok = v.ok() && v->is_object() && base::json::ReadString(*v, "key", &key).ok();
  std::string_view trimmed = base::TrimSpace(key);
  if (!ok || trimmed.empty()) {
    // A fixed text that holds no secret: through the redactor its own "key" example
    // would read as a masked key.
    return httpapi::WriteJSON(
        w, 400,
        httpapi::ErrorBody{
            {"BAD_REQUEST", "body must be {\"key\":\"...\"} with a non-empty key", ""}});
  }
  upstreamKeys->Set(slug, trimmed);
  w.WriteHeader(204);
}

// ---- routing profiles and preview ----

void WriteProfilesBody(ResponseWriter& w, const std::vector<routing::Profile>& profiles) {
  httpapi::WriteJSON(w, 200, [&](base::json::Writer& jw) {
    jw.BeginObject();
    jw.Key("profiles");
    routing::WriteProfiles(jw, profiles);
    jw.EndObject();
  });
}

void PutProfiles(routing::Store* profiles, ResponseWriter& w, Request& r) {
  auto body = ReadBody(w, r, maxBody);
  if (!body) return;
  auto v = base::json::Parse(*body);
  const base::json::Value* list = v.ok() && v->is_object() ? v->Find("profiles") : nullptr;
  if (list == nullptr || list->is_null()) {
    return WriteBadRequest(w, "body must be {\"profiles\":[...]}");
  }
  auto parsed = routing::ReadProfiles(*list);
  if (!parsed.ok()) return WriteBadRequest(w, "body must be {\"profiles\":[...]}");
  auto stored = profiles->Replace(std::move(parsed).value());
  if (!stored.ok()) return writeProviderErr(w, stored.error());
  WriteProfilesBody(w, *stored);
}

struct previewHop {
  std::string provider;
  std::string model;
  std::string billing;
  std::string blocked;
};

struct previewResult {
  std::string scope;
  std::string reason;
  std::optional<double> headroom;
  std::string blocked;
  std::string provider;
  std::optional<previewHop> primary;
  std::vector<previewHop> fallbacks;
};

void WritePreviewHop(base::json::Writer& jw, const previewHop& h) {
  jw.BeginObject();
  jw.Key("provider");
  jw.String(h.provider);
  jw.Key("model");
  jw.String(h.model);
  jw.Key("billing");
  jw.String(h.billing);
  if (!h.blocked.empty()) {
    jw.Key("blocked");
    jw.String(h.blocked);
  }
  jw.EndObject();
}

void WritePreviewResult(base::json::Writer& jw, const previewResult& p) {
  auto text = [&](std::string_view key, const std::string& value) {
    if (value.empty()) return;
    jw.Key(key);
    jw.String(value);
  };
  jw.BeginObject();
  text("scope", p.scope);
  text("reason", p.reason);
  if (p.headroom) {
    jw.Key("headroom");
    jw.Double(*p.headroom);
  }
  text("blocked", p.blocked);
  text("provider", p.provider);
  if (p.primary) {
    jw.Key("primary");
    WritePreviewHop(jw, *p.primary);
  }
  if (!p.fallbacks.empty()) {
    jw.Key("fallbacks");
    jw.BeginArray();
    for (const previewHop& h : p.fallbacks) WritePreviewHop(jw, h);
    jw.EndArray();
  }
  jw.EndObject();
}

previewResult previewRoute(const routing::Router& router, const base::Context& ctx,
                           const std::string& model, const translate::Scope& scope) {
  provider::Route route;
  route.Client = "openai-chat";
  route.Model = model;
  route.Head.Scope = scope;
  previewResult out;
  auto decision = router.Decide(ctx, route);
  if (!decision.ok()) {
    if (const auto* pe = base::As<provider::Error>(decision.error())) {
      out.blocked = pe->Code;
      out.provider = pe->Provider;
    } else {
      out.blocked = "INTERNAL";
    }
    return out;
  }
  out.scope = decision->Scope;
  out.reason = decision->Reason;
  if (decision->HeadroomKnown) out.headroom = decision->Headroom;
  bool earlier_blocked = false;
  for (std::size_t i = 0; i < decision->Hops.size(); ++i) {
    const provider::Hop& hop = decision->Hops[i];
    previewHop ph{hop.Provider, hop.Model, hop.Local ? "local" : "payg", ""};
    bool key_missing = !hop.Local && !router.HasKey(hop.Provider);
    if (i == 0) {
      if (key_missing) ph.blocked = "MISSING_UPSTREAM_KEY";
      earlier_blocked = key_missing;
      out.primary = std::move(ph);
      continue;
    }
    if (std::string block = router.FallbackBlock(hop); !block.empty()) {
      ph.blocked = std::move(block);
    } else if (earlier_blocked) {
      ph.blocked = "earlier_hop_blocked";
    } else if (key_missing) {
      ph.blocked = "MISSING_UPSTREAM_KEY";
      earlier_blocked = true;
    }
    out.fallbacks.push_back(std::move(ph));
  }
  return out;
}

// The routes of a preview body, or false when the body is not an object whose
// "routes" is a list of 1 to 16 inputs.
struct previewInput {
  std::string model;
  translate::Scope scope;
};

bool ReadPreviewInputs(std::string_view body, std::vector<previewInput>* out) {
  auto v = base::json::Parse(body);
  if (!v.ok() || !v->is_object()) return false;
  const base::json::Value* routes = v->Find("routes");
  if (routes == nullptr || !routes->is_array()) return false;
  if (routes->items().empty() || routes->items().size() > 16) return false;
  for (const base::json::Value& item : routes->items()) {
    if (!item.is_object() && !item.is_null()) return false;
    previewInput in;
    if (!base::json::ReadString(item, "model", &in.model).ok()) return false;
    if (const base::json::Value* s = item.is_object() ? item.Find("plexmoor") : nullptr;
        s != nullptr && !s->is_null()) {
      if (!s->is_object()) return false;
      bool ok = base::json::ReadString(*s, "run_id", &in.scope.RunID).ok() &&
                base::json::ReadString(*s, "project", &in.scope.Project).ok() &&
                base::json::ReadString(*s, "workflow", &in.scope.Workflow).ok() &&
                base::json::ReadString(*s, "role", &in.scope.Role).ok() &&
                base::json::ReadString(*s, "request", &in.scope.Request).ok();
      if (!ok) return false;
    }
    out->push_back(std::move(in));
  }
  return true;
}

void Preview(const routing::Router* router, ResponseWriter& w, Request& r) {
  auto body = ReadBody(w, r, maxBody);
  if (!body) return;
  std::vector<previewInput> inputs;
  if (!ReadPreviewInputs(*body, &inputs)) {
    return WriteBadRequest(w, "provide 1 to 16 route inputs");
  }
  for (const previewInput& in : inputs) {
    if (base::TrimSpace(in.model).empty()) return WriteBadRequest(w, "model is required");
  }
  std::vector<previewResult> results;
  results.reserve(inputs.size());
  for (const previewInput& in : inputs) {
    results.push_back(previewRoute(*router, r.context(), in.model, in.scope));
  }
  w.header().Set("Cache-Control", "no-store");
  internal::WriteList(w, 200, results, WritePreviewResult);
}

template <class F>
httpapi::Handler Bind(F f) {
  return [f](ResponseWriter& w, Request& r) { f(w, r); };
}

}  // namespace

Option WithBackup(const BackupConfig* cfg) {
  return [cfg](Options& o) { o.Backup = cfg; };
}
Option WithRuns(RunStore* runs) {
  return [runs](Options& o) { o.Runs = runs; };
}
Option WithRoutePreview(const routing::Router* router) {
  return [router](Options& o) { o.RoutePreview = router; };
}
Option WithReceipts(ReceiptStore* receipts) {
  return [receipts](Options& o) { o.Receipts = receipts; };
}
Option WithClock(base::NowFunc now) {
  return [now](Options& o) { o.Now = now; };
}

std::shared_ptr<const httpapi::Router> NewHandler(ClientKeyStore* keys,
                                                  provider::Registry* registry,
                                                  secrets::Store* upstreamKeys,
                                                  routing::Store* profiles, UsageStore* usage,
                                                  const std::vector<Option>& options) {
  Options opts;
  for (const Option& o : options) o(opts);
  auto router = std::make_shared<httpapi::Router>();
  httpapi::Handler not_implemented = httpapi::NotImplemented;
  auto* policy = dynamic_cast<clientKeyPolicyStore*>(keys);

  router->Handle("GET", "/health", httpapi::Health);
  router->Handle(
      "POST", "/v1/client-keys",
      keys ? Bind([keys](auto& w, auto& r) { CreateKey(keys, w, r); }) : not_implemented);
  router->Handle("GET", "/v1/client-keys",
                 keys ? Bind([keys](auto& w, auto& r) { ListKeys(keys, w, r); }) : not_implemented);
  router->Handle(
      "DELETE", "/v1/client-keys/{id}",
      policy ? Bind([policy](auto& w, auto& r) { RevokeKey(policy, w, r); }) : not_implemented);
  router->Handle("GET", "/v1/providers",
                 Bind([=](auto& w, auto& r) { ListProviders(registry, upstreamKeys, w, r); }));
  router->Handle("GET", "/v1/providers/{slug}",
                 Bind([=](auto& w, auto& r) { GetProvider(registry, upstreamKeys, w, r); }));
  router->Handle("PUT", "/v1/providers/{slug}",
                 Bind([=](auto& w, auto& r) { PutProvider(registry, w, r); }));
  router->Handle("POST", "/v1/providers/{slug}/secret",
                 Bind([=](auto& w, auto& r) { PushSecret(upstreamKeys, w, r); }));
  router->Handle("GET", "/v1/routing-profiles",
                 Bind([=](auto& w, auto&) { WriteProfilesBody(w, profiles->List()); }));
  router->Handle("PUT", "/v1/routing-profiles",
                 Bind([=](auto& w, auto& r) { PutProfiles(profiles, w, r); }));
  const routing::Router* preview = opts.RoutePreview;
  router->Handle(
      "POST", "/v1/routing-preview",
      preview ? Bind([preview](auto& w, auto& r) { Preview(preview, w, r); }) : not_implemented);
  base::NowFunc now = opts.Now ? opts.Now : base::NowFunc(base::Now);
  internal::RegisterUsageRoutes(*router, usage, registry, upstreamKeys, now);
  internal::RegisterBackupAndRunRoutes(*router, opts);
  return router;
}

}  // namespace mgmt
