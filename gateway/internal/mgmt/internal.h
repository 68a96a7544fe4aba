// Conventions every management route follows; private to the package.
#ifndef PLEXMOOR_MGMT_INTERNAL_H_
#define PLEXMOOR_MGMT_INTERNAL_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "httpapi/httpapi.h"
#include "mgmt/mgmt.h"

namespace mgmt::internal {

// Reads the request body through `limit`. On failure answers 400 "request body too
// large or unreadable" and returns nullopt.
std::optional<std::string> ReadBody(httpapi::ResponseWriter& w, httpapi::Request& r,
                                    std::size_t limit);

void WriteBadRequest(httpapi::ResponseWriter& w, std::string_view message);
// 500 "INTERNAL" with the route's fixed message; the cause is never shown.
void WriteInternal(httpapi::ResponseWriter& w, std::string_view message);

// A provider::Error with its own status, code, message and provider; anything else
// as 500 "INTERNAL" "could not store provider configuration".
void writeProviderErr(httpapi::ResponseWriter& w, const base::Error& err);

// The "limit" query member: absent (or empty) gives `def`; otherwise a decimal
// integer from 1 to maxRequestRows, else 400 and nullopt.
std::optional<std::int64_t> ReadLimit(httpapi::ResponseWriter& w, httpapi::Request& r,
                                      std::int64_t def);

// {"data":[...]} with each element written by fill(writer, element).
template <class List, class Fill>
void WriteList(httpapi::ResponseWriter& w, int status, const List& list, Fill fill) {
  httpapi::WriteJSON(w, status, [&](base::json::Writer& jw) {
    jw.BeginObject();
    jw.Key("data");
    jw.BeginArray();
    for (const auto& v : list) fill(jw, v);
    jw.EndArray();
    jw.EndObject();
  });
}

// Registers the usage routes (12 to 18) and the run, receipt and backup routes
// (19 to 35) in table order.
void RegisterUsageRoutes(httpapi::Router& router, UsageStore* usage, provider::Registry* registry,
                         secrets::Store* upstreamKeys, base::NowFunc now);
void RegisterBackupAndRunRoutes(httpapi::Router& router, const Options& options);
// The two backup routes (19 and 20); NotImplemented without a configuration.
void registerBackupRoutes(httpapi::Router& router, const BackupConfig* cfg);

// A ledger::RunError with its message and the status of its kind; anything else as
// 500 "INTERNAL" "could not read or store the run".
void writeRunErr(httpapi::ResponseWriter& w, const base::Error& err);

}  // namespace mgmt::internal

#endif  // PLEXMOOR_MGMT_INTERNAL_H_
