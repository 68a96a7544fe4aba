#include "PlexmoorCore/sqlite_config_reader.h"

#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>

#include "PlexmoorCore/json_coding.h"
#include "PlexmoorCore/ledger_read_error.h"
#include "PlexmoorCore/provider_catalog.h"
#include "PlexmoorCore/read_only_sqlite.h"

namespace PlexmoorCore {
namespace {

constexpr const char* kProvidersQuery =
    "SELECT slug, enabled, base_url, tier, daily_request_cap, monthly_request_cap, models\n"
    "FROM provider_config ORDER BY slug";
constexpr const char* kProfilesQuery =
    "SELECT scope, scope_key, hops FROM routing_profile ORDER BY position, scope, scope_key";

struct StatementFinalizer {
  void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};

std::string text(sqlite3_stmt* stmt, int column, const char* ifNull = "") {
  const unsigned char* value = sqlite3_column_text(stmt, column);
  if (value == nullptr) return std::string(ifNull);
  return std::string(reinterpret_cast<const char*>(value), sqlite3_column_bytes(stmt, column));
}

// Runs `query` over `table` of the ledger at `path`, turning each row into a record.
// Anything else than a finished step discards the rows read.
template <typename T>
std::vector<T> readTable(const std::string& path, std::string_view table, const char* query,
                         const std::function<T(sqlite3_stmt*)>& row) {
  std::error_code ec;
  // A file that cannot be examined is left for the opener to report.
  if (!std::filesystem::exists(path, ec) && !ec) return {};
  SQLiteConnection db = ReadOnlySQLite::open(path);
  if (!ReadOnlySQLite::tableExists(db.get(), table)) return {};
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db.get(), query, -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    throw LedgerReadError::query(sqlite3_errmsg(db.get()));
  }
  std::unique_ptr<sqlite3_stmt, StatementFinalizer> stmt(raw);
  std::vector<T> out;
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) out.push_back(row(stmt.get()));
  if (rc != SQLITE_DONE) throw LedgerReadError::query(sqlite3_errmsg(db.get()));
  return out;
}

std::vector<std::string> decodeModels(const std::string& raw) {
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
  p.scope = scope == RoutingProfile::globalScope && key.empty() ? scope : scope + ":" + key;
  p.hops = decodeHops(text(stmt, 2, "[]"));
  return p;
}

}  // namespace

std::vector<ProviderConfig> SQLiteConfigReader::savedProviders() const {
  return readTable<ProviderConfig>(path, "provider_config", kProvidersQuery, &providerRow);
}

std::vector<RoutingProfile> SQLiteConfigReader::savedProfiles() const {
  return readTable<RoutingProfile>(path, "routing_profile", kProfilesQuery, &profileRow);
}

}  // namespace PlexmoorCore
