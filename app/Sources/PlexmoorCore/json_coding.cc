/*
 * Implements the shared JSON decoding rules on top of Boost.JSON. parse bounds nesting depth and
 * turns every parse error into DecodingError, and the as* functions check one value's kind.
 * ObjectReader looks members up and hands them to those checks under a name built by memberName.
 * Decoding failures throw DecodingError with text such as `Rec: member "s" must be a boolean, not
 * a string`, so a caller learns which record and member failed from one exception type.
 */
#include "PlexmoorCore/json_coding.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>

namespace PlexmoorCore::json {
namespace {

// Article-prefixed names let failValue read as a sentence, and all integer and floating kinds
// collapse to "a number". The final return is reached only if a kind outside the switch appears.
const char* kindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "a boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "a number";
    case boost::json::kind::string:
      return "a string";
    case boost::json::kind::array:
      return "an array";
    case boost::json::kind::object:
      return "an object";
  }
  return "a value";
}

[[noreturn]] void failValue(std::string_view what, std::string_view expected,
                            const boost::json::value& v) {
  // With what `Rec: member "s"`, expected "a boolean" and a string value, this yields `Rec: member
  // "s" must be a boolean, not a string`.
  throw DecodingError(std::string(what) + " must be " + std::string(expected) + ", not " +
                      kindName(v));
}

std::string memberName(std::string_view record, std::string_view key) {
  std::string out(record);
  out += ": member \"";
  out += key;
  out += '"';
  return out;
}

}  // namespace

boost::json::value parse(std::string_view text) {
  // Unknown members are ignored, however deep; the bound keeps parsing, copying and
  // destroying a value (all recursive) far inside any thread's stack.
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  boost::system::error_code ec;
  // The error_code overload reports failure instead of throwing, including text after the one
  // value, invalid UTF-8 and excess depth; the empty {} selects the default memory resource.
  boost::json::value v = boost::json::parse(text, ec, {}, options);
  if (ec) throw DecodingError("the data is not valid JSON: " + ec.message());
  return v;
}

std::string serialize(const boost::json::value& value) { return boost::json::serialize(value); }

std::string asString(const boost::json::value& value, std::string_view what) {
  if (!value.is_string()) failValue(what, "a string", value);
  return std::string(value.get_string());
}

std::int64_t asInt(const boost::json::value& value, std::string_view what) {
  // The parser keeps integer literals that fit as int64; larger ones become uint64 or
  // double, and fractions or exponents are doubles. None of those is an integer here.
  if (value.is_int64()) return value.get_int64();
  // A uint64 here can only be above INT64_MAX, since smaller positives parse as int64, so
  // 9223372036854775808 fails here, and so do 2.0 and 1e3.
  if (value.is_uint64() || value.is_double()) {
    throw DecodingError(std::string(what) +
                        " must be an integer literal that fits a signed 64-bit integer");
  }
  failValue(what, "an integer", value);
}

double asDouble(const boost::json::value& value, std::string_view what) {
  if (value.is_double()) return value.get_double();
  // Integers are widened, so {"n": 3} reads as 3.0; only non-numbers fail.
  if (value.is_int64()) return static_cast<double>(value.get_int64());
  if (value.is_uint64()) return static_cast<double>(value.get_uint64());
  failValue(what, "a number", value);
}

bool asBool(const boost::json::value& value, std::string_view what) {
  if (!value.is_bool()) failValue(what, "a boolean", value);
  return value.get_bool();
}

const boost::json::array& asArray(const boost::json::value& value, std::string_view what) {
  if (!value.is_array()) failValue(what, "an array", value);
  return value.get_array();
}

boost::json::array stringArray(const std::vector<std::string>& items) {
  boost::json::array out;
  out.reserve(items.size());
  for (const std::string& s : items) out.emplace_back(s);
  return out;
}

ObjectReader::ObjectReader(const boost::json::value& value, std::string_view record)
    : object_(value.if_object()), record_(record) {
  // Throwing here means object_ is never null in any other member function, so member dereferences
  // it unchecked.
  if (object_ == nullptr) failValue(record, "a JSON object", value);
}

const boost::json::value* ObjectReader::member(std::string_view key) const {
  const boost::json::value* v = object_->if_contains(key);
  // JSON null is folded into absence, so a required member that is null fails with "is missing"
  // rather than with a kind error.
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

const boost::json::value& ObjectReader::need(std::string_view key) const {
  const boost::json::value* v = member(key);
  if (v == nullptr) fail(key, "is missing");
  return *v;
}

void ObjectReader::fail(std::string_view key, std::string_view what) const {
  throw DecodingError(memberName(record_, key) + " " + std::string(what));
}

const boost::json::array& ObjectReader::arrayOf(std::string_view key,
                                                const boost::json::value& v) const {
  // Used by decodeElements, so the array-kind error carries the member's full name.
  return asArray(v, memberName(record_, key));
}

std::string ObjectReader::requiredString(std::string_view key) const {
  return asString(need(key), memberName(record_, key));
}
std::int64_t ObjectReader::requiredInt(std::string_view key) const {
  return asInt(need(key), memberName(record_, key));
}
double ObjectReader::requiredDouble(std::string_view key) const {
  return asDouble(need(key), memberName(record_, key));
}
bool ObjectReader::requiredBool(std::string_view key) const {
  return asBool(need(key), memberName(record_, key));
}

std::optional<std::string> ObjectReader::optionalString(std::string_view key) const {
  const boost::json::value* v = member(key);
  if (v == nullptr) return std::nullopt;
  return asString(*v, memberName(record_, key));
}
std::optional<std::int64_t> ObjectReader::optionalInt(std::string_view key) const {
  const boost::json::value* v = member(key);
  if (v == nullptr) return std::nullopt;
  return asInt(*v, memberName(record_, key));
}
std::optional<double> ObjectReader::optionalDouble(std::string_view key) const {
  const boost::json::value* v = member(key);
  if (v == nullptr) return std::nullopt;
  return asDouble(*v, memberName(record_, key));
}
std::optional<bool> ObjectReader::optionalBool(std::string_view key) const {
  const boost::json::value* v = member(key);
  if (v == nullptr) return std::nullopt;
  return asBool(*v, memberName(record_, key));
}
std::optional<std::vector<std::string>> ObjectReader::optionalStrings(std::string_view key) const {
  const boost::json::value* v = member(key);
  if (v == nullptr) return std::nullopt;
  const std::string name = memberName(record_, key);
  const boost::json::array& items = asArray(*v, name);
  std::vector<std::string> out;
  out.reserve(items.size());
  // Elements are named with an " element" suffix, so ["a", 1] fails with `Rec: member "l" element
  // must be a string, not a number`; no partial list is returned.
  for (const boost::json::value& item : items) out.push_back(asString(item, name + " element"));
  return out;
}

}  // namespace PlexmoorCore::json
