/*
 * Stores, updates and lists route receipts in the route_receipt table. A receipt row is always
 * inserted, and it is linked to a run only when the run id, project and agent match that run.
 * Attempts are stored as JSON text and decoded again when listed. RecordProxiedWithReceipt writes
 * a usage record and a receipt in one write, each in its own savepoint, and reports their outcomes
 * separately.
 */
#include "base/json.h"
#include "base/text.h"
#include "ledger/ledger.h"
#include "ledger/store.h"
#include "secrets/secrets.h"

namespace ledger {

namespace {

using internal::Stmt;
using internal::Wrapf;

// Upper bound on the limit passed to RouteReceipts.
constexpr std::int64_t kMaxReceipts = 1000;

std::string AttemptsJSON(const std::vector<RouteAttempt>& attempts) {
  base::json::Writer w;
  WriteJSON(w, attempts);
  return w.Take();
}

// Null text decodes to no attempts, and a null array item decodes to a default RouteAttempt. An
// http_status outside the range of int is rejected rather than truncated.
base::Error DecodeAttempts(std::string_view text, std::vector<RouteAttempt>* out) {
  base::Result<base::json::Value> v = base::json::Parse(text);
  if (!v.ok()) return v.error();
  if (v->is_null()) return {};
  if (!v->is_array()) {
    return base::Error::New("json: cannot unmarshal " +
                            std::string(base::json::KindName(v->kind())) +
                            " into Go value of type []ledger.RouteAttempt");
  }
  for (const base::json::Value& item : v->items()) {
    RouteAttempt a;
    if (!item.is_null()) {
      if (!item.is_object()) {
        return base::Error::New("json: cannot unmarshal " +
                                std::string(base::json::KindName(item.kind())) +
                                " into Go value of type ledger.RouteAttempt");
      }
      std::int64_t status = 0;
      if (base::Error e = base::json::ReadString(item, "provider", &a.Provider); !e.ok()) return e;
      if (base::Error e = base::json::ReadString(item, "model", &a.Model); !e.ok()) return e;
      if (base::Error e = base::json::ReadString(item, "billing", &a.Billing); !e.ok()) return e;
      if (base::Error e = base::json::ReadString(item, "outcome", &a.Outcome); !e.ok()) return e;
      if (base::Error e = base::json::ReadInt64(item, "http_status", &status); !e.ok()) return e;
      if (status < INT32_MIN || status > INT32_MAX) {
        return base::Error::New("json: cannot unmarshal number " + std::to_string(status) +
                                " into Go struct field RouteAttempt.http_status of type int");
      }
      a.HTTPStatus = static_cast<int>(status);
    }
    out->push_back(std::move(a));
  }
  return {};
}

// The link is matched with the agent as given; only a linked agent is stored,
// and then redacted.
std::string StoredAgent(const RouteReceipt& r) {
  return r.RunID ? secrets::Redact(r.Agent) : std::string();
}

}  // namespace

// Inserts one receipt row through c. stored_agent and attempts arrive already prepared, so callers
// compute them outside the write.
base::Error DB::StoreReceipt(internal::Conn& c, const RouteReceipt& r,
                             const std::optional<std::string>& usage_id, std::string_view project,
                             const std::string& stored_agent, const std::string& attempts) {
  if (!r.RunID) {
    // No run to link: the link's lookup finds none, so the row gets no run and
    // no agent. A plain one-row insert needs no statement journal, unlike the
    // insert from a select below.
    base::Result<Stmt> st = c.Prepare(
        "INSERT INTO route_receipt (id, created_at, run_id, agent, client_id, requested_model, "
        "scope_kind, reason, outcome, usage_id, attempts) "
        "VALUES (?1, ?2, NULL, '', ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    if (!st.ok()) return st.error();
    st->BindView(1, r.ID)
        .BindView(2, r.CreatedAt)
        .BindView(3, r.ClientID)
        .BindView(4, r.RequestedModel)
        .BindView(5, r.ScopeKind)
        .BindView(6, r.Reason)
        .BindView(7, r.Outcome)
        .BindView(8, usage_id)
        .BindView(9, attempts);
    return st->Run();
  }
  {
    // Selecting from the one-row (SELECT 1) with a LEFT JOIN always yields exactly one row, so the
    // receipt is inserted whether or not a run matches. An unmatched run leaves run_id NULL and
    // the agent ''. A run matches on its id when the project is empty and the agent is
    // "coordinator", or when its project_path equals the project and it has a gateway agent of
    // that name.
    base::Result<Stmt> st = c.Prepare(
        "INSERT INTO route_receipt (id, created_at, run_id, agent, client_id, requested_model, "
        "scope_kind, reason, outcome, usage_id, attempts) "
        "SELECT ?1, ?2, r.id, CASE WHEN r.id IS NULL THEN '' ELSE ?3 END, ?4, ?5, ?6, ?7, ?8, ?9, "
        "?10 "
        "FROM (SELECT 1) LEFT JOIN run r ON r.id = ?11 AND ("
        "(?12 = '' AND ?13 = 'coordinator') OR "
        "(r.project_path = ?12 AND EXISTS (SELECT 1 FROM run_agent ra WHERE ra.run_id = r.id "
        "AND ra.kind = 'gateway' AND ra.name = ?13)))");
    if (!st.ok()) return st.error();
    // ?3 carries the redacted agent that is stored, while ?13 carries the agent as given, which is
    // what the run_agent match compares.
    st->BindView(1, r.ID)
        .BindView(2, r.CreatedAt)
        .BindView(3, stored_agent)
        .BindView(4, r.ClientID)
        .BindView(5, r.RequestedModel)
        .BindView(6, r.ScopeKind)
        .BindView(7, r.Reason)
        .BindView(8, r.Outcome)
        .BindView(9, usage_id)
        .BindView(10, attempts)
        .BindView(11, r.RunID)
        .BindView(12, project)
        .BindView(13, r.Agent);
    return st->Run();
  }
}

base::Error DB::RecordReceipt(const base::Context& ctx, const RouteReceipt& r,
                              std::string_view project) {
  // Redaction and JSON encoding happen once, before the write closure.
  const std::string agent = StoredAgent(r);
  const std::string attempts = AttemptsJSON(r.Attempts);
  return pool().Write(ctx, [&](internal::Conn& c) -> base::Error {
    return StoreReceipt(c, r, r.UsageID, project, agent, attempts);
  });
}

ProxiedWithReceipt DB::RecordProxiedWithReceipt(const base::Context& ctx, const ProxiedRequest& req,
                                                const RouteReceipt& receipt,
                                                std::string_view project) {
  base::Time now;
  ProxiedRecord rec = NewProxiedRecord(req, &now);
  const std::string agent = StoredAgent(receipt);
  const std::string attempts = AttemptsJSON(receipt.Attempts);
  const std::optional<std::string> usage_id = rec.Usage.ID;
  base::Error usage_err;
  base::Error receipt_err;
  // Each store runs in its own savepoint, so a failing usage row does not undo the receipt, and
  // the reverse. The closure returns an error only when both stores failed, which fails the whole
  // write.
  base::Error err = pool().Write(ctx, [&](internal::Conn& c) -> base::Error {
    usage_err = internal::InSavepoint(c, [&] { return StoreProxied(c, req, now, rec); });
    receipt_err = internal::InSavepoint(c, [&] {
      // The receipt points at the new usage row only when that row was stored; otherwise it keeps
      // the usage id it came with.
      return StoreReceipt(c, receipt, usage_err.ok() ? usage_id : receipt.UsageID, project, agent,
                          attempts);
    });
    return usage_err.ok() || receipt_err.ok() ? base::Error() : usage_err;
  });
  // A failed write means neither row stays, whether both stores failed or the write itself failed.
  // Each part still marked ok therefore takes the write's error.
  if (!err.ok()) {
    // Nothing was committed.
    if (usage_err.ok()) usage_err = err;
    if (receipt_err.ok()) receipt_err = err;
  }
  // The caller gets the usage outcome and the receipt outcome separately, so one may succeed while
  // the other failed.
  ProxiedWithReceipt out{usage_err.ok() ? base::Result<ProxiedRecord>(std::move(rec))
                                        : base::Result<ProxiedRecord>(usage_err),
                         receipt_err};
  return out;
}

// Only outcome, usage_id and attempts change; the run link and agent set at insert are kept.
base::Error DB::UpdateReceiptOutcome(const base::Context& ctx, const RouteReceipt& r) {
  const std::string attempts = AttemptsJSON(r.Attempts);
  return pool().Write(ctx, [&](internal::Conn& c) -> base::Error {
    base::Result<Stmt> st = c.Prepare(
        "UPDATE route_receipt SET outcome = ?2, usage_id = ?3, attempts = ?4 WHERE id = ?1");
    if (!st.ok()) return st.error();
    st->Bind(1, r.ID).Bind(2, r.Outcome).Bind(3, r.UsageID).Bind(4, attempts);
    if (base::Error e = st->Run(); !e.ok()) return e;
    // An id that matches no row changes nothing and is reported as an error naming the quoted id.
    if (st->Changes() != 1) return base::Error::New("no receipt with id " + base::Quote(r.ID));
    return {};
  });
}

base::Result<std::vector<RouteReceipt>> DB::RouteReceipts(const base::Context& ctx,
                                                          std::string_view runID,
                                                          std::int64_t limit) {
  // The limit is clamped to the range 1 to kMaxReceipts: zero or a negative value becomes 1, and
  // 5000 becomes 1000.
  if (limit < 1) limit = 1;
  if (limit > kMaxReceipts) limit = kMaxReceipts;
  base::Result<internal::Lease> lease = pool().Reader(ctx);
  if (!lease.ok()) return lease.error();
  constexpr std::string_view kColumns =
      "SELECT id, created_at, run_id, agent, client_id, requested_model, scope_kind, reason, "
      "outcome, usage_id, attempts FROM route_receipt ";
  // An empty runID lists receipts of every run as well as unlinked ones. Rows come newest-inserted
  // first, by rowid. ?1 is the limit in both forms, and ?2 is the run id, used only in the
  // filtered form.
  base::Result<Stmt> st =
      runID.empty() ? (*lease)->Prepare(std::string(kColumns) + "ORDER BY rowid DESC LIMIT ?1")
                    : (*lease)->Prepare(std::string(kColumns) +
                                        "WHERE run_id = ?2 ORDER BY rowid DESC LIMIT ?1");
  if (!st.ok()) return st.error();
  st->Bind(1, limit);
  if (!runID.empty()) st->Bind(2, runID);
  std::vector<RouteReceipt> out;
  for (;;) {
    base::Result<bool> row = st->Step();
    if (!row.ok()) return row.error();
    if (!*row) break;
    RouteReceipt r;
    r.ID = st->Text(0);
    r.CreatedAt = st->Text(1);
    r.RunID = st->OptText(2);
    r.Agent = st->Text(3);
    r.ClientID = st->Text(4);
    r.RequestedModel = st->Text(5);
    r.ScopeKind = st->Text(6);
    r.Reason = st->Text(7);
    r.Outcome = st->Text(8);
    r.UsageID = st->OptText(9);
    // One stored attempts value that fails to decode fails the whole listing, not just its own
    // row.
    if (base::Error e = DecodeAttempts(st->TextView(10), &r.Attempts); !e.ok()) return e;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace ledger
