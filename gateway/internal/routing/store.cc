/*
 * Validates routing profiles and keeps them in memory, indexed by scope. Replace checks the whole
 * list and rejects duplicate scopes before it takes the lock. It then writes through the saver
 * under the exclusive lock and swaps in the list and index together. Load keeps the valid rows and
 * collects errors for the rest instead of refusing the list. Match builds its candidate keys from
 * most to least specific and returns a copy of the first stored one under a shared lock; index_
 * maps each scope to its position in profiles_.
 */
#include <mutex>
#include <shared_mutex>
#include <unordered_set>
#include <utility>

#include "routing/routing.h"

namespace routing {
namespace {

// Per the tests, the resulting error text is "BAD_REQUEST: " followed by the message.
base::Error BadRequest(std::string message) {
  return provider::NewError(400, "BAD_REQUEST", std::move(message));
}

// The hop check's message, or empty when the hop is valid.
std::string hopProblem(const Hop& hop) {
  // The provider is checked first, so a hop whose provider and model are both bad reports only the
  // provider.
  if (provider::Lookup(hop.Provider) == nullptr) {
    return "unknown provider " + base::Quote(hop.Provider);
  }
  // An overlong model gets the same message as an empty one; a model of 257 bytes reads "model is
  // required".
  if (hop.Model.empty() || hop.Model.size() > kMaxModelLen) return "model is required";
  // The comparison is case-sensitive, so "PAYG" fails.
  if (hop.Tier != "included" && hop.Tier != "payg" && hop.Tier != "local") {
    return "tier must be included, payg, or local";
  }
  return "";
}

// No errors gives ok(). A single error is returned as it is, keeping its type. Several errors are
// joined one per line.
base::Error joinErrors(const std::vector<base::Error>& errs) {
  if (errs.empty()) return base::Error();
  if (errs.size() == 1) return errs.front();
  std::string text;
  for (const base::Error& e : errs) {
    if (!text.empty()) text += '\n';
    text += e.text();
  }
  // Keeps the first error reachable for sentinel and type tests.
  return base::Error::Wrap(std::move(text), errs.front());
}

}  // namespace

base::Error ValidScope(std::string_view scope) {
  if (scope == "global") return base::Error();
  // The split is at the first colon only, so an id may itself hold colons:
  // "project:/work/app:main" gives kind "project" and id "/work/app:main".
  const std::size_t colon = scope.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view kind = scope.substr(0, colon);
    const std::string_view id = scope.substr(colon + 1);
    if ((kind == "project" || kind == "workflow" || kind == "role" || kind == "request") &&
        !id.empty() && id.size() <= kMaxIDLen) {
      return base::Error();
    }
  }
  // "global:x" lands here, because "global" is not one of the kinds that take an id.
  return BadRequest(
      "scope must be global, project:<id>, workflow:<id>, role:<id>, or request:<id>");
}

// The checks run in order: scope, hop count, then each hop from index 0. The first failure is
// returned.
base::Error ValidProfile(const Profile& profile) {
  if (base::Error err = ValidScope(profile.Scope); !err.ok()) return err;
  if (profile.Hops.empty() || profile.Hops.size() > kMaxHops) {
    return BadRequest("profile " + base::Quote(profile.Scope) + " needs 1 to " +
                      std::to_string(kMaxHops) + " hops");
  }
  for (std::size_t i = 0; i < profile.Hops.size(); ++i) {
    std::string problem = hopProblem(profile.Hops[i]);
    if (!problem.empty()) {
      return BadRequest("profile " + base::Quote(profile.Scope) + " hop " + std::to_string(i) +
                        ": " + problem);
    }
  }
  return base::Error();
}

void Store::SetSaver(ProfileSaver* saver) {
  std::unique_lock lock(mu_);
  saver_ = saver;
}

base::Result<std::vector<Profile>> Store::Replace(std::vector<Profile> profiles) {
  // The count is checked before any profile is validated.
  if (profiles.size() > kMaxProfiles) {
    return BadRequest("at most " + std::to_string(kMaxProfiles) + " profiles");
  }
  std::unordered_map<std::string, std::size_t> index;
  // The loop stops at the first invalid profile or repeated scope. The index it builds replaces
  // index_ only when the whole list passes.
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    if (base::Error err = ValidProfile(profiles[i]); !err.ok()) return err;
    if (!index.emplace(profiles[i].Scope, i).second) {
      return BadRequest("scope " + base::Quote(profiles[i].Scope) + " appears more than once");
    }
  }

  // The lock spans the save so no request routes by profiles the ledger lacks.
  std::unique_lock lock(mu_);
  if (saver_ != nullptr) {
    // The saver gets a background context with no deadline. The exclusive lock is held throughout,
    // so readers block for as long as the save takes.
    base::Error err = saver_->SaveRoutingProfiles(base::Context::Background(), profiles);
    // The saver's own error text is dropped. profiles_ and index_ are assigned only below, so a
    // failed save leaves the store as it was.
    if (!err.ok()) return provider::NewError(500, "INTERNAL", "could not store routing profiles");
  }
  // This is a copy rather than a move, because the same list is also returned to the caller.
  profiles_ = profiles;
  index_ = std::move(index);
  return profiles;
}

// Load never calls the saver. It always replaces the store, so a list in which every row fails
// leaves the store empty.
base::Error Store::Load(std::vector<Profile> profiles) {
  std::vector<Profile> kept;
  std::unordered_map<std::string, std::size_t> index;
  std::vector<base::Error> errs;
  for (Profile& p : profiles) {
    const std::string prefix = "profile " + base::Quote(p.Scope) + ": ";
    // Only kept rows count toward the limit, so invalid and repeated rows take no slot.
    if (kept.size() >= kMaxProfiles) {
      errs.push_back(
          base::Error::New(prefix + "more than " + std::to_string(kMaxProfiles) + " profiles"));
    } else if (base::Error err = ValidProfile(p); !err.ok()) {
      // Wrapping keeps the provider::Error reachable as the cause while prefixing the scope.
      errs.push_back(base::Error::Wrap(prefix + err.text(), err));
    } else if (index.count(p.Scope) != 0) {
      errs.push_back(base::Error::New(prefix + "scope appears more than once"));
    } else {
      index.emplace(p.Scope, kept.size());
      kept.push_back(std::move(p));
    }
  }
  {
    // Validation runs without the lock; only the swap of list and index is done under it.
    std::unique_lock lock(mu_);
    profiles_ = std::move(kept);
    index_ = std::move(index);
  }
  return joinErrors(errs);
}

std::vector<Profile> Store::List() const {
  std::shared_lock lock(mu_);
  return profiles_;
}

std::optional<Profile> Store::Match(const translate::Scope& scope) const {
  // The keys are built before the lock is taken. RunID is never used. For a scope with role
  // "nobody" and project "p", "role:nobody" misses and "project:p" matches.
  std::vector<std::string> keys;
  keys.reserve(5);
  if (!scope.Request.empty()) keys.push_back("request:" + scope.Request);
  if (!scope.Role.empty()) keys.push_back("role:" + scope.Role);
  if (!scope.Workflow.empty()) keys.push_back("workflow:" + scope.Workflow);
  if (!scope.Project.empty()) keys.push_back("project:" + scope.Project);
  keys.push_back("global");

  std::shared_lock lock(mu_);
  for (const std::string& key : keys) {
    auto it = index_.find(key);
    // The returned profile is a copy, so callers cannot change the stored one.
    if (it != index_.end()) return profiles_[it->second];
  }
  return std::nullopt;
}

}  // namespace routing
