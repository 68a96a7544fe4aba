#ifndef PLEXMOOR_TESTING_GATEWAY_CONTROL_H_
#define PLEXMOOR_TESTING_GATEWAY_CONTROL_H_

#include <filesystem>
#include <memory>
#include <string>

#include "PlexmoorCore/collaborators.h"
#include "PlexmoorTesting/gateway_process.h"

namespace PlexmoorTesting {

// The gateway process control the menu-bar model is handed, over the real gateway: start
// runs `plexmoor-gateway serve` in `home` (the same home each time, so the ledger file
// survives restarts), stop ends it, and keys go through the management socket.
class GatewayProcessControl : public PlexmoorCore::GatewayControlling {
 public:
  explicit GatewayProcessControl(std::filesystem::path home, GatewayOptions options = {});

  bool isRunning() const override;
  // Does nothing while the gateway runs; throws std::runtime_error when it cannot start.
  void start() override;
  void stop() noexcept override;
  // Throws std::runtime_error while stopped, ManagementError when the gateway refuses.
  void pushKey(const std::string& key, const std::string& slug) override;

  // The running process, or null.
  GatewayProcess* process() const { return process_.get(); }

 private:
  std::filesystem::path home_;
  GatewayOptions options_;
  std::unique_ptr<GatewayProcess> process_;
};

}  // namespace PlexmoorTesting

#endif  // PLEXMOOR_TESTING_GATEWAY_CONTROL_H_
