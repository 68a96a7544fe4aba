// The built-in provider table, configuration rules and the registry.
#include <algorithm>
#include <string>
#include <utility>

#include "provider/internal.h"
#include "provider/provider.h"

namespace provider {
namespace {

// Must stay sorted by slug, because Lookup binary-searches it with lower_bound and an entry out of
// order would not be found; an empty DefaultBase makes Validate demand a base_url.
const std::vector<Spec> kSpecs = {
    {"anthropic", "https://api.anthropic.com", false, false},
    {"chatgpt", "", false, true},
    {"dashscope", "", false, false},
    {"gemini", "https://generativelanguage.googleapis.com", false, false},
    {"kimi", "https://api.moonshot.ai/v1", false, false},
    {"nvidia", "https://integrate.api.nvidia.com/v1", false, false},
    {"ollama", "http://127.0.0.1:11434/v1", true, false},
    {"openai", "https://api.openai.com/v1", false, false},
    {"openrouter", "https://openrouter.ai/api/v1", false, false},
    {"xai", "https://api.x.ai/v1", false, false},
    {"xai-oauth", "", false, true},
};

// Carries the slug as the Error's Provider; Validate, HopFor and Resolve all return it before any
// stored configuration is read.
base::Error TierADisabled(std::string_view slug) {
  return NewError(501, "TIER_A_DISABLED", "Tier A providers are disabled in this build",
                  std::string(slug));
}

base::Error BadRequest(std::string message) {
  return NewError(400, "BAD_REQUEST", std::move(message));
}

bool ValidTier(std::string_view tier) {
  return tier == "included" || tier == "payg" || tier == "local";
}

// The configuration rules shared by Put and Load.
base::Result<Config> Validate(std::string_view slug, Config cfg) {
  // An unknown slug gives 404 before the Tier A check, so a Tier A slug is never validated or
  // stored.
  const Spec* spec = Lookup(slug);
  if (spec == nullptr) return NewError(404, "NOT_FOUND", "unknown provider");
  if (spec->TierA) return TierADisabled(slug);
  // An empty tier defaults from the spec ("local" for ollama, "payg" otherwise); a tier that was
  // given is only checked against the three names, so "local" passes for a remote provider.
  if (cfg.Tier.empty()) cfg.Tier = spec->Local ? "local" : "payg";
  if (!ValidTier(cfg.Tier)) return BadRequest("tier must be included, payg, or local");
  // Zero means no cap, so only negative caps are refused.
  if (cfg.DailyRequestCap < 0 || cfg.MonthlyRequestCap < 0) {
    return BadRequest("request caps must be zero or positive");
  }
  // The default base is used only when none was given; a provider without a default base, such as
  // dashscope, then fails with the next line's 400.
  if (cfg.BaseURL.empty()) cfg.BaseURL = std::string(spec->DefaultBase);
  if (cfg.BaseURL.empty()) return BadRequest("base_url is required for this provider");
  // A parse failure and a disallowed shape give the same 400 message, so the caller cannot tell
  // them apart.
  auto url = internal::ParseURL(cfg.BaseURL);
  // An empty query or a fragment is refused too: the endpoint would land after it.
  if (!url.ok() || (url->Scheme != "http" && url->Scheme != "https") || url->Host.empty() ||
      url->HasUser || url->HasQuery || url->HasFragment) {
    return BadRequest("base_url must be an http or https URL without credentials or query");
  }
  // CheckBase's provider Error is passed through unchanged; on success the stored BaseURL is the
  // canonical text without a trailing "/".
  auto base = internal::CheckBase(slug, *url);
  if (!base.ok()) return base.error();
  cfg.BaseURL = std::move(*base);
  // The slug argument overwrites whatever cfg held, which is how Put ignores a slug inside cfg.
  cfg.Slug = std::string(slug);
  return cfg;
}

}  // namespace

const std::vector<Spec>& Specs() { return kSpecs; }

// lower_bound lands on the first slug not less than the key, so the equality test is needed: "kim"
// lands on "kimi" and must give null.
const Spec* Lookup(std::string_view slug) {
  auto it = std::lower_bound(kSpecs.begin(), kSpecs.end(), slug,
                             [](const Spec& s, std::string_view k) { return s.Slug < k; });
  return it != kSpecs.end() && it->Slug == slug ? &*it : nullptr;
}

// Only the text before the first "/" is looked up: "chatgpt/gpt-5" gives "chatgpt",
// "openai/gpt-4o" gives nullopt because openai is not Tier A, and a name without "/" gives
// nullopt. The view points into kSpecs, so it never dangles.
std::optional<std::string_view> TierAFor(std::string_view model) {
  std::size_t slash = model.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const Spec* spec = Lookup(model.substr(0, slash));
  if (spec == nullptr || !spec->TierA) return std::nullopt;
  return spec->Slug;
}

// The Responses format is kept only for openai with a Responses client; every other pair, unknown
// slugs included, falls through to OpenAI Chat.
translate::Format UpstreamFormat(std::string_view slug, std::string_view client) {
  if (slug == "gemini") return translate::Format(translate::kGemini);
  if (slug == "anthropic") return translate::Format(translate::kAnthropicMessages);
  if (slug == "openai" && client == translate::kOpenAIResponses) {
    return translate::Format(translate::kOpenAIResponses);
  }
  return translate::Format(translate::kOpenAIChat);
}

// The text is built from code before code is moved into the node.
base::Error NewError(int status, std::string code, std::string message, std::string provider) {
  auto node = std::make_shared<Error>();
  node->text = code + ": " + message;
  node->Status = status;
  node->Code = std::move(code);
  node->Message = std::move(message);
  node->Provider = std::move(provider);
  return base::Error(std::move(node));
}

base::Error CheckRequest(const Hop& hop, const translate::Head& head) {
  // Only openai with a Responses client is given a Responses upstream, so previous_response_id
  // fails on every other hop; ollama gets its own code.
  if (!head.PreviousResponseID.empty() && hop.Format != translate::kOpenAIResponses) {
    if (hop.Provider == "ollama") {
      return NewError(400, "OLLAMA_STATELESS",
                      "Ollama does not store responses; previous_response_id is not supported",
                      "ollama");
    }
    return BadRequest("previous_response_id needs an OpenAI Responses upstream");
  }
  // Streaming alone or tools alone pass for dashscope; only both together are refused.
  if (hop.Provider == "dashscope" && head.Stream && head.HasTools) {
    return NewError(400, "PROVIDER_LIMIT",
                    "DashScope does not accept tools with stream: true; send stream: false or "
                    "omit tools",
                    "dashscope");
  }
  return {};
}

// Members are written in Config's declaration order; the caller opens and closes the object.
void WriteConfigMembers(base::json::Writer& w, const Config& c) {
  w.Key("slug");
  w.String(c.Slug);
  w.Key("enabled");
  w.Bool(c.Enabled);
  w.Key("base_url");
  w.String(c.BaseURL);
  w.Key("tier");
  w.String(c.Tier);
  w.Key("daily_request_cap");
  w.Int(c.DailyRequestCap);
  w.Key("monthly_request_cap");
  w.Int(c.MonthlyRequestCap);
  w.Key("models");
  w.BeginArray();
  for (const std::string& m : c.Models) w.String(m);
  w.EndArray();
}

std::string ConfigJSON(const Config& c) {
  base::json::Writer w;
  w.BeginObject();
  WriteConfigMembers(w, c);
  w.EndObject();
  return w.Take();
}

void Registry::SetSaver(ConfigSaver* saver) {
  std::unique_lock lock(mu_);
  saver_ = saver;
}

// Validation runs before the lock is taken; the exclusive lock then spans the saver call, so
// concurrent Puts run one at a time. A saver failure leaves memory unchanged and reports only a
// generic 500, and the Background context means the caller's cancellation never reaches the saver.
base::Result<Config> Registry::Put(std::string_view slug, Config cfg) {
  auto valid = Validate(slug, std::move(cfg));
  if (!valid.ok()) return valid.error();
  std::unique_lock lock(mu_);
  if (saver_ != nullptr) {
    base::Error err = saver_->SaveProviderConfig(base::Context::Background(), *valid);
    if (!err.ok()) return NewError(500, "INTERNAL", "could not store provider configuration");
  }
  configs_[valid->Slug] = *valid;
  return std::move(valid).value();
}

// The new map is built without the lock and swapped in whole, so readers see either the old set or
// the new one; slugs absent from `configs` disappear.
base::Error Registry::Load(const std::vector<Config>& configs) {
  std::map<std::string, Config, std::less<>> fresh;
  std::string errors;
  base::Error first;  // kept as the cause, so the first skip's Error stays reachable
  for (const Config& c : configs) {
    auto valid = Validate(c.Slug, c);
    if (!valid.ok()) {
      // Two skipped entries give two lines joined by one line feed, with no trailing one.
      if (!errors.empty()) errors.push_back('\n');
      errors += "provider " + base::Quote(c.Slug) + ": " + valid.error().text();
      // Only the first skip becomes the wrapped cause; later ones appear only in the text.
      if (first.ok()) first = valid.error();
      continue;
    }
    fresh[valid->Slug] = std::move(valid).value();
  }
  {
    std::unique_lock lock(mu_);
    // After the swap the old configurations sit in `fresh` and are destroyed once the lock is
    // released.
    configs_.swap(fresh);
  }
  if (errors.empty()) return {};
  return base::Error::Wrap(std::move(errors), first);
}

std::optional<Config> Registry::Get(std::string_view slug) const {
  std::shared_lock lock(mu_);
  auto it = configs_.find(slug);
  if (it == configs_.end()) return std::nullopt;
  return it->second;
}

// Follows kSpecs order; a slug with nothing stored gets a disabled default with no models, and a
// Tier A slug gets an empty tier.
std::vector<Config> Registry::List() const {
  std::shared_lock lock(mu_);
  std::vector<Config> out;
  out.reserve(kSpecs.size());
  for (const Spec& spec : kSpecs) {
    auto it = configs_.find(spec.Slug);
    if (it != configs_.end()) {
      out.push_back(it->second);
      continue;
    }
    Config c;
    c.Slug = std::string(spec.Slug);
    c.BaseURL = std::string(spec.DefaultBase);
    c.Tier = spec.TierA ? "" : spec.Local ? "local" : "payg";
    out.push_back(std::move(c));
  }
  return out;
}

// The map is ordered by slug, which gives Resolve its slug-order preference.
std::vector<Config> Registry::Enabled() const {
  std::shared_lock lock(mu_);
  std::vector<Config> out;
  for (const auto& [slug, c] : configs_) {
    if (c.Enabled) out.push_back(c);
  }
  return out;
}

// An unknown slug and a disabled one both give 503 NO_ROUTE; the model is not checked against
// Models here, and AllowPaidFallback stays false.
base::Result<Hop> Registry::HopFor(std::string_view slug, std::string_view model,
                                   std::string_view client) const {
  const Spec* spec = Lookup(slug);
  if (spec != nullptr && spec->TierA) return TierADisabled(slug);
  if (spec != nullptr) {
    std::shared_lock lock(mu_);
    auto it = configs_.find(slug);
    if (it != configs_.end() && it->second.Enabled) {
      const Config& c = it->second;
      Hop hop;
      hop.Provider = std::string(slug);
      hop.Model = std::string(model);
      hop.Format = UpstreamFormat(slug, client);
      hop.BaseURL = c.BaseURL;
      hop.Tier = c.Tier;
      hop.Local = spec->Local;
      hop.DailyRequestCap = c.DailyRequestCap;
      hop.MonthlyRequestCap = c.MonthlyRequestCap;
      return hop;
    }
  }
  return NewError(503, "NO_ROUTE", "provider " + std::string(slug) + " is not enabled");
}

base::Result<std::vector<Hop>> Registry::Resolve(const base::Context& /*ctx*/,
                                                 const Route& route) const {
  // The Tier A check comes first, so "chatgpt/x" is refused even when an enabled provider lists
  // that exact name.
  if (auto slug = TierAFor(route.Model)) return TierADisabled(*slug);
  // Enabled() returns copies and releases its lock; HopFor then takes the shared lock again for
  // its own read.
  for (const Config& c : Enabled()) {
    // Matching is exact; a model listed by both openai and openrouter goes to openai, and only
    // that one hop is returned.
    if (std::find(c.Models.begin(), c.Models.end(), route.Model) == c.Models.end()) continue;
    auto hop = HopFor(c.Slug, route.Model, route.Client);
    if (!hop.ok()) return hop.error();
    return std::vector<Hop>{std::move(hop).value()};
  }
  return NewError(503, "NO_ROUTE", "no enabled provider serves this model");
}

}  // namespace provider
