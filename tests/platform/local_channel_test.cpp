// Local channels admit only the same user, in both directions.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/local_channel.h"

namespace pemvo::platform {
namespace {

constexpr uid_t kOtherUid = 65534;

std::string channel_name(const char* tag) {
  return std::string("pemvo-test-channel-") + tag + "-" + std::to_string(::getpid());
}

int accept_one(int listen_fd) {
  pollfd p{listen_fd, POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1) return -1;
  return ::accept(listen_fd, nullptr, nullptr);
}

TEST(LocalChannel, SameUserConnectsAndAbsentNameIsAbsent) {
  const std::string name = channel_name("same");
  auto lfd = listen_local_channel(name);
  ASSERT_TRUE(lfd.ok());
  EXPECT_FALSE(listen_local_channel(name).ok());  // one listener per name
  auto c = connect_local_channel(name);
  ASSERT_EQ(c.kind, LocalChannelConnect::Kind::connected);
  const int s = accept_one(*lfd);
  ASSERT_GE(s, 0);
  EXPECT_TRUE(peer_is_same_user(s));
  ASSERT_EQ(::write(c.fd, "x", 1), 1);
  char b = 0;
  EXPECT_EQ(::read(s, &b, 1), 1);
  EXPECT_EQ(b, 'x');
  ::close(s);
  ::close(c.fd);
  ::close(*lfd);
  EXPECT_EQ(connect_local_channel(name).kind, LocalChannelConnect::Kind::absent);
}

// Runs `body` in a child under another uid; its exit status.
template <class F>
int as_other_user(F body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresgid(kOtherUid, kOtherUid, kOtherUid) != 0 || ::setresuid(kOtherUid, kOtherUid, kOtherUid) != 0) {
      ::_exit(90);
    }
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST(LocalChannel, OtherUsersAreRefusedBothWays) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a process under another uid";
  // Server side: a connection from another uid is recognised as such.
  const std::string name = channel_name("theirs");
  auto lfd = listen_local_channel(name);
  ASSERT_TRUE(lfd.ok());
  const int rc = as_other_user([&] {
    auto c = connect_local_channel(name);
    // The listener runs under root, not this uid: the client drops it.
    return c.kind == LocalChannelConnect::Kind::absent ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
  const int s = accept_one(*lfd);
  ASSERT_GE(s, 0);
  EXPECT_FALSE(peer_is_same_user(s));
  ::close(s);
  ::close(*lfd);

  // Client side: a listener of another uid is no channel for us.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const std::string other = channel_name("other-listener");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    if (::setresgid(kOtherUid, kOtherUid, kOtherUid) != 0 || ::setresuid(kOtherUid, kOtherUid, kOtherUid) != 0) {
      ::_exit(90);
    }
    auto l = listen_local_channel(other);
    if (!l.ok()) ::_exit(91);
    (void)!::write(ready[1], "r", 1);
    const int a = accept_one(*l);
    ::_exit(a >= 0 && peer_is_same_user(a) ? 1 : 0);
  }
  ::close(ready[1]);
  char r = 0;
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(connect_local_channel(other).kind, LocalChannelConnect::Kind::absent);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace pemvo::platform
