// Start-up, serving and shutdown of the gateway.
#ifndef PLEXMOOR_CMD_GATEWAY_SERVE_H_
#define PLEXMOOR_CMD_GATEWAY_SERVE_H_

#include <string>
#include <vector>

#include "cli.h"

namespace gateway {

// Builds every component from cfg, serves the client and management APIs until
// ctx ends, then shuts down. Log lines go to log; ready, when set, receives the
// client listener's address once both servers run.
base::Error serve(const base::Context& ctx, const Config& cfg, const Output& log,
                  const ReadyFunc& ready);

// run with the real serve.
inline int run(const std::vector<std::string>& args, const LookupEnv& env, const Output& out,
               const Output& err) {
  return run(args, env, out, err, serve);
}

}  // namespace gateway

#endif  // PLEXMOOR_CMD_GATEWAY_SERVE_H_
