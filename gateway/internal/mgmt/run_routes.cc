// Routes for supervised runs, their approvals, costs and audits, and routing receipts.
#include <optional>
#include <string>
#include <utility>

#include "mgmt/internal.h"

namespace mgmt::internal {

namespace {

using httpapi::Request;
using httpapi::ResponseWriter;

// Reads a body of at most maxBody bytes into an input record with `read`; answers
// 400 and returns nullopt when the body does not fill it.
template <class Read>
using InputOf = std::decay_t<decltype(*std::declval<std::invoke_result_t<Read, const base::json::Value&>>())>;

// InputOf<Read> is the record type inside the reader's Result, for example statusBody for
// ReadStatusBody. A body that does not parse and a body the reader refuses both get the same 400;
// "not json" yields exactly this message.
template <class Read>
std::optional<InputOf<Read>> readObject(ResponseWriter& w, Request& r, Read read) {
  // When ReadBody gives nothing, this function writes no reply of its own.
  auto body = ReadBody(w, r, maxBody);
  if (!body) return std::nullopt;
  auto v = base::json::Parse(*body);
  if (v.ok()) {
    auto in = read(*v);
    if (in.ok()) return std::move(in).value();
  }
  WriteBadRequest(w, "body must be a JSON object with the documented fields");
  return std::nullopt;
}

struct statusBody {
  std::string status;
  std::string worktree;
};

base::Result<statusBody> ReadStatusBody(const base::json::Value& v) {
  statusBody b;
  // Anything other than an object or null is refused before any field is read; the first field
  // read that fails returns its error.
  if (!v.is_object() && !v.is_null()) return base::Error::New("not an object");
  if (auto e = base::json::ReadString(v, "status", &b.status); !e.ok()) return e;
  if (auto e = base::json::ReadString(v, "worktree", &b.worktree); !e.ok()) return e;
  return b;
}

template <class T>
void WriteRecord(ResponseWriter& w, int status, const T& v) {
  // Writes one ledger record as the whole JSON body with the given status.
  httpapi::WriteJSON(w, status, [&](base::json::Writer& jw) { ledger::WriteJSON(jw, v); });
}

template <class T>
void WriteRecords(ResponseWriter& w, const std::vector<T>& list) {
  // Lists always answer 200; the records go through WriteList.
  WriteList(w, 200, list, [](base::json::Writer& jw, const T& v) { ledger::WriteJSON(jw, v); });
}

using RouteCtor = httpapi::Handler (*)(RunStore*);

// `make` turns the run store into a handler, so registration can put NotImplemented in its place
// when there is no store.
struct runRoute {
  const char* method;
  const char* path;
  RouteCtor make;
};

// The run routes in registration order.
const runRoute runRoutes[] = {
    {"POST", "/v1/runs",
     [](RunStore* s) -> httpapi::Handler {
       // After creating the run, the handler reads it back through RunDetail so that the 201 body
       // is the full detail: agents, an empty approvals array and a null finished_at.
       return [s](ResponseWriter& w, Request& r) {
         auto in = readObject(w, r, ledger::ReadRunInput);
         if (!in) return;
         auto run = s->CreateRun(r.context(), *in);
         if (!run.ok()) return writeRunErr(w, run.error());
         auto detail = s->RunDetail(r.context(), run->ID);
         if (!detail.ok()) return writeRunErr(w, detail.error());
         WriteRecord(w, 201, *detail);
       };
     }},
    {"GET", "/v1/runs",
     [](RunStore* s) -> httpapi::Handler {
       return [s](ResponseWriter& w, Request& r) {
         // A limit outside 1 to 1000 or not an integer ("0", "abc", "1001") gets a 400 from
         // ReadLimit and the handler stops.
         auto limit = ReadLimit(w, r, defaultRequestRows);
         if (!limit) return;
         auto runs = s->Runs(r.context(), r.Query("status"), *limit);
         if (!runs.ok()) return writeRunErr(w, runs.error());
         WriteRecords(w, *runs);
       };
     }},
    {"GET", "/v1/runs/{id}",
     [](RunStore* s) -> httpapi::Handler {
       return [s](ResponseWriter& w, Request& r) {
         auto detail = s->RunDetail(r.context(), r.PathValue("id"));
         if (!detail.ok()) return writeRunErr(w, detail.error());
         WriteRecord(w, 200, *detail);
       };
     }},
    {"POST", "/v1/runs/{id}/status",
     [](RunStore* s) -> httpapi::Handler {
       return [s](ResponseWriter& w, Request& r) {
         auto in = readObject(w, r, ReadStatusBody);
         if (!in) return;
         // The store's RunError decides the reply through writeRunErr: an unknown status such as
         // "paused" gets 400, and changing a run that is already completed gets 409 CONFLICT.
         auto run = s->SetRunStatus(r.context(), r.PathValue("id"), in->status, in->worktree);
         if (!run.ok()) return writeRunErr(w, run.error());
         WriteRecord(w, 200, *run);
       };
     }},
    {"POST", "/v1/runs/{id}/approvals",
     [](RunStore* s) -> httpapi::Handler {
       return [s](ResponseWriter& w, Request& r) {
         auto in = readObject(w, r, ledger::ReadApprovalInput);
         if (!in) return;
         auto made = s->CreateApproval(r.context(), r.PathValue("id"), *in);
         if (!made.ok()) return writeRunErr(w, made.error());
         // The bool is true only when a new approval was stored (201); posting an identical
         // approval again returns the stored one with 200 and the same body.
         WriteRecord(w, made->second ? 201 : 200, made->first);
       };
     }},
    {"GET", "/v1/runs/{id}/approvals",
     [](RunStore* s) -> httpapi::Handler {
       return [s](ResponseWriter& w, Request& r) {
         // Approvals are taken from RunDetail, so an unknown run gets 404 rather than an empty
         // list.
         auto detail = s->RunDetail(r.context(), r.PathValue("id"));
         if (!detail.ok()) return writeRunErr(w, detail.error());
         WriteRecords(w, detail->Approvals);
       };
     }},
    {"POST", "/v1/runs/{id}/costs",
     [](RunStore* s) -> httpapi::Handler {
       return [s](ResponseWriter& w, Request& r) {
         auto in = readObject(w, r, ledger::ReadCostInput);
         if (!in) return;
         auto cost = s->AddCost(r.context(), r.PathValue("id"), *in);
         if (!cost.ok()) return writeRunErr(w, cost.error());
         WriteRecord(w, 201, *cost);
       };
     }},
    {"GET", "/v1/runs/{id}/costs",
     [](RunStore* s) -> httpapi::Handler {
       return [s](ResponseWriter& w, Request& r) {
         auto costs = s->Costs(r.context(), r.PathValue("id"));
         if (!costs.ok()) return writeRunErr(w, costs.error());
         WriteRecords(w, *costs);
       };
     }},
    {"POST", "/v1/runs/{id}/audit",
     [](RunStore* s) -> httpapi::Handler {
       return [s](ResponseWriter& w, Request& r) {
         auto in = readObject(w, r, ledger::ReadAuditInput);
         if (!in) return;
         auto audit = s->AddAudit(r.context(), r.PathValue("id"), *in);
         if (!audit.ok()) return writeRunErr(w, audit.error());
         WriteRecord(w, 201, *audit);
       };
     }},
    {"GET", "/v1/runs/{id}/audit",
     [](RunStore* s) -> httpapi::Handler {
       return [s](ResponseWriter& w, Request& r) {
         auto audits = s->Audits(r.context(), r.PathValue("id"));
         if (!audits.ok()) return writeRunErr(w, audits.error());
         WriteRecords(w, *audits);
       };
     }},
    {"GET", "/v1/approvals",
     [](RunStore* s) -> httpapi::Handler {
       return [s](ResponseWriter& w, Request& r) {
         // The empty run id asks for approvals across all runs, filtered only by the decision
         // query.
         auto list = s->Approvals(r.context(), "", r.Query("decision"));
         if (!list.ok()) return writeRunErr(w, list.error());
         WriteRecords(w, *list);
       };
     }},
    {"GET", "/v1/approvals/{id}",
     [](RunStore* s) -> httpapi::Handler {
       return [s](ResponseWriter& w, Request& r) {
         auto a = s->Approval(r.context(), r.PathValue("id"));
         if (!a.ok()) return writeRunErr(w, a.error());
         WriteRecord(w, 200, *a);
       };
     }},
    {"POST", "/v1/approvals/{id}/decision",
     [](RunStore* s) -> httpapi::Handler {
       return [s](ResponseWriter& w, Request& r) {
         auto in = readObject(w, r, ledger::ReadDecisionInput);
         if (!in) return;
         auto a = s->DecideApproval(r.context(), r.PathValue("id"), *in);
         if (!a.ok()) return writeRunErr(w, a.error());
         WriteRecord(w, 200, *a);
       };
     }},
};

// Receipts differ from the run routes: the default limit is 30 rows, and any store error becomes a
// 500 rather than going through writeRunErr. The no-store header is set before the list is
// written. With `of_run` the {id} path value selects the run; without it the run is empty.
httpapi::Handler Receipts(ReceiptStore* store, bool of_run) {
  return [store, of_run](ResponseWriter& w, Request& r) {
    auto limit = ReadLimit(w, r, 30);
    if (!limit) return;
    std::string_view run = of_run ? r.PathValue("id") : std::string_view();
    auto list = store->RouteReceipts(r.context(), run, *limit);
    if (!list.ok()) return WriteInternal(w, "could not read routing receipts");
    w.header().Set("Cache-Control", "no-store");
    WriteRecords(w, *list);
  };
}

}  // namespace

// Errors that are not RunError become 500. A RunError is checked against ErrInvalid (400),
// ErrNotFound (404), ErrRunLimit and ErrAlreadyDecided (both 409) in that order, and any other
// RunError falls through to 409 CONFLICT. Every 4xx reply carries re->msg.
void writeRunErr(ResponseWriter& w, const base::Error& err) {
  const ledger::RunError* re = base::As<ledger::RunError>(err);
  if (re == nullptr) return WriteInternal(w, "could not read or store the run");
  if (err.Is(ledger::ErrInvalid)) return httpapi::WriteError(w, 400, "BAD_REQUEST", re->msg);
  if (err.Is(ledger::ErrNotFound)) return httpapi::WriteError(w, 404, "NOT_FOUND", re->msg);
  if (err.Is(ledger::ErrRunLimit)) return httpapi::WriteError(w, 409, "RUN_LIMIT", re->msg);
  if (err.Is(ledger::ErrAlreadyDecided)) {
    return httpapi::WriteError(w, 409, "ALREADY_DECIDED", re->msg);
  }
  httpapi::WriteError(w, 409, "CONFLICT", re->msg);
}

// Backup routes are registered first, then each run route in table order, then the two receipt
// routes. Every path is registered whether or not its store exists; a path without a store answers
// NotImplemented.
void RegisterBackupAndRunRoutes(httpapi::Router& router, const Options& options) {
  registerBackupRoutes(router, options.Backup);
  for (const runRoute& route : runRoutes) {
    router.Handle(route.method, route.path,
                  options.Runs ? route.make(options.Runs) : httpapi::Handler(httpapi::NotImplemented));
  }
  const httpapi::Handler ni = httpapi::NotImplemented;
  ReceiptStore* receipts = options.Receipts;
  router.Handle("GET", "/v1/usage/receipts", receipts ? Receipts(receipts, false) : ni);
  router.Handle("GET", "/v1/runs/{id}/receipts", receipts ? Receipts(receipts, true) : ni);
}

}  // namespace mgmt::internal
