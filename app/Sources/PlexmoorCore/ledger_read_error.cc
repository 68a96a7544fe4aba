/*
 * Escapes text into a quoted literal and builds each LedgerReadError's description once, at
 * construction, so what() can return a pointer into a stored string.
 */
#include "PlexmoorCore/ledger_read_error.h"

#include <utility>

namespace PlexmoorCore {

std::string quotedLiteral(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\0':
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += "\\u{";
          if (byte >= 0x10) out += kHex[byte >> 4];
          out += kHex[byte & 0xf];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

LedgerReadError::LedgerReadError(Case kind, std::string path, std::string message)
    : kind_(kind), path_(std::move(path)), message_(std::move(message)) {
  // path_ and message_ are used here rather than the parameters, which have already been moved
  // from.
  if (kind_ == Case::open) {
    description_ =
        "open(path: " + quotedLiteral(path_) + ", message: " + quotedLiteral(message_) + ")";
  } else {
    description_ = "query(message: " + quotedLiteral(message_) + ")";
  }
}

LedgerReadError LedgerReadError::open(std::string path, std::string message) {
  return LedgerReadError(Case::open, std::move(path), std::move(message));
}

LedgerReadError LedgerReadError::query(std::string message) {
  // A query error carries an empty path, so equality between query errors depends on the message
  // alone.
  return LedgerReadError(Case::query, std::string(), std::move(message));
}

}  // namespace PlexmoorCore
