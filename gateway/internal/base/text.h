// Text helpers with Go-like semantics, shared by every package.
#ifndef PLEXMOOR_BASE_TEXT_H_
#define PLEXMOOR_BASE_TEXT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Trims leading and trailing Unicode white space (Go's unicode.IsSpace: \t \n \v
// \f \r, space, U+0085, U+00A0 and the White_Space property).
std::string_view TrimSpace(std::string_view s);
// Trims only ASCII white space: tab, line feed, form feed, carriage return, space.
std::string_view TrimASCIISpace(std::string_view s);

// Go's strings.EqualFold: equal under simple Unicode case folding.
bool EqualFold(std::string_view a, std::string_view b);
std::string ToLowerASCII(std::string_view s);

// One rune decoded as Go's utf8.DecodeRuneInString does: an invalid or truncated
// sequence, a surrogate or an overlong form gives {0xFFFD, 1}; empty input {0xFFFD, 0}.
struct DecodedRune {
  char32_t rune;
  int size;
};
inline constexpr char32_t kRuneError = 0xFFFD;
DecodedRune DecodeRune(std::string_view s);
// Appends the UTF-8 encoding of r (U+FFFD for surrogates and values past U+10FFFF).
void AppendRune(std::string* out, char32_t r);

bool ValidUTF8(std::string_view s);
// s with every invalid UTF-8 sequence replaced by U+FFFD (as Go's decoders do).
std::string ToValidUTF8(std::string_view s);

std::vector<std::string_view> Split(std::string_view s, char sep);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);

// Lower-case hexadecimal, two digits per byte, high half first.
std::string HexEncode(std::string_view bytes);

// The value of one hexadecimal digit of either case, or -1.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// RFC 4648 base64url without padding.
std::string Base64URLEncode(std::string_view bytes);
// Standard base64 with padding.
std::string Base64Encode(std::string_view bytes);

// n bytes from the operating system's secure random source (OpenSSL RAND_bytes).
// Aborts the process when the source fails: nothing can be generated safely.
std::string RandomBytes(std::size_t n);
// n characters drawn uniformly from the RFC 4648 base-32 alphabet (A-Z, 2-7).
std::string RandomBase32(std::size_t n);
// prefix + HexEncode(RandomBytes(nbytes)).
std::string RandomHexID(std::string_view prefix, std::size_t nbytes);

// Lower-case hexadecimal SHA-256 of s.
std::string SHA256Hex(std::string_view s);

}  // namespace base

#endif  // PLEXMOOR_BASE_TEXT_H_
