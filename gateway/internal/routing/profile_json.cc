/*
 * Converts routing profiles and their hops to and from JSON. The writers emit members in a fixed
 * order and leave out an empty capacity plan. The readers take a parsed base::json::Value, read
 * null as an empty value at every level, and stop at the first type mismatch with an error from
 * typeError. HopsJSON and ParseHops are the pair for a bare hop list.
 */
#include <string>
#include <utility>

#include "routing/routing.h"

namespace routing {
namespace {

using base::json::Kind;
using base::json::Value;

// Builds "json: cannot unmarshal <kind> into Go struct field .<field> of type <type>", or "into Go
// value of type <type>" when no field is given. For example, hops given as a string names ".hops"
// and "[]routing.Hop".
base::Error typeError(const Value& v, std::string_view field, std::string_view type) {
  std::string text = "json: cannot unmarshal ";
  text += base::json::KindName(v.kind());
  text += " into Go";
  if (field.empty()) {
    text += " value";
  } else {
    text += " struct field .";
    text += field;
  }
  text += " of type ";
  text += type;
  return base::Error::New(std::move(text));
}

// Reads an array of T (null reads as empty); `field` names the member for errors.
template <class T, class ReadOne>
base::Result<std::vector<T>> readArray(const Value& v, std::string_view field,
                                       std::string_view type, ReadOne read_one) {
  std::vector<T> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return typeError(v, field, std::string("[]") + std::string(type));
  out.reserve(v.items().size());
  for (const Value& item : v.items()) {
    // Each element must be an object or null. Anything else fails with the element's kind and the
    // bare element type before read_one runs, and the first failing element stops the read.
    if (!item.is_null() && !item.is_object()) return typeError(item, field, type);
    base::Result<T> one = read_one(item);
    if (!one.ok()) return one.error();
    out.push_back(std::move(one).value());
  }
  return out;
}

}  // namespace

void WriteHop(base::json::Writer& w, const Hop& hop) {
  w.BeginObject();
  // capacity_plan is the only member left out when empty; every other member is always written, in
  // this order.
  if (!hop.CapacityPlan.empty()) {
    w.Key("capacity_plan");
    w.String(hop.CapacityPlan);
  }
  w.Key("provider");
  w.String(hop.Provider);
  w.Key("model");
  w.String(hop.Model);
  w.Key("tier");
  w.String(hop.Tier);
  w.Key("allow_paid_fallback");
  w.Bool(hop.AllowPaidFallback);
  w.EndObject();
}

void WriteProfile(base::json::Writer& w, const Profile& profile) {
  w.BeginObject();
  w.Key("scope");
  w.String(profile.Scope);
  w.Key("hops");
  w.BeginArray();
  for (const Hop& hop : profile.Hops) WriteHop(w, hop);
  w.EndArray();
  w.EndObject();
}

void WriteProfiles(base::json::Writer& w, const std::vector<Profile>& profiles) {
  w.BeginArray();
  for (const Profile& p : profiles) WriteProfile(w, p);
  w.EndArray();
}

std::string HopsJSON(const std::vector<Hop>& hops) {
  base::json::Writer w;
  w.BeginArray();
  for (const Hop& hop : hops) WriteHop(w, hop);
  w.EndArray();
  return w.Take();
}

base::Result<Hop> ReadHop(const Value& v) {
  Hop hop;
  // A null hop reads as a default Hop, not an error.
  if (v.is_null()) return hop;
  if (!v.is_object()) return typeError(v, "", "routing.Hop");
  if (base::Error e = base::json::ReadString(v, "capacity_plan", &hop.CapacityPlan); !e.ok()) {
    return e;
  }
  if (base::Error e = base::json::ReadString(v, "provider", &hop.Provider); !e.ok()) return e;
  if (base::Error e = base::json::ReadString(v, "model", &hop.Model); !e.ok()) return e;
  if (base::Error e = base::json::ReadString(v, "tier", &hop.Tier); !e.ok()) return e;
  if (base::Error e = base::json::ReadBool(v, "allow_paid_fallback", &hop.AllowPaidFallback);
      !e.ok()) {
    return e;
  }
  return hop;
}

base::Result<Profile> ReadProfile(const Value& v) {
  Profile profile;
  if (v.is_null()) return profile;
  if (!v.is_object()) return typeError(v, "", "routing.Profile");
  if (base::Error e = base::json::ReadString(v, "scope", &profile.Scope); !e.ok()) return e;
  // A missing hops member leaves Hops empty; a null one does the same through readArray.
  if (const Value* hops = v.Find("hops"); hops != nullptr) {
    base::Result<std::vector<Hop>> read = readArray<Hop>(*hops, "hops", "routing.Hop", ReadHop);
    if (!read.ok()) return read.error();
    profile.Hops = std::move(read).value();
  }
  return profile;
}

base::Result<std::vector<Profile>> ReadProfiles(const Value& v) {
  return readArray<Profile>(v, "", "routing.Profile", ReadProfile);
}

base::Result<std::vector<Hop>> ReadHops(const Value& v) {
  return readArray<Hop>(v, "", "routing.Hop", ReadHop);
}

base::Result<std::vector<Hop>> ParseHops(std::string_view json) {
  base::Result<Value> v = base::json::Parse(json);
  if (!v.ok()) return v.error();
  return ReadHops(*v);
}

}  // namespace routing
