/*
 * Turns SIGINT and SIGTERM into Cancel() on a context through a self-pipe: the handler writes a
 * byte to the write end published in g_wake_fd, and a watcher thread reads bytes and cancels for
 * each one except kQuit. The destructor restores the saved handlers and sends kQuit so the thread
 * exits before the pipe is closed.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "signals.h"

namespace gateway {
namespace {

std::atomic<int> g_wake_fd{-1};
struct sigaction g_old_int;
struct sigaction g_old_term;

constexpr char kSignalled = 's';
constexpr char kQuit = 'q';

// Keeps errno unchanged for the interrupted code, since write can set it.
void OnSignal(int) {
  int saved = errno;
  int fd = g_wake_fd.load();
  if (fd >= 0) {
    char c = kSignalled;
    (void)!::write(fd, &c, 1);
  }
  errno = saved;
}

}  // namespace

SignalWatch::SignalWatch(base::Context ctx) : ctx_(std::move(ctx)) {
  if (::pipe2(fds_, O_CLOEXEC) != 0) return;
  int expected = -1;
  // A second watch finds g_wake_fd already set, closes its own pipe and stays inactive, so its
  // destructor does nothing.
  if (!g_wake_fd.compare_exchange_strong(expected, fds_[1])) {
    ::close(fds_[0]);
    ::close(fds_[1]);
    fds_[0] = fds_[1] = -1;
    return;
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &g_old_int);
  sigaction(SIGTERM, &sa, &g_old_term);
  active_ = true;
  int rfd = fds_[0];
  base::Context c = ctx_;
  watcher_ = std::thread([rfd, c] {
    while (true) {
      char b = 0;
      ssize_t n = ::read(rfd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == kQuit) return;
      c.Cancel();
    }
  });
}

SignalWatch::~SignalWatch() {
  if (!active_) return;
  sigaction(SIGINT, &g_old_int, nullptr);
  sigaction(SIGTERM, &g_old_term, nullptr);
  g_wake_fd.store(-1);
  char q = kQuit;
  while (::write(fds_[1], &q, 1) < 0 && errno == EINTR) {
  }
  watcher_.join();
  ::close(fds_[0]);
  ::close(fds_[1]);
}

}  // namespace gateway
