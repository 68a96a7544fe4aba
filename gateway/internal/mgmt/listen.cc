/*
 * Opens the management unix socket and screens each connection by the peer's user id. Listen first
 * clears the path: it removes a socket file that nothing answers on, and refuses a live socket or
 * a non-socket file. It then binds with a narrowed umask, listens, and sets mode 0600. The
 * PeerListener it returns owns both the descriptor and the socket file, and closing or destroying
 * it removes the file. Accept loops until Allow admits a peer whose user id equals the process's
 * real uid.
 */
#include "mgmt/listen.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

namespace mgmt {
namespace {

// strerror in the lower-case form the rest of the gateway's messages use.
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // Only the first character is lowered, so a message like "Permission denied" becomes "permission
  // denied".
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Builds messages of the form "lstat /run/x.sock: no such file or directory".
base::Error OpError(const std::string& op, const std::string& path, int err) {
  return base::Error::New(op + " " + path + ": " + ErrnoText(err));
}

bool FillAddr(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  // The path must leave room for a terminating NUL in sun_path, and the memset has already zeroed
  // that byte. An empty path is refused as well.
  if (path.empty() || path.size() >= sizeof(addr->sun_path)) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

// True when a process accepts a connection on the socket at `path` within one second.
bool SomeoneServes(const std::string& path) {
  sockaddr_un addr;
  if (!FillAddr(path, &addr)) return false;
  // Non-blocking, so a server whose backlog is full cannot stall startup. The poll below bounds
  // the wait instead.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool up = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    up = true;
  } else if (errno == EINPROGRESS || errno == EAGAIN) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 1000) == 1) {
      int soerr = 0;
      socklen_t len = sizeof(soerr);
      // poll only reports that the attempt finished; SO_ERROR tells whether it succeeded.
      up = getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0;
    }
  }
  close(fd);
  return up;
}

base::Error RemoveStaleSocket(const std::string& path) {
  struct stat st {};
  // lstat does not follow a symlink, so a link at the path is treated as "not a socket" and is
  // never removed.
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return OpError("lstat", path, errno);
  }
  if (!S_ISSOCK(st.st_mode)) return base::Error::New(path + " exists and is not a socket");
  if (SomeoneServes(path)) return base::Error::New("another process is serving " + path);
  // ENOENT is tolerated in case the file disappeared between the check and the unlink.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return OpError("remove", path, errno);
  return {};
}

}  // namespace

PeerListener::PeerListener(int fd, std::string path, std::uint32_t uid, PeerUIDFunc peer_uid)
    : fd_(fd), path_(std::move(path)), uid_(uid), peer_uid_(std::move(peer_uid)) {}

// The source is left with -1 and an empty path, so its destructor neither closes the descriptor
// nor unlinks the file.
PeerListener::PeerListener(PeerListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::exchange(other.path_, std::string())),
      uid_(other.uid_),
      peer_uid_(std::move(other.peer_uid_)) {}

PeerListener& PeerListener::operator=(PeerListener&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::exchange(other.path_, std::string());
    uid_ = other.uid_;
    peer_uid_ = std::move(other.peer_uid_);
  }
  return *this;
}

PeerListener::~PeerListener() { Close(); }

bool PeerListener::Allow(int conn_fd) const {
  // A default-constructed listener has no lookup function, so every peer is refused.
  if (!peer_uid_) return false;
  auto uid = peer_uid_(conn_fd);
  return uid.ok() && *uid == uid_;
}

base::Result<int> PeerListener::Accept() const {
  for (;;) {
    int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      // Interrupted or peer-aborted accepts are retried. Any other accept error ends the loop and
      // is returned.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return base::Error::New("accept unix " + path_ + ": " + ErrnoText(errno));
    }
    if (Allow(conn)) return conn;
    // A refused connection is closed unread and the loop goes on. The call therefore blocks until
    // an admitted peer arrives.
    close(conn);
  }
}

// path_ is kept, so a later Close or the destructor still removes the socket file.
int PeerListener::ReleaseFD() { return std::exchange(fd_, -1); }

void PeerListener::Close() {
  // exchange sets fd_ to -1 before closing, which makes a second Close a no-op.
  if (fd_ >= 0) close(std::exchange(fd_, -1));
  if (!path_.empty()) {
    unlink(path_.c_str());
    path_.clear();
  }
}

base::Result<PeerListener> Listen(const std::string& path) {
  // Clearing the path first lets bind succeed, since bind fails when any file already exists at
  // the path.
  if (auto err = RemoveStaleSocket(path); !err.ok()) return err;

  // Produces, for example, "listen on management socket: listen unix /h/gw.sock: address already
  // in use", with the inner error kept as the cause.
  auto fail = [&](int err) {
    auto cause = base::Error::New("listen unix " + path + ": " + ErrnoText(err));
    return base::Error::Wrap("listen on management socket: " + cause.text(), cause);
  };
  sockaddr_un addr;
  if (!FillAddr(path, &addr)) return fail(ENAMETOOLONG);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno);
  // The socket file must never exist with a wider mode than 0600, not even between
  // bind and chmod; a stricter umask can only make a concurrent file narrower.
  mode_t old_mask = umask(0177);
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  // errno is saved straight after bind, so nothing that runs later can alter the value that gets
  // reported.
  int bind_errno = errno;
  umask(old_mask);
  if (rc != 0 || listen(fd, SOMAXCONN) != 0) {
    int err = rc != 0 ? bind_errno : errno;
    close(fd);
    // If bind succeeded, it created the file before listen failed, so the file has to be removed.
    if (rc == 0) unlink(path.c_str());
    return fail(err);
  }
  if (chmod(path.c_str(), 0600) != 0) {
    int err = errno;
    close(fd);
    unlink(path.c_str());
    auto cause = OpError("chmod", path, err);
    return base::Error::Wrap("chmod management socket: " + cause.text(), cause);
  }
  // uid_ is the real user id, and the kernel's PeerUID is installed as the lookup.
  return PeerListener(fd, path, static_cast<std::uint32_t>(getuid()), PeerUID);
}

}  // namespace mgmt
