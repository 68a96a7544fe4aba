// Reading a chat chunk that passes through unchanged: the chunk is checked once
// and the few members that matter are read from its text, without building a
// tree. A member name that only decoding can compare (an escape or a non-ASCII
// byte) sends the chunk to the parsed tree instead, read by the same rules.
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json.h"
#include "base/text.h"
#include "translate/dialects.h"

namespace translate {
namespace {

enum class Shape : std::uint8_t { kAbsent, kNull, kBool, kNumber, kString, kArray, kObject };

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && isJSONSpace(s[i])) ++i;
  return i;
}

// Just past the string token that starts at s[i] == '"'.
std::size_t skipString(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// Just past the value that starts at s[i].
std::size_t skipValue(std::string_view s, std::size_t i) {
  const char c = s[i];
  if (c == '"') return skipString(s, i);
  if (c == '{' || c == '[') {
    int depth = 0;
    while (i < s.size()) {
      const char d = s[i];
      if (d == '"') {
        i = skipString(s, i);
        continue;
      }
      if (d == '{' || d == '[') {
        ++depth;
      } else if ((d == '}' || d == ']') && --depth == 0) {
        return i + 1;
      }
      ++i;
    }
    return s.size();
  }
  while (i < s.size() && !isJSONSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

bool asciiFoldEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Just past the string token at s[i] == '"', or npos when it is not valid: the
// parser's rules (control characters refused, any byte from 0x80 taken).
std::size_t scanString(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return std::string_view::npos;
    if (c != '\\') continue;
    if (++i >= s.size()) return std::string_view::npos;
    switch (s[i]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u':
        for (int k = 0; k < 4; ++k) {
          if (++i >= s.size() || hexVal(s[i]) < 0) return std::string_view::npos;
        }
        break;
      default:
        return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

// Just past the scalar (not a string) at s[i], or npos when it is not valid.
std::size_t scanScalar(std::string_view s, std::size_t i) {
  for (std::string_view word :
       {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
    if (s[i] == word.front()) return s.substr(i, word.size()) == word ? i + word.size() : s.npos;
  }
  const std::size_t n = s.size();
  if (s[i] == '-') ++i;
  if (i >= n || !isDigit(s[i])) return s.npos;
  if (s[i] == '0') {
    ++i;
  } else {
    while (i < n && isDigit(s[i])) ++i;
  }
  if (i < n && s[i] == '.') {
    if (++i >= n || !isDigit(s[i])) return s.npos;
    while (i < n && isDigit(s[i])) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= n || !isDigit(s[i])) return s.npos;
    while (i < n && isDigit(s[i])) ++i;
  }
  return i;
}

// Whether text is one JSON value as base::json::Parse takes it, nesting limit
// included, checked without building anything.
bool validJSON(std::string_view s) {
  constexpr std::size_t kMaxDepth = 10000;
  std::string open;  // the open containers' brackets, innermost last
  std::size_t i = skipSpace(s, 0);
  for (;;) {
    // A value starts at s[i].
    if (i >= s.size()) return false;
    const char c = s[i];
    if (c == '{' || c == '[') {
      if (open.size() >= kMaxDepth) return false;
      open.push_back(c);
      i = skipSpace(s, i + 1);
      if (i < s.size() && s[i] == (c == '{' ? '}' : ']')) {
        open.pop_back();
        ++i;
      } else if (c == '{') {
        if (i >= s.size() || s[i] != '"') return false;
        i = scanString(s, i);
        if (i == s.npos) return false;
        i = skipSpace(s, i);
        if (i >= s.size() || s[i] != ':') return false;
        i = skipSpace(s, i + 1);
        continue;
      } else {
        continue;
      }
    } else {
      i = c == '"' ? scanString(s, i) : scanScalar(s, i);
      if (i == s.npos) return false;
    }
    // After a value: close containers, or go on to the next element.
    for (;;) {
      i = skipSpace(s, i);
      if (open.empty()) return i == s.size();
      if (i >= s.size()) return false;
      const bool object = open.back() == '{';
      if (s[i] == (object ? '}' : ']')) {
        open.pop_back();
        ++i;
        continue;
      }
      if (s[i] != ',') return false;
      i = skipSpace(s, i + 1);
      if (object) {
        if (i >= s.size() || s[i] != '"') return false;
        i = scanString(s, i);
        if (i == s.npos) return false;
        i = skipSpace(s, i);
        if (i >= s.size() || s[i] != ':') return false;
        i = skipSpace(s, i + 1);
      }
      break;
    }
  }
}

// A value inside JSON text already known to be valid: its raw bytes, empty when
// absent. *unsure is set when a lookup met a name it cannot compare undecoded.
class rawNode {
 public:
  rawNode() = default;
  rawNode(std::string_view raw, bool* unsure) : raw_(raw), unsure_(unsure) {}

  rawNode absent() const { return rawNode({}, unsure_); }

  Shape shape() const {
    if (raw_.empty()) return Shape::kAbsent;
    switch (raw_.front()) {
      case '"':
        return Shape::kString;
      case '{':
        return Shape::kObject;
      case '[':
        return Shape::kArray;
      case 'n':
        return Shape::kNull;
      case 't':
      case 'f':
        return Shape::kBool;
      default:
        return Shape::kNumber;
    }
  }

  // For each name, the last member matching it without regard to case, as
  // Value::Find gives it; the members are walked once for all of them.
  template <std::size_t K>
  std::array<rawNode, K> members(const std::array<std::string_view, K>& names) const {
    std::array<rawNode, K> found;
    found.fill(absent());
    std::size_t i = skipSpace(raw_, 1);
    while (i < raw_.size() && raw_[i] == '"') {
      const std::size_t name_end = skipString(raw_, i);
      const std::string_view key = raw_.substr(i + 1, name_end - i - 2);
      i = skipSpace(raw_, skipSpace(raw_, name_end) + 1);  // past the colon
      const std::size_t value_end = skipValue(raw_, i);
      for (char c : key) {
        if (c == '\\' || static_cast<unsigned char>(c) >= 0x80) *unsure_ = true;
      }
      for (std::size_t k = 0; k < K; ++k) {
        if (asciiFoldEqual(key, names[k]))
          found[k] = rawNode(raw_.substr(i, value_end - i), unsure_);
      }
      i = skipSpace(raw_, value_end);
      if (i < raw_.size() && raw_[i] == ',') i = skipSpace(raw_, i + 1);
    }
    return found;
  }

  // Calls fn for each element of an array until it returns false; false then.
  template <class F>
  bool each(F fn) const {
    std::size_t i = skipSpace(raw_, 1);
    while (i < raw_.size() && raw_[i] != ']') {
      const std::size_t end = skipValue(raw_, i);
      if (!fn(rawNode(raw_.substr(i, end - i), unsure_))) return false;
      i = skipSpace(raw_, end);
      if (i < raw_.size() && raw_[i] == ',') i = skipSpace(raw_, i + 1);
    }
    return true;
  }

  bool emptyArray() const { return raw_[skipSpace(raw_, 1)] == ']'; }

  // A number with Value::AsInt64's rules.
  std::optional<std::int64_t> asInt() const {
    for (char c : raw_) {
      if (c == '.' || c == 'e' || c == 'E') return std::nullopt;
    }
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(raw_.data(), raw_.data() + raw_.size(), v);
    if (ec != std::errc() || p != raw_.data() + raw_.size()) return std::nullopt;
    return v;
  }

 private:
  std::string_view raw_;
  bool* unsure_ = nullptr;
};

// The same reading over a parsed tree (nullptr: absent).
class treeNode {
 public:
  treeNode() = default;
  explicit treeNode(const Value* v) : v_(v) {}

  treeNode absent() const { return treeNode(nullptr); }

  Shape shape() const {
    if (v_ == nullptr) return Shape::kAbsent;
    switch (v_->kind()) {
      case base::json::Kind::kNull:
        return Shape::kNull;
      case base::json::Kind::kBool:
        return Shape::kBool;
      case base::json::Kind::kNumber:
        return Shape::kNumber;
      case base::json::Kind::kString:
        return Shape::kString;
      case base::json::Kind::kArray:
        return Shape::kArray;
      case base::json::Kind::kObject:
        return Shape::kObject;
    }
    return Shape::kNull;
  }
  template <std::size_t K>
  std::array<treeNode, K> members(const std::array<std::string_view, K>& names) const {
    std::array<treeNode, K> found;
    for (std::size_t k = 0; k < K; ++k) found[k] = treeNode(v_->Find(names[k]));
    return found;
  }
  template <class F>
  bool each(F fn) const {
    for (const Value& el : v_->items()) {
      if (!fn(treeNode(&el))) return false;
    }
    return true;
  }
  bool emptyArray() const { return v_->items().empty(); }
  std::optional<std::int64_t> asInt() const { return v_->AsInt64(); }

 private:
  const Value* v_ = nullptr;
};

bool given(Shape s) { return s != Shape::kAbsent && s != Shape::kNull; }

// FieldReader's rules: absent or null reads as the zero value; a present member
// of another type fails the chunk.
template <class N>
bool readerOver(const N& n) {
  return !given(n.shape()) || n.shape() == Shape::kObject;
}
template <class N>
bool optOf(const N& n, Shape want) {
  return !given(n.shape()) || n.shape() == want;
}
template <class N>
bool optInt(const N& n, std::int64_t* out) {
  *out = 0;
  if (!given(n.shape())) return true;
  if (n.shape() != Shape::kNumber) return false;
  auto v = n.asInt();
  if (!v) return false;
  *out = *v;
  return true;
}
// The members of an object named in `names`, in that order; all absent when the
// holder is no object.
template <class N, std::size_t K>
std::array<N, K> membersOf(const N& holder, const std::array<std::string_view, K>& names) {
  if (holder.shape() == Shape::kObject) return holder.members(names);
  std::array<N, K> none;
  none.fill(holder.absent());
  return none;
}

// Whether textParts accepts a content value.
template <class N>
bool textPartsOK(const N& content) {
  const Shape s = content.shape();
  if (!given(s) || s == Shape::kString) return true;
  if (s != Shape::kArray) return false;
  return content.each([](const N& el) {
    if (!readerOver(el)) return false;
    const auto [type, text] = membersOf(el, std::array<std::string_view, 2>{"type", "text"});
    return optOf(type, Shape::kString) && optOf(text, Shape::kString);
  });
}

// Whether a tool call entry of a delta reads.
template <class N>
bool toolCallOK(const N& call) {
  if (!readerOver(call)) return false;
  const auto [index, id, type, fn] =
      membersOf(call, std::array<std::string_view, 4>{"index", "id", "type", "function"});
  std::int64_t n = 0;
  if (!optInt(index, &n) || !optOf(id, Shape::kString) || !optOf(type, Shape::kString) ||
      !readerOver(fn)) {
    return false;
  }
  const auto [name, args] = membersOf(fn, std::array<std::string_view, 2>{"name", "arguments"});
  return optOf(name, Shape::kString) && optOf(args, Shape::kString);
}

// The checks of the chat stream decoder, in its order (see chatDecoder::Decode).
template <class N>
chatChunkFacts readChunk(const N& root) {
  chatChunkFacts out;
  const bool object = root.shape() == Shape::kObject;
  const auto [choices, usage, id, model, error] =
      membersOf(root, std::array<std::string_view, 5>{"choices", "usage", "id", "model", "error"});
  const bool choices_ok = optOf(choices, Shape::kArray);
  out.usage_only = object && choices_ok && (!given(choices.shape()) || choices.emptyArray()) &&
                   given(usage.shape());

  out.verdict = chatChunkFacts::kMalformed;
  if (!object && root.shape() != Shape::kNull) return out;
  if (!object) {
    out.verdict = chatChunkFacts::kFine;  // JSON null: an empty chunk
    return out;
  }
  bool ok =
      choices_ok && optOf(id, Shape::kString) && optOf(model, Shape::kString) && readerOver(usage);
  Usage got;
  if (ok && given(usage.shape())) {
    const auto [prompt, completion, total, details] = usage.members(std::array<std::string_view, 4>{
        "prompt_tokens", "completion_tokens", "total_tokens", "prompt_tokens_details"});
    std::int64_t total_tokens = 0;
    ok = optInt(prompt, &got.InputTokens) && optInt(completion, &got.OutputTokens) &&
         optInt(total, &total_tokens) && readerOver(details) &&
         optInt(membersOf(details, std::array<std::string_view, 1>{"cached_tokens"})[0],
                &got.CachedTokens);
  }
  // The content of every choice of index 0 is read after the usage is taken.
  bool content_ok = true;
  if (ok && given(choices.shape())) {
    ok = choices.each([&](const N& c) {
      if (!readerOver(c)) return false;
      const auto [index, delta, finish] =
          membersOf(c, std::array<std::string_view, 3>{"index", "delta", "finish_reason"});
      std::int64_t n = 0;
      if (!optInt(index, &n) || !readerOver(delta) || !optOf(finish, Shape::kString)) {
        return false;
      }
      const auto [content, calls] =
          membersOf(delta, std::array<std::string_view, 2>{"content", "tool_calls"});
      if (!optOf(calls, Shape::kArray)) return false;
      if (given(calls.shape()) && !calls.each([](const N& call) { return toolCallOK(call); })) {
        return false;
      }
      if (n == 0 && content_ok) content_ok = textPartsOK(content);
      return true;
    });
  }
  if (!ok) return out;
  if (given(error.shape())) {
    out.verdict = chatChunkFacts::kUpstreamError;
    return out;
  }
  if (given(usage.shape())) out.usage = got;
  out.verdict = content_ok ? chatChunkFacts::kFine : chatChunkFacts::kBadContent;
  return out;
}

}  // namespace

chatChunkFacts readChatChunk(std::string_view data) {
  if (!validJSON(data)) return {};
  const std::size_t start = skipSpace(data, 0);
  const std::string_view text = data.substr(start, skipValue(data, start) - start);
  bool unsure = false;
  chatChunkFacts facts = readChunk(rawNode(text, &unsure));
  if (!unsure) return facts;
  auto tree = parseBody(data);
  if (!tree) return {};
  return readChunk(treeNode(&*tree));
}

}  // namespace translate
