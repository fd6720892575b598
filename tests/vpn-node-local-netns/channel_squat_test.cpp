// Another account on the same machine against root's `vpn up`: it cannot
// take the local channel's name first, it cannot reach the channel, and a
// channel folder it owns is refused. Run in a mount and network namespace
// of the test's own, whose /run is a fresh tmpfs.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "node_harness.h"
#include "test_support/private_network.h"
#include "vpn_node/instance.h"

namespace pemvo::vpn_node {
namespace {

using namespace node_harness;
namespace fs = std::filesystem;
constexpr uid_t kOther = 65534;

// The other account's attempt, kept up until `release` closes: it binds the
// channel's old abstract name and tries to make root's channel folder.
// Writes one byte: 1 when it held the name and /run/pemvo stayed out of its
// reach.
pid_t squat(const std::string& name, int ready, int release) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Holds nothing of the test's (the stand-in's pipes above all).
  for (int fd = 3; fd < 1024; ++fd) {
    if (fd != ready && fd != release) ::close(fd);
  }
  if (::setresgid(kOther, kOther, kOther) != 0 || ::setresuid(kOther, kOther, kOther) != 0) ::_exit(90);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  const bool held =
      ::bind(fd, reinterpret_cast<const sockaddr*>(&a), static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 +
                                                                               name.size())) == 0;
  const bool kept_out = ::mkdir("/run/pemvo", 0777) != 0 && errno == EACCES;
  const char verdict = held && kept_out ? 1 : 0;
  (void)!::write(ready, &verdict, 1);
  char b;
  (void)!::read(release, &b, 1);
  ::_exit(0);
}

const std::vector<std::string> kAsOther = {"setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups",
                                           "env", "XDG_RUNTIME_DIR=/run/user/65534"};

std::vector<std::string> as_other(std::vector<std::string> cmd) {
  cmd.insert(cmd.begin(), kAsOther.begin(), kAsOther.end());
  return cmd;
}

// Runs `body` with a folder of the test's, the mesh stand-in's address and
// the other account's own runtime folder (as a login would make it), in
// the private namespaces.
template <class F>
void on_a_machine_of_our_own(F body) {
  test_support::in_private_mounts_and_network([&body] {
    test_support::TempDir dir;
    auto mesh = start_mesh();
    ASSERT_TRUE(mesh);
    fs::create_directories("/run/user/65534");
    ASSERT_EQ(::chown("/run/user/65534", kOther, kOther), 0);
    ASSERT_EQ(::chmod("/run/user/65534", 0700), 0);
    body(dir, "http://127.0.0.1:" + std::to_string(mesh->ready()["port"].get<int>()));
  });
}

TEST(VpnChannelSquat, AnotherAccountCannotTakeOrReachRootsChannel) {
  if (::geteuid() != 0 || !test_support::have_program("setpriv")) GTEST_SKIP() << "needs root and setpriv";
  on_a_machine_of_our_own([](const test_support::TempDir& dir, const std::string& server) {
    const fs::path key = dir / "root" / "vpn-keys.json";

    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t squatter = squat(vpn_channel_name(key), ready[1], release[0]);
    ::close(ready[1]);
    ::close(release[0]);
    // The squatter goes however this test ends.
    std::shared_ptr<void> let_go(nullptr, [fd = release[1], squatter](void*) {
      ::close(fd);
      ::waitpid(squatter, nullptr, 0);
    });
    char verdict = 0;
    ASSERT_EQ(::read(ready[0], &verdict, 1), 1);
    EXPECT_EQ(verdict, 1);

    const std::vector<std::string> up = {"vpn", "up", "--server", server, "--auth-key", "key", "--hostname", "root",
                                         "--state", key.string(), "--no-filedrop"};
    {
      AgentProcess node(dir.path(), up);
      ASSERT_TRUE(node.started());
      ASSERT_TRUE(eventually([&] { return node.output().find("Ctrl-C 結束）\n") != std::string::npos; }, 20s))
          << node.output();
      struct stat st {};
      ASSERT_EQ(::lstat("/run/pemvo", &st), 0);
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_mode & 07777, 0700u);

      auto status = test_support::run_command({PEMVO_AGENT_EXE, "vpn", "status", "--state", key.string(), "--server",
                                               server});
      ASSERT_TRUE(status.ok());
      EXPECT_EQ(status->exit_code, 0) << status->err;
      EXPECT_NE(status->out.find("\n資料面："), std::string::npos) << status->out;

      // The other account finds no node under root's key file.
      auto other = test_support::run_command(as_other({PEMVO_AGENT_EXE, "vpn", "ping", "root", "--state", key.string()}));
      ASSERT_TRUE(other.ok());
      EXPECT_EQ(other->exit_code, 1);
      EXPECT_EQ(other->err, "Error: 這台沒有在跑 `pemvo-agent vpn up`：先啟動它（資料面在那個程序裡）\n");
      node.interrupt();
      EXPECT_EQ(node.wait(10s), 0) << node.output();
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status("/run/pemvo/" + vpn_channel_name(key))));
    let_go.reset();

    // A channel folder that another account owns is not used.
    ASSERT_EQ(::chown("/run/pemvo", kOther, kOther), 0);
    std::vector<std::string> argv = {PEMVO_AGENT_EXE};
    argv.insert(argv.end(), up.begin(), up.end());
    auto refused = test_support::run_command(argv);
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(refused->exit_code, 1);
    EXPECT_EQ(refused->err,
              "Error: 這台好像已經有一個 `vpn up` 在跑（local channel folder /run/pemvo: owned by uid 65534）\n");
  });
}

TEST(VpnChannelSquat, AnotherAccountRunsItsOwnNodeInItsRuntimeFolder) {
  if (::geteuid() != 0 || !test_support::have_program("setpriv")) GTEST_SKIP() << "needs root and setpriv";
  on_a_machine_of_our_own([](const test_support::TempDir& dir, const std::string& server) {
    const std::string key = "/run/user/65534/vpn-keys.json";
    AgentProcess node(dir.path(),
                      {"vpn", "up", "--server", server, "--auth-key", "key", "--hostname", "other", "--state", key,
                       "--no-filedrop"},
                      "", kAsOther);
    ASSERT_TRUE(node.started());
    ASSERT_TRUE(eventually([&] { return node.output().find("Ctrl-C 結束）\n") != std::string::npos; }, 20s))
        << node.output();
    struct stat st {};
    ASSERT_EQ(::lstat("/run/user/65534/pemvo", &st), 0);
    EXPECT_EQ(st.st_uid, kOther);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    auto status = test_support::run_command(
        as_other({PEMVO_AGENT_EXE, "vpn", "status", "--state", key, "--server", server}));
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->exit_code, 0) << status->err;
    EXPECT_NE(status->out.find("\n資料面："), std::string::npos) << status->out;
    node.interrupt();
    EXPECT_EQ(node.wait(10s), 0) << node.output();
  });
}

}  // namespace
}  // namespace pemvo::vpn_node
