/*
 * Decodes the gateway's capability entries from JSON and turns their raw string fields into the
 * texts shown for them. decode reads each member through json::ObjectReader, and it hands plan and
 * usage elements to Plan::decode and Reading::decode. decodeList applies decode to every array
 * element. The text methods only compare fields with fixed, case-sensitive strings. canRunOnPlan
 * is the shared test behind both fundingLabel and routeDetail, and title falls back to
 * ProviderCatalog. Reading::summary joins its parts with kSeparator and adds a local time from ICU
 * when observedAt parses.
 */
#include "PlexmoorCore/execution_capability.h"

#include <unicode/udat.h>
#include <unicode/ustring.h>

#include <chrono>
#include <functional>

#include "PlexmoorCore/json_coding.h"
#include "PlexmoorCore/provider_catalog.h"
#include "PlexmoorCore/rfc3339.h"

namespace PlexmoorCore {
namespace {

// Space, middle dot, space; it goes between every part of a summary, e.g. "5h · Manual estimate ·
// exact".
constexpr std::string_view kSeparator = " \u00b7 ";

// `date` with a medium date and a short time in ICU's current default locale and time
// zone, both looked up at each call. None when ICU cannot format it.
std::optional<std::string> localDateTime(Date date) {
  UErrorCode status = U_ZERO_ERROR;
  // Time style short, date style medium. The null locale and zone make ICU take its defaults at
  // this moment, so a changed default zone shows up on the next call.
  UDateFormat* format =
      udat_open(UDAT_SHORT, UDAT_MEDIUM, nullptr, nullptr, -1, nullptr, -1, &status);
  if (U_FAILURE(status)) return std::nullopt;
  // UDate counts milliseconds since the Unix epoch, so any finer part of date is dropped here.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
  UChar buffer[256];
  // A text longer than the 256 UChars sets a failure status, which the check after udat_close
  // turns into none.
  const int32_t length = udat_format(format, static_cast<UDate>(millis), buffer,
                                     static_cast<int32_t>(std::size(buffer)), nullptr, &status);
  // Closed before the status check so the formatter is released whether formatting failed or not.
  udat_close(format);
  if (U_FAILURE(status)) return std::nullopt;
  char utf8[1024];
  int32_t written = 0;
  u_strToUTF8(utf8, static_cast<int32_t>(sizeof utf8), &written, buffer, length, &status);
  // The warning means the UTF-8 text filled all 1024 bytes with no room for a terminator; it is
  // treated as a failure too.
  if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) return std::nullopt;
  return std::string(utf8, static_cast<std::size_t>(written));
}

// Known source codes get a readable label; any other code is shown as it came, e.g. "acme" stays
// "acme".
std::string sourceLabel(const std::string& source) {
  if (source == "manual") return "Manual estimate";
  if (source == "claude-statusline") return "Claude Code status line";
  if (source == "gateway") return "Gateway request count";
  return source;
}

}  // namespace

ExecutionCapability::Plan ExecutionCapability::Plan::decode(const boost::json::value& value) {
  json::ObjectReader r(value, "ExecutionCapability.Plan");
  Plan plan;
  plan.id = r.requiredString("id");
  plan.name = r.requiredString("name");
  return plan;
}

ExecutionCapability::Reading ExecutionCapability::Reading::decode(const boost::json::value& value) {
  json::ObjectReader r(value, "ExecutionCapability.Reading");
  Reading reading;
  reading.planID = r.requiredString("plan_id");
  reading.kind = r.requiredString("kind");
  reading.source = r.requiredString("source");
  reading.fidelity = r.requiredString("fidelity");
  reading.observedAt = r.requiredString("observed_at");
  reading.freshness = r.requiredString("freshness");
  return reading;
}

std::string ExecutionCapability::Reading::summary() const {
  std::string out = kind;
  out += kSeparator;
  out += sourceLabel(source);
  out += kSeparator;
  // Only "missing" and "expired" get fixed words. Every other freshness, known or not, shows the
  // fidelity instead, so "current" with "exact" gives "exact".
  if (freshness == "missing") {
    out += "no reading";
  } else if (freshness == "expired") {
    out += "past reset";
  } else {
    out += fidelity;
  }
  // A missing reading gets no time even when observedAt holds one. A time that fails to parse or
  // format is dropped without error, and the rest of the summary is kept.
  if (freshness != "missing") {
    if (std::optional<Date> observed = RFC3339::parse(observedAt)) {
      if (std::optional<std::string> when = localDateTime(*observed)) {
        out += kSeparator;
        out += "read ";
        out += *when;
      }
    }
  }
  return out;
}

ExecutionCapability ExecutionCapability::decode(const boost::json::value& value) {
  json::ObjectReader r(value, "ExecutionCapability");
  ExecutionCapability c;
  c.id = r.requiredString("id");
  c.provider = r.requiredString("provider");
  c.label = r.optionalString("label");
  c.surface = r.requiredString("surface");
  c.status = r.requiredString("status");
  c.identity = r.requiredString("identity");
  c.billing = r.optionalString("billing");
  c.includedExecution = r.requiredBool("included_execution");
  c.models = r.optionalStrings("models");
  c.tools = r.optionalString("tools");
  // Plans and readings go through their own decode, so an error in any one element fails this
  // whole entry.
  c.plans = r.optionalArray<Plan>("plans", &Plan::decode);
  c.usage = r.optionalArray<Reading>("usage", &Reading::decode);
  return c;
}

std::vector<ExecutionCapability> ExecutionCapability::decodeList(const boost::json::value& value) {
  return json::decodeList<ExecutionCapability>(value, "ExecutionCapability list",
                                               &ExecutionCapability::decode);
}

// billing is optional; an absent billing compares unequal to "included", so an entry without
// billing never runs on the plan.
bool ExecutionCapability::canRunOnPlan() const {
  return surface == "subscription" && status == "configured" && identity == "verified" &&
         billing == "included" && includedExecution;
}

std::string ExecutionCapability::title() const {
  // Any label, even an empty one, wins over the derived names.
  if (label) return *label;
  if (surface == "subscription") {
    if (provider == "anthropic") return "Claude";
    if (provider == "xai-oauth") return "Grok";
    if (provider == "muse") return "Muse";
  }
  // Fixed names apply only on the subscription surface. The same provider on another surface, e.g.
  // "anthropic" on gateway, takes the catalog title.
  return ProviderCatalog::title(provider);
}

std::string ExecutionCapability::fundingLabel() const {
  if (canRunOnPlan()) return "Runs on your plan";
  // A subscription that fails canRunOnPlan matches neither surface test and ends with the last
  // line.
  if (surface == "ledger") {
    return billing == "payg" ? "API budget \u00b7 Usage only" : "Usage only";
  }
  // An absent billing gives "Separate API billing", the same as "payg"; only "local" differs.
  if (surface == "gateway") return billing == "local" ? "Local model" : "Separate API billing";
  return "Plan execution unavailable";
}

std::string ExecutionCapability::routeDetail() const {
  if (status == "usage_only") return "Reports allowances for this account.";
  if (status == "unavailable") return "Plan sign-in and execution are unavailable in this version.";
  if (status == "credential_required") return "Add an API key in Connections.";
  if (status == "disabled") return "Enable the route in Connections.";
  if (status == "configured") {
    if (canRunOnPlan()) return "Provider verified this account for included execution.";
    if (billing == "local") return "Configured on this Mac.";
    return "API key loaded. Requests can incur provider charges.";
  }
  return "Execution availability could not be verified.";
}

std::optional<std::string> ExecutionCapability::modelDetail() const {
  // An empty list counts as none, but empty names inside a list are kept, so {"", "b"} gives ",
  // b".
  if (!models || models->empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < models->size(); ++i) {
    if (i > 0) out += ", ";
    out += (*models)[i];
  }
  return out;
}

std::optional<std::string> ExecutionCapability::toolDetail() const {
  // Matched exactly; any other value, including one in another letter case, gives none.
  if (tools == "non_streaming_only") return "Tool calls require non-streaming requests.";
  if (tools == "model_dependent") return "Tool support depends on the selected model.";
  return std::nullopt;
}

}  // namespace PlexmoorCore
