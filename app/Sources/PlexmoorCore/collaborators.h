#ifndef PLEXMOOR_CORE_COLLABORATORS_H_
#define PLEXMOOR_CORE_COLLABORATORS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace PlexmoorCore {

// The interfaces through which the models reach everything outside them. Every call is
// synchronous; a call that may fail throws, and the calling model catches the exception
// at the action that caused it and keeps its description as text. No call reports a
// failure through its result. Interfaces marked "shared" stand for a single object the
// app hands out by reference; the others may be implemented by plain values.

struct PlanWindow;
struct ProviderConfig;
struct ProviderUpdate;
struct RoutingProfile;
struct ExecutionCapability;

// The plan windows of the ledger.
class LedgerReading {
 public:
  virtual ~LedgerReading() = default;
  virtual std::vector<PlanWindow> windows() const = 0;
};

// The provider and routing configuration the gateway last saved in the ledger file,
// read while the gateway cannot be reached.
class SavedConfigReading {
 public:
  virtual ~SavedConfigReading() = default;
  virtual std::vector<ProviderConfig> savedProviders() const = 0;
  virtual std::vector<RoutingProfile> savedProfiles() const = 0;
};

// Shared. The live configuration of the running gateway, over the management API.
class GatewayConfigStoring {
 public:
  virtual ~GatewayConfigStoring() = default;
  virtual std::vector<ProviderConfig> providers() = 0;
  // The slug travels in the path, taken from the update's slug.
  virtual ProviderConfig updateProvider(const ProviderUpdate& update) = 0;
  virtual std::vector<RoutingProfile> profiles() = 0;
  virtual std::vector<RoutingProfile> replaceProfiles(
      const std::vector<RoutingProfile>& profiles) = 0;
  virtual void pushKey(const std::string& key, const std::string& slug) = 0;
};

// The execution capabilities the gateway reports.
class ExecutionCapabilityReading {
 public:
  virtual ~ExecutionCapabilityReading() = default;
  virtual std::vector<ExecutionCapability> capabilities() const = 0;
};

// Shared. Text secrets in the user's Keychain.
class KeychainStoring {
 public:
  virtual ~KeychainStoring() = default;
  virtual void write(const std::string& value, const std::string& service,
                     const std::string& account) = 0;
  // Absent when no item exists.
  virtual std::optional<std::string> read(const std::string& service,
                                          const std::string& account) = 0;
};

// Shared. The local gateway process.
class GatewayControlling {
 public:
  virtual ~GatewayControlling() = default;
  virtual bool isRunning() const = 0;
  virtual void start() = 0;
  virtual void stop() noexcept = 0;
  virtual void pushKey(const std::string& key, const std::string& slug) = 0;
};

// Shared. Launching the desktop app at login.
class LoginItemControlling {
 public:
  virtual ~LoginItemControlling() = default;
  virtual bool isEnabled() const = 0;
  virtual void setEnabled(bool enabled) = 0;
};

// Shared. The runtime sidecar process of the studio's runs.
class SidecarControlling {
 public:
  virtual ~SidecarControlling() = default;
  virtual bool isRunning() const = 0;
  virtual std::optional<std::int32_t> processID() const = 0;
  virtual void start() = 0;
  virtual void stop() noexcept = 0;
};

}  // namespace PlexmoorCore

#endif  // PLEXMOOR_CORE_COLLABORATORS_H_
