/*
 * Adapts GatewayProcess to the gateway control interface: start spawns with the stored home and
 * options unless a process runs, stop ends and drops it, and pushKey forwards through the
 * management client.
 */
#include "PlexmoorTesting/gateway_control.h"

#include <stdexcept>
#include <utility>

namespace PlexmoorTesting {

GatewayProcessControl::GatewayProcessControl(std::filesystem::path home, GatewayOptions options)
    : home_(std::move(home)), options_(std::move(options)) {}

bool GatewayProcessControl::isRunning() const { return process_ && process_->running(); }

void GatewayProcessControl::start() {
  if (isRunning()) return;
  // Drops a stopped process first, so its destructor runs before the new one spawns.
  process_.reset();
  process_ = std::make_unique<GatewayProcess>(home_, options_);
}

void GatewayProcessControl::stop() noexcept {
  if (process_) process_->stop();
  process_.reset();
}

void GatewayProcessControl::pushKey(const std::string& key, const std::string& slug) {
  if (!isRunning()) throw std::runtime_error("the gateway is not running");
  process_->client().pushKey(key, slug);
}

}  // namespace PlexmoorTesting
