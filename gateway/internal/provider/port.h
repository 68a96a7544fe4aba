// Socket options that differ between platforms, one function each.
#ifndef PLEXMOOR_PROVIDER_PORT_H_
#define PLEXMOOR_PROVIDER_PORT_H_

namespace provider::port {

// Turns on TCP keep-alive with probes after `seconds` of idleness and every
// `seconds` after that. Best effort: a platform without the knobs keeps its defaults.
void EnableKeepAlive(int fd, int seconds);

}  // namespace provider::port

#endif  // PLEXMOOR_PROVIDER_PORT_H_
