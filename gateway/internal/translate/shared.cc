// Rules shared by every dialect: ids, the clock, text content, tool arguments,
// stop strings, schemas, message merging and typed member reading.
#include <chrono>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "translate/dialects.h"
#include "translate/translate.h"

namespace translate {
namespace {

// A function-local static, so the hook exists on first use in any translation unit. An empty
// function means now() reads the system clock.
base::NowFunc& clockFunc() {
  static base::NowFunc f;
  return f;
}

// Same pattern as the clock hook: while empty, newID draws bytes from base::RandomBytes.
RandomFunc& randomFunc() {
  static RandomFunc f;
  return f;
}

// Used by defaultSchema whenever a tool gives no parameter schema, or gives JSON null.
constexpr std::string_view kDefaultSchema = R"({"type":"object","properties":{}})";

// A separator goes only between elements: an empty list gives "", and one element comes back
// unchanged.
std::string joinWith(const std::vector<std::string>& texts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += sep;
    out += texts[i];
  }
  return out;
}

// Trims whitespace first, so "  null\n" counts as null, just as an empty or all-space string does.
bool isBlankOrNull(std::string_view raw) {
  std::string_view t = base::TrimSpace(raw);
  return t.empty() || t == "null";
}

}  // namespace

// The message is copied into text before it is moved into Msg. Reversing the two steps would leave
// text empty.
base::Error NewError(std::string msg) {
  auto node = std::make_shared<Error>();
  node->text = msg;
  node->Msg = std::move(msg);
  return base::Error(std::move(node));
}

// Passing an empty function restores the real clock, because now() only calls the hook when it is
// set.
void SetClock(base::NowFunc now) { clockFunc() = std::move(now); }
void SetRandomSource(RandomFunc random) { randomFunc() = std::move(random); }

// The system clock reading is cast to nanoseconds so both branches return the same base::Time
// type.
base::Time now() {
  const base::NowFunc& f = clockFunc();
  if (f) return f();
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// Rounds down to whole seconds: 1.9 s after the epoch gives 1, and a time before the epoch goes to
// the more negative second.
std::int64_t nowUnix() {
  return std::chrono::floor<std::chrono::seconds>(now()).time_since_epoch().count();
}

// Twelve bytes hex-encode to 24 characters, so newID("call_") is 29 characters long. The hook is
// asked for exactly kBytes bytes.
std::string newID(std::string_view prefix) {
  constexpr std::size_t kBytes = 12;
  const RandomFunc& f = randomFunc();
  std::string bytes = f ? f(kBytes) : base::RandomBytes(kBytes);
  std::string id(prefix);
  id += base::HexEncode(bytes);
  return id;
}

// Absent, null and empty-string content all give an empty list without error. In an array, null
// elements are allowed and skipped. Only text, input_text and output_text parts with non-empty
// text are kept: [{"type":"refusal","text":"c"}] adds nothing. Every element must still be an
// object whose type and text, if present, are strings.
base::Result<std::vector<std::string>> textParts(const Value* v) {
  std::vector<std::string> out;
  if (v == nullptr || v->is_null()) return out;
  if (v->is_string()) {
    if (!v->str().empty()) out.push_back(v->str());
    return out;
  }
  if (!v->is_array()) return NewError("content must be a string or an array");
  for (const Value& el : v->items()) {
    FieldReader r(&el);
    std::string type = r.String("type");
    std::string text = r.String("text");
    // Checked once after both reads, because the reader remembers any failure. A non-object
    // element such as 1 fails here through the reader's constructor.
    if (!r.ok()) return NewError("content array is malformed");
    if ((type == "text" || type == "input_text" || type == "output_text") && !text.empty()) {
      out.push_back(std::move(text));
    }
  }
  return out;
}

std::string joinLines(const std::vector<std::string>& texts) { return joinWith(texts, "\n"); }

std::string joinSystem(const std::vector<std::string>& texts) { return joinWith(texts, "\n\n"); }

// Joins with single newlines, so two parts "x" and "y" give "x\ny". A content error is passed on
// unchanged.
base::Result<std::string> joinText(const Value* v) {
  auto texts = textParts(v);
  if (!texts.ok()) return texts.error();
  return joinLines(*texts);
}

// Any input that is blank, null or not valid JSON gives the fallback, so callers never get an
// error from this.
std::string compactJSON(std::string_view raw, std::string_view fallback) {
  if (isBlankOrNull(raw)) return std::string(fallback);
  auto c = base::json::Compact(raw);
  if (!c.ok()) return std::string(fallback);
  return std::move(c).value();
}

// Strict form. Blank text and JSON null both give "{}". Arrays, strings and input that fails to
// parse (such as "{} {}", which has trailing data) give an error. A valid object comes back
// compacted: " { \"a\" : [1, 2] } " gives {"a":[1,2]}.
base::Result<std::string> argsObject(std::string_view args) {
  if (base::TrimSpace(args).empty()) return std::string("{}");
  auto v = base::json::Parse(args);
  if (!v.ok() || !(v->is_object() || v->is_null())) {
    return NewError("tool call arguments are not a JSON object");
  }
  if (v->is_null()) return std::string("{}");
  auto c = base::json::Compact(args);
  if (!c.ok()) return NewError("tool call arguments are not a JSON object");
  return std::move(c).value();
}

// Never fails: arguments that argsObject rejects are kept as a JSON string under "_raw", so "[1]"
// becomes {"_raw":"[1]"}.
std::string argsObjectLenient(std::string_view args) {
  auto obj = argsObject(args);
  if (obj.ok()) return std::move(obj).value();
  base::json::Writer w;
  w.BeginObject();
  w.Key("_raw");
  w.String(args);
  w.EndObject();
  return w.Take();
}

// A lone string, even "", gives a list of one. A null element in an array becomes an empty string.
// Any other element type rejects the whole list.
base::Result<std::vector<std::string>> stopStrings(const Value* v) {
  std::vector<std::string> out;
  if (v == nullptr || v->is_null()) return out;
  if (v->is_string()) {
    out.push_back(v->str());
    return out;
  }
  if (v->is_array()) {
    for (const Value& el : v->items()) {
      if (el.is_null()) {
        out.emplace_back();
      } else if (el.is_string()) {
        out.push_back(el.str());
      } else {
        return NewError("stop must be a string or an array of strings");
      }
    }
    return out;
  }
  return NewError("stop must be a string or an array of strings");
}

// A non-blank schema is returned verbatim, neither compacted nor validated, so its spacing passes
// through.
std::string defaultSchema(std::string_view schema) {
  if (isBlankOrNull(schema)) return std::string(kDefaultSchema);
  return std::string(schema);
}

// Empty part lists are dropped, so they do not break a run of one role. The sequence user a, user
// b, assistant {}, assistant c gives [user(a,b), assistant(c)].
void appendMessage(std::vector<Message>* msgs, std::string_view role, std::vector<Part> parts) {
  if (parts.empty()) return;
  if (!msgs->empty() && msgs->back().Role == role) {
    auto& dst = msgs->back().Parts;
    dst.insert(dst.end(), std::make_move_iterator(parts.begin()),
               std::make_move_iterator(parts.end()));
    return;
  }
  msgs->push_back(Message{std::string(role), std::move(parts)});
}

std::vector<Part> textPartsOf(std::vector<std::string> texts) {
  std::vector<Part> parts;
  parts.reserve(texts.size());
  for (std::string& t : texts) parts.push_back(Part{std::move(t), std::nullopt, std::nullopt});
  return parts;
}

// The reader starts out failed only when obj is something other than null or an object. An absent
// or null obj reads every member as absent.
FieldReader::FieldReader(const Value* obj)
    : obj_(obj), ok_(obj == nullptr || obj->is_null() || obj->is_object()) {}

// Returning nullptr for a non-object makes every typed reader treat the member as absent rather
// than as a second failure.
const Value* FieldReader::Any(std::string_view name) const {
  if (obj_ == nullptr || !obj_->is_object()) return nullptr;
  return obj_->Find(name);
}

// An absent or null member gives "" and is not an error. A member of the wrong type sets the
// failure flag, which stays set for every later read.
std::string FieldReader::String(std::string_view name) {
  const Value* m = Any(name);
  if (m == nullptr || m->is_null()) return {};
  if (!m->is_string()) {
    ok_ = false;
    return {};
  }
  return m->str();
}

// Unlike String, this keeps "member absent" (nullopt) apart from "member is an empty string".
std::optional<std::string> FieldReader::OptString(std::string_view name) {
  const Value* m = Any(name);
  if (m == nullptr || m->is_null()) return std::nullopt;
  if (!m->is_string()) {
    ok_ = false;
    return std::nullopt;
  }
  return m->str();
}

bool FieldReader::Bool(std::string_view name) { return OptBool(name).value_or(false); }

std::optional<bool> FieldReader::OptBool(std::string_view name) {
  const Value* m = Any(name);
  if (m == nullptr || m->is_null()) return std::nullopt;
  if (!m->is_bool()) {
    ok_ = false;
    return std::nullopt;
  }
  return m->boolean();
}

std::int64_t FieldReader::Int(std::string_view name) { return OptInt(name).value_or(0); }

// A number that AsInt64 cannot return as an integer also marks the reader failed, just as a
// non-number does.
std::optional<std::int64_t> FieldReader::OptInt(std::string_view name) {
  const Value* m = Any(name);
  if (m == nullptr || m->is_null()) return std::nullopt;
  std::optional<std::int64_t> n = m->is_number() ? m->AsInt64() : std::nullopt;
  if (!n) ok_ = false;
  return n;
}

std::optional<double> FieldReader::OptDouble(std::string_view name) {
  const Value* m = Any(name);
  if (m == nullptr || m->is_null()) return std::nullopt;
  std::optional<double> d = m->is_number() ? m->AsDouble() : std::nullopt;
  if (!d) ok_ = false;
  return d;
}

// Object and Array return nullptr both for absent members and for wrong types. Only the reader's
// ok state tells the two apart.
const Value* FieldReader::Object(std::string_view name) {
  const Value* m = Any(name);
  if (m == nullptr || m->is_null()) return nullptr;
  if (!m->is_object()) {
    ok_ = false;
    return nullptr;
  }
  return m;
}

const Value* FieldReader::Array(std::string_view name) {
  const Value* m = Any(name);
  if (m == nullptr || m->is_null()) return nullptr;
  if (!m->is_array()) {
    ok_ = false;
    return nullptr;
  }
  return m;
}

std::optional<Value> parseBody(std::string_view body) {
  auto v = base::json::Parse(body);
  if (!v.ok()) return std::nullopt;
  return std::move(v).value();
}

// Shallow parse: nested containers may come back with no items or members built, keeping only
// their raw text. deepen and eachItem expand them when they are needed.
std::optional<Value> parseShallowBody(std::string_view body) {
  auto v = base::json::ParseShallow(body, 1);
  if (!v.ok()) return std::nullopt;
  return std::move(v).value();
}

// Only bodies strictly larger than kLargeBodyBytes take the shallow path, and smaller ones are
// parsed in full.
std::optional<Value> parseRequestBody(std::string_view body) {
  return body.size() > kLargeBodyBytes ? parseShallowBody(body) : parseBody(body);
}

// Scalars and containers that are already built are returned as they are. Otherwise the
// container's raw text is parsed into *holder, and the result points into it, so holder must
// outlive the returned pointer. A truly empty [] or {} is also reparsed, and gives an empty value
// again.
const Value* deepen(const Value* v, std::optional<Value>* holder) {
  if (v == nullptr || (!v->is_array() && !v->is_object())) return v;
  if (!v->items().empty() || !v->members().empty()) return v;  // built
  auto full = base::json::Parse(v->raw());                     // valid: the body was read whole
  if (!full.ok()) return nullptr;
  holder->emplace(std::move(full).value());
  return &**holder;
}

// Built items are walked in place. An unbuilt array is streamed from its raw text instead. In both
// cases the first error stops the walk and is returned.
base::Error eachItem(const Value& arr, const std::function<base::Error(const Value&)>& fn) {
  if (!arr.items().empty()) {
    for (const Value& v : arr.items()) {
      if (base::Error err = fn(v); !err.ok()) return err;
    }
    return {};
  }
  return base::json::ForEachItem(arr.raw(), [&fn](Value&& v) { return fn(v); });
}

void writeRaw(base::json::Writer& w, std::string_view raw) { w.Raw(raw); }

// Writes only the sampling fields that are set, and leaves out an empty stop list. Each dialect
// passes its own key names for top_p and stop.
void writeSampling(base::json::Writer& w, const Request& req, std::string_view top_p_key,
                   std::string_view stop_key) {
  if (req.Temperature) {
    w.Key("temperature");
    w.Double(*req.Temperature);
  }
  if (req.TopP) {
    w.Key(top_p_key);
    w.Double(*req.TopP);
  }
  if (!req.Stop.empty()) {
    w.Key(stop_key);
    w.BeginArray();
    for (const std::string& s : req.Stop) w.String(s);
    w.EndArray();
  }
}

// Consecutive parts with the same role share one open object and array. A new role closes the
// previous one first. role_ keeps the role text across calls, so a change of role is detected even
// when the caller's string changes.
void WireWriter::Part(std::string_view role) {
  if (open_ && role == role_) return;
  if (open_) {
    w_.EndArray();
    w_.EndObject();
  }
  w_.BeginObject();
  w_.Key("role");
  w_.String(role);
  w_.Key(key_);
  w_.BeginArray();
  role_ = role;
  open_ = true;
}

// Closes any open role object, then one more array: the outer list that must already have been
// begun on w_.
void WireWriter::Finish() {
  if (open_) {
    w_.EndArray();
    w_.EndObject();
    open_ = false;
  }
  w_.EndArray();
}

// The source captures req by reference, so it must not be called after req is gone.
MessageSource messagesOf(const Request& req) {
  return [&req](const MessageFunc& fn) -> base::Error {
    for (const Message& m : req.Messages) {
      if (base::Error err = fn(m); !err.ok()) return err;
    }
    return {};
  };
}

// When no callback is set, messages merge into list_. Otherwise one message is held back so that
// later parts with the same role can join it. A change of role delivers the held message, stores
// the new one anyway, and then returns any error from the delivery.
base::Error MessageSink::Append(std::string_view role, std::vector<Part> parts) {
  if (each_ == nullptr) {
    appendMessage(list_, role, std::move(parts));
    return {};
  }
  if (parts.empty()) return {};
  if (pending_ && pending_->Role == role) {
    auto& dst = pending_->Parts;
    dst.insert(dst.end(), std::make_move_iterator(parts.begin()),
               std::make_move_iterator(parts.end()));
    return {};
  }
  base::Error err = Finish();
  pending_.emplace(Message{std::string(role), std::move(parts)});
  return err;
}

// Must be called after the last Append, or the held message is never delivered. It is cleared even
// when the callback fails.
base::Error MessageSink::Finish() {
  if (!pending_) return {};
  base::Error err = (*each_)(*pending_);
  pending_.reset();
  return err;
}

// The description is left out when empty. The schema is written raw through defaultSchema, under
// the key each dialect names.
void writeToolDecl(base::json::Writer& w, const Tool& tool, std::string_view schema_key) {
  w.BeginObject();
  w.Key("name");
  w.String(tool.Name);
  if (!tool.Description.empty()) {
    w.Key("description");
    w.String(tool.Description);
  }
  w.Key(schema_key);
  writeRaw(w, defaultSchema(tool.Parameters));
  w.EndObject();
}

}  // namespace translate
