/*
 * Loads price tables from JSON text, a file or a built-in copy, and uses them to price token
 * usage. ParsePrices decodes the document loosely, then rejects a table that has no default row or
 * has any negative price. LoadPrices reads a file and passes its text to ParsePrices, and
 * DefaultPrices parses the built-in text once. Lookup picks a row by its exact "provider/model"
 * key or falls back to the default row. Cost turns token counts into a rounded total using 128-bit
 * arithmetic that saturates at the 64-bit limits.
 */
#include <cstdint>
#include <limits>

#include "base/json.h"
#include "ledger/file.h"
#include "ledger/ledger.h"
#include "ledger/store.h"

namespace ledger {

namespace internal {
extern const std::string_view kBuiltinPrices;
}  // namespace internal

namespace {

using internal::Wrapf;

// A null row leaves *out as it was, so a null model row stays an all-zero Price. Members are read
// in order, and the first one that fails stops decoding.
base::Error DecodePrice(const base::json::Value& v, Price* out) {
  if (v.is_null()) return {};
  if (!v.is_object()) {
    return base::Error::New("json: cannot unmarshal " +
                            std::string(base::json::KindName(v.kind())) +
                            " into Go value of type ledger.Price");
  }
  if (base::Error e = base::json::ReadInt64(v, "input", &out->Input); !e.ok()) return e;
  if (base::Error e = base::json::ReadInt64(v, "output", &out->Output); !e.ok()) return e;
  return base::json::ReadInt64(v, "cached", &out->Cached);
}

base::Error CheckPrice(const Price& p) {
  if (p.Input < 0 || p.Output < 0 || p.Cached < 0) {
    return base::Error::New("prices must not be negative");
  }
  return {};
}

}  // namespace

base::Result<Prices> ParsePrices(std::string_view data) {
  base::Result<base::json::Value> doc = base::json::Parse(data);
  if (!doc.ok()) return Wrapf("price table", doc.error());
  const base::json::Value& root = *doc;
  if (!root.is_object() && !root.is_null()) {
    return Wrapf("price table", base::Error::New("json: cannot unmarshal " +
                                                 std::string(base::json::KindName(root.kind())) +
                                                 " into Go value of type ledger.Prices"));
  }
  Prices out;
  // Both members are decoded before the default is checked for presence, so a bad "models" member
  // is reported ahead of a missing default.
  const base::json::Value* def = root.Find("default");
  const base::json::Value* models = root.Find("models");
  if (def != nullptr && !def->is_null()) {
    if (base::Error e = DecodePrice(*def, &out.Default); !e.ok()) return Wrapf("price table", e);
  }
  if (models != nullptr && !models->is_null()) {
    if (!models->is_object()) {
      return Wrapf(
          "price table",
          base::Error::New("json: cannot unmarshal " +
                           std::string(base::json::KindName(models->kind())) +
                           " into Go struct field .models of type map[string]ledger.Price"));
    }
    for (const auto& [key, row] : models->members()) {
      Price p;
      if (base::Error e = DecodePrice(row, &p); !e.ok()) return Wrapf("price table", e);
      // If members() yields a key twice, the later row replaces the earlier one.
      out.Models.insert_or_assign(key, p);
    }
  }
  // Sign checks run only after the whole table has decoded, on the default first and then on each
  // model row named by its key, e.g. "price table: a/b: prices must not be negative".
  if (def == nullptr || def->is_null()) return base::Error::New("price table: missing default row");
  if (base::Error e = CheckPrice(out.Default); !e.ok()) return Wrapf("price table: default", e);
  for (const auto& [key, p] : out.Models) {
    if (base::Error e = CheckPrice(p); !e.ok()) return Wrapf("price table: " + key, e);
  }
  return out;
}

base::Result<Prices> LoadPrices(const std::string& path) {
  base::Result<std::string> data = internal::ReadWholeFile(path);
  if (!data.ok()) return Wrapf("price table", data.error());
  return ParsePrices(*data);
}

const Prices& DefaultPrices() {
  // The table is built on the first call and is never freed, so the returned reference stays valid
  // for the rest of the program. A failed parse would leave an empty table with an all-zero
  // default.
  static const Prices* const kTable = [] {
    base::Result<Prices> p = ParsePrices(internal::kBuiltinPrices);
    // The built-in table is fixed data that passes the checks.
    return new Prices(p.ok() ? std::move(*p) : Prices{});
  }();
  return *kTable;
}

Price Prices::Lookup(std::string_view provider, std::string_view model) const {
  std::string key;
  key.reserve(provider.size() + 1 + model.size());
  // Matching is exact and case-sensitive: ("openai", "GPT-4.1") misses the "openai/gpt-4.1" row
  // and gets Default.
  key.append(provider).append("/").append(model);
  auto it = Models.find(key);
  return it == Models.end() ? Default : it->second;
}

std::int64_t Prices::Cost(std::string_view provider, std::string_view model, std::int64_t input,
                          std::int64_t output, std::int64_t cached) const {
  __extension__ typedef __int128 Wide;
  if (input < 0) input = 0;
  if (output < 0) output = 0;
  if (cached < 0) cached = 0;
  // Cached tokens are a share of input, so no more than input can be billed at the cached rate.
  // Input 100 with cached 500 bills all 100 at the cached rate and none at the input rate.
  const std::int64_t charged_cached = cached < input ? cached : input;
  const Price p = Lookup(provider, model);
  // Each product fits in 128 bits; only the final result can leave the 64-bit range.
  Wide total = Wide(p.Input) * Wide(input - charged_cached) +
               Wide(p.Cached) * Wide(charged_cached) + Wide(p.Output) * Wide(output) + 500000;
  // Adding half the divisor before the truncating division rounds non-negative totals half up. One
  // token at 400000 gives 900000 / 1000000 = 0, and one at 1000000 gives 1500000 / 1000000 = 1.
  total /= 1000000;
  constexpr Wide kMax = std::numeric_limits<std::int64_t>::max();
  constexpr Wide kMin = std::numeric_limits<std::int64_t>::min();
  // Totals outside the 64-bit range clamp to its ends rather than wrapping.
  if (total > kMax) return std::numeric_limits<std::int64_t>::max();
  if (total < kMin) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(total);
}

}  // namespace ledger
