#include <utility>

#include "ledger/file.h"
#include "ledger/ledger.h"
#include "ledger/schema.h"
#include "ledger/store.h"

namespace ledger {

using internal::Wrapf;

DB::DB(std::string path, std::unique_ptr<internal::Pool> pool)
    : path_(std::move(path)),
      pool_(std::move(pool)),
      prices_(std::make_shared<const ledger::Prices>(DefaultPrices())),
      now_(base::Now) {}

DB::~DB() = default;

base::Result<std::unique_ptr<DB>> DB::Open(const std::string& path) {
  if (base::Error err = internal::EnsurePrivateFile(path); !err.ok()) {
    return Wrapf("open ledger", err);
  }
  base::Result<std::unique_ptr<internal::Pool>> pool = internal::Pool::Open(path);
  if (!pool.ok()) return Wrapf("open ledger", pool.error());

  const base::Context ctx = base::Context::Background();
  {
    base::Result<internal::Lease> w = (*pool)->Writer(ctx);
    if (!w.ok()) return Wrapf("open ledger", w.error());
    internal::Conn& conn = **w;
    if (base::Error err = conn.Exec(internal::kBaseSchema); !err.ok()) {
      return Wrapf("apply ledger schema", err);
    }
    // The relaxation rebuilds the window table from the columns this build
    // knows; on a file of a newer (or no known) version it would drop the
    // others, so such a file is left for Migrate to refuse.
    base::Result<std::int64_t> version = internal::QueryInt(conn, "PRAGMA user_version");
    if (!version.ok()) return Wrapf("migrate ledger", version.error());
    if (*version >= 0 && *version <= SchemaVersion) {
      if (base::Error err = internal::RelaxWindowUsed(conn, ctx); !err.ok()) {
        return Wrapf("migrate ledger window table", err);
      }
    }
    if (base::Error err = internal::Migrate(conn, ctx); !err.ok()) {
      return Wrapf("migrate ledger", err);
    }
  }
  return std::unique_ptr<DB>(new DB(path, std::move(*pool)));
}

base::Error DB::Close() {
  // The pool stays, closed, so that a call still running or made later fails
  // with an error instead of touching a freed connection.
  pool_->Close();
  return {};
}

std::shared_ptr<const ledger::Prices> DB::Prices() const { return prices_.load(); }

void DB::SetPrices(ledger::Prices prices) {
  prices_.store(std::make_shared<const ledger::Prices>(std::move(prices)));
}

void DB::SetNow(base::NowFunc now) { now_ = std::move(now); }

base::Time DB::now() const { return now_ ? now_() : base::Now(); }

}  // namespace ledger
