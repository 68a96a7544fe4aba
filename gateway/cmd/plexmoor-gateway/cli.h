// The command line of plexmoor-gateway: commands, flags and environment, the
// settings of one serve run, and the exit status.
#ifndef PLEXMOOR_CMD_GATEWAY_CLI_H_
#define PLEXMOOR_CMD_GATEWAY_CLI_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "provider/dialer.h"

namespace gateway {

// The settings of one serve run. Paths are used as given (relative to the
// working directory when relative).
struct Config {
  std::string Home;
  std::string HTTPAddr;
  std::string Socket;
  std::string Ledger;
  std::string PriceTable;  // empty: the built-in price table
  std::optional<provider::DialMap> DialMap;  // absent unless PLEXMOOR_TEST_DIAL_MAP is set
};

// An environment variable's value; empty when unset.
using LookupEnv = std::function<std::string(std::string_view name)>;
// The user's home directory, or why it cannot be found.
using LookupHome = std::function<base::Result<std::string>()>;
// A byte destination: standard output, standard error, a log sink.
using Output = std::function<base::Error(std::string_view data)>;
// Called once both servers run, with the client listener's bound address.
using ReadyFunc = std::function<void(std::string_view addr)>;
// Starts, serves and stops the gateway until ctx ends (see serve.h).
using ServeFunc = std::function<base::Error(const base::Context& ctx, const Config& cfg,
                                            const Output& log, const ReadyFunc& ready)>;

// Returned by loadConfig for -h / -help / --help.
extern const base::Error kErrHelp;

inline constexpr std::string_view kDefaultHTTPAddr = "127.0.0.1:8420";

extern const std::string_view kUsage;       // the general usage text
extern const std::string_view kServeUsage;  // the usage of "serve"

// Reads the flags after "serve" and the environment into a Config. home may be
// empty; it is asked only when neither --home nor PLEXMOOR_HOME is set.
base::Result<Config> loadConfig(const std::vector<std::string>& args, const LookupEnv& env,
                                const LookupHome& home);

// Ok when addr is "127.0.0.1:<port>" with a port from 1 to 65535.
base::Error validateHTTPAddr(std::string_view addr);

// Runs the command in args (the arguments after the program name) and returns the
// exit status: 0 after a help request or a clean serve, 1 when serve fails, 2 for
// a missing or unknown command and every configuration error. serve_fn runs with a
// context that ends at the first interrupt or terminate signal.
int run(const std::vector<std::string>& args, const LookupEnv& env, const Output& out,
        const Output& err, const ServeFunc& serve_fn);

}  // namespace gateway

#endif  // PLEXMOOR_CMD_GATEWAY_CLI_H_
