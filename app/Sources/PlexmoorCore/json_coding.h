#ifndef PLEXMOOR_CORE_JSON_CODING_H_
#define PLEXMOOR_CORE_JSON_CODING_H_

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace PlexmoorCore {

// A record that could not be decoded. The text names the record, the member and what
// was wrong with it, e.g. `ProviderConfig: member "slug" is missing`.
class DecodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The desktop side's JSON conventions, shared by every record family:
// - a member that is absent or null reads as absent; unknown members are ignored;
// - a member of another JSON type than the record declares fails the whole record;
// - integers are signed 64-bit and decode only from JSON integer literals that fit,
//   never from a fraction, an exponent form or an out-of-range number;
// - encoders build objects member by member, so members are written in the order the
//   encoder adds them.
namespace json {

// The deepest nesting of arrays and objects `parse` accepts.
inline constexpr std::size_t kMaxDepth = 512;

// Parses exactly one JSON value (white space around it allowed), nested at most
// kMaxDepth levels. Throws DecodingError.
boost::json::value parse(std::string_view text);

// Compact JSON text of `value`, members in insertion order.
std::string serialize(const boost::json::value& value);

// Reads the members of one JSON object in the name of `record`, which prefixes every
// error text. Does not own the object.
class ObjectReader {
 public:
  // Throws DecodingError when `value` is not an object.
  ObjectReader(const boost::json::value& value, std::string_view record);
  // The reader keeps a pointer into the value, so it cannot read a temporary.
  ObjectReader(boost::json::value&&, std::string_view) = delete;

  // The member's value; null when absent or JSON null.
  const boost::json::value* member(std::string_view key) const;

  std::string requiredString(std::string_view key) const;
  std::int64_t requiredInt(std::string_view key) const;
  double requiredDouble(std::string_view key) const;
  bool requiredBool(std::string_view key) const;

  std::optional<std::string> optionalString(std::string_view key) const;
  std::optional<std::int64_t> optionalInt(std::string_view key) const;
  std::optional<double> optionalDouble(std::string_view key) const;
  std::optional<bool> optionalBool(std::string_view key) const;
  std::optional<std::vector<std::string>> optionalStrings(std::string_view key) const;

  // A list member decoded element by element; a failing element fails the record.
  template <typename T>
  std::vector<T> requiredArray(std::string_view key,
                               const std::function<T(const boost::json::value&)>& decode) const {
    return decodeElements<T>(key, need(key), decode);
  }
  template <typename T>
  std::optional<std::vector<T>> optionalArray(
      std::string_view key, const std::function<T(const boost::json::value&)>& decode) const {
    const boost::json::value* v = member(key);
    if (v == nullptr) return std::nullopt;
    return decodeElements<T>(key, *v, decode);
  }

  const std::string& record() const { return record_; }

 private:
  const boost::json::value& need(std::string_view key) const;
  const boost::json::array& arrayOf(std::string_view key, const boost::json::value& v) const;
  [[noreturn]] void fail(std::string_view key, std::string_view what) const;

  template <typename T>
  std::vector<T> decodeElements(std::string_view key, const boost::json::value& v,
                                const std::function<T(const boost::json::value&)>& decode) const {
    const boost::json::array& items = arrayOf(key, v);
    std::vector<T> out;
    out.reserve(items.size());
    for (const boost::json::value& item : items) out.push_back(decode(item));
    return out;
  }

  const boost::json::object* object_;
  std::string record_;
};

// Single values, with `what` naming the value in the error text.
std::string asString(const boost::json::value& value, std::string_view what);
std::int64_t asInt(const boost::json::value& value, std::string_view what);
double asDouble(const boost::json::value& value, std::string_view what);
bool asBool(const boost::json::value& value, std::string_view what);
const boost::json::array& asArray(const boost::json::value& value, std::string_view what);

// A list of records: `value` must be an array; each element goes through `decode`.
template <typename T>
std::vector<T> decodeList(const boost::json::value& value, std::string_view what,
                          const std::function<T(const boost::json::value&)>& decode) {
  const boost::json::array& items = asArray(value, what);
  std::vector<T> out;
  out.reserve(items.size());
  for (const boost::json::value& item : items) out.push_back(decode(item));
  return out;
}

boost::json::array stringArray(const std::vector<std::string>& items);

}  // namespace json
}  // namespace PlexmoorCore

#endif  // PLEXMOOR_CORE_JSON_CODING_H_
