/*
 * Exercises Listen and PeerListener against real unix sockets in a fresh temporary directory per
 * test. The tests check the file mode and its removal on Close, and the replacement of a stale
 * socket. They also check that a live socket or a regular file is refused with its exact message,
 * and that the peer check admits only the own user id. Peer ids are faked with SetPeerUIDForTest
 * to stand for another user or an unreadable id.
 */
#include "mgmt/listen.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace mgmt {
namespace {

namespace fs = std::filesystem;

class ListenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp gives each test its own directory; TearDown removes it recursively.
    char tmpl[] = "/tmp/plexmoor-mgmt-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/gateway.sock";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Returns -1 when the connection fails, after closing the socket it made.
  static int Dial(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  std::string dir_;
  std::string path_;
};

TEST_F(ListenTest, NewSocketHasMode0600AndCloseRemovesIt) {
  auto l = Listen(path_);
  ASSERT_TRUE(l.ok()) << l.error().text();
  struct stat st {};
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(l->Addr(), path_);
  l->Close();
  // symlink_status checks the path itself, so a socket file counts as present without following
  // anything.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));
}

TEST_F(ListenTest, StaleSocketIsReplaced) {
  {
    // A socket file left behind by a listener that no longer exists.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    // Bound but never listened on, so connect is refused and Listen treats the file as stale.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    close(fd);
  }
  ASSERT_TRUE(fs::exists(fs::symlink_status(path_)));
  auto l = Listen(path_);
  ASSERT_TRUE(l.ok()) << l.error().text();
}

TEST_F(ListenTest, LiveSocketAndRegularFileAreRefused) {
  auto first = Listen(path_);
  ASSERT_TRUE(first.ok()) << first.error().text();
  auto second = Listen(path_);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "another process is serving " + path_);
  EXPECT_TRUE(fs::exists(fs::symlink_status(path_))) << "the live socket must stay";

  std::string file = dir_ + "/plain";
  std::ofstream(file) << "x";
  auto third = Listen(file);
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().text(), file + " exists and is not a socket");
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(ListenTest, PeerCheckAdmitsOwnUserOnly) {
  auto l = Listen(path_);
  ASSERT_TRUE(l.ok()) << l.error().text();

  // The real kernel answer: this test process is its own peer.
  int client = Dial(path_);
  ASSERT_GE(client, 0);
  auto conn = l->Accept();
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  auto uid = PeerUID(*conn);
  ASSERT_TRUE(uid.ok()) << uid.error().text();
  EXPECT_EQ(*uid, getuid());
  close(*conn);
  close(client);

  // Another user's connection is closed without a byte; the next one is served.
  int calls = 0;
  l->SetPeerUIDForTest([&](int) -> base::Result<std::uint32_t> {
    // The first lookup reports another user and the second the own uid. A single Accept call must
    // therefore refuse one connection and admit the next.
    return ++calls == 1 ? getuid() + 1 : getuid();
  });
  int stranger = Dial(path_);
  int friendly = Dial(path_);
  ASSERT_GE(stranger, 0);
  ASSERT_GE(friendly, 0);
  auto served = l->Accept();
  ASSERT_TRUE(served.ok());
  pollfd p{stranger, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  char buf[1];
  // A read returning 0 means end of file, which shows the refused connection was closed without
  // any byte being sent.
  EXPECT_EQ(read(stranger, buf, 1), 0) << "refused peer must see EOF with no data";
  close(*served);
  close(stranger);
  close(friendly);

  // A peer whose id cannot be read is refused too.
  l->SetPeerUIDForTest([](int) -> base::Result<std::uint32_t> {
    return base::Error::New("no credentials");
  });
  int unknown = Dial(path_);
  ASSERT_GE(unknown, 0);
  // A raw accept is used because Accept would keep refusing under this lookup and never return.
  int conn_fd = accept(l->fd(), nullptr, nullptr);
  ASSERT_GE(conn_fd, 0);
  EXPECT_FALSE(l->Allow(conn_fd));
  close(conn_fd);
  close(unknown);
}

}  // namespace
}  // namespace mgmt
