/*
 * LedgerStores implements every management store interface over one ledger::DB, and each method
 * forwards its arguments unchanged to the same-named DB method and returns that result as is.
 * Nothing is checked, cached or translated here, so values and errors reach the routes exactly as
 * the ledger produces them. The DB pointer is taken at construction and kept for the object's
 * life; the class declares no destructor, so the DB is never released here and must outlive this
 * object. Because one object provides all six interfaces, the same pointer can be passed for keys,
 * usage, runs, receipts and backups.
 */
#include "mgmt/mgmt.h"

namespace mgmt {

// Client-key calls. Because LedgerStores also derives from clientKeyPolicyStore, the type check
// described in mgmt.h finds it. Local-only keys and revocation are therefore served rather than
// answered with 501.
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
// A revocation failure comes back as the ledger's own error, with no wrapping added here.
base::Error LedgerStores::RevokeClientKey(const base::Context& ctx, std::string_view id) {
  return db_->RevokeClientKey(ctx, id);
}

// Usage calls. Callers bound the limit of RequestUsages through ReadLimit (1 to maxRequestRows,
// default defaultRequestRows) before it reaches this layer. The value is passed through unchanged,
// so a caller that skips that step hands the ledger an unbounded limit.
base::Result<std::vector<ledger::AccountPlans>> LedgerStores::Accounts(const base::Context& ctx) {
  return db_->Accounts(ctx);
}
base::Error LedgerStores::EnsureAccountPlan(const base::Context& ctx,
                                            const ledger::Account& account,
                                            const ledger::Plan& plan) {
  return db_->EnsureAccountPlan(ctx, account, plan);
}
// The threshold events that PutWindow returns come from the ledger's own comparison. This method
// adds none and removes none.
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

// Run calls. The ledger's ledger::RunErrors pass through untouched, which lets writeRunErr map
// each error's kind to its status. Wrapping them here would turn every one of them into 500
// "INTERNAL".
base::Result<ledger::Audit> LedgerStores::AddAudit(const base::Context& ctx,
                                                   std::string_view runID,
                                                   const ledger::AuditInput& in) {
  return db_->AddAudit(ctx, runID, in);
}
base::Result<ledger::Cost> LedgerStores::AddCost(const base::Context& ctx, std::string_view runID,
                                                 const ledger::CostInput& in) {
  return db_->AddCost(ctx, runID, in);
}
base::Result<ledger::Approval> LedgerStores::Approval(const base::Context& ctx,
                                                      std::string_view id) {
  return db_->Approval(ctx, id);
}
base::Result<std::vector<ledger::Approval>> LedgerStores::Approvals(const base::Context& ctx,
                                                                    std::string_view runID,
                                                                    std::string_view decision) {
  return db_->Approvals(ctx, runID, decision);
}
base::Result<std::vector<ledger::Audit>> LedgerStores::Audits(const base::Context& ctx,
                                                              std::string_view runID) {
  return db_->Audits(ctx, runID);
}
base::Result<std::vector<ledger::Cost>> LedgerStores::Costs(const base::Context& ctx,
                                                            std::string_view runID) {
  return db_->Costs(ctx, runID);
}
// The pair is forwarded exactly as the ledger builds it, including its bool.
base::Result<std::pair<ledger::Approval, bool>> LedgerStores::CreateApproval(
    const base::Context& ctx, std::string_view runID, const ledger::ApprovalInput& in) {
  return db_->CreateApproval(ctx, runID, in);
}
base::Result<ledger::Run> LedgerStores::CreateRun(const base::Context& ctx,
                                                  const ledger::RunInput& in) {
  return db_->CreateRun(ctx, in);
}
base::Result<ledger::Approval> LedgerStores::DecideApproval(const base::Context& ctx,
                                                            std::string_view id,
                                                            const ledger::DecisionInput& in) {
  return db_->DecideApproval(ctx, id, in);
}
base::Result<ledger::RunDetail> LedgerStores::RunDetail(const base::Context& ctx,
                                                        std::string_view id) {
  return db_->RunDetail(ctx, id);
}
// An empty status and the limit reach the ledger as given; any filtering or capping happens there.
base::Result<std::vector<ledger::Run>> LedgerStores::Runs(const base::Context& ctx,
                                                          std::string_view status,
                                                          std::int64_t limit) {
  return db_->Runs(ctx, status, limit);
}
base::Result<ledger::Run> LedgerStores::SetRunStatus(const base::Context& ctx,
                                                     std::string_view id,
                                                     std::string_view status,
                                                     std::string_view worktree) {
  return db_->SetRunStatus(ctx, id, status, worktree);
}

// Receipt listing. runID and limit are forwarded unchanged.
base::Result<std::vector<ledger::RouteReceipt>> LedgerStores::RouteReceipts(
    const base::Context& ctx, std::string_view runID, std::int64_t limit) {
  return db_->RouteReceipts(ctx, runID, limit);
}

// Backup calls. Errors such as ledger::ErrExists and ledger::ErrNotLedger are returned as the same
// error values, so a route can still compare against them.
base::Error LedgerStores::Backup(const base::Context& ctx, const std::string& path) {
  return db_->Backup(ctx, path);
}
base::Error LedgerStores::Restore(const base::Context& ctx, const std::string& path,
                                  const std::string& stagingDir) {
  return db_->Restore(ctx, path, stagingDir);
}
base::Result<ledger::RowCounts> LedgerStores::TableCounts(const base::Context& ctx) {
  return db_->TableCounts(ctx);
}

}  // namespace mgmt
