// Socket calls the server needs, one small function each, so that the rest of the
// package never depends on the operating system's flavour. Internal to httpapi.
#ifndef PLEXMOOR_HTTPAPI_PLATFORM_H_
#define PLEXMOOR_HTTPAPI_PLATFORM_H_

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace httpapi::platform {

// Text of an errno value as Go prints syscall errors ("address already in use").
std::string ErrnoText(int err);

// Makes writes to a closed peer fail with EPIPE instead of raising SIGPIPE, for
// the whole process (once; later calls do nothing).
void IgnoreSigpipe();

// Writes every byte of the vector; never raises SIGPIPE. 0 or an errno; ETIMEDOUT
// when no byte could be written for `stall` (a peer that reads nothing).
int SendAll(int fd, iovec* iov, int iovcnt, std::chrono::milliseconds stall);

// Reads up to n bytes. With a deadline, waits for data only until then (ETIMEDOUT).
// Returns the count (0 at end of stream) or -errno. `wait_first` (with a deadline)
// waits before the first try, for a caller that expects no data yet.
long Recv(int fd, void* buf, std::size_t n, const std::chrono::steady_clock::time_point* deadline,
          bool wait_first = false);

// Accepts one connection on a non-blocking listener, close-on-exec and blocking.
// The new descriptor, or -errno.
int Accept(int listen_fd);
bool IsTemporaryAcceptError(int err);
void SetNonBlocking(int fd);

// Peer address of an accepted connection as text: "ip:port" or a unix socket name.
std::string PeerName(int fd);

// A bound, listening IPv4 TCP socket and its bound "ip:port" (the real port when 0
// was asked for); the error text as Go's net.Listen words it.
base::Result<int> ListenTCP4(const std::string& host, int port, const std::string& addr,
                             std::string* bound);

// A self-pipe to wake a thread waiting in poll.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  int read_fd() const { return fds_[0]; }
  void Wake();

 private:
  int fds_[2] = {-1, -1};
};

// Waits for the given descriptor or the waker; true when fd is readable, false when
// woken (or on timeout, with a positive timeout).
bool PollReadableOrWake(int fd, const Waker& waker, int timeout_ms);

// Watches connections whose request is being handled and cancels the request's
// context when the peer closes or resets the connection. One thread for the whole
// process; watching costs two system calls per request.
class GoneWatcher {
 public:
  static GoneWatcher& Get();
  // Watches fd for this request, cancelling ctx when the client goes. id is the
  // connection's watch from an earlier request (0 for none); the returned id (0 when
  // fd cannot be watched) is passed again for the next request.
  std::uint64_t Arm(std::uint64_t id, int fd, const base::Context& ctx);
  // After return the watcher never cancels the armed ctx; the watch stays for the
  // connection's next request.
  void Disarm(std::uint64_t id);
  // Ends the watch; after return the watcher no longer touches fd.
  void Unwatch(std::uint64_t id);

  struct Impl;

 private:
  GoneWatcher();
  Impl* impl_;
};

}  // namespace httpapi::platform

#endif  // PLEXMOOR_HTTPAPI_PLATFORM_H_
