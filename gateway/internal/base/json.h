// JSON reading and writing with the gateway's rules.
//
// Reading: Parse builds a small tree that keeps, for every value, the exact source
// bytes it came from (raw()), and numbers as their source text, so passthrough and
// raw members are never re-formatted. Member lookup matches names without regard
// to letter case, the last matching member winning, and typed readers treat null
// like an absent member and fail on a wrong JSON type.
//
// Writing: Writer appends compact JSON to a string: strings escape "<", ">", "&",
// U+2028 and U+2029, invalid UTF-8 becomes U+FFFD, floats take the shortest form
// that reads back (1e-7 / 1e+21 only below 1e-6 or from 1e21).
#ifndef PLEXMOOR_BASE_JSON_H_
#define PLEXMOOR_BASE_JSON_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base::json {

enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

// The name of a kind as Go's decoder names JSON types in its messages:
// "null", "bool", "number", "string", "array", "object".
std::string_view KindName(Kind k);

class Value;

// A parsed JSON value. It borrows raw() and number text from the parsed source,
// which must outlive it. Cheap to move; copying copies the tree.
class Value {
 public:
  Value() = default;  // JSON null with an empty raw()

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_bool() const { return kind_ == Kind::kBool; }
  bool is_number() const { return kind_ == Kind::kNumber; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_object() const { return kind_ == Kind::kObject; }

  // The exact source bytes of this value, white space inside it included.
  std::string_view raw() const { return raw_; }

  bool boolean() const { return bool_; }
  // A number's source text, e.g. "1.50" or "-3e2".
  std::string_view number_text() const { return raw_; }
  // A string's decoded text (escapes resolved, invalid UTF-8 as U+FFFD).
  const std::string& str() const { return str_; }
  // Elements of an array, in order.
  const std::vector<Value>& items() const { return items_; }
  // Members of an object in source order; duplicate names are all kept.
  const std::vector<std::pair<std::string, Value>>& members() const { return members_; }

  // The member to decode into a field called `name`: among the members whose name
  // equals `name` exactly or under Unicode case folding, the last one. Null when
  // none, or when this is not an object. A null member is returned as such.
  const Value* Find(std::string_view name) const;
  // The last member whose name equals `name` byte for byte (map semantics).
  const Value* FindExact(std::string_view name) const;

  // Number conversions with Go's rules for integer fields: no fraction, no
  // exponent, within range. nullopt when the text does not fit.
  std::optional<std::int64_t> AsInt64() const;
  std::optional<std::uint64_t> AsUint64() const;
  std::optional<double> AsDouble() const;

 private:
  friend class Parser;
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  std::string_view raw_;
  std::string str_;
  std::vector<Value> items_;
  std::vector<std::pair<std::string, Value>> members_;
};

// Parses exactly one JSON value; only white space may follow it. Nesting up to
// 10000 levels is accepted. Invalid UTF-8 inside strings is accepted and decoded as
// U+FFFD. The error text names what went wrong, Go-like
// ("invalid character 'x' looking for beginning of value", "unexpected end of JSON input").
Result<Value> Parse(std::string_view text);

// Parse that builds only `depth` levels of containers: a container nested deeper
// keeps its kind and raw() but has no items or members (parse its raw() to read
// it). Depth 1 gives a top-level object whose members' containers are unbuilt, so
// a large body can be read part by part.
Result<Value> ParseShallow(std::string_view text, std::size_t depth);

// Parses `text`, one JSON array, handing each element (fully built) to fn as soon
// as it is complete instead of keeping it; only one element is held at a time. The
// first error of fn stops the parse and is returned; a parse error is returned as
// Parse gives it.
Error ForEachItem(std::string_view text, const std::function<Error(Value&&)>& fn);

// True when `text` is one valid JSON value (white space around it allowed).
bool Valid(std::string_view text);

// `raw` with insignificant white space removed; inside strings the escapes stay as
// written, while "<", ">", "&", U+2028 and U+2029 are escaped and invalid UTF-8
// becomes \ufffd, as Writer does. Numbers keep their source text. An error when raw
// is not valid JSON.
Result<std::string> Compact(std::string_view raw);

// Typed member readers for decoding records. Each looks the member up with
// Value::Find. An absent or null member leaves *out unchanged and succeeds; a member
// of the wrong JSON type (or a fraction, exponent or overflow for an integer) fails
// with a Go-like text naming the field:
// "json: cannot unmarshal string into Go struct field .model of type bool".
Error ReadString(const Value& obj, std::string_view name, std::string* out);
Error ReadBool(const Value& obj, std::string_view name, bool* out);
Error ReadInt64(const Value& obj, std::string_view name, std::int64_t* out);
Error ReadDouble(const Value& obj, std::string_view name, double* out);
Error ReadOptString(const Value& obj, std::string_view name, std::optional<std::string>* out);
Error ReadOptInt64(const Value& obj, std::string_view name, std::optional<std::int64_t>* out);
Error ReadOptDouble(const Value& obj, std::string_view name, std::optional<double>* out);
Error ReadOptBool(const Value& obj, std::string_view name, std::optional<bool>* out);
// Strings of an array member; null elements read as "".
Error ReadStrings(const Value& obj, std::string_view name, std::vector<std::string>* out);

// Compact JSON written into a growing string. The caller keeps the structure
// balanced; Key() must precede each value inside an object.
//
//   Writer w;
//   w.BeginObject(); w.Key("id"); w.String(id); w.Key("n"); w.Int(3); w.EndObject();
//   std::string body = w.Take();   // {"id":"...","n":3}
class Writer {
 public:
  Writer() = default;
  explicit Writer(std::string buf) : out_(std::move(buf)) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view name);

  void Null();
  void Bool(bool b);
  void Int(std::int64_t n);
  void Uint(std::uint64_t n);
  void Double(double d);  // NaN and infinities are written as null
  void String(std::string_view s);
  // Writes a raw JSON value as Compact does; null when raw is empty or not valid
  // JSON.
  void Raw(std::string_view raw);
  // Raw for a value the caller has already checked is valid JSON (a member of a
  // parsed or validated body), so it is not checked again.
  void RawValid(std::string_view raw);
  // Appends bytes the caller guarantees are already compact valid JSON.
  void RawTrusted(std::string_view json);

  // Optional helpers: null when absent.
  void OptString(const std::optional<std::string>& s);
  void OptInt(const std::optional<std::int64_t>& n);
  void OptDouble(const std::optional<double>& d);

  // Room for n bytes of output, so a large body is not grown (and copied) in steps.
  void Reserve(std::size_t n) { out_.reserve(n); }

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Sep();
  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool after_key_ = false;
};

// Appends s as a JSON string literal with the escaping rules above.
void AppendQuoted(std::string* out, std::string_view s);
// The float text Writer::Double produces.
std::string FormatDouble(double d);

}  // namespace base::json

#endif  // PLEXMOOR_BASE_JSON_H_
