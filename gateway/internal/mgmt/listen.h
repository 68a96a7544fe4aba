// The management socket: a unix-domain listener whose connections are served only
// when the peer runs as the gateway's own user.
#ifndef PLEXMOOR_MGMT_LISTEN_H_
#define PLEXMOOR_MGMT_LISTEN_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace mgmt {

// Returns the user id of the process at the other end of a connected unix socket.
using PeerUIDFunc = std::function<base::Result<std::uint32_t>(int fd)>;

// The kernel's answer for a connected unix socket (SO_PEERCRED / LOCAL_PEERCRED).
base::Result<std::uint32_t> PeerUID(int fd);

// A listening management socket. Move-only; closing it removes the socket file.
class PeerListener {
 public:
  PeerListener() = default;
  PeerListener(int fd, std::string path, std::uint32_t uid, PeerUIDFunc peer_uid);
  PeerListener(PeerListener&& other) noexcept;
  PeerListener& operator=(PeerListener&& other) noexcept;
  PeerListener(const PeerListener&) = delete;
  PeerListener& operator=(const PeerListener&) = delete;
  ~PeerListener();

  // The listening descriptor, for the server's accept loop; -1 once released or closed.
  int fd() const { return fd_; }
  const std::string& Addr() const { return path_; }

  // The peer check of one accepted connection: true when its peer's user id could
  // be read and equals the gateway's. The caller closes a refused connection at
  // once without writing to it.
  bool Allow(int conn_fd) const;

  // Accepts until a connection passes the peer check; refused ones are closed
  // unserved. An accept failure is returned.
  base::Result<int> Accept() const;

  // Hands the descriptor to a server that will close it; the socket file stays
  // until Close() or destruction.
  int ReleaseFD();

  // Closes the descriptor (when still held) and removes the socket file.
  void Close();

  // Replaces the peer-id lookup; tests use it to simulate another user.
  void SetPeerUIDForTest(PeerUIDFunc f) { peer_uid_ = std::move(f); }

 private:
  int fd_ = -1;
  std::string path_;
  std::uint32_t uid_ = 0;
  PeerUIDFunc peer_uid_;
};

// Listens on `path`: a stale socket that no process answers on within one second
// is replaced; a live one fails with "another process is serving %s", a file that
// is not a socket with "%s exists and is not a socket". The new socket has mode
// 0600 from the moment it exists.
base::Result<PeerListener> Listen(const std::string& path);

}  // namespace mgmt

#endif  // PLEXMOOR_MGMT_LISTEN_H_
