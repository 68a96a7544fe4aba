// The records' JSON forms: keys in declared order, optional values as null unless
// the record leaves them out when empty.
#include "base/json.h"

#include "ledger/ledger.h"
#include "ledger/store.h"

namespace ledger {

// Every member is always written; there are no optional keys in a usage record.
void WriteJSON(base::json::Writer& w, const RequestUsage& v) {
  w.BeginObject();
  w.Key("id");
  w.String(v.ID);
  w.Key("created_at");
  w.String(v.CreatedAt);
  w.Key("provider");
  w.String(v.Provider);
  w.Key("model");
  w.String(v.Model);
  w.Key("input_tokens");
  w.Int(v.InputTokens);
  w.Key("output_tokens");
  w.Int(v.OutputTokens);
  w.Key("cached_tokens");
  w.Int(v.CachedTokens);
  w.Key("list_price_micros");
  w.Int(v.ListPriceMicros);
  w.Key("fidelity");
  w.String(v.Fidelity);
  w.EndObject();
}

void WriteJSON(base::json::Writer& w, const ThresholdEvent& v) {
  w.BeginObject();
  w.Key("id");
  w.String(v.ID);
  w.Key("window_id");
  w.String(v.WindowID);
  w.Key("percent");
  w.Int(v.Percent);
  w.Key("resets_at");
  // An unset reset time is written as null, not left out.
  w.OptString(v.ResetsAt);
  w.Key("created_at");
  w.String(v.CreatedAt);
  w.EndObject();
}

namespace {

// Shared by Account and AccountPlans so both objects begin with the same four keys in the same
// order; AccountPlans then adds "plans".
void AccountMembers(base::json::Writer& w, const Account& v) {
  w.Key("id");
  w.String(v.ID);
  w.Key("provider");
  w.String(v.Provider);
  w.Key("label");
  w.String(v.Label);
  w.Key("tier");
  w.String(v.Tier);
}

}  // namespace

void WriteJSON(base::json::Writer& w, const Account& v) {
  w.BeginObject();
  AccountMembers(w, v);
  w.EndObject();
}

void WriteJSON(base::json::Writer& w, const Plan& v) {
  w.BeginObject();
  w.Key("id");
  w.String(v.ID);
  w.Key("account_id");
  w.String(v.AccountID);
  w.Key("name");
  w.String(v.Name);
  w.EndObject();
}

void WriteJSON(base::json::Writer& w, const AccountPlans& v) {
  w.BeginObject();
  AccountMembers(w, v);
  w.Key("plans");
  WriteJSON(w, v.Plans);
  w.EndObject();
}

void WriteJSON(base::json::Writer& w, const Window& v) {
  w.BeginObject();
  w.Key("id");
  w.String(v.ID);
  w.Key("plan_id");
  w.String(v.PlanID);
  w.Key("kind");
  w.String(v.Kind);
  w.Key("used");
  // Used and Limit may be unknown; each is then written as null, so a reader sees the key either
  // way.
  w.OptDouble(v.Used);
  w.Key("limit");
  w.OptDouble(v.Limit);
  w.Key("unit");
  w.String(v.Unit);
  w.Key("resets_at");
  w.OptString(v.ResetsAt);
  w.Key("source");
  w.String(v.Source);
  w.Key("fidelity");
  w.String(v.Fidelity);
  w.Key("observed_at");
  w.String(v.ObservedAt);
  w.Key("absent");
  w.Bool(v.Absent);
  w.EndObject();
}

void WriteJSON(base::json::Writer& w, const ClientKey& v) {
  w.BeginObject();
  WriteClientKeyMembers(w, v);
  w.EndObject();
}

// Writes the members without braces so a caller can add its own keys inside the same object;
// local_only appears only when true and is never written as false.
void WriteClientKeyMembers(base::json::Writer& w, const ClientKey& v) {
  w.Key("id");
  w.String(v.ID);
  w.Key("name");
  w.String(v.Name);
  w.Key("created_at");
  w.String(v.CreatedAt);
  if (v.LocalOnly) {
    w.Key("local_only");
    w.Bool(true);
  }
}

void WriteJSON(base::json::Writer& w, const RouteAttempt& v) {
  w.BeginObject();
  w.Key("provider");
  w.String(v.Provider);
  w.Key("model");
  w.String(v.Model);
  w.Key("billing");
  w.String(v.Billing);
  w.Key("outcome");
  w.String(v.Outcome);
  // A zero status means none was recorded, so the key is left out.
  if (v.HTTPStatus != 0) {
    w.Key("http_status");
    w.Int(v.HTTPStatus);
  }
  w.EndObject();
}

void WriteJSON(base::json::Writer& w, const RouteReceipt& v) {
  w.BeginObject();
  w.Key("id");
  w.String(v.ID);
  w.Key("created_at");
  w.String(v.CreatedAt);
  // run_id and usage_id are left out when unset and the optional strings when empty; id,
  // created_at, requested_model, outcome and attempts are always present.
  if (v.RunID) {
    w.Key("run_id");
    w.String(*v.RunID);
  }
  if (!v.Agent.empty()) {
    w.Key("agent");
    w.String(v.Agent);
  }
  if (!v.ClientID.empty()) {
    w.Key("client_id");
    w.String(v.ClientID);
  }
  w.Key("requested_model");
  w.String(v.RequestedModel);
  if (!v.ScopeKind.empty()) {
    w.Key("scope_kind");
    w.String(v.ScopeKind);
  }
  if (!v.Reason.empty()) {
    w.Key("reason");
    w.String(v.Reason);
  }
  w.Key("outcome");
  w.String(v.Outcome);
  if (v.UsageID) {
    w.Key("usage_id");
    w.String(*v.UsageID);
  }
  w.Key("attempts");
  WriteJSON(w, v.Attempts);
  w.EndObject();
}

namespace internal {

// An empty list encodes as "[]".
std::string EncodeStringArray(const std::vector<std::string>& items) {
  base::json::Writer w;
  w.BeginArray();
  for (const std::string& item : items) w.String(item);
  w.EndArray();
  return w.Take();
}

// Appends to out without clearing it; a JSON null appends nothing and succeeds, a null element
// becomes an empty string, and any other non-string fails. For ["a",null,3], "a" and "" are
// appended before the error, so out is left partly filled.
base::Error DecodeStringArray(std::string_view text, std::vector<std::string>* out) {
  base::Result<base::json::Value> v = base::json::Parse(text);
  if (!v.ok()) return v.error();
  if (v->is_null()) return {};
  if (!v->is_array()) {
    // The message names the JSON kind that was found in place of an array.
    return base::Error::New("json: cannot unmarshal " +
                            std::string(base::json::KindName(v->kind())) +
                            " into Go value of type []string");
  }
  for (const base::json::Value& item : v->items()) {
    if (item.is_null()) {
      out->emplace_back();
    } else if (item.is_string()) {
      out->push_back(item.str());
    } else {
      return base::Error::New("json: cannot unmarshal " +
                              std::string(base::json::KindName(item.kind())) +
                              " into Go value of type string");
    }
  }
  return {};
}

}  // namespace internal

}  // namespace ledger
