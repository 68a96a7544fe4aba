/*
 * Reads, validates, compacts and writes JSON text, with error messages worded like Go's
 * encoding/json. Parser walks the input without recursion, keeping a stack of frames for open
 * containers, and hands each finished value to Emit, which stores it in its parent, makes it the
 * result or passes a top-level array element to a callback. Checker validates the same grammar
 * without building anything and stands in for Parser wherever a container's contents are not kept.
 * Each parsed Value keeps its source text in raw_, which the number accessors read. The Read
 * helpers look up object members and convert them, and Writer appends tokens to out_, placing
 * commas with a stack of first-element flags and an after-key flag.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/text.h"

namespace base::json {
namespace {

// Nesting limit shared by Checker and Parser, and Parser's default build depth, so that by default
// every level is built.
constexpr std::size_t kMaxDepth = 10000;
// Room an object takes for its members at once: the top level of a usual API
// body or stream chunk, while the block stays small enough for malloc's
// per-thread cache.
constexpr std::size_t kFirstMembers = 7;
constexpr char kLowerHex[] = "0123456789abcdef";

// Only these four bytes count as white space; any other byte between tokens, such as a vertical
// tab, is a syntax error.
inline bool IsWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Bytes a string literal cannot carry as they are: control characters, the quote, the
// backslash, the HTML-sensitive characters and every non-ASCII lead byte (checked further).
struct EscapeTable {
  // Indexed by the byte taken as unsigned char.
  bool special[256] = {};
  constexpr EscapeTable() {
    for (int c = 0; c < 0x20; ++c) special[c] = true;
    special[static_cast<unsigned char>('"')] = true;
    special[static_cast<unsigned char>('\\')] = true;
    special[static_cast<unsigned char>('<')] = true;
    special[static_cast<unsigned char>('>')] = true;
    special[static_cast<unsigned char>('&')] = true;
    // Non-ASCII bytes are flagged only so that AppendQuoted decodes the rune; valid runes other
    // than the two line separators are then copied unchanged.
    for (int c = 0x80; c < 0x100; ++c) special[c] = true;
  }
};
constexpr EscapeTable kEscape;

// Bytes that end the fast scan of a string while parsing.
struct StringStopTable {
  // Unlike the escape table, < > & do not stop the scan, since parsing keeps them as they are.
  bool stop[256] = {};
  constexpr StringStopTable() {
    for (int c = 0; c < 0x20; ++c) stop[c] = true;
    stop[static_cast<unsigned char>('"')] = true;
    stop[static_cast<unsigned char>('\\')] = true;
    for (int c = 0x80; c < 0x100; ++c) stop[c] = true;
  }
};
constexpr StringStopTable kStringStop;

// Go's quoteChar for syntax error messages.
std::string QuoteChar(char c) {
  // Quote would give the single quote no escape and the double quote one, the reverse of what
  // single-quoted text needs, so both get fixed forms.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  // The byte becomes the rune of the same value, so a byte such as 0xFF is quoted as a printable
  // or escaped rune rather than as an invalid byte.
  AppendRune(&rune, static_cast<unsigned char>(c));
  std::string q = Quote(rune);
  // Swaps Quote's double quotes for single ones, so a newline reads '\n' in the message.
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

// Any fraction or exponent marks the text as non-integer even when its value is whole, so "1.0"
// and "1e2" are rejected by AsInt64 and AsUint64.
bool IsIntegerText(std::string_view t) {
  for (char c : t) {
    if (c == '.' || c == 'e' || c == 'E') return false;
  }
  return true;
}

// The field name follows a dot, e.g. "json: cannot unmarshal string into Go struct field .age of
// type int64".
Error UnmarshalTypeError(std::string_view what, std::string_view field, std::string_view type) {
  std::string text = "json: cannot unmarshal ";
  text.append(what);
  text.append(" into Go struct field .");
  text.append(field);
  text.append(" of type ");
  text.append(type);
  return Error::New(std::move(text));
}

Error WrongType(const Value& v, std::string_view field, std::string_view type) {
  return UnmarshalTypeError(KindName(v.kind()), field, type);
}

// Names the number itself, e.g. a member n holding 1.5 read as int64 gives "json: cannot unmarshal
// number 1.5 into Go struct field .n of type int64".
Error BadNumber(const Value& v, std::string_view field, std::string_view type) {
  std::string what = "number ";
  what.append(v.number_text());
  return UnmarshalTypeError(what, field, type);
}

}  // namespace

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

namespace {

// Accepts exactly what Parser accepts, without building anything or naming the
// fault: the open containers are one byte each ('{' or '['), so a check allocates
// only for nesting deeper than a short string holds.
class Checker {
 public:
  // Checks from src[pos], inside `depth` containers opened before.
  explicit Checker(std::string_view src, std::size_t pos = 0, std::size_t depth = 0)
      : s_(src), i_(pos), depth_(depth) {}

  // The whole text is one value with only white space around it.
  bool Run() {
    // Fails on anything left after the value, so "1 2" is rejected.
    if (!One()) return false;
    SkipWS();
    return i_ == s_.size();
  }

  // One value; pos() is then just past it.
  bool One() {
    std::string open;
    while (true) {
      // A value is expected.
      SkipWS();
      if (i_ >= s_.size()) return false;
      const char c = s_[i_];
      if (c == '{' || c == '[') {
        // Counts containers the caller already opened, so a Checker started at Parser stack depth
        // 3 may open at most 9997 more.
        if (depth_ + open.size() >= kMaxDepth) return false;
        open.push_back(c);
        ++i_;
        SkipWS();
        if (i_ >= s_.size()) return false;
        // An empty container is closed at once and then treated below as a finished value.
        if (s_[i_] == (c == '{' ? '}' : ']')) {
          ++i_;
          open.pop_back();
        } else {
          // A non-empty object first needs its key; the loop then reads the member's value, which
          // may open another container.
          if (c == '{' && !Key()) return false;
          continue;
        }
      } else if (!Scalar()) {
        return false;
      }
      // After a value: close containers until one takes a further element.
      while (true) {
        // Returns once the outermost container opened by this call is closed, or at once after a
        // lone scalar.
        if (open.empty()) return true;
        SkipWS();
        if (i_ >= s_.size()) return false;
        const bool object = open.back() == '{';
        // After a comma a value must follow, so "[1,]" fails when the ']' reaches Number.
        if (s_[i_] == ',') {
          ++i_;
          if (object && !Key()) return false;
          break;
        }
        if (s_[i_] != (object ? '}' : ']')) return false;
        ++i_;
        open.pop_back();
      }
    }
  }

  std::size_t pos() const { return i_; }

 private:
  void SkipWS() {
    while (i_ < s_.size() && IsWS(s_[i_])) ++i_;
  }

  bool Key() {
    SkipWS();
    if (i_ >= s_.size() || s_[i_] != '"' || !String()) return false;
    SkipWS();
    if (i_ >= s_.size() || s_[i_] != ':') return false;
    ++i_;
    return true;
  }

  bool Scalar() {
    switch (s_[i_]) {
      case '"':
        return String();
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        return Number();
    }
  }

  bool Literal(std::string_view word) {
    // substr stops at the end of the text, so a truncated word such as "tru" fails the comparison
    // rather than overrunning.
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool Digits() {
    if (i_ >= s_.size() || !IsDigit(s_[i_])) return false;
    while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
    return true;
  }

  bool Number() {
    if (s_[i_] == '-') ++i_;
    // Scalar sends every unrecognized byte here, so a stray 'x' or a lone '-' fails on this check.
    if (i_ >= s_.size() || !IsDigit(s_[i_])) return false;
    // A leading zero takes no more digits, so "01" stops after the zero and the '1' fails in the
    // caller.
    if (s_[i_] == '0') {
      ++i_;
    } else {
      Digits();
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!Digits()) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!Digits()) return false;
    }
    return true;
  }

  // At the opening quote. Bytes beyond ASCII are all accepted (invalid UTF-8
  // decodes as U+FFFD), and every \u escape needs its four hex digits, also the
  // second half of a surrogate pair.
  bool String() {
    const std::size_t n = s_.size();
    const char* d = s_.data();
    ++i_;
    while (true) {
      while (i_ < n && !kStringStop.stop[static_cast<unsigned char>(d[i_])]) ++i_;
      if (i_ >= n) return false;
      const unsigned char c = static_cast<unsigned char>(d[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      ++i_;
      // A non-ASCII byte is passed over without decoding, since Parser replaces invalid bytes
      // instead of rejecting them.
      if (c >= 0x80) continue;
      // Backslash escape.
      if (i_ >= n) return false;
      const char e = d[i_++];
      if (e == 'u') {
        // Only the four hex digits are checked; surrogate pairing is left to Parser, which never
        // rejects it.
        for (int k = 0; k < 4; ++k, ++i_) {
          if (i_ >= n || HexDigitValue(d[i_]) < 0) return false;
        }
      } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' &&
                 e != 'r' && e != 't') {
        return false;
      }
    }
  }

  std::string_view s_;
  std::size_t i_;
  std::size_t depth_;
};

}  // namespace

// An iterative recursive-descent reader: an explicit stack of open containers keeps
// deep nesting off the machine stack. With build_ false it only validates.
class Parser {
 public:
  // With build false nothing is stored: every container goes through Checker first, and Run only
  // reports success or the first fault.
  Parser(std::string_view src, bool build) : src_(src), build_(build) {}
  // Builds only `depth` levels of containers; deeper ones keep kind and raw.
  void SetDepth(std::size_t depth) { depth_ = depth; }
  // Hands each element of a top-level array to fn instead of keeping it.
  void SetEach(const std::function<Error(Value&&)>* fn) { each_ = fn; }

  // A top-level scalar is emitted as the result and the loop ends at once, since no container is
  // open.
  Error Run(Value* out) {
    Value v;
    if (!ParseValueOrOpen(&v)) return err_;
    while (true) {
      if (!Emit(std::move(v))) return err_;
      if (stack_.empty()) break;
      // After an element inside the innermost open container.
      SkipWS();
      if (pos_ >= src_.size()) return Eof();
      Frame& top = stack_.back();
      const bool object = top.v.kind_ == Kind::kObject;
      char c = src_[pos_];
      if (c == ',') {
        ++pos_;
        // In an object the next key goes into the frame's key field, where Emit picks it up
        // together with the value.
        if (object && !ParseKey(&top.key)) return err_;
        if (!ParseValueOrOpen(&v)) return err_;
        continue;
      }
      if (c != (object ? '}' : ']')) {
        // E.g. "[1 2]" gives "invalid character '2' after array element".
        return Syntax(c, object ? "after object key:value pair" : "after array element");
      }
      ++pos_;
      // Close puts the finished container in v, and the next turn of the loop emits it into its
      // parent.
      Close(&v);
    }
    SkipWS();
    // E.g. "1 x" gives "invalid character 'x' after top-level value".
    if (pos_ < src_.size()) return Syntax(src_[pos_], "after top-level value");
    // out is null for ForEachItem and Compact, which keep nothing.
    if (out != nullptr) *out = std::move(result_);
    return Error();
  }

 private:
  // One open container: its value under construction, the key of the member being read, and the
  // offset of its opening bracket, from which Close cuts raw_.
  struct Frame {
    Value v;
    std::string key;
    std::size_t start;
  };

  // Each error is also stored in err_, so the bool-returning helpers can fail and Run can return
  // the stored error afterwards.
  Error Eof() {
    err_ = Error::New("unexpected end of JSON input");
    return err_;
  }
  Error Syntax(char c, std::string_view context) {
    std::string text = "invalid character ";
    text += QuoteChar(c);
    text += ' ';
    text.append(context);
    err_ = Error::New(std::move(text));
    return err_;
  }
  bool Fail(Error e) {
    err_ = std::move(e);
    return false;
  }
  bool FailEof() {
    Eof();
    return false;
  }
  bool FailSyntax(char c, std::string_view context) {
    Syntax(c, context);
    return false;
  }

  void SkipWS() {
    while (pos_ < src_.size() && IsWS(src_[pos_])) ++pos_;
  }

  // Reads "name" : of an object member into *key (left as is when not building).
  bool ParseKey(std::string* key) {
    SkipWS();
    if (pos_ >= src_.size()) return FailEof();
    if (src_[pos_] != '"')
      return FailSyntax(src_[pos_], "looking for beginning of object key string");
    // The key is decoded only when the member will be kept; otherwise it is only validated.
    if (!ParseString(Keeps() ? key : nullptr)) return false;
    SkipWS();
    if (pos_ >= src_.size()) return FailEof();
    if (src_[pos_] != ':') return FailSyntax(src_[pos_], "after object key");
    ++pos_;
    return true;
  }

  // Parses the next value into *v. Containers are opened on the stack until a
  // scalar or an empty container is met; that one is the value returned.
  bool ParseValueOrOpen(Value* v) {
    while (true) {
      SkipWS();
      if (pos_ >= src_.size()) return FailEof();
      char c = src_[pos_];
      if (c != '{' && c != '[') return ParseScalar(v);
      // Taken when not building or when the container is deeper than the build depth: with
      // SetDepth(1) a nested object inside the top-level one comes back with its kind and raw_ but
      // no members.
      if (!build_ || stack_.size() >= depth_) {
        // None of its elements is kept: check it in one pass. One that does not
        // check out is read below, which names its fault.
        Checker k(src_, pos_, stack_.size());
        // When Checker rejects the container, it is parsed again frame by frame below, only so
        // that the fault is named in Go's wording.
        if (k.One()) {
          *v = Value();
          v->kind_ = c == '{' ? Kind::kObject : Kind::kArray;
          v->raw_ = src_.substr(pos_, k.pos() - pos_);
          pos_ = k.pos();
          return true;
        }
      }
      if (stack_.size() >= kMaxDepth) return Fail(Error::New("exceeded max depth"));
      // Room for the usual nesting at once rather than growing (and moving) in steps.
      if (stack_.capacity() == 0) stack_.reserve(4);
      stack_.push_back(Frame{Value(), std::string(), pos_});
      ++pos_;
      Frame& f = stack_.back();
      f.v.kind_ = c == '{' ? Kind::kObject : Kind::kArray;
      SkipWS();
      if (pos_ >= src_.size()) return FailEof();
      // An empty container is closed at once and becomes the value returned.
      if (src_[pos_] == (c == '{' ? '}' : ']')) {
        ++pos_;
        Close(v);
        return true;
      }
      // For a non-empty object the key is read now; the loop then reads the first element, which
      // may open yet another container.
      if (c == '{' && !ParseKey(&f.key)) return false;
    }
  }

  bool ParseScalar(Value* v) {
    std::size_t start = pos_;
    char c = src_[pos_];
    // Reset in place: cheaper than assigning a fresh value.
    v->kind_ = Kind::kNull;
    v->bool_ = false;
    v->str_.clear();
    v->items_.clear();
    v->members_.clear();
    switch (c) {
      case '"':
        v->kind_ = Kind::kString;
        if (!ParseString(Keeps() ? &v->str_ : nullptr)) return false;
        break;
      case 't':
        if (!Literal("true")) return false;
        v->kind_ = Kind::kBool;
        v->bool_ = true;
        break;
      case 'f':
        if (!Literal("false")) return false;
        v->kind_ = Kind::kBool;
        break;
      case 'n':
        if (!Literal("null")) return false;
        break;
      default:
        // E.g. "x" gives "invalid character 'x' looking for beginning of value".
        if (c != '-' && !IsDigit(c)) return FailSyntax(c, "looking for beginning of value");
        if (!ParseNumber()) return false;
        v->kind_ = Kind::kNumber;
    }
    // Keeps the exact source text, so "1.50" stays "1.50" for the As accessors.
    v->raw_ = src_.substr(start, pos_ - start);
    return true;
  }

  // Pops the innermost container (its closing bracket consumed) into *v.
  void Close(Value* v) {
    Frame& f = stack_.back();
    // pos_ is already past the closing bracket, so raw_ spans the whole container from its opening
    // bracket on.
    f.v.raw_ = src_.substr(f.start, pos_ - f.start);
    *v = std::move(f.v);
    stack_.pop_back();
  }

  // Whether a value finished now is kept by its container.
  bool Keeps() const { return build_ && stack_.size() <= depth_; }

  // Adds a finished value to the open container, or makes it the result; false
  // when the element function failed.
  bool Emit(Value&& v) {
    if (stack_.empty()) {
      // When not building the finished top-level value is dropped.
      if (build_) result_ = std::move(v);
      return true;
    }
    if (!Keeps()) return true;
    Frame& top = stack_.back();
    // Only elements directly inside a top-level array go to the callback; an error it returns ends
    // the parse and becomes Run's result.
    if (each_ != nullptr && stack_.size() == 1 && top.v.kind_ == Kind::kArray) {
      Error err = (*each_)(std::move(v));
      return err.ok() || Fail(std::move(err));
    }
    // Room for a few elements at once rather than growing (and moving) in steps.
    if (top.v.kind_ == Kind::kObject) {
      if (top.v.members_.capacity() == 0) top.v.members_.reserve(kFirstMembers);
      top.v.members_.emplace_back(std::move(top.key), std::move(v));
      // The key was moved from, so it is cleared to leave the frame a known empty string for the
      // next member.
      top.key.clear();
    } else {
      if (top.v.items_.capacity() == 0) top.v.items_.reserve(4);
      top.v.items_.push_back(std::move(v));
    }
    return true;
  }

  bool Literal(std::string_view word) {
    for (std::size_t i = 0; i < word.size(); ++i) {
      // Text ending inside the word is reported as end of input: "tru" gives "unexpected end of
      // JSON input", while "trx" gives "invalid character 'x' in literal true (expecting 'u')".
      if (pos_ + i >= src_.size()) return FailEof();
      char c = src_[pos_ + i];
      if (c != word[i]) {
        std::string ctx = "in literal ";
        ctx.append(word);
        ctx += " (expecting ";
        ctx += QuoteChar(word[i]);
        ctx += ')';
        return FailSyntax(c, ctx);
      }
    }
    pos_ += word.size();
    return true;
  }

  bool ParseNumber() {
    const std::size_t n = src_.size();
    if (src_[pos_] == '-') {
      ++pos_;
      if (pos_ >= n) return FailEof();
      if (!IsDigit(src_[pos_])) return FailSyntax(src_[pos_], "in numeric literal");
    }
    // As in Checker, a leading zero ends the integer part, so in "01" the '1' is reported by the
    // caller, e.g. "invalid character '1' after top-level value".
    if (src_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < n && IsDigit(src_[pos_])) ++pos_;
    }
    if (pos_ < n && src_[pos_] == '.') {
      ++pos_;
      if (pos_ >= n) return FailEof();
      if (!IsDigit(src_[pos_])) {
        return FailSyntax(src_[pos_], "after decimal point in numeric literal");
      }
      while (pos_ < n && IsDigit(src_[pos_])) ++pos_;
    }
    if (pos_ < n && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < n && (src_[pos_] == '+' || src_[pos_] == '-')) ++pos_;
      // An exponent with no digits fails, e.g. "1e+" at the end of the text is end of input.
      if (pos_ >= n) return FailEof();
      if (!IsDigit(src_[pos_])) return FailSyntax(src_[pos_], "in exponent of numeric literal");
      while (pos_ < n && IsDigit(src_[pos_])) ++pos_;
    }
    return true;
  }

  // Reads one \uXXXX's four digits at pos_ (after "\u").
  bool Hex4(std::uint32_t* out) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= src_.size()) return FailEof();
      int h = HexDigitValue(src_[pos_]);
      if (h < 0) return FailSyntax(src_[pos_], "in \\u hexadecimal character escape");
      // Builds the value one hex digit at a time, e.g. "00e9" gives 0xE9.
      v = (v << 4) | static_cast<std::uint32_t>(h);
      ++pos_;
    }
    *out = v;
    return true;
  }

  // Parses a string literal at pos_ (on the opening quote); decodes into *out when
  // out is not null.
  bool ParseString(std::string* out) {
    ++pos_;
    const std::size_t n = src_.size();
    const char* d = src_.data();
    if (out != nullptr) out->clear();
    // Plain bytes are copied in runs up to the next escape or replaced byte, rather than one by
    // one.
    std::size_t run = pos_;  // start of bytes not yet copied
    while (true) {
      while (pos_ < n && !kStringStop.stop[static_cast<unsigned char>(d[pos_])]) ++pos_;
      if (pos_ >= n) return FailEof();
      unsigned char c = static_cast<unsigned char>(d[pos_]);
      if (c == '"') {
        if (out != nullptr) out->append(d + run, pos_ - run);
        ++pos_;
        return true;
      }
      if (c < 0x20) return FailSyntax(static_cast<char>(c), "in string literal");
      if (c >= 0x80) {
        DecodedRune r = DecodeRune(src_.substr(pos_));
        // A valid multi-byte rune stays in the run; each single invalid byte is replaced by the
        // three-byte replacement sequence.
        if (r.rune == kRuneError && r.size == 1) {
          if (out != nullptr) {
            out->append(d + run, pos_ - run);
            out->append("\xEF\xBF\xBD");
          }
          ++pos_;
          run = pos_;
        } else {
          pos_ += static_cast<std::size_t>(r.size);
        }
        continue;
      }
      // Backslash escape.
      if (out != nullptr) out->append(d + run, pos_ - run);
      ++pos_;
      if (pos_ >= n) return FailEof();
      char e = d[pos_++];
      char simple = 0;
      switch (e) {
        case '"':
          simple = '"';
          break;
        case '\\':
          simple = '\\';
          break;
        case '/':
          simple = '/';
          break;
        case 'b':
          simple = '\b';
          break;
        case 'f':
          simple = '\f';
          break;
        case 'n':
          simple = '\n';
          break;
        case 'r':
          simple = '\r';
          break;
        case 't':
          simple = '\t';
          break;
        case 'u': {
          std::uint32_t u = 0;
          if (!Hex4(&u)) return false;
          char32_t rune = u;
          if (u >= 0xD800 && u < 0xDC00) {
            // A high surrogate pairs only with an immediately following low one.
            rune = kRuneError;
            if (pos_ + 1 < n && d[pos_] == '\\' && d[pos_ + 1] == 'u') {
              std::size_t save = pos_;
              pos_ += 2;
              std::uint32_t lo = 0;
              if (!Hex4(&lo)) return false;
              if (lo >= 0xDC00 && lo < 0xE000) {
                rune = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
              } else {
                pos_ = save;  // the second escape stands on its own
              }
            }
          } else if (u >= 0xDC00 && u < 0xE000) {
            // A low surrogate with no high one before it also becomes the replacement rune.
            rune = kRuneError;
          }
          if (out != nullptr) AppendRune(out, rune);
          run = pos_;
          continue;
        }
        default:
          return FailSyntax(e, "in string escape code");
      }
      if (out != nullptr) out->push_back(simple);
      run = pos_;
    }
  }

  std::string_view src_;
  bool build_;
  std::size_t depth_ = kMaxDepth;
  const std::function<Error(Value&&)>* each_ = nullptr;
  std::size_t pos_ = 0;
  std::vector<Frame> stack_;
  Value result_;
  Error err_;
};

const Value* Value::Find(std::string_view name) const {
  if (kind_ != Kind::kObject) return nullptr;
  const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  // Searches from the last member, so with duplicates the later one wins, and for members "Name"
  // then "name" a search for "Name" returns "name" through case folding.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    const std::string& key = it->first;
    if (key == name) return &it->second;
    // Two ASCII first letters that differ in any case rule a match out before
    // the full comparison under case folding.
    if (!key.empty() && !name.empty()) {
      const auto a = static_cast<unsigned char>(key[0]);
      const auto b = static_cast<unsigned char>(name[0]);
      // Only when both first bytes are ASCII; other first bytes are left to EqualFold.
      if ((a | b) < 0x80 && lower(a) != lower(b)) continue;
    }
    if (EqualFold(key, name)) return &it->second;
  }
  return nullptr;
}

const Value* Value::FindExact(std::string_view name) const {
  if (kind_ != Kind::kObject) return nullptr;
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    // Exact match only; the last duplicate key wins here as well.
    if (it->first == name) return &it->second;
  }
  return nullptr;
}

std::optional<std::int64_t> Value::AsInt64() const {
  if (kind_ != Kind::kNumber || !IsIntegerText(raw_)) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(raw_.data(), raw_.data() + raw_.size(), v);
  // Out-of-range text fails here, e.g. "9223372036854775808".
  if (ec != std::errc() || p != raw_.data() + raw_.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> Value::AsUint64() const {
  // A leading '-' is rejected up front, "-0" included.
  if (kind_ != Kind::kNumber || !IsIntegerText(raw_) || raw_.empty() || raw_[0] == '-') {
    return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(raw_.data(), raw_.data() + raw_.size(), v);
  if (ec != std::errc() || p != raw_.data() + raw_.size()) return std::nullopt;
  return v;
}

std::optional<double> Value::AsDouble() const {
  if (kind_ != Kind::kNumber) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(raw_.data(), raw_.data() + raw_.size(), v);
  // from_chars has to consume the whole text.
  if (p != raw_.data() + raw_.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too small to represent reads as zero; too large does not fit.
    std::string copy(raw_);
    // strtod gives the direction of the overflow: "1e400" becomes infinity and is rejected,
    // "1e-400" reads 0.0 and "-1e-400" reads -0.0.
    double approx = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(approx)) return std::nullopt;
    return std::signbit(approx) ? -0.0 : 0.0;
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

Result<Value> Parse(std::string_view text) {
  Parser p(text, true);
  Value v;
  Error err = p.Run(&v);
  if (!err.ok()) return err;
  return v;
}

Result<Value> ParseShallow(std::string_view text, std::size_t depth) {
  Parser p(text, true);
  p.SetDepth(depth);
  Value v;
  Error err = p.Run(&v);
  if (!err.ok()) return err;
  return v;
}

// A top-level value that is not an array is parsed and then dropped without reaching fn.
Error ForEachItem(std::string_view text, const std::function<Error(Value&&)>& fn) {
  Parser p(text, true);
  p.SetEach(&fn);
  return p.Run(nullptr);
}

bool Valid(std::string_view text) { return Checker(text).Run(); }

namespace {

// Appends one string literal of valid JSON (quotes included) with its escapes kept,
// the HTML-sensitive characters and line separators escaped and invalid UTF-8 replaced.
std::size_t CompactString(std::string* out, std::string_view raw, std::size_t i) {
  // Relies on raw holding valid JSON: the loop has no bounds check and stops only at the closing
  // quote. Returns the index just past that quote.
  out->push_back('"');
  ++i;
  std::size_t run = i;
  while (true) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c == '"') break;
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c == '<' || c == '>' || c == '&') {
      out->append(raw.data() + run, i - run);
      out->append("\\u00");
      out->push_back(kLowerHex[c >> 4]);
      out->push_back(kLowerHex[c & 0xF]);
      run = ++i;
      continue;
    }
    if (c < 0x80) {
      ++i;
      continue;
    }
    DecodedRune r = DecodeRune(raw.substr(i));
    if (r.rune == kRuneError && r.size == 1) {
      out->append(raw.data() + run, i - run);
      out->append("\\ufffd");
      run = ++i;
    } else if (r.rune == 0x2028 || r.rune == 0x2029) {
      out->append(raw.data() + run, i - run);
      out->append(r.rune == 0x2028 ? "\\u2028" : "\\u2029");
      // Both line separators take three bytes in UTF-8.
      i += 3;
      run = i;
    } else {
      i += static_cast<std::size_t>(r.size);
    }
  }
  out->append(raw.data() + run, i - run);
  out->push_back('"');
  return i + 1;
}

void AppendCompact(std::string* out, std::string_view raw) {
  std::size_t i = 0;
  while (i < raw.size()) {
    char c = raw[i];
    // White space outside strings is dropped, so { "a" : [1, 2] } becomes {"a":[1,2]}.
    if (IsWS(c)) {
      ++i;
    } else if (c == '"') {
      i = CompactString(out, raw, i);
    } else {
      // Brackets, commas, colons, numbers and literals are copied in one run up to the next white
      // space or quote.
      std::size_t j = i + 1;
      while (j < raw.size() && !IsWS(raw[j]) && raw[j] != '"') ++j;
      out->append(raw.data() + i, j - i);
      i = j;
    }
  }
}

}  // namespace

Result<std::string> Compact(std::string_view raw) {
  // Validation comes first, so that CompactString, which does no bounds checks, only sees valid
  // text, and so that bad input gets a named error.
  Parser p(raw, false);
  Error err = p.Run(nullptr);
  if (!err.ok()) return err;
  std::string out;
  // Only a first guess: escaping < > & and invalid bytes can make the output longer than the
  // input.
  out.reserve(raw.size());
  AppendCompact(&out, raw);
  return out;
}

Error ReadString(const Value& obj, std::string_view name, std::string* out) {
  // A missing or null member leaves *out untouched and returns no error; any other kind gives an
  // unmarshal error naming the member.
  const Value* v = obj.Find(name);
  if (v == nullptr || v->is_null()) return Error();
  if (!v->is_string()) return WrongType(*v, name, "string");
  *out = v->str();
  return Error();
}

Error ReadBool(const Value& obj, std::string_view name, bool* out) {
  const Value* v = obj.Find(name);
  if (v == nullptr || v->is_null()) return Error();
  if (!v->is_bool()) return WrongType(*v, name, "bool");
  *out = v->boolean();
  return Error();
}

Error ReadInt64(const Value& obj, std::string_view name, std::int64_t* out) {
  const Value* v = obj.Find(name);
  if (v == nullptr || v->is_null()) return Error();
  if (!v->is_number()) return WrongType(*v, name, "int64");
  auto n = v->AsInt64();
  // A fraction, an exponent or an out-of-range integer fails here, e.g. 1.5 gives "number 1.5".
  if (!n) return BadNumber(*v, name, "int64");
  *out = *n;
  return Error();
}

Error ReadDouble(const Value& obj, std::string_view name, double* out) {
  const Value* v = obj.Find(name);
  if (v == nullptr || v->is_null()) return Error();
  if (!v->is_number()) return WrongType(*v, name, "float64");
  auto d = v->AsDouble();
  if (!d) return BadNumber(*v, name, "float64");
  *out = *d;
  return Error();
}

Error ReadOptString(const Value& obj, std::string_view name, std::optional<std::string>* out) {
  const Value* v = obj.Find(name);
  // null leaves the optional as it was rather than resetting it.
  if (v == nullptr || v->is_null()) return Error();
  if (!v->is_string()) return WrongType(*v, name, "string");
  *out = v->str();
  return Error();
}

Error ReadOptInt64(const Value& obj, std::string_view name, std::optional<std::int64_t>* out) {
  const Value* v = obj.Find(name);
  if (v == nullptr || v->is_null()) return Error();
  if (!v->is_number()) return WrongType(*v, name, "int64");
  auto n = v->AsInt64();
  if (!n) return BadNumber(*v, name, "int64");
  *out = *n;
  return Error();
}

Error ReadOptDouble(const Value& obj, std::string_view name, std::optional<double>* out) {
  const Value* v = obj.Find(name);
  if (v == nullptr || v->is_null()) return Error();
  if (!v->is_number()) return WrongType(*v, name, "float64");
  auto d = v->AsDouble();
  if (!d) return BadNumber(*v, name, "float64");
  *out = *d;
  return Error();
}

Error ReadOptBool(const Value& obj, std::string_view name, std::optional<bool>* out) {
  const Value* v = obj.Find(name);
  if (v == nullptr || v->is_null()) return Error();
  if (!v->is_bool()) return WrongType(*v, name, "bool");
  *out = v->boolean();
  return Error();
}

Error ReadStrings(const Value& obj, std::string_view name, std::vector<std::string>* out) {
  const Value* v = obj.Find(name);
  if (v == nullptr || v->is_null()) return Error();
  if (!v->is_array()) return WrongType(*v, name, "[]string");
  std::vector<std::string> items;
  items.reserve(v->items().size());
  for (const Value& item : v->items()) {
    // A null element becomes an empty string.
    if (item.is_null()) {
      items.emplace_back();
    } else if (item.is_string()) {
      items.push_back(item.str());
    } else {
      // Any other element fails the whole read and leaves *out untouched.
      return WrongType(item, name, "string");
    }
  }
  *out = std::move(items);
  return Error();
}

void AppendQuoted(std::string* out, std::string_view s) {
  out->push_back('"');
  const char* d = s.data();
  const std::size_t n = s.size();
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(d[i]);
    // Bytes that need nothing are skipped and copied later as one run.
    if (!kEscape.special[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out->append(d + run, i - run);
      switch (c) {
        case '"':
          out->append("\\\"");
          break;
        case '\\':
          out->append("\\\\");
          break;
        case '\b':
          out->append("\\b");
          break;
        case '\f':
          out->append("\\f");
          break;
        case '\n':
          out->append("\\n");
          break;
        case '\r':
          out->append("\\r");
          break;
        case '\t':
          out->append("\\t");
          break;
        default:
          out->append("\\u00");
          out->push_back(kLowerHex[c >> 4]);
          out->push_back(kLowerHex[c & 0xF]);
      }
      run = ++i;
      continue;
    }
    DecodedRune r = DecodeRune(s.substr(i));
    if (r.rune == kRuneError && r.size == 1) {
      out->append(d + run, i - run);
      out->append("\\ufffd");
      run = ++i;
    } else if (r.rune == 0x2028 || r.rune == 0x2029) {
      out->append(d + run, i - run);
      out->append(r.rune == 0x2028 ? "\\u2028" : "\\u2029");
      i += 3;
      run = i;
    } else {
      i += static_cast<std::size_t>(r.size);
    }
  }
  out->append(d + run, n - run);
  out->push_back('"');
}

namespace {

void AppendDouble(std::string* out, double d) {
  char buf[64];
  double a = std::fabs(d);
  // Exponent form only for magnitudes below 1e-6 or from 1e21 up; zero always takes the fixed
  // form. With no precision given, to_chars writes the shortest text that reads back as the same
  // double.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, d,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t len = static_cast<std::size_t>(res.ptr - buf);
  // Drops the leading zero of a one-digit negative exponent: "1e-07" becomes "1e-7", while
  // "1e-300" does not match and stays as it is.
  if (exp && len >= 4 && buf[len - 4] == 'e' && buf[len - 3] == '-' && buf[len - 2] == '0') {
    // e-07 -> e-7
    buf[len - 2] = buf[len - 1];
    --len;
  }
  out->append(buf, len);
}

}  // namespace

std::string FormatDouble(double d) {
  // NaN and infinities have no JSON form, so they are written as null.
  if (std::isnan(d) || std::isinf(d)) return "null";
  std::string out;
  AppendDouble(&out, d);
  return out;
}

// Every value writer and Key call this first. A key has already placed the comma, so the value
// after it adds none; inside a container the first element clears its flag and each later one gets
// a comma; with no container open nothing is written.
void Writer::Sep() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (first_.back()) {
      first_.back() = false;
    } else {
      out_.push_back(',');
    }
  }
}

void Writer::BeginObject() {
  Sep();
  out_.push_back('{');
  first_.push_back(true);
}

void Writer::EndObject() {
  out_.push_back('}');
  // The guard keeps an unmatched End from popping an empty stack.
  if (!first_.empty()) first_.pop_back();
}

void Writer::BeginArray() {
  Sep();
  out_.push_back('[');
  first_.push_back(true);
}

void Writer::EndArray() {
  out_.push_back(']');
  if (!first_.empty()) first_.pop_back();
}

void Writer::Key(std::string_view name) {
  Sep();
  AppendQuoted(&out_, name);
  out_.push_back(':');
  // Makes the following value's Sep add no comma between key and value.
  after_key_ = true;
}

void Writer::Null() {
  Sep();
  out_.append("null");
}

void Writer::Bool(bool b) {
  Sep();
  out_.append(b ? "true" : "false");
}

void Writer::Int(std::int64_t n) {
  Sep();
  // An int64 takes at most 20 characters with its sign, which fits this buffer.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

void Writer::Uint(std::uint64_t n) {
  Sep();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

void Writer::Double(double d) {
  Sep();
  if (std::isnan(d) || std::isinf(d)) {
    out_.append("null");
    return;
  }
  AppendDouble(&out_, d);
}

void Writer::String(std::string_view s) {
  Sep();
  AppendQuoted(&out_, s);
}

void Writer::Raw(std::string_view raw) {
  Sep();
  // Empty or invalid text is written as null; valid text is compacted.
  if (raw.empty() || !Valid(raw)) {
    out_.append("null");
    return;
  }
  AppendCompact(&out_, raw);
}

void Writer::RawValid(std::string_view raw) {
  Sep();
  if (raw.empty()) {
    out_.append("null");
    return;
  }
  // No validation here, so raw has to be valid JSON, which CompactString relies on to find each
  // closing quote.
  AppendCompact(&out_, raw);
}

void Writer::RawTrusted(std::string_view json) {
  Sep();
  // Appended exactly as given, with no check and no compaction.
  out_.append(json);
}

void Writer::OptString(const std::optional<std::string>& s) {
  if (s) {
    String(*s);
  } else {
    // An empty optional is written as null.
    Null();
  }
}

void Writer::OptInt(const std::optional<std::int64_t>& n) {
  if (n) {
    Int(*n);
  } else {
    Null();
  }
}

void Writer::OptDouble(const std::optional<double>& d) {
  if (d) {
    Double(*d);
  } else {
    Null();
  }
}

}  // namespace base::json
