// Stop signals as context cancellation.
#ifndef PLEXMOOR_CMD_GATEWAY_SIGNALS_H_
#define PLEXMOOR_CMD_GATEWAY_SIGNALS_H_

#include <thread>

#include "base/context.h"

namespace gateway {

// While alive, the first interrupt or terminate signal cancels ctx instead of
// ending the process; destroying it restores the previous signal handling.
// One watch at a time per process.
class SignalWatch {
 public:
  explicit SignalWatch(base::Context ctx);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  base::Context ctx_;
  int fds_[2] = {-1, -1};
  std::thread watcher_;
  bool active_ = false;
};

}  // namespace gateway

#endif  // PLEXMOOR_CMD_GATEWAY_SIGNALS_H_
