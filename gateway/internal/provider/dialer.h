// The upstream dialer and the test dial map. Included by provider.h; use that.
#ifndef PLEXMOOR_PROVIDER_DIALER_H_
#define PLEXMOOR_PROVIDER_DIALER_H_

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace provider {

// Source address "host:port" (host lower-cased) to target "127.0.0.1:port".
using DialMap = std::map<std::string, std::string, std::less<>>;

// Target ports that a dial-map entry may not name.
inline constexpr int kOffLimitsPorts[] = {8318};

// Reads the test dial map: comma-separated "host:port=127.0.0.1:port" entries.
// Blank text gives an empty map; the first bad entry fails the whole map.
base::Result<DialMap> ParseDialMap(std::string_view text);

// Opens upstream connections. With a non-empty Map, mapped addresses go to their
// loopback target in plain TCP (also for TLS), and every other TLS dial and every
// plain dial to a host other than 127.0.0.1 is refused. Read-only after start-up,
// so it is used from many threads without locks.
struct Dialer {
  // Replaces the plain TCP dial (context, network, address) -> connected socket
  // descriptor, owned by the caller.
  using DialFunc =
      std::function<base::Result<int>(const base::Context&, std::string_view, std::string_view)>;

  DialMap Map;
  // Called on the dialling thread once per new connection with the address asked
  // for and the target it was sent to ("via"; empty when not mapped).
  std::function<void(std::string_view addr, std::string_view via)> OnDial;
  DialFunc Dial;

  // Connected socket descriptors, owned by the caller.
  base::Result<int> DialContext(const base::Context& ctx, std::string_view network,
                                std::string_view address) const;
  // Only meaningful with a non-empty Map: the mapped target in plain TCP, no TLS.
  base::Result<int> DialTLSContext(const base::Context& ctx, std::string_view network,
                                   std::string_view address) const;

  // Where a connection to `address` goes without dialling: the loopback target
  // when mapped, empty when dialled as asked, or the refusal. `tls` is whether the
  // connection would otherwise carry TLS. The executor plans its transfers with it.
  base::Result<std::string> Target(std::string_view address, bool tls) const;
};

// The default plain dial: TCP with a 30-second connect timeout and 30-second
// keep-alive probes, ended early when ctx is done.
base::Result<int> DialTCP(const base::Context& ctx, std::string_view address,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Go's net.SplitHostPort: "host:port" or "[v6]:port". False when malformed.
bool SplitHostPort(std::string_view address, std::string_view* host, std::string_view* port);
// The inverse, bracketing hosts that hold a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace provider

#endif  // PLEXMOOR_PROVIDER_DIALER_H_
