/*
 * Backs a settings screen for gateway providers and routing profiles. It keeps one config per
 * catalog row, a draft of the selected row, and the hops of the profile whose scope is being
 * edited. reload() tries the live store first, then the saved reader, and falls back to empty
 * lists. apply() then merges the result into catalog order and rebuilds the draft and the hops.
 * All changes to state go through assign or mutate with a field name. save() checks the caps,
 * sends the provider update, writes and pushes any typed key, then replaces the whole profile
 * list. status_ tells which of those steps failed.
 */
#include "PlexmoorCore/connections_settings_model.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "PlexmoorCore/error_text.h"
#include "PlexmoorCore/hashing.h"
#include "PlexmoorCore/keychain_item.h"
#include "PlexmoorCore/stored_keys.h"
#include "PlexmoorCore/white_space.h"

namespace PlexmoorCore {
namespace {

// Limit on the part of a scope after the colon.
constexpr std::size_t kMaxScopeKeyBytes = 128;

// "global", or a kind, a colon and a key of 1 to 128 bytes. The kind is what precedes the
// first colon, so a scope that starts with a colon has no kind and is refused here rather
// than by the gateway after the provider update was stored.
bool validScope(std::string_view scope) {
  if (scope == RoutingProfile::globalScope) return true;
  const std::size_t colon = scope.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view kind = scope.substr(0, colon);
  const std::string_view key = scope.substr(colon + 1);
  // Example: "role:reviewer" gives kind "role" and an 8-byte key, so it is valid. "role:" has an
  // empty key and "team:x" an unknown kind; both are refused.
  const bool knownKind =
      kind == "project" || kind == "workflow" || kind == "role" || kind == "request";
  return knownKind && !key.empty() && key.size() <= kMaxScopeKeyBytes;
}

bool isTierASlug(std::string_view slug) {
  const auto& all = TierAProvider::all();
  return std::any_of(all.begin(), all.end(),
                     [&](const TierAProvider& p) { return p.slug == slug; });
}

// The separator goes only between parts; an empty vector gives "".
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

}  // namespace

// The saved and unavailable texts include the reason from reload(). The return after the switch
// covers a kind value outside the listed cases.
std::string SettingsModel::Source::description() const {
  switch (kind) {
    case Case::saved:
      return "Gateway not reachable (" + reason +
             "). Showing the configuration saved in the ledger, if any. Start the gateway to "
             "change it.";
    case Case::unavailable:
      return "Gateway not reachable and no saved configuration could be read (" + reason + ").";
    case Case::notLoaded:
      return "Not loaded";
    case Case::gateway:
      return "Live from the gateway socket";
  }
  return "Not loaded";
}

// Pieces are separated by commas or white space, and repeats keep their first position. "a, b, a"
// gives {a, b}, and "m1 m2" gives two models.
std::vector<std::string> SettingsModel::ProviderDraft::modelList() const {
  std::vector<std::string> list;
  std::unordered_set<std::string_view> seen;
  for (std::string_view piece : splitAtWhiteSpace(models, ',')) {
    if (seen.insert(piece).second) list.emplace_back(piece);
  }
  return list;
}

// Lists are joined with ", " and caps are written as decimal text, so cap() and modelList() read
// them back. The key stays empty.
SettingsModel::ProviderDraft SettingsModel::ProviderDraft::from(const ProviderConfig& config) {
  ProviderDraft draft;
  draft.slug = config.slug;
  draft.enabled = config.enabled;
  draft.baseURL = config.baseURL;
  draft.tier = config.tier;
  draft.models = joined(config.models, ", ");
  draft.dailyCap = std::to_string(config.dailyRequestCap);
  draft.monthlyCap = std::to_string(config.monthlyRequestCap);
  return draft;
}

// providers_ starts with one unconfigured entry per catalog row, so the model can be shown before
// reload(). front() needs a non-empty catalog.
SettingsModel::SettingsModel(std::shared_ptr<GatewayConfigStoring> store,
                             std::unique_ptr<SavedConfigReading> saved,
                             std::shared_ptr<KeychainStoring> keychain)
    : catalog_(ProviderCatalog::editable()),
      tier_a_providers_(TierAProvider::all()),
      store_(std::move(store)),
      saved_(std::move(saved)),
      keychain_(std::move(keychain)) {
  for (const CatalogProvider& row : catalog_) providers_.push_back(row.unconfigured());
  selected_slug_ = catalog_.front().slug;
  draft_ = ProviderDraft::from(providers_.front());
}

// The slug is forced back after the caller's edit, so an edit cannot retarget the draft.
void SettingsModel::editDraft(const std::function<void(ProviderDraft&)>& edit) {
  mutate(draft_, "draft", [&](ProviderDraft& draft) {
    edit(draft);
    // A key typed here must only ever reach the selected provider's Keychain account.
    draft.slug = selected_slug_;
  });
}

void SettingsModel::setScopeInput(std::string text) {
  mutate(scope_input_, "scopeInput", [&](std::string& input) { input = std::move(text); });
}

// Falls back to the first row when the selected slug is not in the catalog.
const CatalogProvider& SettingsModel::selectedProvider() const {
  for (const CatalogProvider& row : catalog_) {
    if (row.slug == selected_slug_) return row;
  }
  return catalog_.front();
}

// Copies providers_ and lays the draft's pending edits over its row, so choices and summaries show
// unsaved values. A cap that does not parse leaves the stored cap. The base URL is not laid over.
std::vector<ProviderConfig> SettingsModel::effectiveProviders() const {
  std::vector<ProviderConfig> out = providers_;
  for (ProviderConfig& config : out) {
    if (config.slug != draft_.slug) continue;
    config.enabled = draft_.enabled;
    config.tier = draft_.tier;
    config.models = draft_.modelList();
    if (auto daily = cap(draft_.dailyCap)) config.dailyRequestCap = *daily;
    if (auto monthly = cap(draft_.monthlyCap)) config.monthlyRequestCap = *monthly;
  }
  return out;
}

// Returns a copy taken from the temporary effective list, so moving out of the element is fine.
std::optional<ProviderConfig> SettingsModel::config(std::string_view slug) const {
  for (ProviderConfig& config : effectiveProviders()) {
    if (config.slug == slug) return std::move(config);
  }
  return std::nullopt;
}

// An empty tier field stands for the catalog row's default tier.
std::string SettingsModel::draftUpdateTier() const {
  if (!draft_.tier.empty()) return draft_.tier;
  return selectedProvider().defaultTier();
}

std::string SettingsModel::hopTier(const ProviderConfig& config) const {
  // A cleared tier field is sent as the row's default, so hops must carry that too: the
  // gateway refuses a hop with an empty tier.
  return config.slug == draft_.slug ? draftUpdateTier() : config.tier;
}

// Disabled and tier-A providers give no choices. Each listed model becomes one choice, tagged with
// the tier a save would send.
std::vector<SettingsModel::ModelChoice> SettingsModel::modelChoices() const {
  std::vector<ModelChoice> choices;
  for (const ProviderConfig& config : effectiveProviders()) {
    if (!config.enabled || config.tierA) continue;
    const std::string tier = hopTier(config);
    for (const std::string& model : config.models) choices.push_back({config.slug, model, tier});
  }
  return choices;
}

// A cap of 0 means no cap.
std::string SettingsModel::capText(std::int64_t cap) {
  return cap == 0 ? "0 (no cap)" : std::to_string(cap);
}

// Parses cap text. Surrounding spaces and tabs are trimmed, empty text means 0, and one sign is
// allowed, but only 0 may be negative. " 50 " gives 50 and "-0" gives 0, while "-5", "1e3" and
// "1.5" give nullopt.
std::optional<std::int64_t> SettingsModel::cap(std::string_view text) {
  text = trimmingSpacesAndTabs(text);
  if (text.empty()) return 0;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  // from_chars reports an error for values above INT64_MAX, such as "9223372036854775808", so
  // those give nullopt.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (negative && value != 0) return std::nullopt;
  return value;
}

// Both reads from the live store must succeed before anything is applied. If profiles() throws
// after providers() worked, reload falls back and keeps the error text as `reason`.
void SettingsModel::reload() {
  std::string reason;
  try {
    std::vector<ProviderConfig> providers = store_->providers();
    std::vector<RoutingProfile> profiles = store_->profiles();
    assign(source_, Source::gateway(), "source");
    apply(providers, profiles);
    return;
  } catch (...) {
    reason = currentErrorText();
  }
  // With no saved reader the screen shows empty lists and the unavailable reason.
  if (saved_ == nullptr) {
    assign(source_, Source::unavailable(reason), "source");
    apply({}, {});
    return;
  }
  try {
    std::vector<ProviderConfig> providers = saved_->savedProviders();
    std::vector<RoutingProfile> profiles = saved_->savedProfiles();
    assign(source_, Source::saved(reason), "source");
    apply(providers, profiles);
  } catch (...) {
    // Both failures are kept in the text, joined by "; ".
    assign(source_, Source::unavailable(reason + "; " + currentErrorText()), "source");
    apply({}, {});
  }
}

// bySlug points into `providers`, so it is used only inside this call. With a duplicate slug the
// last one wins, and slugs not in the catalog are dropped. Empty tier and base URL take the
// catalog defaults.
void SettingsModel::apply(const std::vector<ProviderConfig>& providers,
                          const std::vector<RoutingProfile>& profiles) {
  std::unordered_map<std::string, const ProviderConfig*> bySlug;
  for (const ProviderConfig& config : providers) bySlug.insert_or_assign(config.slug, &config);
  std::vector<ProviderConfig> shown;
  for (const CatalogProvider& row : catalog_) {
    auto it = bySlug.find(row.slug);
    ProviderConfig config = it != bySlug.end() ? *it->second : row.unconfigured();
    if (config.tier.empty()) config.tier = row.defaultTier();
    if (config.baseURL.empty()) config.baseURL = row.defaultBaseURL;
    shown.push_back(std::move(config));
  }
  assign(providers_, std::move(shown), "providers");
  assign(loaded_profiles_, profiles, "loadedProfiles");
  loadProfile(loaded_profiles_);
  // Only the first load picks the first enabled provider; later reloads keep the user's selection.
  if (!has_loaded_) {
    for (const ProviderConfig& config : providers_) {
      if (config.enabled) {
        assign(selected_slug_, config.slug, "selectedSlug");
        break;
      }
    }
    assign(has_loaded_, true, "hasLoaded");
  }
  // true keeps a key typed for the still-selected provider across a reload.
  resetDraft(true);
}

void SettingsModel::resetDraft(bool keepKey) {
  // The key is kept only when the draft belongs to the selected provider, so a typed key never
  // carries over to another row.
  std::string kept = keepKey && draft_.slug == selected_slug_ ? draft_.key : std::string();
  ProviderDraft draft;
  auto it = std::find_if(providers_.begin(), providers_.end(),
                         [&](const ProviderConfig& c) { return c.slug == selected_slug_; });
  draft = ProviderDraft::from(it != providers_.end() ? *it : selectedProvider().unconfigured());
  draft.key = std::move(kept);
  assign(draft_, std::move(draft), "draft");
}

void SettingsModel::selectProvider(const std::string& slug) {
  const bool known = std::any_of(catalog_.begin(), catalog_.end(),
                                 [&](const CatalogProvider& row) { return row.slug == slug; });
  // Reselecting the current provider is a no-op, so its unsaved draft edits survive.
  if (!known || slug == selected_slug_) return;
  assign(selected_slug_, slug, "selectedSlug");
  resetDraft(false);
}

void SettingsModel::setKeyStatus(const std::string& slug, KeyStatus status) {
  mutate(key_status_, "keyStatus", [&](std::map<std::string, KeyStatus>& map) {
    map.insert_or_assign(slug, std::move(status));
  });
}

// Needs a live gateway. Sends the stored key of each non-local catalog row through
// store_->pushKey, records each row's status, and counts the rows that ended as pushed.
void SettingsModel::pushStoredSecrets() {
  if (!isLive()) {
    assign(status_, Status::failed("The gateway is not reachable, so no key was sent."), "status");
    return;
  }
  std::vector<std::string> slugs;
  for (const CatalogProvider& row : catalog_) {
    if (!row.isLocal) slugs.push_back(row.slug);
  }
  std::map<std::string, KeyStatus> statuses = StoredKeys::push(
      slugs, *keychain_,
      [this](const std::string& key, const std::string& slug) { store_->pushKey(key, slug); });
  const auto sent = std::count_if(statuses.begin(), statuses.end(), [](const auto& entry) {
    return entry.second.kind() == KeyStatus::Case::pushed;
  });
  mutate(key_status_, "keyStatus", [&](std::map<std::string, KeyStatus>& map) {
    for (auto& [slug, status] : statuses) map.insert_or_assign(slug, std::move(status));
  });
  // The reload refreshes hasKey. The message is set after it; the reload path shown never assigns
  // status_.
  reload();
  assign(status_,
         Status::info("Sent " + std::to_string(sent) + " saved key" + (sent == 1 ? "" : "s") +
                      " from the Keychain to the gateway."),
         "status");
}

// The first profile whose scope matches editing_scope_ gives the hops and its position; all others
// keep their order. Later profiles with the same scope go to neither list, so a save drops them.
// Example: [role:x, global, project:y] while editing global gives index 1 and others [role:x,
// project:y]. With no match, index is 0 and hops is empty.
void SettingsModel::loadProfile(const std::vector<RoutingProfile>& profiles) {
  std::size_t index = 0;
  std::vector<RoutingHop> hops;
  std::vector<RoutingProfile> others;
  bool found = false;
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    if (profiles[i].scope == editing_scope_) {
      if (!found) {
        found = true;
        index = i;
        hops = profiles[i].hops;
      }
    } else {
      others.push_back(profiles[i]);
    }
  }
  assign(profile_index_, index, "profileIndex");
  assign(hops_, std::move(hops), "hops");
  assign(other_profiles_, std::move(others), "otherProfiles");
}

void SettingsModel::openScope() {
  // The input is trimmed first. An invalid scope only sets the status and leaves the scope being
  // edited unchanged.
  const std::string_view scope = trimmingWhiteSpace(scope_input_);
  if (!validScope(scope)) {
    assign(status_, Status::failed("Use global or a scope such as role:gateway-agent."), "status");
    return;
  }
  assign(editing_scope_, std::string(scope), "editingScope");
  // Switching scope reloads hops from the last loaded profiles, discarding unsaved hop edits.
  loadProfile(loaded_profiles_);
}

void SettingsModel::selectPrimaryModel(const std::string& choiceID) {
  std::vector<ModelChoice> choices = modelChoices();
  auto choice = std::find_if(choices.begin(), choices.end(),
                             [&](const ModelChoice& c) { return c.id() == choiceID; });
  // An id that matches no current choice, for example a model just removed from the draft, is
  // ignored.
  if (choice == choices.end()) return;
  mutate(hops_, "hops", [&](std::vector<RoutingHop>& hops) {
    // The new primary inherits the old primary's paid-fallback flag. The same provider/model pair
    // is removed elsewhere in the list so it appears once, and any capacity plan it had is lost.
    const bool allow = !hops.empty() && hops.front().allowPaidFallback;
    std::erase_if(hops, [&](const RoutingHop& h) {
      return h.provider == choice->provider && h.model == choice->model;
    });
    hops.insert(hops.begin(),
                RoutingHop{choice->provider, choice->model, choice->tier, std::nullopt, allow});
  });
}

void SettingsModel::addFallbackHop(const std::string& choiceID) {
  std::vector<ModelChoice> choices = modelChoices();
  auto choice = std::find_if(choices.begin(), choices.end(),
                             [&](const ModelChoice& c) { return c.id() == choiceID; });
  if (choice == choices.end()) return;
  const bool present = std::any_of(hops_.begin(), hops_.end(), [&](const RoutingHop& h) {
    return h.provider == choice->provider && h.model == choice->model;
  });
  // A pair already in the list, including the primary, is not added twice.
  if (present) return;
  mutate(hops_, "hops", [&](std::vector<RoutingHop>& hops) {
    hops.push_back(RoutingHop{choice->provider, choice->model, choice->tier, std::nullopt, false});
  });
}

const RoutingHop* SettingsModel::hopAt(std::ptrdiff_t at) const {
  // Negative or past-the-end positions give nullptr, and the editing methods below do nothing for
  // them.
  if (at < 0 || static_cast<std::size_t>(at) >= hops_.size()) return nullptr;
  return &hops_[static_cast<std::size_t>(at)];
}

void SettingsModel::setCapacityPlan(const std::string& plan, std::ptrdiff_t at) {
  if (hopAt(at) == nullptr) return;
  mutate(hops_, "hops", [&](std::vector<RoutingHop>& hops) {
    auto& hop = hops[static_cast<std::size_t>(at)];
    // An empty plan clears the hop's capacity plan rather than storing "".
    hop.capacityPlan = plan.empty() ? std::nullopt : std::optional<std::string>(plan);
  });
}

void SettingsModel::removeHop(std::ptrdiff_t at) {
  if (hopAt(at) == nullptr) return;
  mutate(hops_, "hops", [&](std::vector<RoutingHop>& hops) { hops.erase(hops.begin() + at); });
}

void SettingsModel::setAllowPaidFallback(bool allow, std::ptrdiff_t at) {
  if (hopAt(at) == nullptr) return;
  mutate(hops_, "hops", [&](std::vector<RoutingHop>& hops) {
    hops[static_cast<std::size_t>(at)].allowPaidFallback = allow;
  });
}

std::optional<std::string> SettingsModel::primaryChoiceID() const {
  if (hops_.empty()) return std::nullopt;
  // Provider and model joined by a space.
  return hops_.front().provider + " " + hops_.front().model;
}

std::string SettingsModel::primaryModelTitle() const {
  if (hops_.empty()) return "none selected";
  return hops_.front().provider + "/" + hops_.front().model;
}

std::string SettingsModel::hopSummary(std::ptrdiff_t at) const {
  const RoutingHop* hop = hopAt(at);
  if (hop == nullptr) return "";
  std::vector<std::string> parts = {hop->provider + " " + hop->model, "tier " + hop->tier};
  // Tier-A hops show the disabled code instead of caps. Other providers show caps from the
  // effective list, so draft edits appear. A provider absent from that list shows only its model
  // and tier.
  if (isTierASlug(hop->provider)) {
    parts.emplace_back(TierAProvider::disabledCode);
  } else if (std::optional<ProviderConfig> config = this->config(hop->provider)) {
    parts.push_back("daily cap " + capText(config->dailyRequestCap));
    parts.push_back("monthly cap " + capText(config->monthlyRequestCap));
    if (!config->enabled) parts.emplace_back("provider disabled");
  }
  return joined(parts, ", ");
}

void SettingsModel::save() {
  if (!isLive()) {
    assign(status_, Status::failed("Start the gateway to save settings. Nothing was saved."),
           "status");
    return;
  }
  // Both caps are checked before anything is sent, so a bad cap leaves the gateway untouched.
  const std::optional<std::int64_t> daily = cap(draft_.dailyCap);
  if (!daily) {
    assign(
        status_,
        Status::failed("Daily request cap must be a whole number, 0 or more. Nothing was saved."),
        "status");
    return;
  }
  const std::optional<std::int64_t> monthly = cap(draft_.monthlyCap);
  if (!monthly) {
    assign(
        status_,
        Status::failed("Monthly request cap must be a whole number, 0 or more. Nothing was saved."),
        "status");
    return;
  }

  const CatalogProvider row = selectedProvider();
  const std::string& title = row.title;
  const std::string& slug = row.slug;
  // Kept as typed for redaction, which also covers the trimmed form.
  const std::string typedKey = draft_.key;
  const std::string key(trimmingWhiteSpace(typedKey));
  const std::string baseURL(trimmingWhiteSpace(draft_.baseURL));
  const ProviderUpdate update{
      slug,
      draft_.enabled,
      baseURL.empty() ? std::nullopt : std::optional<std::string>(baseURL),
      draftUpdateTier(),
      *daily,
      *monthly,
      draft_.modelList(),
  };

  try {
    // The provider update goes first; if it fails, no key is written and no profile is sent.
    store_->updateProvider(update);
  } catch (...) {
    assign(status_,
           Status::failed(title + " was not saved: " + redactingKey(currentErrorText(), typedKey)),
           "status");
    return;
  }

  std::string keyNote;
  // Local rows and an empty key skip the Keychain. A failed Keychain write keeps the typed key in
  // the draft for another try.
  if (!row.isLocal && !key.empty()) {
    const KeychainItem item = KeychainItem::provider(slug);
    bool written = false;
    try {
      keychain_->write(key, item.service, item.account);
      written = true;
    } catch (...) {
      setKeyStatus(slug, KeyStatus::failed("Keychain write failed (" +
                                           redactingKey(currentErrorText(), typedKey) + ")"));
    }
    if (written) {
      // The draft key is cleared once the Keychain holds it. A failed push still leaves it saved
      // there, and the status says so.
      mutate(draft_, "draft", [](ProviderDraft& draft) { draft.key.clear(); });
      try {
        store_->pushKey(key, slug);
        setKeyStatus(slug, KeyStatus::pushed());
      } catch (...) {
        setKeyStatus(slug, KeyStatus::savedPushFailed(redactingKey(currentErrorText(), typedKey)));
      }
    }
    // Each branch above has just set an entry for this slug, so at() finds one.
    keyNote = " Key: " + key_status_.at(slug).message() + ".";
  }

  // Hops are rewritten with the tiers a save sends, using the draft's tier for the selected row. A
  // hop whose provider has no entry, or an empty tier, keeps its own tier.
  std::unordered_map<std::string, std::string> tiers;
  for (const ProviderConfig& config : effectiveProviders()) {
    tiers.insert_or_assign(config.slug, hopTier(config));
  }
  std::vector<RoutingHop> hops = hops_;
  for (RoutingHop& hop : hops) {
    auto it = tiers.find(hop.provider);
    if (it != tiers.end() && !it->second.empty()) hop.tier = it->second;
  }
  assign(hops_, hops, "hops");

  std::vector<RoutingProfile> profiles = other_profiles_;
  // With no hops the edited scope is left out of the list, so the gateway's copy of it is removed.
  if (!hops.empty()) {
    const std::size_t at = std::min(profile_index_, profiles.size());
    profiles.insert(profiles.begin() + static_cast<std::ptrdiff_t>(at),
                    RoutingProfile{editing_scope_, hops});
  }
  try {
    store_->replaceProfiles(profiles);
  } catch (...) {
    // The provider update has already been stored, so the message says which part failed. The key
    // note is added at the end.
    assign(status_,
           Status::failed(title + " was saved, but the fallback profile was not: " +
                          redactingKey(currentErrorText(), typedKey) + "." + keyNote),
           "status");
    return;
  }

  reload();
  // If the reload fell back to the saved copy, the hops that were just sent are kept on screen.
  if (!isLive()) assign(hops_, hops, "hops");
  const std::size_t count = hops.size();
  assign(status_,
         Status::saved("Saved " + title + " and the " + editing_scope_ + " profile (" +
                       std::to_string(count) + " hop" + (count == 1 ? "" : "s") + ")." + keyNote),
         "status");
}

}  // namespace PlexmoorCore

std::size_t std::hash<PlexmoorCore::SettingsModel::ModelChoice>::operator()(
    const PlexmoorCore::SettingsModel::ModelChoice& choice) const noexcept {
  // Combines provider, model and tier in that order, starting from 0.
  std::size_t seed = 0;
  PlexmoorCore::hashCombine(seed, choice.provider);
  PlexmoorCore::hashCombine(seed, choice.model);
  PlexmoorCore::hashCombine(seed, choice.tier);
  return seed;
}
