/*
 * Builds errors as chains of shared nodes, each holding text and an optional cause, and quotes
 * strings for display. Is compares node identity along the cause chain, so two errors with equal
 * text are distinct unless one wraps the other. Quote writes a double-quoted form that keeps
 * printable runes as their original bytes and escapes quotes, backslashes, control characters,
 * other unprintable runes and bytes that do not decode.
 */
#include "base/error.h"

#include <unicode/uchar.h>

#include "base/text.h"

namespace base {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Go's strconv.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r) {
  // ASCII is decided without ICU: only 0x20 through 0x7E print, so tab, newline and DEL fall
  // through to the escapes in Quote.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

void AppendHex(std::string* out, std::uint32_t v, int digits) {
  // Emits the low digits*4 bits, most significant nibble first; for example v = 0x1F with digits =
  // 4 gives shifts 12, 8, 4, 0 and the text 001f.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out->push_back(kLowerHex[(v >> shift) & 0xF]);
}

}  // namespace

Error Error::New(std::string text) {
  auto node = std::make_shared<ErrorNode>();
  node->text = std::move(text);
  return Error(std::move(node));
}

Error Error::Wrap(std::string text, const Error& cause) {
  auto node = std::make_shared<ErrorNode>();
  node->text = std::move(text);
  node->cause = cause.node_;
  return Error(std::move(node));
}

const std::string& Error::text() const {
  static const std::string kEmpty;
  return ok() ? kEmpty : node_->text;
}

bool Error::Is(const Error& target) const {
  // An ok target matches only an ok error; otherwise the target's node must appear in this error's
  // cause chain, compared by address.
  if (target.ok()) return ok();
  for (const ErrorNode* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t r = c;
    std::size_t width = 1;
    if (c >= 0x80) {
      DecodedRune d = DecodeRune(s.substr(i));
      // A single undecodable byte is written as \x and two hex digits, and the scan moves on by
      // one byte.
      if (d.rune == kRuneError && d.size == 1) {
        out.append("\\x");
        AppendHex(&out, c, 2);
        ++i;
        continue;
      }
      r = d.rune;
      width = static_cast<std::size_t>(d.size);
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      out.append(s.substr(i, width));
    } else {
      switch (r) {
        case '\a': out.append("\\a"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\v': out.append("\\v"); break;
        default:
          if (r < ' ' || r == 0x7F) {
            out.append("\\x");
            AppendHex(&out, r, 2);
          } else if (r < 0x10000) {
            out.append("\\u");
            AppendHex(&out, r, 4);
          } else {
            out.append("\\U");
            AppendHex(&out, r, 8);
          }
      }
    }
    i += width;
  }
  out.push_back('"');
  return out;
}

}  // namespace base
