#ifndef PLEXMOOR_TESTING_GATEWAY_PROCESS_H_
#define PLEXMOOR_TESTING_GATEWAY_PROCESS_H_

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "PlexmoorTesting/management_client.h"

namespace PlexmoorTesting {

struct GatewayOptions {
  // Extra environment variables, e.g. PLEXMOOR_TEST_DIAL_MAP for a local mock upstream.
  std::vector<std::pair<std::string, std::string>> env;
};

// The real built `plexmoor-gateway serve`, run with its home in a folder the test owns
// and its client API on a free loopback port. Stopped (SIGTERM, then SIGKILL after a
// bounded wait) when the object goes away.
class GatewayProcess {
 public:
  // Starts the gateway and waits until its management socket answers /health. Throws
  // std::runtime_error with the gateway's standard error when it does not come up.
  explicit GatewayProcess(std::filesystem::path home, GatewayOptions options = {});
  ~GatewayProcess();
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;

  // Sends SIGTERM and waits for the exit; returns the exit status (-1 when it had to be
  // killed). Later calls return the first result.
  int stop();
  bool running() const { return pid_ > 0; }

  const std::filesystem::path& home() const { return home_; }
  std::string socketPath() const { return (home_ / "gateway.sock").string(); }
  std::string ledgerPath() const { return (home_ / "ledger.sqlite").string(); }
  std::uint16_t httpPort() const { return port_; }
  ManagementClient client() const { return ManagementClient(socketPath()); }
  // What the gateway wrote to its standard error so far.
  std::string stderrText() const;

  // The path of the built gateway binary.
  static std::string binary();
  // A loopback TCP port that was free a moment ago.
  static std::uint16_t freePort();

 private:
  std::filesystem::path home_;
  std::filesystem::path stderr_path_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  int status_ = 0;
};

}  // namespace PlexmoorTesting

#endif  // PLEXMOOR_TESTING_GATEWAY_PROCESS_H_
