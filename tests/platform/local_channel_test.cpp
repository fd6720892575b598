// Local channels: a socket file in a folder private to its account, one
// claim per path, and only the same user in both directions.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/local_channel.h"
#include "test_support/process.h"

namespace pemvo::platform {
namespace {

namespace fs = std::filesystem;
// Serves as both uid and gid of the foreign account. It has to differ from root, under which the
// tests that use it run.
constexpr uid_t kOtherUid = 65534;

// Waits at most 10 seconds, so a connection that never comes fails the test instead of hanging it.
// Returns -1 on timeout or error; otherwise the caller closes the descriptor.
int accept_one(int listen_fd) {
  pollfd p{listen_fd, POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1) return -1;
  return ::accept(listen_fd, nullptr, nullptr);
}

// lstat reports on a link itself, not its target. The failure value 0xFFFF lies outside the 07777
// mask, so it can never equal a real mode.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFu;
}

TEST(LocalChannel, OneClaimPerPathAndTheFilesGoWithIt) {
  test_support::TempDir dir;
  const fs::path sock = dir / "chan" / "node";
  // The folder "chan" does not exist yet; claiming creates it, with access for the owner only.
  auto claim = LocalChannelClaim::claim(sock);
  ASSERT_TRUE(claim.ok()) << claim.error().report();
  EXPECT_EQ(mode_of(dir / "chan"), 0700u);
  // Claimed but not listening: clients are refused, a second claim too.
  EXPECT_EQ(connect_local_channel(sock).kind, LocalChannelConnect::Kind::absent);
  auto second = LocalChannelClaim::claim(sock);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().code(), std::error_code(EADDRINUSE, std::generic_category()));

  auto lfd = claim->listen();
  ASSERT_TRUE(lfd.ok());
  // A Unix stream connection completes once it is queued on the listening socket, so one thread
  // can connect first and accept afterwards.
  auto c = connect_local_channel(sock);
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
  { auto gone = std::move(*claim); }
  // The claim was moved into an object that died at the end of its block, and this removes the
  // socket and its lock file. symlink_status is used so that even a dangling link would count as
  // present.
  EXPECT_FALSE(fs::exists(fs::symlink_status(sock)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "chan" / "node.lock")));
  EXPECT_EQ(connect_local_channel(sock).kind, LocalChannelConnect::Kind::absent);
  EXPECT_TRUE(LocalChannelClaim::claim(sock).ok());
}

// The child claims, listens and leaves through _exit, which runs no destructors, so the socket
// file stays behind. A new claim must tell this leftover from a live owner.
TEST(LocalChannel, ASocketLeftByAKilledProcessIsTakenOver) {
  test_support::TempDir dir;
  const fs::path sock = dir / "chan" / "node";
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto claim = LocalChannelClaim::claim(sock);
    if (!claim.ok()) ::_exit(1);
    (void)!claim->listen();
    ::_exit(0);  // no clean-up, as when killed
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Without this check the test could pass merely because the child had left nothing to take over.
  ASSERT_TRUE(fs::exists(fs::symlink_status(sock)));
  auto claim = LocalChannelClaim::claim(sock);
  ASSERT_TRUE(claim.ok()) << claim.error().report();
  auto lfd = claim->listen();
  ASSERT_TRUE(lfd.ok());
  auto c = connect_local_channel(sock);
  EXPECT_EQ(c.kind, LocalChannelConnect::Kind::connected);
  ::close(c.fd);
  ::close(*lfd);
}

// Each case starts with a valid, listening channel and then spoils its folder. The client must
// report the channel as absent, and after the first claim is dropped a new claim must fail too.
TEST(LocalChannel, AFolderThatIsNotPrivateToThisAccountIsRefusedByBothEnds) {
  test_support::TempDir dir;
  // A channel served from a private folder, whose folder then changes.
  struct Case {
    const char* label;
    // Changes the folder in one way. elsewhere is a free path in the same temporary folder, used
    // only by the link case.
    void (*spoil)(const fs::path& folder, const fs::path& elsewhere);
    bool needs_root;
  };
  const Case cases[] = {
      {"open to others", [](const fs::path& f, const fs::path&) { ::chmod(f.c_str(), 0777); }, false},
      {"open to the group", [](const fs::path& f, const fs::path&) { ::chmod(f.c_str(), 0750); }, false},
      {"another owner", [](const fs::path& f, const fs::path&) { (void)!::chown(f.c_str(), kOtherUid, kOtherUid); },
       true},
      {"a link",
       [](const fs::path& f, const fs::path& elsewhere) {
         // The old path still leads to the same private folder, now through a link, so only a
         // check of the path itself can notice the change.
         fs::rename(f, elsewhere);
         fs::create_directory_symlink(elsewhere, f);
       },
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Only root may give a folder to another account, so this case is left out for other users.
    if (c.needs_root && ::geteuid() != 0) continue;
    const fs::path folder = dir / ("chan" + std::to_string(n));
    // n goes up only after both names are built, so each case gets a matching pair such as chan0
    // and real0, untouched by earlier cases.
    const fs::path elsewhere = dir / ("real" + std::to_string(n++));
    const fs::path sock = folder / "node";
    auto claim = LocalChannelClaim::claim(sock);
    ASSERT_TRUE(claim.ok()) << c.label << ": " << claim.error().report();
    auto lfd = claim->listen();
    ASSERT_TRUE(lfd.ok()) << c.label;
    // Spoiled only once the socket is listening, so a refusal below comes from the state of the
    // folder and not from a missing server.
    c.spoil(folder, elsewhere);
    EXPECT_EQ(connect_local_channel(sock).kind, LocalChannelConnect::Kind::absent) << c.label;
    ::close(*lfd);
    { auto gone = std::move(*claim); }
    auto again = LocalChannelClaim::claim(sock);
    ASSERT_FALSE(again.ok()) << c.label;
    // The outermost error entry must name the folder, which tells this refusal apart from one for
    // a path already claimed.
    EXPECT_EQ(again.error().chain().front(), "local channel folder " + folder.string()) << c.label;
  }
}

// Runs `body` in a child under another uid; its exit status.
template <class F>
int as_other_user(F body) {
  // The child leaves through _exit in every case, so it never runs the parent's destructors, which
  // would delete the shared temporary folder. Status 90 means the change of account failed and 99
  // that the child did not exit normally, so body should return neither.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first: once the uid is no longer root, the process may not change its gid.
    if (::setresgid(kOtherUid, kOtherUid, kOtherUid) != 0 || ::setresuid(kOtherUid, kOtherUid, kOtherUid) != 0) {
      ::_exit(90);
    }
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST(LocalChannel, OtherUsersAreRefused) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a process under another uid";
  // The mode is then widened to 0755 so that the other account can pass through this folder and is
  // stopped only at "chan".
  test_support::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const fs::path sock = dir / "chan" / "node";
  auto claim = LocalChannelClaim::claim(sock);
  ASSERT_TRUE(claim.ok()) << claim.error().report();
  auto lfd = claim->listen();
  ASSERT_TRUE(lfd.ok());
  // Another account can neither reach root's channel nor claim its path.
  const int rc = as_other_user([&] {
    // Both attempts are made before the result is formed, and exit status 0 means that both were
    // refused.
    const bool reached = connect_local_channel(sock).kind != LocalChannelConnect::Kind::absent;
    const bool claimed = LocalChannelClaim::claim(sock).ok();
    return reached || claimed ? 1 : 0;
  });
  EXPECT_EQ(rc, 0);

  // A connection from another uid is recognised as such by the server.
  ::chmod((dir / "chan").c_str(), 0777);
  ::chmod(sock.c_str(), 0777);
  // A plain socket is used here because connect_local_channel would refuse the opened folder on
  // the client side, and the server's own check would never be reached.
  const int other = as_other_user([&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The zeroed struct supplies the terminating null byte. The path must be shorter than
    // sun_path, since the copy does not check its length.
    std::memcpy(a.sun_path, sock.c_str(), sock.native().size());
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 ? 0 : 1;
  });
  EXPECT_EQ(other, 0);
  // The child has already exited, but its completed connection still waits in the queue and can be
  // accepted.
  const int s = accept_one(*lfd);
  ASSERT_GE(s, 0);
  EXPECT_FALSE(peer_is_same_user(s));
  ::close(s);
  ::close(*lfd);
}

}  // namespace
}  // namespace pemvo::platform
