// The process's limit on open descriptors.
#ifndef PLEXMOOR_CMD_GATEWAY_FDLIMIT_H_
#define PLEXMOOR_CMD_GATEWAY_FDLIMIT_H_

#include "base/error.h"

namespace gateway {

// Raises the soft limit on open descriptors to the hard limit, so that a burst of
// connections is not refused while the system would allow more. Best effort: the
// error says why the limit stayed as it was.
base::Error RaiseOpenFileLimit();

}  // namespace gateway

#endif  // PLEXMOOR_CMD_GATEWAY_FDLIMIT_H_
