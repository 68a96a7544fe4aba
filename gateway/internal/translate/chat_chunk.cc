// Reading chat chunks in one pass over their text: the text is checked as the
// JSON parser would take it while a flat tape of its values is built, and the
// members a passed-through stream and the chat stream decoder need are read from
// the tape, strings decoded only where asked for. A member name that only
// decoding can compare (an escape or a non-ASCII byte) sends the chunk to the
// parsed tree instead, read by the same rules.
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "translate/dialects.h"

namespace translate {
namespace {

enum class Shape : std::uint8_t { kAbsent, kNull, kBool, kNumber, kString, kArray, kObject };

// Whether an ASCII name from the text equals `lower`, a lower-case ASCII name of
// the same length, without regard to case.
bool foldEqualLower(std::string_view name, std::string_view lower) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const char l = lower[i];
    if (c != l && !(l >= 'a' && l <= 'z' && (c | 0x20) == l)) return false;
  }
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Bytes a string scan must stop at: the quote, the backslash, control characters
// and (for names, which then need decoding to compare) every non-ASCII byte.
struct StopTable {
  bool stop[256] = {};
  constexpr StopTable() {
    for (int c = 0; c < 0x20; ++c) stop[c] = true;
    for (int c = 0x80; c < 0x100; ++c) stop[c] = true;
    stop[static_cast<unsigned char>('"')] = true;
    stop[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr StopTable kStop;

// Just past the string token at s[i] == '"', or npos when it is not valid: the
// parser's rules (control characters refused, any byte from 0x80 taken). *plain
// is cleared when the string holds an escape or a non-ASCII byte.
std::size_t scanString(std::string_view s, std::size_t i, bool* plain) {
  const std::size_t n = s.size();
  const char* d = s.data();
  for (++i;; ++i) {
    while (i < n && !kStop.stop[static_cast<unsigned char>(d[i])]) ++i;
    if (i >= n) return s.npos;
    const unsigned char c = static_cast<unsigned char>(d[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return s.npos;
    *plain = false;
    if (c != '\\') continue;
    if (++i >= n) return s.npos;
    switch (d[i]) {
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
          if (++i >= n || base::HexDigitValue(d[i]) < 0) return s.npos;
        }
        break;
      default:
        return s.npos;
    }
  }
}

// Just past the scalar (not a string) at s[i], or npos when it is not valid.
std::size_t scanScalar(std::string_view s, std::size_t i, Shape* shape) {
  static constexpr std::string_view kWords[] = {"true", "false", "null"};
  for (std::string_view word : kWords) {
    if (s[i] != word.front()) continue;
    *shape = word == "null" ? Shape::kNull : Shape::kBool;
    return s.substr(i, word.size()) == word ? i + word.size() : s.npos;
  }
  *shape = Shape::kNumber;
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

}  // namespace

// Reads text into the tape: false when it is not one JSON value as
// base::json::Parse takes it (its nesting limit included). Sets *plain_names
// false when a member name holds an escape or a non-ASCII byte.
bool chatChunkReader::tape(std::string_view s, bool* plain_names) {
  constexpr std::size_t kMaxDepth = 10000;
  // A large chunk's room is not kept for the rest of the stream.
  constexpr std::size_t kKeep = 4096;
  if (tape_.capacity() > kKeep) std::vector<Token>().swap(tape_);
  if (open_.capacity() > kKeep) std::vector<std::uint32_t>().swap(open_);
  tape_.clear();
  open_.clear();
  // Room for a usual chunk at once, rather than growing in steps on the first.
  tape_.reserve(64);
  open_.reserve(8);
  *plain_names = true;
  auto push = [&](std::size_t start, std::size_t end, Shape kind, bool plain = false) {
    tape_.push_back(Token{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end),
                          static_cast<std::uint32_t>(tape_.size() + 1),
                          static_cast<std::uint8_t>(kind), plain});
  };
  // A member name at s[i] and its colon; the index of the value after them, or npos.
  auto name = [&](std::size_t i) -> std::size_t {
    if (i >= s.size() || s[i] != '"') return s.npos;
    const std::size_t end = scanString(s, i, plain_names);
    if (end == s.npos) return s.npos;
    push(i, end, Shape::kString);
    i = skipJSONSpace(s, end);
    if (i >= s.size() || s[i] != ':') return s.npos;
    return skipJSONSpace(s, i + 1);
  };
  std::size_t i = skipJSONSpace(s, 0);
  for (;;) {
    // A value starts at s[i].
    if (i >= s.size()) return false;
    const char c = s[i];
    if (c == '{' || c == '[') {
      if (open_.size() >= kMaxDepth) return false;
      open_.push_back(static_cast<std::uint32_t>(tape_.size()));
      push(i, i, c == '{' ? Shape::kObject : Shape::kArray);
      i = skipJSONSpace(s, i + 1);
      if (i >= s.size() || s[i] != (c == '{' ? '}' : ']')) {
        if (c == '{' && (i = name(i)) == s.npos) return false;
        continue;
      }
      // An empty container closes below.
    } else {
      const std::size_t start = i;
      Shape kind = Shape::kString;
      bool plain = true;
      i = c == '"' ? scanString(s, i, &plain) : scanScalar(s, i, &kind);
      if (i == s.npos) return false;
      push(start, i, kind, plain);
      i = skipJSONSpace(s, i);
    }
    // After a value: close containers, or go on to the next element.
    for (;;) {
      if (open_.empty()) return i == s.size();
      if (i >= s.size()) return false;
      Token& top = tape_[open_.back()];
      const bool object = top.kind == static_cast<std::uint8_t>(Shape::kObject);
      if (s[i] == (object ? '}' : ']')) {
        top.end = static_cast<std::uint32_t>(i + 1);
        top.next = static_cast<std::uint32_t>(tape_.size());
        open_.pop_back();
        i = skipJSONSpace(s, i + 1);
        continue;
      }
      if (s[i] != ',') return false;
      i = skipJSONSpace(s, i + 1);
      if (object && (i = name(i)) == s.npos) return false;
      break;
    }
  }
}

namespace {

// A value of a chunk read into a tape: the tape and the value's token, npos when
// absent. An object's token is followed by its members (a name token, then the
// value's tokens), an array's by its elements; `next` skips a value whole.
class rawNode {
 public:
  using Token = chatChunkReader::Token;
  static constexpr std::uint32_t kAbsent = 0xFFFFFFFF;

  // The text and its tape, shared by the nodes of one chunk.
  struct Doc {
    const char* text;
    const Token* tape;
  };

  rawNode() = default;
  rawNode(const Doc* doc, std::uint32_t at) : doc_(doc), at_(at) {}

  rawNode absent() const { return rawNode(doc_, kAbsent); }

  Shape shape() const {
    return at_ == kAbsent ? Shape::kAbsent : static_cast<Shape>(doc_->tape[at_].kind);
  }

  // For each name (lower-case ASCII), the last member matching it without regard
  // to case, as Value::Find gives it (the names in the text are plain: see
  // chatChunkReader::tape); the members are walked once for all of them.
  template <std::size_t K>
  std::array<rawNode, K> members(const std::array<std::string_view, K>& names) const {
    std::array<rawNode, K> found;
    found.fill(absent());
    const Token* t = doc_->tape;
    for (std::uint32_t k = at_ + 1; k < t[at_].next; k = t[k + 1].next) {
      const std::string_view key(doc_->text + t[k].start + 1, t[k].end - t[k].start - 2);
      for (std::size_t j = 0; j < K; ++j) {
        if (key.size() == names[j].size() && foldEqualLower(key, names[j])) {
          found[j] = rawNode(doc_, k + 1);
        }
      }
    }
    return found;
  }

  // Calls fn for each element of an array until it returns false; false then.
  template <class F>
  bool each(F fn) const {
    const Token* t = doc_->tape;
    for (std::uint32_t k = at_ + 1; k < t[at_].next; k = t[k].next) {
      if (!fn(rawNode(doc_, k))) return false;
    }
    return true;
  }

  bool emptyArray() const { return doc_->tape[at_].next == at_ + 1; }

  // A string's decoded text.
  std::string str() const {
    const Token& tok = doc_->tape[at_];
    const std::string_view raw(doc_->text + tok.start, tok.end - tok.start);
    if (tok.plain) return std::string(raw.substr(1, raw.size() - 2));
    auto v = base::json::Parse(raw);
    return v.ok() ? v->str() : std::string();
  }

  // A number with Value::AsInt64's rules.
  std::optional<std::int64_t> asInt() const {
    const Token& tok = doc_->tape[at_];
    const std::string_view raw(doc_->text + tok.start, tok.end - tok.start);
    for (char c : raw) {
      if (c == '.' || c == 'e' || c == 'E') return std::nullopt;
    }
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
    if (ec != std::errc() || p != raw.data() + raw.size()) return std::nullopt;
    return v;
  }

 private:
  const Doc* doc_ = nullptr;
  std::uint32_t at_ = kAbsent;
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
  std::string str() const { return v_->str(); }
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

// textParts on a content value: its texts into *texts (when not null), or its
// error.
template <class N>
std::string_view textPartsOf(const N& content, std::vector<std::string>* texts) {
  const Shape s = content.shape();
  if (!given(s)) return {};
  if (s == Shape::kString) {
    if (texts != nullptr) {
      std::string t = content.str();
      if (!t.empty()) texts->push_back(std::move(t));
    }
    return {};
  }
  if (s != Shape::kArray) return "content must be a string or an array";
  const bool ok = content.each([&](const N& el) {
    if (!readerOver(el)) return false;
    const auto [type, text] = membersOf(el, std::array<std::string_view, 2>{"type", "text"});
    if (!optOf(type, Shape::kString) || !optOf(text, Shape::kString)) return false;
    if (texts != nullptr && given(type.shape()) && given(text.shape())) {
      const std::string kind = type.str();
      std::string t = text.str();
      if ((kind == "text" || kind == "input_text" || kind == "output_text") && !t.empty()) {
        texts->push_back(std::move(t));
      }
    }
    return true;
  });
  return ok ? std::string_view() : "content array is malformed";
}

// A tool call entry of a delta, checked whole.
template <class N>
bool readToolCall(const N& call, chatChunkChoice::Call* out) {
  if (!readerOver(call)) return false;
  const auto [index, id, type, fn] =
      membersOf(call, std::array<std::string_view, 4>{"index", "id", "type", "function"});
  std::int64_t n = 0;
  if (!optInt(index, &n) || !optOf(id, Shape::kString) || !optOf(type, Shape::kString) ||
      !readerOver(fn)) {
    return false;
  }
  const auto [name, args] = membersOf(fn, std::array<std::string_view, 2>{"name", "arguments"});
  if (!optOf(name, Shape::kString) || !optOf(args, Shape::kString)) return false;
  if (out != nullptr) {
    if (given(index.shape())) out->index = n;
    if (given(id.shape())) out->id = id.str();
    if (given(name.shape())) out->name = name.str();
    if (given(args.shape())) out->arguments = args.str();
  }
  return true;
}

// A chunk as the chat stream decoder takes it, FieldReader's rules throughout:
// every member's type is checked first (any failure: malformed); then an
// upstream error stands for the whole chunk; then the usage is taken; last the
// content of each choice of index 0 is read. *whole, when given, gets what the
// decoder's events carry.
template <class N>
chatChunkFacts readChunk(const N& root, chatChunk* whole, bool ids) {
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
      // Only the choices of index 0 count, and none after one whose content fails.
      chatChunkChoice* kept = nullptr;
      if (whole != nullptr && n == 0 && content_ok) kept = &whole->choices.emplace_back();
      if (given(calls.shape()) && !calls.each([&](const N& call) {
            return readToolCall(call, kept != nullptr ? &kept->calls.emplace_back() : nullptr);
          })) {
        return false;
      }
      if (n == 0 && content_ok) {
        const std::string_view err = textPartsOf(content, kept != nullptr ? &kept->texts : nullptr);
        content_ok = err.empty();
        if (kept != nullptr) kept->content_error = err;
      }
      if (kept != nullptr && given(finish.shape())) kept->finish = finish.str();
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
  if (whole != nullptr && ids) {
    if (given(id.shape())) whole->id = id.str();
    if (given(model.shape())) whole->model = model.str();
  }
  return out;
}

}  // namespace

chatChunkFacts chatChunkReader::read(std::string_view data, chatChunk* whole, bool ids) {
  bool plain_names = true;
  // Offsets are kept in 32 bits; larger text is read as a tree.
  const bool small = data.size() < rawNode::kAbsent;
  if (small && !tape(data, &plain_names)) return {};
  if (small && plain_names) {
    const rawNode::Doc doc{data.data(), tape_.data()};
    return readChunk(rawNode(&doc, 0), whole, ids);
  }
  auto tree = parseBody(data);
  if (!tree) return {};
  return readChunk(treeNode(&*tree), whole, ids);
}

chatChunkFacts chatChunkReader::Read(std::string_view data) { return read(data, nullptr, false); }

chatChunk& chatChunkReader::ReadWhole(std::string_view data, bool ids) {
  whole_.id.clear();
  whole_.model.clear();
  whole_.choices.clear();
  whole_.facts = read(data, &whole_, ids);
  return whole_;
}

}  // namespace translate
