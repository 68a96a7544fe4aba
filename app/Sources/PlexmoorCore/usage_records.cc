/*
 * Converts request usage rows and threshold events to and from JSON objects. Decoding goes through
 * json::ObjectReader, which checks each member's presence and type; encoding writes keys in a
 * fixed order of its own, which is the order they serialize in.
 */
#include "PlexmoorCore/usage_records.h"

#include "PlexmoorCore/json_coding.h"

namespace PlexmoorCore {

RequestUsageRow RequestUsageRow::decode(const boost::json::value& value) {
  json::ObjectReader r(value, "RequestUsageRow");
  RequestUsageRow row;
  row.id = r.requiredString("id");
  row.createdAt = r.requiredString("created_at");
  row.provider = r.requiredString("provider");
  row.model = r.requiredString("model");
  row.inputTokens = r.requiredInt("input_tokens");
  row.outputTokens = r.requiredInt("output_tokens");
  row.cachedTokens = r.requiredInt("cached_tokens");
  row.listPriceMicros = r.requiredInt("list_price_micros");
  row.fidelity = r.requiredString("fidelity");
  return row;
}

// Keys go in this order, and serialization keeps it, so encoded rows always list id, provider,
// model and fidelity before the time and the counts.
boost::json::object RequestUsageRow::toJSON() const {
  boost::json::object o;
  o["id"] = id;
  o["provider"] = provider;
  o["model"] = model;
  o["fidelity"] = fidelity;
  o["created_at"] = createdAt;
  o["input_tokens"] = inputTokens;
  o["output_tokens"] = outputTokens;
  o["cached_tokens"] = cachedTokens;
  o["list_price_micros"] = listPriceMicros;
  return o;
}

ThresholdEvent ThresholdEvent::decode(const boost::json::value& value) {
  json::ObjectReader r(value, "ThresholdEvent");
  ThresholdEvent event;
  event.id = r.requiredString("id");
  event.percent = r.requiredInt("percent");
  event.windowID = r.requiredString("window_id");
  event.resetsAt = r.optionalString("resets_at");
  // A missing and a null resets_at both decode as no value.
  event.createdAt = r.requiredString("created_at");
  return event;
}

boost::json::object ThresholdEvent::toJSON() const {
  boost::json::object o;
  o["id"] = id;
  o["percent"] = percent;
  o["window_id"] = windowID;
  // Left out, not written as null, when there is no reset time.
  if (resetsAt) o["resets_at"] = *resetsAt;
  o["created_at"] = createdAt;
  return o;
}

}  // namespace PlexmoorCore
