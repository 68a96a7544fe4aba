/*
 * Holds the fixed provider lists: API-key providers, subscription sign-in providers, and an
 * editable catalog that adds each API provider's default base plus a local Ollama row. Each list
 * is a static vector built once on first use and returned by reference. Lookups are linear scans
 * by exact slug. title() checks the editable catalog first, then the sign-in providers, and falls
 * back to the slug itself. KeyStatus::message turns a stored outcome, and its reason where there
 * is one, into the text shown for a provider.
 */
#include "PlexmoorCore/provider_catalog.h"

#include <utility>

#include "PlexmoorCore/hashing.h"

namespace PlexmoorCore {
namespace {

// Each API provider's public base; dashscope has none to offer, as its base depends on
// the account's region.
std::string defaultBase(std::string_view slug) {
  // A slug missing here, such as dashscope or any unknown one, gets an empty base.
  static constexpr std::pair<std::string_view, std::string_view> kBases[] = {
      {"anthropic", "https://api.anthropic.com"},
      {"openai", "https://api.openai.com/v1"},
      {"xai", "https://api.x.ai/v1"},
      {"gemini", "https://generativelanguage.googleapis.com"},
      {"kimi", "https://api.moonshot.ai/v1"},
      {"nvidia", "https://integrate.api.nvidia.com/v1"},
      {"openrouter", "https://openrouter.ai/api/v1"},
  };
  for (const auto& [s, base] : kBases) {
    if (s == slug) return std::string(base);
  }
  return std::string();
}

constexpr std::string_view kLocalBase = "http://127.0.0.1:11434/v1";

}  // namespace

const std::vector<TierCProvider>& TierCProvider::all() {
  // This order sets the order of the editable catalog and of the model's provider list, from
  // anthropic first to openrouter last.
  static const std::vector<TierCProvider> kAll = {
      {"anthropic", "Anthropic"}, {"openai", "OpenAI"},         {"xai", "xAI"},
      {"gemini", "Gemini"},       {"kimi", "Kimi (Moonshot)"},  {"dashscope", "DashScope (Qwen)"},
      {"nvidia", "NVIDIA"},       {"openrouter", "OpenRouter"},
  };
  return kAll;
}

const std::string& TierAProvider::disabledReason() {
  // Built once on first call, with disabledCode leading the text.
  static const std::string kReason =
      std::string(disabledCode) +
      ": subscription sign-in is not available in this version, and the gateway answers 501 "
      "for it.";
  return kReason;
}

const std::vector<TierAProvider>& TierAProvider::all() {
  static const std::vector<TierAProvider> kAll = {
      {"chatgpt", "ChatGPT"},
      {"xai-oauth", "xAI (Grok) sign-in"},
  };
  return kAll;
}

std::string CatalogProvider::defaultTier() const {
  // Local providers default to ProviderTier::local and every other one to ProviderTier::payg.
  return std::string(isLocal ? ProviderTier::local : ProviderTier::payg);
}

ProviderConfig CatalogProvider::unconfigured() const {
  // A disabled config at the catalog defaults; for dashscope the base URL stays empty.
  ProviderConfig c;
  c.slug = slug;
  c.enabled = false;
  c.baseURL = defaultBaseURL;
  c.tier = defaultTier();
  c.local = isLocal;
  return c;
}

const std::vector<CatalogProvider>& ProviderCatalog::editable() {
  // The lambda runs once, appending Ollama after the API providers, so Ollama is always the last
  // row.
  static const std::vector<CatalogProvider> kRows = [] {
    std::vector<CatalogProvider> rows;
    for (const TierCProvider& p : TierCProvider::all()) {
      rows.push_back({p.slug, p.title, defaultBase(p.slug), false});
    }
    // Ollama is the only row marked local.
    rows.push_back({"ollama", "Ollama (local)", std::string(kLocalBase), true});
    return rows;
  }();
  return kRows;
}

std::optional<CatalogProvider> ProviderCatalog::provider(std::string_view slug) {
  for (const CatalogProvider& row : editable()) {
    if (row.slug == slug) return row;
  }
  return std::nullopt;
}

std::string ProviderCatalog::title(std::string_view slug) {
  // Editable rows win over sign-in rows; an unknown slug comes back as itself, so the result is
  // never empty for a non-empty slug.
  if (std::optional<CatalogProvider> row = provider(slug)) return row->title;
  for (const TierAProvider& p : TierAProvider::all()) {
    if (p.slug == slug) return p.title;
  }
  return std::string(slug);
}

std::string KeyStatus::message() const {
  // Only the two failing cases carry a reason; the empty return below is reached only for a kind
  // outside these cases.
  switch (kind_) {
    case Case::savedPushFailed:
      return "Saved, but the gateway did not take it: " + reason_;
    case Case::failed:
      return "Not saved: " + reason_;
    case Case::pushed:
      return "Saved and sent to the gateway";
    case Case::savedGatewayStopped:
      return "Saved. Sent when the gateway starts";
  }
  return std::string();
}

}  // namespace PlexmoorCore

std::size_t std::hash<PlexmoorCore::TierCProvider>::operator()(
    const PlexmoorCore::TierCProvider& p) const noexcept {
  std::size_t seed = 0;
  PlexmoorCore::hashCombine(seed, p.slug);
  PlexmoorCore::hashCombine(seed, p.title);
  return seed;
}

std::size_t std::hash<PlexmoorCore::TierAProvider>::operator()(
    const PlexmoorCore::TierAProvider& p) const noexcept {
  std::size_t seed = 0;
  PlexmoorCore::hashCombine(seed, p.slug);
  PlexmoorCore::hashCombine(seed, p.title);
  return seed;
}

// isLocal and the default base are mixed in along with slug and title, so two rows that differ
// only in those still hash differently.
std::size_t std::hash<PlexmoorCore::CatalogProvider>::operator()(
    const PlexmoorCore::CatalogProvider& p) const noexcept {
  std::size_t seed = 0;
  PlexmoorCore::hashCombine(seed, p.slug);
  PlexmoorCore::hashCombine(seed, p.title);
  PlexmoorCore::hashCombine(seed, p.defaultBaseURL);
  PlexmoorCore::hashCombine(seed, p.isLocal);
  return seed;
}
