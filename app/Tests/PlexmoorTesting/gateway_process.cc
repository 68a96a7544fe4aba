/*
 * Spawns the built gateway binary as a child process for tests and stops it. The constructor
 * creates the home directory, picks a loopback port, and builds an environment from the inherited
 * variables minus every PLEXMOOR_ one, plus the given options. It spawns with stdin and stdout on
 * /dev/null and stderr to a file beside the home. It then polls /health on the management socket
 * until that answers 200, the child exits, or the attempts run out. stop sends SIGTERM, falls back
 * to SIGKILL, and keeps the exit status.
 */
#include "PlexmoorTesting/gateway_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace PlexmoorTesting {
namespace {

using namespace std::chrono_literals;

// Waits up to `limit` for `pid` to exit; true with its status when it did.
bool waitExit(pid_t pid, std::chrono::milliseconds limit, int& status) {
  // A zero limit makes one non-blocking check; a waitpid error returns false at once.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int raw = 0;
    pid_t got = waitpid(pid, &raw, WNOHANG);
    if (got == pid) {
      // A death by signal reports -1.
      status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
      return true;
    }
    if (got < 0 || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace

std::string GatewayProcess::binary() { return PLEXMOOR_GATEWAY_BINARY; }

// Binding port 0 lets the kernel choose. The socket is closed before returning, so another process
// may take the port before the gateway binds it.
std::uint16_t GatewayProcess::freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    throw std::runtime_error("bind: " + std::string(std::strerror(errno)));
  }
  close(fd);
  return ntohs(addr.sin_port);
}

GatewayProcess::GatewayProcess(std::filesystem::path home, GatewayOptions options)
    : home_(std::move(home)) {
  std::filesystem::create_directories(home_);
  // The error file sits beside home, not inside it: home /tmp/x/h gives /tmp/x/h-gateway.err.
  stderr_path_ = home_.parent_path() / (home_.filename().string() + "-gateway.err");
  port_ = freePort();

  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    // The gateway's own settings come from the flags and the options alone.
    if (std::strncmp(*e, "PLEXMOOR_", 9) != 0) env_text.emplace_back(*e);
  }
  // Option variables come after the filtered inherited ones.
  for (const auto& [name, value] : options.env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  // envp and argv point into env_text and args, which must outlive the spawn call.
  for (std::string& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> args = {binary(),      "serve",
                                   "--home",      home_.string(),
                                   "--http-addr", "127.0.0.1:" + std::to_string(port_)};
  std::vector<char*> argv;
  for (std::string& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // posix_spawn returns an error number instead of setting errno, hence strerror(rc).
  int rc = posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("spawn " + args[0] + ": " + std::strerror(rc));
  }

  // Up to 30 s: a loaded CI machine may take a while to open the ledger.
  ManagementClient probe(socketPath());
  // Each round first checks for an early exit, so a crashed gateway fails fast with its stderr,
  // then probes /health; a throw from send means the socket is not up yet.
  for (int i = 0; i < 600; ++i) {
    int status = 0;
    if (waitExit(pid_, 0ms, status)) {
      pid_ = -1;
      throw std::runtime_error("gateway exited with " + std::to_string(status) + ": " +
                               stderrText());
    }
    try {
      if (probe.send("GET", "/health").status == 200) return;
    } catch (const std::exception&) {
      // not listening yet
    }
    std::this_thread::sleep_for(50ms);
  }
  // The child is reaped here because a constructor that throws never runs its destructor.
  stop();
  throw std::runtime_error("gateway did not start: " + stderrText());
}

GatewayProcess::~GatewayProcess() { stop(); }

int GatewayProcess::stop() {
  // pid_ at or below zero means already stopped or never started, so the stored status is returned
  // again.
  if (pid_ <= 0) return status_;
  kill(pid_, SIGTERM);
  // Waits 20 s for a clean exit, then sends SIGKILL and waits 10 s more; the killed case records
  // -1.
  if (!waitExit(pid_, 20s, status_)) {
    kill(pid_, SIGKILL);
    int ignored = 0;
    waitExit(pid_, 10s, ignored);
    status_ = -1;
  }
  pid_ = -1;
  return status_;
}

std::string GatewayProcess::stderrText() const {
  std::ifstream in(stderr_path_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace PlexmoorTesting
