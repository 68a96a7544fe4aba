// Routing: the routing-profile store, the per-provider request counter and the
// router that turns a client request into the ordered upstream hops to try.
//
// Thread safety: Store and Counter guard themselves and may be shared by every
// request and management thread. Router holds no lock of its own; its fields are
// set once at start-up, before it is shared, and never changed afterwards.
#ifndef PLEXMOOR_ROUTING_ROUTING_H_
#define PLEXMOOR_ROUTING_ROUTING_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "provider/provider.h"
#include "translate/translate.h"

namespace routing {

// Limits of the profile store.
inline constexpr std::size_t kMaxProfiles = 256;
inline constexpr std::size_t kMaxHops = 16;
inline constexpr std::size_t kMaxIDLen = 128;
inline constexpr std::size_t kMaxModelLen = 256;

// Routing reasons of a Decision.
inline constexpr std::string_view kReasonProfileOrder = "profile_order";
inline constexpr std::string_view kReasonBudgetHeadroom = "budget_headroom";
inline constexpr std::string_view kReasonModelLookup = "model_lookup";

// Reasons FallbackBlock gives.
inline constexpr std::string_view kBlockFallbackOff = "fallback_off";
inline constexpr std::string_view kBlockRouteDisabled = "route_disabled";
inline constexpr std::string_view kBlockDailyCap = "daily_cap";
inline constexpr std::string_view kBlockMonthlyCap = "monthly_cap";

// One stored hop of a profile (not a resolved provider::Hop).
struct Hop {
  std::string CapacityPlan;  // plan whose headroom may promote this hop; not checked
  std::string Provider;
  std::string Model;
  std::string Tier;  // "included", "payg" or "local"
  bool AllowPaidFallback = false;

  bool operator==(const Hop&) const = default;
};

// Which hops serve a scope ("global", or "project:", "workflow:", "role:" or
// "request:" followed by an id), in order.
struct Profile {
  std::string Scope;
  std::vector<Hop> Hops;

  bool operator==(const Profile&) const = default;
};

// Persists the whole profile list; the ledger implements it.
class ProfileSaver {
 public:
  virtual ~ProfileSaver() = default;
  // Replaces every stored profile with `profiles` at once.
  virtual base::Error SaveRoutingProfiles(const base::Context& ctx,
                                          const std::vector<Profile>& profiles) = 0;
};

// The routing profiles in memory. Every profile handed in or out is a copy.
class Store {
 public:
  Store() = default;  // empty, no saver
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Attaches the saver that Replace writes through. The saver is not owned and must
  // outlive the store; null detaches it.
  void SetSaver(ProfileSaver* saver);

  // Validates the whole list, writes it through the saver (when one is set) and only
  // then replaces the profiles in memory. Returns the stored list, or a
  // provider::Error (400 for invalid input, 500 when the saver failed); on failure
  // the store is unchanged. An empty list removes every profile.
  base::Result<std::vector<Profile>> Replace(std::vector<Profile> profiles);

  // Restores profiles without calling the saver: keeps every valid profile up to the
  // limit and returns one error listing the skipped ones, one per line, or ok().
  base::Error Load(std::vector<Profile> profiles);

  // All profiles in stored order.
  std::vector<Profile> List() const;

  // The most specific profile for the scope: request, role, workflow, project, then
  // "global". The run id is never matched.
  std::optional<Profile> Match(const translate::Scope& scope) const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<Profile> profiles_;
  std::unordered_map<std::string, std::size_t> index_;
  ProfileSaver* saver_ = nullptr;
};

// The checks the store applies; exposed for callers that validate ahead of a store.
// Each returns a provider::Error 400 "BAD_REQUEST", or ok().
base::Error ValidScope(std::string_view scope);
base::Error ValidProfile(const Profile& profile);

// JSON forms (the management API's profiles and the ledger's stored hops). Hops
// write "capacity_plan" only when set.
void WriteHop(base::json::Writer& w, const Hop& hop);
void WriteProfile(base::json::Writer& w, const Profile& profile);
void WriteProfiles(base::json::Writer& w, const std::vector<Profile>& profiles);
// A JSON array of hops, "[]" when there are none.
std::string HopsJSON(const std::vector<Hop>& hops);
// Readers with the gateway's JSON rules: member names match without regard to
// case, null reads as absent, a wrong JSON type fails.
base::Result<Hop> ReadHop(const base::json::Value& v);
base::Result<Profile> ReadProfile(const base::json::Value& v);
// An array of profiles or hops; null reads as an empty list.
base::Result<std::vector<Profile>> ReadProfiles(const base::json::Value& v);
base::Result<std::vector<Hop>> ReadHops(const base::json::Value& v);
// Parses a whole JSON text holding an array of hops (the ledger's stored form).
base::Result<std::vector<Hop>> ParseHops(std::string_view json);

// Requests of one provider in the current UTC day and month.
struct RequestCounts {
  std::int64_t Daily = 0;
  std::int64_t Monthly = 0;
};

// Upstream exchanges per provider, per UTC day and month, in memory only. Counts
// start at zero with every process and roll over lazily when a provider is next
// counted or read in a new day or month.
class Counter {
 public:
  Counter() = default;
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  void Add(std::string_view slug, base::Time t);
  RequestCounts Count(std::string_view slug, base::Time t);

 private:
  struct periodCount {
    std::string day;    // "2026-03-07"
    std::string month;  // "2026-03"
    std::int64_t daily = 0;
    std::int64_t monthly = 0;
  };
  // The slug's count, created or rolled over for t. Caller holds mu_.
  periodCount& roll(std::string_view slug, base::Time t);

  std::mutex mu_;
  std::map<std::string, periodCount, std::less<>> counts_;
};

// Sends one attempt upstream; provider::Executor implements it.
using Sender = provider::Sender;

// The router's answer for one request.
struct Decision {
  std::vector<provider::Hop> Hops;  // in the order to try
  std::string Scope;                // matched profile's scope; empty for a model lookup
  std::string Reason;               // "profile_order", "budget_headroom" or "model_lookup"
  double Headroom = 0;              // score of the hop now first, when measured
  bool HeadroomKnown = false;       // the first profile hop's headroom was measured
};

// Whether a key is held for a provider slug.
using HasCredentialFunc = std::function<bool(std::string_view slug)>;
// The plan headroom score of (provider, tier, plan) at a time; nullopt when it could
// not be measured. Must not fail.
using HeadroomFunc = std::function<std::optional<double>(
    const base::Context& ctx, std::string_view provider, std::string_view tier,
    std::string_view plan, base::Time now)>;

// Decides hops, counts sent requests and gates fallback after an upstream 429.
class Router {
 public:
  // A router over registry and sender, with the system clock and a new counter; the
  // caller sets Profiles, Headroom and HasCredential before sharing it. Neither
  // pointer is owned; both must outlive the router.
  Router(const provider::Registry* registry, routing::Sender* sender);

  // Absent: every provider counts as holding a key.
  HasCredentialFunc HasCredential;
  // Absent: no hop is measured, so none is promoted.
  HeadroomFunc Headroom;
  const provider::Registry* Registry;
  routing::Sender* Sender;
  const Store* Profiles = nullptr;  // not owned; absent means no profile ever matches
  std::shared_ptr<Counter> Counts;
  base::NowFunc Now;  // absent: the system clock

  // The ordered hops for a route, from the matching profile (a later hop with more
  // plan headroom may move to the front) or from a model lookup in the registry.
  // Errors are provider::Errors.
  base::Result<Decision> Decide(const base::Context& ctx, const provider::Route& route) const;
  // The hops of Decide.
  base::Result<std::vector<provider::Hop>> Resolve(const base::Context& ctx,
                                                   const provider::Route& route) const;
  // Sends through the sender and counts every exchange that returns an answer,
  // whatever its status; failures are not counted.
  base::Result<provider::Response> Send(const base::Context& ctx, const provider::Hop& hop,
                                        std::string body, bool stream) const;
  // Why fallback to this hop is blocked ("fallback_off", "route_disabled",
  // "daily_cap", "monthly_cap"), or empty when it is allowed.
  std::string FallbackBlock(const provider::Hop& hop) const;
  bool AllowFallback(const provider::Hop& hop) const { return FallbackBlock(hop).empty(); }
  // The registry's enabled configurations.
  std::vector<provider::Config> Enabled() const;

  // The credential test as the router applies it: true when HasCredential is absent.
  bool HasKey(std::string_view slug) const;

 private:
  base::Time Clock() const;
};

}  // namespace routing

#endif  // PLEXMOOR_ROUTING_ROUTING_H_
