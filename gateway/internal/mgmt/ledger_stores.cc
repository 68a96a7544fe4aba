#include "mgmt/mgmt.h"

namespace mgmt {

base::Result<ledger::MintedClientKey> LedgerStores::CreateClientKey(const base::Context& ctx,
                                                                    std::string_view name) {
  return db_->CreateClientKey(ctx, name);
}
base::Result<std::vector<ledger::ClientKey>> LedgerStores::ListClientKeys(
    const base::Context& ctx) {
  return db_->ListClientKeys(ctx);
}
base::Result<ledger::MintedClientKey> LedgerStores::CreateClientKeyWithPolicy(
    const base::Context& ctx, std::string_view name, bool localOnly) {
  return db_->CreateClientKeyWithPolicy(ctx, name, localOnly);
}
base::Error LedgerStores::RevokeClientKey(const base::Context& ctx, std::string_view id) {
  return db_->RevokeClientKey(ctx, id);
}

base::Result<std::vector<ledger::AccountPlans>> LedgerStores::Accounts(const base::Context& ctx) {
  return db_->Accounts(ctx);
}
base::Error LedgerStores::EnsureAccountPlan(const base::Context& ctx,
                                            const ledger::Account& account,
                                            const ledger::Plan& plan) {
  return db_->EnsureAccountPlan(ctx, account, plan);
}
base::Result<std::vector<ledger::ThresholdEvent>> LedgerStores::PutWindow(
    const base::Context& ctx, const ledger::Window& w) {
  return db_->PutWindow(ctx, w);
}
base::Result<std::vector<ledger::RequestUsage>> LedgerStores::RequestUsages(
    const base::Context& ctx, std::int64_t limit) {
  return db_->RequestUsages(ctx, limit);
}
base::Result<std::vector<ledger::ThresholdEvent>> LedgerStores::ThresholdEvents(
    const base::Context& ctx) {
  return db_->ThresholdEvents(ctx);
}
base::Result<std::vector<ledger::Window>> LedgerStores::Windows(const base::Context& ctx) {
  return db_->Windows(ctx);
}

base::Result<std::vector<ledger::RouteReceipt>> LedgerStores::RouteReceipts(
    const base::Context& ctx, std::string_view runID, std::int64_t limit) {
  return db_->RouteReceipts(ctx, runID, limit);
}

}  // namespace mgmt
