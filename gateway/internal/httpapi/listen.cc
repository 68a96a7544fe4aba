// The client API's listener: TCP over IPv4 on 127.0.0.1 only.
#include "base/error.h"
#include "httpapi/httpapi.h"
#include "httpapi/platform.h"

namespace httpapi {

namespace {

// Joins the parts as "address <addr>: <why>", and drops the address prefix when addr is empty.
base::Error AddrError(std::string_view addr, std::string_view why) {
  std::string text;
  if (!addr.empty()) {
    text = "address ";
    text += addr;
    text += ": ";
  }
  text += why;
  return base::Error::New(std::move(text));
}

}  // namespace

// The port starts after the last colon. A bracketed host must have its "]" directly before that
// colon: "[::1]:80" gives end=4 and i=5, so the host is "::1" and the port is "80", while
// "[::1]x:80" fails as missing port. An empty input returns at the rfind check, before hostport[0]
// is read.
base::Error SplitHostPort(std::string_view hostport, std::string* host, std::string* port) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  std::size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return AddrError(hostport, kMissingPort);
  std::size_t j = 0, k = 0;
  std::string_view h;
  if (hostport[0] == '[') {
    std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return AddrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return AddrError(hostport, kMissingPort);
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return AddrError(hostport, kTooManyColons);
      return AddrError(hostport, kMissingPort);
    }
    h = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    h = hostport.substr(0, i);
    if (h.find(':') != std::string_view::npos) return AddrError(hostport, kTooManyColons);
  }
  // j and k skip the one allowed bracket pair. Without brackets both are 0, so a bracket anywhere
  // is rejected.
  if (hostport.substr(j).find('[') != std::string_view::npos) {
    return AddrError(hostport, "unexpected '[' in address");
  }
  if (hostport.substr(k).find(']') != std::string_view::npos) {
    return AddrError(hostport, "unexpected ']' in address");
  }
  host->assign(h);
  port->assign(hostport.substr(i + 1));
  return {};
}

base::Result<Listener> ListenLoopback(std::string_view address) {
  std::string host, port;
  base::Error err = SplitHostPort(address, &host, &port);
  if (!err.ok()) {
    return base::Error::Wrap("listen " + base::Quote(address) + ": " + err.text(), err);
  }
  // Only this exact host text passes; a name such as "localhost" is refused.
  if (host != "127.0.0.1") {
    return base::Error::New("listen " + base::Quote(address) + ": host must be 127.0.0.1");
  }
  // The port is checked by the caller; here it only has to name a TCP port.
  int p = 0;
  // Only decimal digits are accepted. Checking after each digit stops at the first value past
  // 65535, so "65536" fails and a long digit string cannot overflow p. An empty port leaves p at
  // 0.
  for (char c : port) {
    if (c < '0' || c > '9') {
      return base::Error::New("listen tcp4: lookup tcp4/" + port + ": unknown port");
    }
    p = p * 10 + (c - '0');
    if (p > 65535) return base::Error::New("listen tcp4: address " + port + ": invalid port");
  }
  std::string bound;
  // ListenTCP4 fills bound with the address actually bound, which is the real port when 0 was
  // asked for.
  auto fd = platform::ListenTCP4(host, p, std::string(address), &bound);
  if (!fd.ok()) return fd.error();
  return Listener(*fd, std::move(bound));
}

}  // namespace httpapi
