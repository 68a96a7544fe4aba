// Base URL parsing and the per-provider base check.
#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "base/text.h"
#include "provider/internal.h"
#include "provider/provider.h"

namespace provider::internal {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

base::Error ParseError(std::string_view text, std::string_view why) {
  return base::Error::New("parse " + base::Quote(text) + ": " + std::string(why));
}

// Characters a path may hold as they are; everything else is percent-encoded.
bool PathChar(unsigned char c) {
  if (IsAlpha(static_cast<char>(c)) || IsDigit(static_cast<char>(c))) return true;
  // The c != 0 test is needed because strchr also finds the string's terminating NUL, which would
  // otherwise make byte 0 a path character. '%' is listed, so EscapePath leaves existing escapes
  // alone.
  return std::strchr("-._~!$&'()*+,;=:@/%", c) != nullptr && c != 0;
}

// Characters a host may hold (bytes from 0x80 pass, as UTF-8 host names).
bool HostChar(unsigned char c) {
  if (c >= 0x80) return true;
  if (IsAlpha(static_cast<char>(c)) || IsDigit(static_cast<char>(c))) return true;
  // As in PathChar, c != 0 keeps strchr from matching the terminator. The brackets let a bracketed
  // IPv6 literal pass.
  return std::strchr("-._~!$&'()*+,;=:[]<>\"", c) != nullptr && c != 0;
}

// True when every '%' is followed by two hex digits: "a%4" and "a%" fail, "a%41" passes. The i +=
// 2 skips the digits, so "%25" counts as one escape.
bool ValidEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Percent-encodes each byte PathChar refuses, in upper-case hex: a space becomes "%20" and byte
// 0xE9 becomes "%E9". '%' is kept, so escapes already checked by ValidEscapes are not encoded
// twice.
std::string EscapePath(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (PathChar(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Only called on characters that passed IsHex. OR-ing 0x20 folds 'A'-'F' into 'a'-'f', so 'C' and
// 'c' both give 12.
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// The path with its percent escapes decoded (escapes were validated when parsed).
std::string UnescapePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '%' without two hex digits after it is copied as a literal byte, so decoding never fails.
    // "/%63oding" decodes to "/coding", while "%zz" stays as it is.
    if (s[i] == '%' && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2])) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Checks only for digits. An empty port passes, so "host:" parses with an empty Port, and no upper
// bound is applied.
bool ValidPort(std::string_view p) {
  for (char c : p) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// Kimi API keys work only against the Moonshot platform; the coding host is
// another product's and refuses them.
constexpr std::string_view kKimiCodingDomain = "kimi.com";
constexpr std::string_view kKimiRefusal =
    "kimi base_url must be left empty or set to https://api.moonshot.ai/v1: Kimi API keys use "
    "that host; the Kimi coding host api.kimi.com belongs to the Kimi Code CLI and is not "
    "supported";
constexpr std::string_view kOllamaBase = "http://127.0.0.1:11434/v1";

}  // namespace

std::string ParsedURL::Authority() const { return Port.empty() ? Host : Host + ":" + Port; }

// Userinfo dropped by ParseURL is not written back, and a '/' is inserted before a path that lacks
// one.
std::string ParsedURL::String() const {
  std::string out = Scheme + "://" + Authority();
  if (!Path.empty() && Path.front() != '/') out.push_back('/');
  out += Path;
  if (HasQuery) out += "?" + RawQuery;
  if (HasFragment) out += "#" + Fragment;
  return out;
}

// Any byte below 0x20, or DEL, anywhere in the text fails the whole parse before any splitting.
base::Result<ParsedURL> ParseURL(std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return ParseError(text, "net/url: invalid control character in URL");
  }
  ParsedURL url;
  std::string_view rest = text;
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.HasFragment = true;
    url.Fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, "+", "-" or ".", ended by ":".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      // A digit or symbol in first place means the text has no scheme.
      if (i == 0) break;
      continue;
    }
    // Only a ':' that ends a valid run sets the scheme. Any other character ends the loop without
    // one, so "a/b:c" has no scheme. The scheme is lower-cased, so "HTTPS" compares equal to
    // "https".
    if (c == ':') {
      if (i == 0) return ParseError(text, "missing protocol scheme");
      url.Scheme = base::ToLowerASCII(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  // The query is cut before the authority is split, so "//host?x" gives host "host".
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    url.HasQuery = true;
    url.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // rfind takes the last '@', so nothing from the userinfo reaches Host. The userinfo itself is
    // discarded and only noted in HasUser.
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      url.HasUser = true;
      authority = authority.substr(at + 1);
    }
    std::string_view host = authority, port;
    // A bracketed host keeps its brackets, and only a ':' right after ']' may start the port.
    // "[::1]:8080" gives port "8080", while "[::1]x" is an error.
    if (!authority.empty() && authority.front() == '[') {
      std::size_t end = authority.find(']');
      if (end == std::string_view::npos) return ParseError(text, "missing ']' in host");
      std::string_view after = authority.substr(end + 1);
      if (!after.empty()) {
        if (after.front() != ':' || !ValidPort(after.substr(1))) {
          return ParseError(text, "invalid port " + base::Quote(after) + " after host");
        }
        port = after.substr(1);
      }
      host = authority.substr(0, end + 1);
    } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      host = authority.substr(0, colon);
      if (!ValidPort(port)) {
        return ParseError(text,
                          "invalid port " + base::Quote(authority.substr(colon)) + " after host");
      }
    }
    for (char c : host) {
      if (!HostChar(static_cast<unsigned char>(c))) {
        return ParseError(text,
                          "invalid character " + base::Quote(std::string(1, c)) + " in host name");
      }
    }
    url.Host = std::string(host);
    url.Port = std::string(port);
  } else if (!url.Scheme.empty() && (rest.empty() || rest.front() != '/')) {
    // An opaque URL such as "mailto:x": no host.
    url.Path = std::string(rest);
    // Opaque paths skip escape validation and re-escaping and are kept verbatim.
    return url;
  }
  if (!ValidEscapes(rest)) return ParseError(text, "invalid URL escape");
  url.Path = EscapePath(rest);
  return url;
}

// Accepts "localhost" in any case, any IPv4 address whose first octet is 127, and only the exact
// IPv6 loopback address. Brackets are removed first, so a Host from ParseURL can be passed as it
// is.
bool IsLoopbackHost(std::string_view host) {
  if (!host.empty() && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string h(host);
  if (base::ToLowerASCII(h) == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    static const in6_addr kLoop = IN6ADDR_LOOPBACK_INIT;
    return std::memcmp(&v6, &kLoop, sizeof v6) == 0;
  }
  return false;
}

base::Result<std::string> CheckBase(std::string_view slug, const ParsedURL& url) {
  std::string text = url.String();
  while (!text.empty() && text.back() == '/') text.pop_back();
  std::string path = url.Path;
  while (!path.empty() && path.back() == '/') path.pop_back();

  // For this slug, only the one local authority is accepted, with the path empty or "/v1" and no
  // query, fragment or userinfo. The fixed kOllamaBase is always returned, so bases with and
  // without "/v1" are stored alike.
  if (slug == "ollama") {
    if (url.Scheme != "http" || url.Authority() != "127.0.0.1:11434" ||
        !(path.empty() || path == "/v1") || url.HasQuery || url.HasFragment || url.HasUser) {
      return NewError(400, "BAD_REQUEST", "ollama base_url must be " + std::string(kOllamaBase));
    }
    return std::string(kOllamaBase);
  }
  // For this slug, the host is lower-cased and refused when it is the coding domain or ends in "."
  // plus that domain; the dot keeps a host that merely ends in the same letters from matching. The
  // path is decoded first, so an escaped "/coding" is caught too; that match is case-sensitive.
  if (slug == "kimi") {
    std::string host = base::ToLowerASCII(url.Host);
    if (host == kKimiCodingDomain || base::HasSuffix(host, "." + std::string(kKimiCodingDomain)) ||
        UnescapePath(url.Path).find("/coding") != std::string::npos) {
      return NewError(400, "BAD_REQUEST", std::string(kKimiRefusal));
    }
  }
  // A key sent over plain http would cross the network in clear text.
  if (url.Scheme == "http" && !IsLoopbackHost(url.Host)) {
    return NewError(400, "BAD_REQUEST", "base_url must use https unless its host is loopback");
  }
  // The result is rebuilt by ParsedURL::String, so userinfo never appears in the stored base.
  return text;
}

}  // namespace provider::internal
