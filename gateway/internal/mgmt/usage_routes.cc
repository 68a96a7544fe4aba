// Usage routes: accounts, windows, threshold events and request rows; manual
// allowances and status-line readings; the capabilities document.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/time.h"
#include "mgmt/internal.h"

namespace mgmt::internal {

namespace {

using httpapi::Request;
using httpapi::ResponseWriter;

// One refusal message for every body or field failure in PostAllowance; only an unsupported window
// kind gets its own message.
constexpr std::string_view kAllowanceRefusal =
    "Provide a provider, account, plan, tier, unit, nonnegative usage, positive limit and future "
    "reset.";

template <class T>
void WriteRecords(ResponseWriter& w, const std::vector<T>& list) {
  WriteList(w, 200, list, [](base::json::Writer& jw, const T& v) { ledger::WriteJSON(jw, v); });
}

// ---- allowances ----

bool allowanceID(std::string_view s) {
  // Ids are 1 to 64 characters of lowercase letters and digits, with '_' and '-' allowed after the
  // first character, so "team-a" passes while "-a" and "Team" do not.
  if (s.empty() || s.size() > 64) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (i > 0 && (c == '_' || c == '-'));
    if (!ok) return false;
  }
  return true;
}

// The numbers and the reset are optional so that a missing value can be told apart from zero in
// PostAllowance's checks.
struct allowanceBody {
  std::string provider, account, plan, kind, unit, tier;
  std::optional<double> used, limit;
  std::optional<base::Time> resets_at;
};

// The strict reader: every member must be one the body knows (matched without
// regard to case), each of its type.
bool ReadAllowance(std::string_view body, allowanceBody* out) {
  // A JSON null body is accepted with nothing filled in; PostAllowance then refuses it because
  // used and limit are missing. Any member whose name is not in the known list refuses the whole
  // body.
  auto v = base::json::Parse(body);
  if (!v.ok()) return false;
  if (v->is_null()) return true;
  if (!v->is_object()) return false;
  static constexpr std::string_view kKnown[] = {"provider", "account", "plan",  "kind",     "unit",
                                                "tier",     "used",    "limit", "resets_at"};
  for (const auto& [name, value] : v->members()) {
    bool known = false;
    for (std::string_view k : kKnown) known = known || base::EqualFold(name, k);
    if (!known) return false;
  }
  bool ok = base::json::ReadString(*v, "provider", &out->provider).ok() &&
            base::json::ReadString(*v, "account", &out->account).ok() &&
            base::json::ReadString(*v, "plan", &out->plan).ok() &&
            base::json::ReadString(*v, "kind", &out->kind).ok() &&
            base::json::ReadString(*v, "unit", &out->unit).ok() &&
            base::json::ReadString(*v, "tier", &out->tier).ok() &&
            base::json::ReadOptDouble(*v, "used", &out->used).ok() &&
            base::json::ReadOptDouble(*v, "limit", &out->limit).ok();
  if (!ok) return false;
  // resets_at may be missing or null, which leaves it unset; otherwise it must be an RFC 3339
  // string.
  if (const base::json::Value* r = v->Find("resets_at"); r != nullptr && !r->is_null()) {
    if (!r->is_string()) return false;
    auto t = base::ParseRFC3339(r->str());
    if (!t.ok()) return false;
    out->resets_at = *t;
  }
  return true;
}

void PostAllowance(UsageStore* usage, const base::NowFunc& now, ResponseWriter& w, Request& r) {
  // Any failure to read the body gets the same refusal as a malformed one.
  auto body = r.ReadBody(maxAllowanceBody);
  allowanceBody b;
  if (!body.ok() || !ReadAllowance(*body, &b)) return WriteBadRequest(w, kAllowanceRefusal);
  const base::Time t = now();
  std::string_view unit = base::TrimSpace(b.unit);
  // Each field check fails to the same refusal. For example used 5 and limit 10 give a ratio of
  // 0.5, within the 1,000,000 cap; the reset must be later than `t`, the unit must be 1 to 40
  // characters after trimming, and the tier must be payg, included or local.
  bool ok = allowanceID(b.provider) && allowanceID(b.account) && allowanceID(b.plan) &&
            !unit.empty() && unit.size() <= 40 && b.used && *b.used >= 0 && b.limit &&
            *b.limit > 0 && *b.used / *b.limit <= 1000000 && b.resets_at && *b.resets_at > t &&
            (b.tier == "payg" || b.tier == "included" || b.tier == "local");
  if (!ok) return WriteBadRequest(w, kAllowanceRefusal);
  // The kind is checked only after every other field passes, so a body failing both gets the
  // general refusal.
  if (b.kind != "5h" && b.kind != "7d" && b.kind != "weekly" && b.kind != "monthly" &&
      b.kind != "requests") {
    return WriteBadRequest(w, "Unsupported window kind");
  }
  // The ids nest: provider "p", tier "payg", account "a", plan "pro" and kind "5h" give the
  // account "manual:p:payg:a", the plan "manual:p:payg:a:pro" and the window
  // "manual:p:payg:a:pro:5h". The same five fields always yield the same window id.
  ledger::Account account{"manual:" + b.provider + ":" + b.tier + ":" + b.account, b.provider,
                          b.provider + " / " + b.account, b.tier};
  ledger::Plan plan{account.ID + ":" + b.plan, account.ID, b.plan};
  ledger::Window win;
  win.ID = plan.ID + ":" + b.kind;
  win.PlanID = plan.ID;
  win.Kind = b.kind;
  win.Used = b.used;
  win.Limit = b.limit;
  // The unit is stored as sent; the trimmed form is used only for the length check.
  win.Unit = b.unit;
  win.ResetsAt = base::FormatRFC3339(*b.resets_at);
  win.Source = "manual";
  win.Fidelity = "estimated";
  win.ObservedAt = base::FormatRFC3339(t);
  // The account and plan are ensured before the window is written; either failure answers 500.
  if (!usage->EnsureAccountPlan(r.context(), account, plan).ok() ||
      !usage->PutWindow(r.context(), win).ok()) {
    return WriteInternal(w, "Could not save this allowance");
  }
  httpapi::WriteJSON(w, 200, [&](base::json::Writer& jw) { ledger::WriteJSON(jw, win); });
}

// ---- status lines ----

const ledger::Account statuslineAccount{"claude-code", "anthropic", "Claude", "included"};
const ledger::Plan statuslinePlan{"claude-statusline", "claude-code", "Claude Code"};
// Body field names paired with window kinds; this order is the order of the windows written and
// returned.
constexpr std::pair<std::string_view, std::string_view> statuslineFields[] = {{"five_hour", "5h"},
                                                                              {"seven_day", "7d"}};

// The reset of a status-line window as UTC RFC 3339 text, nullopt for none, or the
// reason it does not read.
base::Result<std::optional<std::string>> parseReset(const base::json::Value* raw) {
  // A missing, null or blank value means no reset and is not an error.
  if (raw == nullptr || raw->is_null() || base::TrimSpace(raw->raw()).empty()) {
    return std::optional<std::string>();
  }
  std::string epoch;
  // A JSON number is used by its text, and a string that itself parses as a JSON number is read as
  // epoch seconds. Any other string must be RFC 3339 and is normalised through FormatRFC3339.
  if (raw->is_number()) {
    epoch = std::string(raw->number_text());
  } else if (raw->is_string()) {
    std::string_view s = raw->str();
    auto number = base::json::Parse(s);
    if (number.ok() && number->is_number()) {
      epoch = std::string(s);
    } else {
      auto t = base::ParseRFC3339(s);
      if (!t.ok()) return base::Error::New("must be epoch seconds or an RFC 3339 time");
      return std::optional<std::string>(base::FormatRFC3339(*t));
    }
  } else {
    return base::Error::New("must be epoch seconds or an RFC 3339 time");
  }
  double secs = std::strtod(epoch.c_str(), nullptr);
  // This keeps 0 to 1e11 seconds; NaN also fails, because every comparison with NaN is false.
  if (!(secs >= 0 && secs <= 100000000000.0)) return base::Error::New("is out of range");
  // Whole seconds come from the text where it has no exponent, so a long fraction
  // is cut rather than rounded up into the next second.
  auto whole = static_cast<std::int64_t>(std::trunc(secs));
  // For "1700000000.9999999999", strtod rounds up to 1700000001, but the text before '.' gives
  // 1700000000. With an exponent, as in "1.7e9", the truncated double is kept instead.
  std::string_view text = base::TrimSpace(epoch);
  if (text.find_first_of("eE") == std::string_view::npos) {
    text = text.substr(0, text.find('.'));
    std::from_chars(text.data(), text.data() + text.size(), whole);
  }
  return std::optional<std::string>(base::FormatRFC3339(base::FromUnixSeconds(whole)));
}

void PostStatusline(UsageStore* usage, const base::NowFunc& now, ResponseWriter& w, Request& r) {
  auto body = ReadBody(w, r, maxStatuslineBody);
  if (!body) return;
  auto v = base::json::Parse(*body);
  const base::json::Value* limits = nullptr;
  // The body must be a JSON object; a null rate_limits counts as absent, and any other rate_limits
  // must be an object.
  bool ok = v.ok() && v->is_object();
  if (ok) {
    limits = v->Find("rate_limits");
    if (limits != nullptr && limits->is_null()) limits = nullptr;
    ok = limits == nullptr || limits->is_object();
  }
  if (!ok) return WriteBadRequest(w, "body must be a Claude Code status-line JSON object");

  const std::string observed = base::FormatRFC3339(now());
  std::vector<ledger::Window> windows;
  for (const auto& [field, kind] : statuslineFields) {
    // Each window starts as Absent with a limit of 100 percent and no usage; it is filled in only
    // when its entry carries a used_percentage.
    ledger::Window win;
    win.ID = "claude-statusline:" + std::string(kind);
    win.PlanID = "claude-statusline";
    win.Kind = std::string(kind);
    win.Limit = 100;
    win.Unit = "percent";
    win.Source = "claude-statusline";
    win.Fidelity = "exact";
    win.ObservedAt = observed;
    win.Absent = true;
    // Field names are matched exactly here, unlike ReadAllowance's case-insensitive member check.
    const base::json::Value* entry = limits ? limits->FindExact(field) : nullptr;
    if (entry != nullptr && !entry->is_null()) {
      const std::string prefix = "rate_limits." + std::string(field);
      std::optional<double> pct;
      if (!entry->is_object() || !base::json::ReadOptDouble(*entry, "used_percentage", &pct).ok()) {
        return WriteBadRequest(w, prefix + " must be an object with a numeric used_percentage");
      }
      // A null or missing used_percentage leaves the window absent without an error; a negative
      // one, or a reset that does not read, refuses the whole body.
      if (pct) {
        if (*pct < 0) return WriteBadRequest(w, prefix + ".used_percentage must not be negative");
        auto reset = parseReset(entry->Find("resets_at"));
        // The reason from parseReset completes the message, for example
        // "rate_limits.five_hour.resets_at is out of range".
        if (!reset.ok()) return WriteBadRequest(w, prefix + ".resets_at " + reset.error().text());
        win.Used = pct;
        win.ResetsAt = *reset;
        win.Absent = false;
      }
    }
    // Both windows are always kept, absent ones included, so each accepted post writes two
    // windows.
    windows.push_back(std::move(win));
  }
  // Nothing is stored until the whole body has passed validation, so a 400 leaves the ledger
  // unchanged.
  if (!usage->EnsureAccountPlan(r.context(), statuslineAccount, statuslinePlan).ok()) {
    return WriteInternal(w, "could not store the status-line account");
  }
  std::vector<ledger::ThresholdEvent> events;
  for (const ledger::Window& win : windows) {
    // PutWindow returns the threshold events the window caused, and these are gathered across both
    // windows. If the second write fails after the first has succeeded, the first stays stored and
    // the reply is 500.
    auto got = usage->PutWindow(r.context(), win);
    if (!got.ok()) return WriteInternal(w, "could not store a usage window");
    events.insert(events.end(), got->begin(), got->end());
  }
  // The reply is 202 with the gathered events, "ok": true and the two windows as stored.
  httpapi::WriteJSON(w, 202, [&](base::json::Writer& jw) {
    jw.BeginObject();
    jw.Key("events");
    ledger::WriteJSON(jw, events);
    jw.Key("ok");
    jw.Bool(true);
    jw.Key("windows");
    ledger::WriteJSON(jw, windows);
    jw.EndObject();
  });
}

// ---- capabilities ----

struct usageSource {
  std::string plan_id, kind, source, fidelity, observed_at, freshness;
};

struct capability {
  std::string id, provider, label, surface, status, identity, billing;
  std::vector<std::string> models;
  std::string tools;
  std::vector<ledger::Plan> plans;
  std::vector<usageSource> usage;
};

usageSource describeUsage(const ledger::Window& w, base::Time now) {
  // Freshness is "missing" when the window is absent or lacks used or limit. It is "recorded" when
  // both values are present but there is no reset that parses, and with a reset it is "current"
  // before that time and "expired" from it on.
  usageSource u{w.PlanID, w.Kind, w.Source, w.Fidelity, w.ObservedAt, "missing"};
  if (w.Absent || !w.Used || !w.Limit) return u;
  u.freshness = "recorded";
  if (w.ResetsAt) {
    if (auto reset = base::ParseRFC3339(*w.ResetsAt); reset.ok()) {
      u.freshness = now < *reset ? "current" : "expired";
    }
  }
  return u;
}

void WriteCapability(base::json::Writer& jw, const capability& c) {
  // Keys written with `always` appear even when empty; label, billing and tools are left out when
  // empty, as are empty models, plans and usage.
  auto text = [&](std::string_view key, const std::string& v, bool always) {
    if (v.empty() && !always) return;
    jw.Key(key);
    jw.String(v);
  };
  jw.BeginObject();
  text("id", c.id, true);
  text("provider", c.provider, true);
  text("label", c.label, false);
  text("surface", c.surface, true);
  text("status", c.status, true);
  text("identity", c.identity, true);
  text("billing", c.billing, false);
  // included_execution is written as false for every capability.
  jw.Key("included_execution");
  jw.Bool(false);
  if (!c.models.empty()) {
    jw.Key("models");
    jw.BeginArray();
    for (const std::string& m : c.models) jw.String(m);
    jw.EndArray();
  }
  text("tools", c.tools, false);
  if (!c.plans.empty()) {
    jw.Key("plans");
    ledger::WriteJSON(jw, c.plans);
  }
  if (!c.usage.empty()) {
    jw.Key("usage");
    jw.BeginArray();
    for (const usageSource& u : c.usage) {
      jw.BeginObject();
      text("plan_id", u.plan_id, true);
      text("kind", u.kind, true);
      text("source", u.source, true);
      text("fidelity", u.fidelity, true);
      text("observed_at", u.observed_at, true);
      text("freshness", u.freshness, true);
      jw.EndObject();
    }
    jw.EndArray();
  }
  jw.EndObject();
}

void GetCapabilities(UsageStore* usage, provider::Registry* registry, secrets::Store* keys,
                     const base::NowFunc& now, ResponseWriter& w, Request& r) {
  auto accounts = usage->Accounts(r.context());
  if (!accounts.ok()) return WriteInternal(w, "could not read accounts");
  auto windows = usage->Windows(r.context());
  if (!windows.ok()) return WriteInternal(w, "could not read usage windows");
  const base::Time t = now();

  // Described windows are grouped by plan id; usage_of concatenates the groups in the order of the
  // given plans.
  std::map<std::string, std::vector<usageSource>, std::less<>> by_plan;
  for (const ledger::Window& win : *windows) by_plan[win.PlanID].push_back(describeUsage(win, t));
  auto usage_of = [&](const std::vector<ledger::Plan>& plans) {
    std::vector<usageSource> out;
    for (const ledger::Plan& p : plans) {
      if (auto it = by_plan.find(p.ID); it != by_plan.end()) {
        out.insert(out.end(), it->second.begin(), it->second.end());
      }
    }
    return out;
  };

  std::vector<capability> out;
  std::map<std::string, const ledger::AccountPlans*, std::less<>> lent;
  for (const ledger::AccountPlans& a : *accounts) {
    const provider::Spec* spec = provider::Lookup(a.Provider);
    // An account with id "gateway:" + provider, for a known provider whose TierA is false, is not
    // listed on its own. For provider "x" the account "gateway:x" instead lends its plans and
    // usage to the gateway entry for "x" below.
    if (spec != nullptr && !spec->TierA && a.ID == "gateway:" + a.Provider) {
      lent[a.Provider] = &a;
      continue;
    }
    capability c;
    c.id = "ledger:" + a.ID;
    c.provider = a.Provider;
    c.label = a.Label;
    c.billing = a.Tier;
    c.surface = "ledger";
    c.status = "usage_only";
    c.identity = "unverified";
    c.plans = a.Plans;
    c.usage = usage_of(a.Plans);
    out.push_back(std::move(c));
  }
  // Each registry config becomes a gateway entry that starts out as disabled, with identity none
  // and payg billing.
  for (const provider::Config& cfg : registry->List()) {
    capability c;
    c.id = "gateway:" + cfg.Slug;
    c.provider = cfg.Slug;
    c.surface = "gateway";
    c.status = "disabled";
    c.identity = "none";
    c.billing = "payg";
    c.models = cfg.Models;
    c.tools = "model_dependent";
    const provider::Spec* spec = provider::Lookup(cfg.Slug);
    // A TierA spec turns the entry into an unavailable subscription with no billing or tools. A
    // Local spec bills as local and is configured when enabled. Any other provider reports whether
    // a key is present and, when enabled, is configured only with a key.
    if (spec != nullptr && spec->TierA) {
      c.surface = "subscription";
      c.status = "unavailable";
      c.billing.clear();
      c.tools.clear();
    } else if (spec != nullptr && spec->Local) {
      c.billing = "local";
      if (cfg.Enabled) c.status = "configured";
    } else {
      bool has_key = keys->Has(cfg.Slug);
      c.identity = has_key ? "api_key_present" : "api_key_required";
      if (cfg.Enabled) c.status = has_key ? "configured" : "credential_required";
      if (cfg.Slug == "dashscope") c.tools = "non_streaming_only";
    }
    if (auto it = lent.find(cfg.Slug); it != lent.end()) {
      c.plans = it->second->Plans;
      c.usage = usage_of(c.plans);
    }
    out.push_back(std::move(c));
  }
  // Three fixed subscription entries are always appended, with status unavailable and identity
  // none.
  for (const char* slug : {"anthropic", "gemini", "muse"}) {
    capability c;
    c.id = std::string("subscription:") + slug;
    c.provider = slug;
    c.surface = "subscription";
    c.status = "unavailable";
    c.identity = "none";
    out.push_back(std::move(c));
  }
  // The list order is ledger accounts, then registry configs, then the fixed entries.
  WriteList(w, 200, out, WriteCapability);
}

}  // namespace

void RegisterUsageRoutes(httpapi::Router& router, UsageStore* usage, provider::Registry* registry,
                         secrets::Store* upstreamKeys, base::NowFunc now) {
  // Without a usage store all seven paths are still registered, each answering NotImplemented.
  if (usage == nullptr) {
    const httpapi::Handler ni = httpapi::NotImplemented;
    for (auto [method, path] : {std::pair{"GET", "/v1/capabilities"},
                                {"GET", "/v1/accounts"},
                                {"GET", "/v1/usage/windows"},
                                {"POST", "/v1/usage/allowances"},
                                {"POST", "/v1/usage/statusline"},
                                {"GET", "/v1/usage/events"},
                                {"GET", "/v1/usage/requests"}}) {
      router.Handle(method, path, ni);
    }
    return;
  }
  router.Handle("GET", "/v1/capabilities", [=](ResponseWriter& w, Request& r) {
    GetCapabilities(usage, registry, upstreamKeys, now, w, r);
  });
  router.Handle("GET", "/v1/accounts", [usage](ResponseWriter& w, Request& r) {
    auto list = usage->Accounts(r.context());
    if (!list.ok()) return WriteInternal(w, "could not read accounts");
    WriteRecords(w, *list);
  });
  router.Handle("GET", "/v1/usage/windows", [usage](ResponseWriter& w, Request& r) {
    auto list = usage->Windows(r.context());
    if (!list.ok()) return WriteInternal(w, "could not read usage windows");
    // Windows marked Absent have their usage cleared, so the reply shows no usage for them.
    for (ledger::Window& win : *list) {
      if (win.Absent) win.Used.reset();
    }
    WriteRecords(w, *list);
  });
  router.Handle("POST", "/v1/usage/allowances",
                [usage, now](ResponseWriter& w, Request& r) { PostAllowance(usage, now, w, r); });
  router.Handle("POST", "/v1/usage/statusline",
                [usage, now](ResponseWriter& w, Request& r) { PostStatusline(usage, now, w, r); });
  router.Handle("GET", "/v1/usage/events", [usage](ResponseWriter& w, Request& r) {
    auto list = usage->ThresholdEvents(r.context());
    if (!list.ok()) return WriteInternal(w, "could not read threshold events");
    WriteRecords(w, *list);
  });
  router.Handle("GET", "/v1/usage/requests", [usage](ResponseWriter& w, Request& r) {
    // This uses the same limit rule and default as the run list: an integer from 1 to 1000.
    auto limit = ReadLimit(w, r, defaultRequestRows);
    if (!limit) return;
    auto list = usage->RequestUsages(r.context(), *limit);
    if (!list.ok()) return WriteInternal(w, "could not read request usage");
    WriteRecords(w, *list);
  });
}

}  // namespace mgmt::internal
