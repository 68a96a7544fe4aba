// The gateway's SQLite ledger: one file, written by this process alone, read
// read-only by the desktop side. DB is the open handle; it is safe for concurrent
// use and lives for the whole process. Every operation takes the caller's context
// first: when it ends, the statement in flight is abandoned and its error returned.
#ifndef PLEXMOOR_LEDGER_LEDGER_H_
#define PLEXMOOR_LEDGER_LEDGER_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "provider/provider.h"
#include "routing/routing.h"

namespace ledger {

namespace internal {
class Conn;
class Pool;
}  // namespace internal

// The number of migration steps this build knows; a file's PRAGMA user_version.
inline constexpr int SchemaVersion = 5;

// The ledger's sentinel errors. ErrNotLedger and ErrExists are file errors; the
// other five are the kinds of RunError.
extern const base::Error ErrNotLedger;       // "file is not an intact plexmoor ledger"
extern const base::Error ErrExists;          // "backup path already exists"
extern const base::Error ErrInvalid;         // "invalid input"
extern const base::Error ErrNotFound;        // "not found"
extern const base::Error ErrConflict;        // "conflict"
extern const base::Error ErrRunLimit;        // "run limit reached"
extern const base::Error ErrAlreadyDecided;  // "approval already decided"

// A validation or state error of the run records. Its text is msg alone and it
// wraps kind, so err.Is(ErrNotFound) tests the kind and text() is safe to show.
struct RunError : base::ErrorNode {
  base::Error kind;
  std::string msg;
};
base::Error NewRunError(const base::Error& kind, std::string msg);

// ---- prices ----

// List prices in USD micros per one million tokens.
struct Price {
  std::int64_t Input = 0;
  std::int64_t Output = 0;
  std::int64_t Cached = 0;
};

// A price table: a default row and rows keyed "provider/model" (case-sensitive).
// A table once installed in a DB is never changed.
struct Prices {
  Price Default;
  std::map<std::string, Price, std::less<>> Models;

  // The row of provider + "/" + model, or Default.
  Price Lookup(std::string_view provider, std::string_view model) const;
  // The list price of one request in USD micros, rounded half up. Negative counts
  // count as 0; cached tokens are charged only up to the input count. A result
  // beyond the 64-bit range saturates.
  std::int64_t Cost(std::string_view provider, std::string_view model, std::int64_t input,
                    std::int64_t output, std::int64_t cached) const;
};

// Parses and checks a price table held in memory.
base::Result<Prices> ParsePrices(std::string_view data);
// Reads a price table file whole and parses it.
base::Result<Prices> LoadPrices(const std::string& path);
// The built-in table, parsed once.
const Prices& DefaultPrices();

// ---- usage ----

// One request an upstream answered with success. Caps of 0 or less mean none; a
// zero At means the time of recording.
struct ProxiedRequest {
  std::string Provider;
  std::string Model;
  std::int64_t Input = 0;  // cached tokens included
  std::int64_t Output = 0;
  std::int64_t Cached = 0;
  std::string Tier;
  std::int64_t DailyRequestCap = 0;
  std::int64_t MonthlyRequestCap = 0;
  base::Time At{};
};

struct RequestUsage {
  std::string ID;
  std::string CreatedAt;
  std::string Provider;
  std::string Model;
  std::int64_t InputTokens = 0;
  std::int64_t OutputTokens = 0;
  std::int64_t CachedTokens = 0;
  std::int64_t ListPriceMicros = 0;
  std::string Fidelity;
};

struct ThresholdEvent {
  std::string ID;
  std::string WindowID;
  int Percent = 0;
  std::optional<std::string> ResetsAt;
  std::string CreatedAt;
};

struct Account {
  std::string ID;
  std::string Provider;
  std::string Label;
  std::string Tier;
};

struct Plan {
  std::string ID;
  std::string AccountID;
  std::string Name;
};

// An account with its plans; the JSON form has the account's keys at top level.
struct AccountPlans : Account {
  std::vector<Plan> Plans;
};

struct Window {
  std::string ID;
  std::string PlanID;
  std::string Kind;
  std::optional<double> Used;
  std::optional<double> Limit;
  std::string Unit;
  std::optional<std::string> ResetsAt;
  std::string Source;
  std::string Fidelity;
  std::string ObservedAt;
  bool Absent = false;
};

// What RecordProxied stored: the usage row and the threshold events it crossed.
struct ProxiedRecord {
  RequestUsage Usage;
  std::vector<ThresholdEvent> Events;
};

// What RecordProxiedWithReceipt stored: the usage record or its failure, and the
// receipt's failure (ok when stored).
struct ProxiedWithReceipt {
  base::Result<ProxiedRecord> Usage;
  base::Error Receipt;
};

// A plan's headroom: the smallest remaining fraction of its windows, when known.
struct Headroom {
  double Score = 0;
  bool Known = false;
};

// The threshold bands, in ascending order.
inline constexpr int Bands[] = {50, 75, 90};

// The ids of the request-cap windows of provider p: "gateway:p:daily", "gateway:p:monthly".
struct RequestWindowIDs {
  std::string Daily;
  std::string Monthly;
  explicit RequestWindowIDs(std::string_view provider);
};
// "gateway:" + provider, the id of the request-cap account and plan.
std::string RequestPlanID(std::string_view provider);

// ---- client keys ----

struct ClientKey {
  std::string ID;
  std::string Name;
  std::string CreatedAt;
  bool LocalOnly = false;
};

// A freshly minted key: its row and the key text, which exists only here.
struct MintedClientKey {
  ClientKey Key;
  std::string Secret;
};

// ---- routing receipts ----

struct RouteAttempt {
  std::string Provider;
  std::string Model;
  std::string Billing;
  std::string Outcome;
  int HTTPStatus = 0;
};

struct RouteReceipt {
  std::string ID;
  std::string CreatedAt;
  std::optional<std::string> RunID;
  std::string Agent;
  std::string ClientID;
  std::string RequestedModel;
  std::string ScopeKind;
  std::string Reason;
  std::string Outcome;
  std::optional<std::string> UsageID;
  std::vector<RouteAttempt> Attempts;
};

// ---- run records ----

inline constexpr int MaxRunningRuns = 2;
inline constexpr std::size_t MaxAuditSummary = 512;

struct Run {
  std::string ID;
  std::string ProjectPath;
  std::string GoalHash;
  std::string Worktree;
  std::string Status;
  std::string StartedAt;
  std::optional<std::string> FinishedAt;
  std::string UpdatedAt;
  bool operator==(const Run&) const = default;
};

struct RunAgent {
  std::string Name;
  std::string Kind;  // "gateway" or "acp"
  std::string Model;
  std::string Command;
  std::vector<std::string> Args;
  bool operator==(const RunAgent&) const = default;
};

struct Approval {
  std::string ID;
  std::string RunID;
  std::string Scope;
  std::string RequestHash;
  std::optional<std::string> TaskID;
  std::optional<std::string> Agent;
  std::string Decision;
  std::optional<std::string> Reviewer;
  std::string CreatedAt;
  std::optional<std::string> DecidedAt;
  bool operator==(const Approval&) const = default;
};

// A run with its agents and approvals; the JSON form has the run's keys at top level.
struct RunDetail {
  Run run;
  std::vector<RunAgent> Agents;
  std::vector<Approval> Approvals;
};

struct Cost {
  std::string ID;
  std::string RunID;
  std::string CreatedAt;
  std::string Agent;
  std::optional<std::string> TaskID;
  std::string Phase;
  std::string UsageKind;
  std::string Model;
  std::int64_t InputTokens = 0;
  std::int64_t OutputTokens = 0;
  std::optional<std::int64_t> ListPriceMicros;
  std::optional<std::string> RequestUsageID;
};

struct Audit {
  std::string ID;
  std::string RunID;
  std::string CreatedAt;
  std::string Agent;
  std::string ToolName;
  std::string Permission;
  std::string Summary;
  std::string GitRevision;
  std::optional<std::string> ApprovalID;
};

// Request bodies of the run routes; a missing member reads as "" or 0.
struct RunInput {
  std::string ID;
  std::string ProjectPath;
  std::string Goal;
  std::string GoalHash;
  std::string Worktree;
  std::string Status;
  std::vector<RunAgent> Agents;
};
struct ApprovalInput {
  std::string ID;
  std::string Scope;
  std::string RequestHash;
  std::string TaskID;
  std::string Agent;
};
struct DecisionInput {
  std::string Decision;
  std::string Reviewer;
  std::string RequestHash;
};
struct CostInput {
  std::string Agent;
  std::string TaskID;
  std::string Phase;
  std::string UsageKind;
  std::string Model;
  std::string RequestUsageID;
  std::int64_t InputTokens = 0;
  std::int64_t OutputTokens = 0;
  std::optional<std::int64_t> ListPriceMicros;
};
struct AuditInput {
  std::string Agent;
  std::string ToolName;
  std::string Permission;
  std::string Summary;
  std::string GitRevision;
  std::string ApprovalID;
};

// Readers of the input bodies with the gateway's JSON rules (member names without
// regard to case, null as absent, a wrong type fails).
base::Result<RunInput> ReadRunInput(const base::json::Value& v);
base::Result<ApprovalInput> ReadApprovalInput(const base::json::Value& v);
base::Result<DecisionInput> ReadDecisionInput(const base::json::Value& v);
base::Result<CostInput> ReadCostInput(const base::json::Value& v);
base::Result<AuditInput> ReadAuditInput(const base::json::Value& v);

// ---- backup files ----

// Row counts keyed by table name, SQLite's own tables left out.
using RowCounts = std::map<std::string, std::int64_t, std::less<>>;

// What inspecting a ledger file found; the backup route's reply.
struct FileInfo {
  std::string Path;  // the inspected path, unchanged
  std::int64_t Bytes = 0;
  std::int64_t UserVersion = 0;
  std::string Integrity;  // first line of the integrity check: "ok" when intact
  RowCounts Rows;
};

// Reads a file's size, integrity, version and row counts without changing it and
// without the live ledger. A file that cannot be read as a database is ErrNotLedger;
// a missing file is the file error itself.
base::Result<FileInfo> InspectFile(const base::Context& ctx, const std::string& path);

// What RemoveStagedRestores removed, and what it could not remove and why.
struct StagedRestores {
  struct Failure {
    std::string Path;
    base::Error Err;
  };
  std::vector<std::string> Removed;  // paths, in name order
  std::vector<Failure> Failed;
};

// Removes the copies that DB::Restore staged in dir, with their sidecars, which a
// process killed during a restore leaves behind: regular files directly in dir
// named exactly as a restore names them. Anything else, a symbolic link of such a
// name included, is left alone. No restore may be running in dir meanwhile. An
// error means dir could not be listed, and nothing was removed.
base::Result<StagedRestores> RemoveStagedRestores(const std::string& dir);

// ---- the handle ----

// DB is also the registry's and the profile store's saver.
class DB final : public provider::ConfigSaver, public routing::ProfileSaver {
 public:
  // Opens or creates the ledger file (mode 0600 when new) and brings it to
  // SchemaVersion. A file of a newer version is refused unchanged.
  static base::Result<std::unique_ptr<DB>> Open(const std::string& path);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Closes the connection pool. No operation may be running or follow.
  base::Error Close();

  const std::string& path() const { return path_; }

  // The current price table, and its atomic replacement.
  std::shared_ptr<const ledger::Prices> Prices() const;
  void SetPrices(ledger::Prices prices);

  // The clock used where an operation takes "now"; tests pin it.
  void SetNow(base::NowFunc now);

  // Usage accounting.
  base::Result<ProxiedRecord> RecordProxied(const base::Context& ctx, const ProxiedRequest& req);
  base::Result<std::vector<ThresholdEvent>> PutWindow(const base::Context& ctx, const Window& w);
  base::Error EnsureAccountPlan(const base::Context& ctx, const Account& account, const Plan& plan);
  base::Result<std::vector<AccountPlans>> Accounts(const base::Context& ctx);
  base::Result<std::vector<Window>> Windows(const base::Context& ctx);
  base::Result<std::vector<ThresholdEvent>> ThresholdEvents(const base::Context& ctx);
  base::Result<std::vector<RequestUsage>> RequestUsages(const base::Context& ctx,
                                                        std::int64_t limit);
  // Never fails: every problem reads as not known.
  ledger::Headroom PlanHeadroom(const base::Context& ctx, std::string_view provider,
                                std::string_view tier, std::string_view plan, base::Time now);

  // Client keys. Only the key's SHA-256 is stored.
  base::Result<MintedClientKey> CreateClientKey(const base::Context& ctx, std::string_view name);
  base::Result<MintedClientKey> CreateClientKeyWithPolicy(const base::Context& ctx,
                                                          std::string_view name, bool localOnly);
  base::Result<std::vector<ClientKey>> ListClientKeys(const base::Context& ctx);
  // The key whose hash matches token; a storage failure reads as not found.
  std::optional<ClientKey> IdentifyClientKey(const base::Context& ctx, std::string_view token);
  bool VerifyClientKey(const base::Context& ctx, std::string_view token);
  base::Error RevokeClientKey(const base::Context& ctx, std::string_view id);

  // Saved configuration.
  base::Error SaveProviderConfig(const base::Context& ctx, const provider::Config& cfg) override;
  base::Result<std::vector<provider::Config>> ProviderConfigs(const base::Context& ctx);
  base::Error SaveRoutingProfiles(const base::Context& ctx,
                                  const std::vector<routing::Profile>& profiles) override;
  base::Result<std::vector<routing::Profile>> RoutingProfiles(const base::Context& ctx);

  // Routing receipts. project is the request scope's project (empty when none).
  base::Error RecordReceipt(const base::Context& ctx, const RouteReceipt& receipt,
                            std::string_view project);
  // The usage record of an answer and its receipt (given the record's usage id
  // when it is stored) in one commit; either fails alone.
  ProxiedWithReceipt RecordProxiedWithReceipt(const base::Context& ctx, const ProxiedRequest& req,
                                              const RouteReceipt& receipt,
                                              std::string_view project);
  // Replaces the outcome, usage id and attempts of a stored receipt (an answer that
  // failed after its receipt was committed).
  base::Error UpdateReceiptOutcome(const base::Context& ctx, const RouteReceipt& receipt);
  // The newest receipts first (of one run when runID is not empty); limit is
  // clamped to 1..1000.
  base::Result<std::vector<RouteReceipt>> RouteReceipts(const base::Context& ctx,
                                                        std::string_view runID, std::int64_t limit);

  // Run records. Validation and state failures are RunErrors.
  base::Result<Run> CreateRun(const base::Context& ctx, RunInput input);
  base::Result<Run> SetRunStatus(const base::Context& ctx, std::string_view id,
                                 std::string_view status, std::string_view worktree);
  // Newest first, at most limit, of one status when status is not empty.
  base::Result<std::vector<Run>> Runs(const base::Context& ctx, std::string_view status,
                                      std::int64_t limit);
  base::Result<ledger::RunDetail> RunDetail(const base::Context& ctx, std::string_view id);
  // The approval and whether it was created (false: an identical one existed).
  base::Result<std::pair<ledger::Approval, bool>> CreateApproval(const base::Context& ctx,
                                                                 std::string_view runID,
                                                                 ApprovalInput input);
  base::Result<ledger::Approval> Approval(const base::Context& ctx, std::string_view id);
  base::Result<std::vector<ledger::Approval>> Approvals(const base::Context& ctx,
                                                        std::string_view runID,
                                                        std::string_view decision);
  base::Result<ledger::Approval> DecideApproval(const base::Context& ctx, std::string_view id,
                                                const DecisionInput& input);
  base::Result<Cost> AddCost(const base::Context& ctx, std::string_view runID,
                             const CostInput& input);
  base::Result<std::vector<Cost>> Costs(const base::Context& ctx, std::string_view runID);
  base::Result<Audit> AddAudit(const base::Context& ctx, std::string_view runID,
                               const AuditInput& input);
  base::Result<std::vector<Audit>> Audits(const base::Context& ctx, std::string_view runID);

  // Backup files. Backup copies the live ledger into a new file of mode 0600 in
  // rollback-journal mode and never overwrites anything (ErrExists); a failed
  // backup leaves no file. Restore replaces every table's rows with those of a
  // checked, upgraded copy of source staged in stagingDir, in one transaction; a
  // file that is not an intact ledger of this or an older version is ErrNotLedger,
  // and a refused or failed restore changes nothing and leaves no staged file.
  base::Error Backup(const base::Context& ctx, const std::string& path);
  base::Error Restore(const base::Context& ctx, const std::string& source,
                      const std::string& stagingDir);
  base::Result<RowCounts> TableCounts(const base::Context& ctx);

  // For the package's own files: the pool and the run mutex.
  internal::Pool& pool() const { return *pool_; }
  std::mutex& run_mutex() { return runMu_; }
  base::Time now() const;

 private:
  DB(std::string path, std::unique_ptr<internal::Pool> pool);
  // A usage record's row values (and its time), then its statements inside an
  // open transaction; a receipt's statement likewise.
  ProxiedRecord NewProxiedRecord(const ProxiedRequest& req, base::Time* at);
  base::Error StoreProxied(internal::Conn& c, const ProxiedRequest& req, base::Time now,
                           ProxiedRecord& rec);
  base::Error StoreReceipt(internal::Conn& c, const RouteReceipt& r,
                           const std::optional<std::string>& usage_id, std::string_view project,
                           const std::string& stored_agent, const std::string& attempts);

  std::string path_;
  std::unique_ptr<internal::Pool> pool_;
  std::atomic<std::shared_ptr<const ledger::Prices>> prices_;
  std::mutex runMu_;
  base::NowFunc now_;
};

// ---- JSON forms, key for key, as the management API sends them ----

void WriteJSON(base::json::Writer& w, const RequestUsage& v);
void WriteJSON(base::json::Writer& w, const ThresholdEvent& v);
void WriteJSON(base::json::Writer& w, const Account& v);
void WriteJSON(base::json::Writer& w, const Plan& v);
void WriteJSON(base::json::Writer& w, const AccountPlans& v);
void WriteJSON(base::json::Writer& w, const Window& v);
void WriteJSON(base::json::Writer& w, const ClientKey& v);
// The members of a ClientKey without braces, for replies that add their own.
void WriteClientKeyMembers(base::json::Writer& w, const ClientKey& v);
void WriteJSON(base::json::Writer& w, const RouteAttempt& v);
void WriteJSON(base::json::Writer& w, const RouteReceipt& v);
void WriteJSON(base::json::Writer& w, const Run& v);
void WriteJSON(base::json::Writer& w, const RunAgent& v);
void WriteJSON(base::json::Writer& w, const RunDetail& v);
void WriteJSON(base::json::Writer& w, const Approval& v);
void WriteJSON(base::json::Writer& w, const Cost& v);
void WriteJSON(base::json::Writer& w, const Audit& v);
void WriteJSON(base::json::Writer& w, const FileInfo& v);

// A JSON array of records.
template <class T>
void WriteJSON(base::json::Writer& w, const std::vector<T>& list) {
  w.BeginArray();
  for (const T& v : list) WriteJSON(w, v);
  w.EndArray();
}

// The compact JSON text of a record or a list of records.
template <class T>
std::string ToJSON(const T& v) {
  base::json::Writer w;
  WriteJSON(w, v);
  return w.Take();
}

}  // namespace ledger

#endif  // PLEXMOOR_LEDGER_LEDGER_H_
