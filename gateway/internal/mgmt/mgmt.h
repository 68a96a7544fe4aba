// The management API: plain HTTP on a private unix-domain socket for processes of
// the gateway's own user. The socket's mode and the peer check are its access
// control; there is no key check. NewHandler builds the fixed route table; a route
// whose store or option is not given answers 501 through httpapi::NotImplemented.
#ifndef PLEXMOOR_MGMT_MGMT_H_
#define PLEXMOOR_MGMT_MGMT_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "httpapi/httpapi.h"
#include "ledger/ledger.h"
#include "mgmt/listen.h"
#include "provider/provider.h"
#include "routing/routing.h"
#include "secrets/secrets.h"

namespace mgmt {

// Body limits and list limits shared by the routes.
inline constexpr std::size_t maxBody = 65536;
inline constexpr std::size_t maxAllowanceBody = 8192;
inline constexpr std::size_t maxStatuslineBody = 1048576;
inline constexpr std::int64_t maxRequestRows = 1000;
inline constexpr std::int64_t defaultRequestRows = 100;
inline constexpr std::size_t maxNameLen = 128;

// Client keys. Required.
class ClientKeyStore {
 public:
  virtual ~ClientKeyStore() = default;
  virtual base::Result<ledger::MintedClientKey> CreateClientKey(const base::Context& ctx,
                                                                std::string_view name) = 0;
  virtual base::Result<std::vector<ledger::ClientKey>> ListClientKeys(
      const base::Context& ctx) = 0;
};

// Optional on a ClientKeyStore (found with a type check): keys limited to local
// models, and revocation. Without it those two operations answer 501.
class clientKeyPolicyStore {
 public:
  virtual ~clientKeyPolicyStore() = default;
  virtual base::Result<ledger::MintedClientKey> CreateClientKeyWithPolicy(
      const base::Context& ctx, std::string_view name, bool localOnly) = 0;
  virtual base::Error RevokeClientKey(const base::Context& ctx, std::string_view id) = 0;
};

// The usage side of the ledger.
class UsageStore {
 public:
  virtual ~UsageStore() = default;
  virtual base::Result<std::vector<ledger::AccountPlans>> Accounts(const base::Context& ctx) = 0;
  virtual base::Error EnsureAccountPlan(const base::Context& ctx, const ledger::Account& account,
                                        const ledger::Plan& plan) = 0;
  virtual base::Result<std::vector<ledger::ThresholdEvent>> PutWindow(
      const base::Context& ctx, const ledger::Window& w) = 0;
  virtual base::Result<std::vector<ledger::RequestUsage>> RequestUsages(
      const base::Context& ctx, std::int64_t limit) = 0;
  virtual base::Result<std::vector<ledger::ThresholdEvent>> ThresholdEvents(
      const base::Context& ctx) = 0;
  virtual base::Result<std::vector<ledger::Window>> Windows(const base::Context& ctx) = 0;
};

// Supervised runs, approvals, costs and audits. Validation and state failures
// are ledger::RunErrors, answered with their message and the status of their kind.
class RunStore {
 public:
  virtual ~RunStore() = default;
  virtual base::Result<ledger::Audit> AddAudit(const base::Context& ctx, std::string_view runID,
                                               const ledger::AuditInput& in) = 0;
  virtual base::Result<ledger::Cost> AddCost(const base::Context& ctx, std::string_view runID,
                                             const ledger::CostInput& in) = 0;
  virtual base::Result<ledger::Approval> Approval(const base::Context& ctx,
                                                  std::string_view id) = 0;
  virtual base::Result<std::vector<ledger::Approval>> Approvals(const base::Context& ctx,
                                                                std::string_view runID,
                                                                std::string_view decision) = 0;
  virtual base::Result<std::vector<ledger::Audit>> Audits(const base::Context& ctx,
                                                          std::string_view runID) = 0;
  virtual base::Result<std::vector<ledger::Cost>> Costs(const base::Context& ctx,
                                                        std::string_view runID) = 0;
  virtual base::Result<std::pair<ledger::Approval, bool>> CreateApproval(
      const base::Context& ctx, std::string_view runID, const ledger::ApprovalInput& in) = 0;
  virtual base::Result<ledger::Run> CreateRun(const base::Context& ctx,
                                              const ledger::RunInput& in) = 0;
  virtual base::Result<ledger::Approval> DecideApproval(const base::Context& ctx,
                                                        std::string_view id,
                                                        const ledger::DecisionInput& in) = 0;
  virtual base::Result<ledger::RunDetail> RunDetail(const base::Context& ctx,
                                                    std::string_view id) = 0;
  virtual base::Result<std::vector<ledger::Run>> Runs(const base::Context& ctx,
                                                      std::string_view status,
                                                      std::int64_t limit) = 0;
  virtual base::Result<ledger::Run> SetRunStatus(const base::Context& ctx, std::string_view id,
                                                 std::string_view status,
                                                 std::string_view worktree) = 0;
};

// Routing receipts: newest first, of one run when runID is not empty.
class ReceiptStore {
 public:
  virtual ~ReceiptStore() = default;
  virtual base::Result<std::vector<ledger::RouteReceipt>> RouteReceipts(
      const base::Context& ctx, std::string_view runID, std::int64_t limit) = 0;
};

// Ledger copies: a backup that never overwrites (ledger::ErrExists), a restore
// from a file staged in stagingDir (ledger::ErrNotLedger for a file that is not an
// intact ledger), and the live row counts.
class BackupStore {
 public:
  virtual ~BackupStore() = default;
  virtual base::Error Backup(const base::Context& ctx, const std::string& path) = 0;
  virtual base::Error Restore(const base::Context& ctx, const std::string& path,
                              const std::string& stagingDir) = 0;
  virtual base::Result<ledger::RowCounts> TableCounts(const base::Context& ctx) = 0;
};

// What the backup and restore routes need.
struct BackupConfig {
  std::string Home;    // the gateway home
  std::string Ledger;  // the live ledger's path
  BackupStore* Store = nullptr;
  // Re-reads the saved configuration after a restore; may be absent.
  std::function<base::Error(const base::Context&)> Reload;
};

// The options of NewHandler, all absent by default. The pointers are not owned and
// must outlive the handler.
struct Options {
  const BackupConfig* Backup = nullptr;
  RunStore* Runs = nullptr;
  const routing::Router* RoutePreview = nullptr;
  ReceiptStore* Receipts = nullptr;
  base::NowFunc Now;  // absent: the system clock; tests fix it
};
using Option = std::function<void(Options&)>;
Option WithBackup(const BackupConfig* cfg);
Option WithRuns(RunStore* runs);
Option WithRoutePreview(const routing::Router* router);
Option WithReceipts(ReceiptStore* receipts);
// The clock of the routes that take "now" (allowances, status lines, capabilities).
Option WithClock(base::NowFunc now);

// The management router with every route of the table registered in order. All
// pointers must outlive the handler; `usage` may be null (its routes answer 501).
std::shared_ptr<const httpapi::Router> NewHandler(ClientKeyStore* keys, provider::Registry* registry,
                                                  secrets::Store* upstreamKeys,
                                                  routing::Store* profiles, UsageStore* usage,
                                                  const std::vector<Option>& options = {});

// The ledger behind the management API's store interfaces.
class LedgerStores final : public ClientKeyStore,
                           public clientKeyPolicyStore,
                           public UsageStore,
                           public RunStore,
                           public ReceiptStore,
                           public BackupStore {
 public:
  explicit LedgerStores(ledger::DB* db) : db_(db) {}

  base::Result<ledger::MintedClientKey> CreateClientKey(const base::Context& ctx,
                                                        std::string_view name) override;
  base::Result<std::vector<ledger::ClientKey>> ListClientKeys(const base::Context& ctx) override;
  base::Result<ledger::MintedClientKey> CreateClientKeyWithPolicy(const base::Context& ctx,
                                                                  std::string_view name,
                                                                  bool localOnly) override;
  base::Error RevokeClientKey(const base::Context& ctx, std::string_view id) override;

  base::Result<std::vector<ledger::AccountPlans>> Accounts(const base::Context& ctx) override;
  base::Error EnsureAccountPlan(const base::Context& ctx, const ledger::Account& account,
                                const ledger::Plan& plan) override;
  base::Result<std::vector<ledger::ThresholdEvent>> PutWindow(const base::Context& ctx,
                                                              const ledger::Window& w) override;
  base::Result<std::vector<ledger::RequestUsage>> RequestUsages(const base::Context& ctx,
                                                                std::int64_t limit) override;
  base::Result<std::vector<ledger::ThresholdEvent>> ThresholdEvents(
      const base::Context& ctx) override;
  base::Result<std::vector<ledger::Window>> Windows(const base::Context& ctx) override;

  base::Result<ledger::Audit> AddAudit(const base::Context& ctx, std::string_view runID,
                                       const ledger::AuditInput& in) override;
  base::Result<ledger::Cost> AddCost(const base::Context& ctx, std::string_view runID,
                                     const ledger::CostInput& in) override;
  base::Result<ledger::Approval> Approval(const base::Context& ctx, std::string_view id) override;
  base::Result<std::vector<ledger::Approval>> Approvals(const base::Context& ctx,
                                                        std::string_view runID,
                                                        std::string_view decision) override;
  base::Result<std::vector<ledger::Audit>> Audits(const base::Context& ctx,
                                                  std::string_view runID) override;
  base::Result<std::vector<ledger::Cost>> Costs(const base::Context& ctx,
                                                std::string_view runID) override;
  base::Result<std::pair<ledger::Approval, bool>> CreateApproval(
      const base::Context& ctx, std::string_view runID, const ledger::ApprovalInput& in) override;
  base::Result<ledger::Run> CreateRun(const base::Context& ctx, const ledger::RunInput& in) override;
  base::Result<ledger::Approval> DecideApproval(const base::Context& ctx, std::string_view id,
                                                const ledger::DecisionInput& in) override;
  base::Result<ledger::RunDetail> RunDetail(const base::Context& ctx,
                                            std::string_view id) override;
  base::Result<std::vector<ledger::Run>> Runs(const base::Context& ctx, std::string_view status,
                                              std::int64_t limit) override;
  base::Result<ledger::Run> SetRunStatus(const base::Context& ctx, std::string_view id,
                                         std::string_view status,
                                         std::string_view worktree) override;

  base::Result<std::vector<ledger::RouteReceipt>> RouteReceipts(const base::Context& ctx,
                                                                std::string_view runID,
                                                                std::int64_t limit) override;

  base::Error Backup(const base::Context& ctx, const std::string& path) override;
  base::Error Restore(const base::Context& ctx, const std::string& path,
                      const std::string& stagingDir) override;
  base::Result<ledger::RowCounts> TableCounts(const base::Context& ctx) override;

 private:
  ledger::DB* db_;
};

}  // namespace mgmt

#endif  // PLEXMOOR_MGMT_MGMT_H_
