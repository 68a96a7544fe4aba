/*
 * Stores and reads the gateway's provider configuration and routing profiles in the ledger's
 * SQLite tables. Saves run their statements inside pool().Write, which hands the lambda a
 * connection. Reads take a lease from pool().Reader and step a prepared statement row by row into
 * a vector. Provider rows are upserted by slug, with the model list encoded as a string array.
 * Routing profiles are deleted and reinserted within one Write call; each scope is split at its
 * first colon into scope and scope key, and its hops are stored as JSON.
 */
#include "base/json.h"
#include "base/time.h"
#include "ledger/ledger.h"
#include "ledger/store.h"

namespace ledger {

using internal::Conn;
using internal::Stmt;
using internal::Wrapf;

// Models and the timestamp are encoded before the writer is taken, so the lambda only binds and
// runs. A slug conflict overwrites every other column, including updated_at from now(), so a save
// replaces the row rather than merging into it.
base::Error DB::SaveProviderConfig(const base::Context& ctx, const provider::Config& cfg) {
  const std::string models = internal::EncodeStringArray(cfg.Models);
  const std::string updated = base::FormatRFC3339(now());
  base::Error err = pool().Write(ctx, [&](Conn& c) -> base::Error {
    base::Result<Stmt> st = c.Prepare(
        "INSERT INTO provider_config (slug, enabled, base_url, tier, daily_request_cap, "
        "monthly_request_cap, models, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
        "ON CONFLICT(slug) DO UPDATE SET enabled = excluded.enabled, base_url = excluded.base_url, "
        "tier = excluded.tier, daily_request_cap = excluded.daily_request_cap, "
        "monthly_request_cap = excluded.monthly_request_cap, models = excluded.models, "
        "updated_at = excluded.updated_at");
    if (!st.ok()) return st.error();
    st->Bind(1, cfg.Slug)
        .Bind(2, cfg.Enabled)
        .Bind(3, cfg.BaseURL)
        .Bind(4, cfg.Tier)
        .Bind(5, cfg.DailyRequestCap)
        .Bind(6, cfg.MonthlyRequestCap)
        .Bind(7, models)
        .Bind(8, updated);
    return st->Run();
  });
  // Any failure, including a CHECK constraint such as a rejected tier, comes back prefixed "store
  // provider config: ".
  if (!err.ok()) return Wrapf("store provider config", err);
  return {};
}

// Rows come in slug order. One row whose models cannot be decoded fails the whole read, naming
// that slug, and no partial list is returned.
base::Result<std::vector<provider::Config>> DB::ProviderConfigs(const base::Context& ctx) {
  base::Result<internal::Lease> lease = pool().Reader(ctx);
  if (!lease.ok()) return Wrapf("read provider config", lease.error());
  base::Result<Stmt> st = (*lease)->Prepare(
      "SELECT slug, enabled, base_url, tier, daily_request_cap, monthly_request_cap, models "
      "FROM provider_config ORDER BY slug");
  if (!st.ok()) return Wrapf("read provider config", st.error());
  std::vector<provider::Config> out;
  for (;;) {
    base::Result<bool> row = st->Step();
    if (!row.ok()) return Wrapf("read provider config", row.error());
    if (!*row) break;
    provider::Config c;
    c.Slug = st->Text(0);
    c.Enabled = st->Int(1) != 0;
    c.BaseURL = st->Text(2);
    c.Tier = st->Text(3);
    c.DailyRequestCap = st->Int(4);
    c.MonthlyRequestCap = st->Int(5);
    if (base::Error err = internal::DecodeStringArray(st->TextView(6), &c.Models); !err.ok()) {
      return Wrapf("provider " + base::Quote(c.Slug) + " models", err);
    }
    out.push_back(std::move(c));
  }
  return out;
}

// All rows are deleted first, then each profile is inserted with its index as position, so the
// saved order round-trips. An empty vector clears the table.
base::Error DB::SaveRoutingProfiles(const base::Context& ctx,
                                    const std::vector<routing::Profile>& profiles) {
  const std::string now_text = base::FormatRFC3339(now());
  base::Error err = pool().Write(ctx, [&](Conn& c) -> base::Error {
    {
      base::Result<Stmt> del = c.Prepare("DELETE FROM routing_profile");
      if (!del.ok()) return Wrapf("store routing profiles", del.error());
      if (base::Error e = del->Run(); !e.ok()) return Wrapf("store routing profiles", e);
    }
    for (std::size_t i = 0; i < profiles.size(); ++i) {
      const routing::Profile& p = profiles[i];
      std::string_view scope = p.Scope;
      std::string_view key;
      // "role:a:b" splits into scope "role" and key "a:b". "global" has no colon, so its key stays
      // empty.
      if (std::size_t colon = scope.find(':'); colon != std::string_view::npos) {
        key = scope.substr(colon + 1);
        scope = scope.substr(0, colon);
      }
      base::Result<Stmt> st = c.Prepare(
          "INSERT INTO routing_profile (scope, scope_key, position, hops, updated_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5)");
      if (!st.ok()) return Wrapf("store routing profiles", st.error());
      st->Bind(1, scope)
          .Bind(2, key)
          .Bind(3, static_cast<std::int64_t>(i))
          .Bind(4, routing::HopsJSON(p.Hops))
          .Bind(5, now_text);
      if (base::Error e = st->Run(); !e.ok()) return Wrapf("store routing profiles", e);
    }
    return {};
  });
  // Each failing step already wraps its own error, so the result is passed through unchanged.
  return err;
}

base::Result<std::vector<routing::Profile>> DB::RoutingProfiles(const base::Context& ctx) {
  base::Result<internal::Lease> lease = pool().Reader(ctx);
  if (!lease.ok()) return Wrapf("read routing profiles", lease.error());
  base::Result<Stmt> st = (*lease)->Prepare(
      "SELECT scope, scope_key, hops FROM routing_profile ORDER BY position, scope, scope_key");
  if (!st.ok()) return Wrapf("read routing profiles", st.error());
  std::vector<routing::Profile> out;
  for (;;) {
    base::Result<bool> row = st->Step();
    if (!row.ok()) return Wrapf("read routing profiles", row.error());
    if (!*row) break;
    routing::Profile p;
    p.Scope = st->Text(0);
    std::string key = st->Text(1);
    // Rejoins scope and key: "project" with "/work/app" becomes "project:/work/app". Only "global"
    // with an empty key stays bare; any other scope gets a colon even when its key is empty.
    if (!(p.Scope == "global" && key.empty())) p.Scope += ":" + key;
    base::Result<std::vector<routing::Hop>> hops = routing::ParseHops(st->TextView(2));
    // Bad hops JSON fails the whole read, naming the rejoined scope.
    if (!hops.ok()) return Wrapf("profile " + base::Quote(p.Scope) + " hops", hops.error());
    p.Hops = std::move(*hops);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace ledger
