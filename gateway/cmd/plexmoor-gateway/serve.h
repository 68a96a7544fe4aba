// Start-up, serving and shutdown of the gateway.
#ifndef PLEXMOOR_CMD_GATEWAY_SERVE_H_
#define PLEXMOOR_CMD_GATEWAY_SERVE_H_

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"
#include "httpapi/log.h"
#include "ledger/ledger.h"
#include "provider/provider.h"
#include "routing/routing.h"

namespace gateway {

// One budget for stopping both servers.
inline constexpr std::chrono::seconds shutdownGrace{5};
// The header-read limit of both servers.
inline constexpr std::chrono::seconds kReadHeaderTimeout{10};

// Builds every component from cfg, serves the client and management APIs until
// ctx ends or a server fails, then shuts down within shutdownGrace. Log lines go
// to log and to gateway.log in the home; ready, when set, receives the client
// listener's address once both servers run.
base::Error serve(const base::Context& ctx, const Config& cfg, const Output& log,
                  const ReadyFunc& ready);

// Creates the home (and missing parents) with mode 0700, requires it to be a
// directory and sets its mode to 0700; parents keep theirs.
base::Error privateDir(const std::string& path);

// Replaces the registry's and the profile store's contents with the ledger's saved
// configuration; rows that fail validation are skipped with a WARN line.
base::Error reloadLedgerConfig(const base::Context& ctx, ledger::DB& db,
                               provider::Registry& registry, routing::Store& profiles,
                               httpapi::Logger& logger);

// reloadLedgerConfig, then the ledger becomes the saver of both, so the load
// itself writes nothing back.
base::Error restoreConfig(const base::Context& ctx, ledger::DB& db, provider::Registry& registry,
                          routing::Store& profiles, httpapi::Logger& logger);

// The dialer's OnDial: logs "upstream dial" with addr, and via when the test dial
// map redirected the connection.
std::function<void(std::string_view addr, std::string_view via)> upstreamDialLogger(
    httpapi::Logger& logger);

// run with the real serve.
inline int run(const std::vector<std::string>& args, const LookupEnv& env, const Output& out,
               const Output& err) {
  return run(args, env, out, err, serve);
}

}  // namespace gateway

#endif  // PLEXMOOR_CMD_GATEWAY_SERVE_H_
