// The ledger's file format: the base schema, the numbered migration steps and the
// window-table relaxation. Private to ledger (tests build old files from it).
#ifndef PLEXMOOR_LEDGER_SCHEMA_H_
#define PLEXMOOR_LEDGER_SCHEMA_H_

#include <array>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "ledger/store.h"

namespace ledger::internal {

// The six tables every ledger file holds, in creation order.
inline constexpr std::array<std::string_view, 6> kV01Tables = {
    "account", "plan", "window", "request_usage", "threshold_event", "client_key"};

// Applied at every open; every statement is IF NOT EXISTS. It keeps the original
// client_key column name secret_hash, which step 2 renames.
extern const char* const kBaseSchema;

// kSteps[n - 1] holds the statements of migration step n (1..SchemaVersion).
extern const char* const kSteps[5];

// Rebuilds the window table when its used column is still declared NOT NULL.
base::Error RelaxWindowUsed(Conn& conn, const base::Context& ctx);

// Applies the missing steps, each in its own transaction with its user_version.
base::Error Migrate(Conn& conn, const base::Context& ctx);

}  // namespace ledger::internal

#endif  // PLEXMOOR_LEDGER_SCHEMA_H_
