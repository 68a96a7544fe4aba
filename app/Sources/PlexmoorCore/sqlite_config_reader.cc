/*
 * Reads the gateway's saved provider configuration and routing profiles through
 * ReadOnlySQLite::readTable, with one connection per call. Each row is mapped to a record column
 * by column. NULL columns take defaults, and JSON columns that do not decode give empty lists
 * instead of failing the read.
 */
#include "PlexmoorCore/sqlite_config_reader.h"

#include <sqlite3.h>

#include <optional>

#include "PlexmoorCore/json_coding.h"
#include "PlexmoorCore/provider_catalog.h"
#include "PlexmoorCore/read_only_sqlite.h"

namespace PlexmoorCore {
namespace {

constexpr const char* kProvidersQuery =
    "SELECT slug, enabled, base_url, tier, daily_request_cap, monthly_request_cap, models\n"
    "FROM provider_config ORDER BY slug";
constexpr const char* kProfilesQuery =
    "SELECT scope, scope_key, hops FROM routing_profile ORDER BY position, scope, scope_key";

// A NULL column reads as ifNull, while stored empty text stays empty.
std::string text(sqlite3_stmt* stmt, int column, const char* ifNull = "") {
  return optionalColumnText(stmt, column).value_or(std::string(ifNull));
}

std::vector<std::string> decodeModels(const std::string& raw) {
  // A DecodingError, from the text itself or from one item that is not a string, empties the whole
  // list rather than dropping a single item.
  try {
    const boost::json::value v = json::parse(raw);
    std::vector<std::string> models;
    for (const boost::json::value& item : json::asArray(v, "models")) {
      models.push_back(json::asString(item, "model"));
    }
    return models;
  } catch (const DecodingError&) {
    return {};
  }
}

std::vector<RoutingHop> decodeHops(const std::string& raw) {
  try {
    return RoutingHop::decodeList(json::parse(raw));
  } catch (const DecodingError&) {
    return {};
  }
}

ProviderConfig providerRow(sqlite3_stmt* stmt) {
  ProviderConfig c;
  c.slug = text(stmt, 0);
  c.enabled = sqlite3_column_int64(stmt, 1) != 0;
  c.baseURL = text(stmt, 2);
  c.tier = text(stmt, 3);
  c.dailyRequestCap = sqlite3_column_int64(stmt, 4);
  c.monthlyRequestCap = sqlite3_column_int64(stmt, 5);
  c.models = decodeModels(text(stmt, 6, "[]"));
  // local follows the catalog, not the saved tier, so an unknown slug is never local.
  std::optional<CatalogProvider> row = ProviderCatalog::provider(c.slug);
  c.local = row && row->isLocal;
  c.tierA = false;
  c.hasKey = false;
  return c;
}

RoutingProfile profileRow(sqlite3_stmt* stmt) {
  RoutingProfile p;
  const std::string scope = text(stmt, 0);
  const std::string key = text(stmt, 1);
  // Only the global scope with an empty key keeps its bare name. Every other pair joins as
  // "scope:key", so an empty key gives "project:" and a NULL scope and key give ":".
  p.scope = scope == RoutingProfile::globalScope && key.empty() ? scope : scope + ":" + key;
  p.hops = decodeHops(text(stmt, 2, "[]"));
  return p;
}

}  // namespace

std::vector<ProviderConfig> SQLiteConfigReader::savedProviders() const {
  // No binder, as neither query has parameters.
  return ReadOnlySQLite::readTable<ProviderConfig>(path, "provider_config", kProvidersQuery,
                                                   nullptr, &providerRow);
}

std::vector<RoutingProfile> SQLiteConfigReader::savedProfiles() const {
  return ReadOnlySQLite::readTable<RoutingProfile>(path, "routing_profile", kProfilesQuery, nullptr,
                                                   &profileRow);
}

}  // namespace PlexmoorCore
