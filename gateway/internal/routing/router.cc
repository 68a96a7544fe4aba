/*
 * Chooses the ordered provider hops for a request, and sends requests while counting them. Decide
 * either uses the registry's model lookup or builds hops from the profile matched by the request
 * scope; it may then move one later hop to the front when that hop's budget headroom beats the
 * first hop's. Send records each answered request in the shared Counter, and FallbackBlock checks
 * those counts against the registry's caps. Promotion in Decide therefore depends on what Send has
 * counted.
 */
#include <algorithm>
#include <optional>
#include <utility>

#include "routing/routing.h"

namespace routing {

Router::Router(const provider::Registry* registry, routing::Sender* sender)
    : Registry(registry), Sender(sender), Counts(std::make_shared<Counter>()) {}

// Now, when set, replaces base::Now, so counting and headroom all read one settable clock.
base::Time Router::Clock() const { return Now ? Now() : base::Now(); }

// With no HasCredential hook, every provider counts as having a key.
bool Router::HasKey(std::string_view slug) const { return !HasCredential || HasCredential(slug); }

base::Result<Decision> Router::Decide(const base::Context& ctx,
                                      const provider::Route& route) const {
  // Tier A models fail with 501 before any profile or registry lookup.
  if (std::optional<std::string_view> slug = provider::TierAFor(route.Model); slug.has_value()) {
    return provider::NewError(501, "TIER_A_DISABLED", "Tier A providers are disabled in this build",
                              std::string(*slug));
  }

  std::optional<Profile> profile;
  if (Profiles != nullptr) profile = Profiles->Match(route.Head.Scope);
  if (!profile.has_value()) {
    base::Result<std::vector<provider::Hop>> hops = Registry->Resolve(ctx, route);
    if (!hops.ok()) return hops.error();
    Decision d;
    d.Hops = std::move(hops).value();
    d.Reason = std::string(kReasonModelLookup);
    return d;
  }

  Decision d;
  d.Scope = profile->Scope;
  d.Reason = std::string(kReasonProfileOrder);
  const base::Time t = Clock();
  bool known = false;
  double best = 0;
  std::optional<std::size_t> candidate;

  for (std::size_t i = 0; i < profile->Hops.size(); ++i) {
    const Hop& h = profile->Hops[i];
    base::Result<provider::Hop> resolved = Registry->HopFor(h.Provider, h.Model, route.Client);
    if (!resolved.ok()) {
      // A first hop that does not resolve fails the whole decision, while later ones are dropped.
      // Output positions can therefore differ from profile positions.
      if (i == 0) return resolved.error();
      continue;
    }
    provider::Hop hop = std::move(resolved).value();
    // The resolved hop still carries its provider's configured tier here.
    const bool usable = (hop.Local || HasKey(h.Provider)) && hop.Tier == h.Tier;
    // The profile's tier and fallback flag replace the provider's. This must come after the usable
    // check, which compares the two tiers, and before FallbackBlock, which reads the hop's flag.
    hop.Tier = h.Tier;
    hop.AllowPaidFallback = h.AllowPaidFallback;

    if (Headroom && !h.CapacityPlan.empty() && usable) {
      std::optional<double> score = Headroom(ctx, h.Provider, h.Tier, h.CapacityPlan, t);
      // The first hop's score is the baseline; without one, known stays false and no later hop can
      // be promoted. A later hop must score strictly higher than the best so far, share the first
      // hop's tier and pass FallbackBlock. best then rises, so the highest score wins and a tie
      // keeps the earlier hop.
      if (i == 0) {
        known = score.has_value();
        best = score.value_or(0);
      } else if (known && score.has_value() && *score > best &&
                 h.Tier == profile->Hops.front().Tier && FallbackBlock(hop).empty()) {
        // The index into d.Hops, not i, because dropped hops shift positions.
        candidate = d.Hops.size();
        best = *score;
      }
    }
    d.Hops.push_back(std::move(hop));
  }

  if (candidate.has_value()) {
    auto it = d.Hops.begin() + static_cast<std::ptrdiff_t>(*candidate);
    // Moves the candidate to the front and shifts the hops before it back by one: with candidate
    // 2, [a, b, c] becomes [c, a, b].
    std::rotate(d.Hops.begin(), it, it + 1);
    d.Reason = std::string(kReasonBudgetHeadroom);
  }
  d.Headroom = best;
  d.HeadroomKnown = known;
  return d;
}

base::Result<std::vector<provider::Hop>> Router::Resolve(const base::Context& ctx,
                                                         const provider::Route& route) const {
  base::Result<Decision> d = Decide(ctx, route);
  if (!d.ok()) return d.error();
  return std::move(d).value().Hops;
}

base::Result<provider::Response> Router::Send(const base::Context& ctx, const provider::Hop& hop,
                                              std::string body, bool stream) const {
  base::Result<provider::Response> answer = Sender->Send(ctx, hop, std::move(body), stream);
  // Any answer counts, whatever its HTTP status; only a failed send goes uncounted.
  if (answer.ok()) Counts->Add(hop.Provider, Clock());
  return answer;
}

// Returns an empty string when paid fallback is allowed. Otherwise it returns the first reason
// found, checked in this order: flag off, provider unknown or disabled, daily cap, monthly cap.
// Caps come from the registry config, a cap of 0 means none, and a count equal to the cap already
// blocks: with a cap of 3, three sends give the daily cap reason.
std::string Router::FallbackBlock(const provider::Hop& hop) const {
  if (!hop.AllowPaidFallback) return std::string(kBlockFallbackOff);
  std::optional<provider::Config> cfg = Registry->Get(hop.Provider);
  if (!cfg.has_value() || !cfg->Enabled) return std::string(kBlockRouteDisabled);
  const RequestCounts c = Counts->Count(hop.Provider, Clock());
  if (cfg->DailyRequestCap > 0 && c.Daily >= cfg->DailyRequestCap) {
    return std::string(kBlockDailyCap);
  }
  if (cfg->MonthlyRequestCap > 0 && c.Monthly >= cfg->MonthlyRequestCap) {
    return std::string(kBlockMonthlyCap);
  }
  return "";
}

std::vector<provider::Config> Router::Enabled() const { return Registry->Enabled(); }

}  // namespace routing
