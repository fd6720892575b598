// Routes on a veth device in a network namespace of the test's own.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/route_table.h"

namespace pemvo::platform {
namespace {

// Runs the command through the shell and returns what it writes to standard output. The exit
// status is dropped, and a command that cannot be started gives an empty string.
std::string output_of(const std::string& command) {
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  if (!f) return out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// The checks run in a child that owns a fresh network namespace; gtest
// failures there are reported through its exit status and stderr.
template <class F>
void in_private_network(F body) {
  // Only the child moves to the new namespace, so the test process keeps its own network. The
  // child's gtest failures stay in its copy of the memory, which is why the result travels back as
  // an exit status.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Statuses 90 and 91 tell a failed setup from failed checks, which end with 1. _exit keeps the
    // child from running the exit handlers it inherited or returning into the test runner.
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(90);
    // Both ends are brought up because the kernel refuses routes on a device that is down.
    if (std::system("ip link add pv0 type veth peer name pv1 && ip link set pv0 up && "
                    "ip link set pv1 up") != 0) {
      ::_exit(91);
    }
    // A failed ASSERT inside body returns from body only, so the child still reaches the _exit
    // below and reports it.
    body();
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal has no exit status to read, so this is checked first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(RouteTable, AddsAndDeletesOnTheDeviceWithTheToolsOwnError) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  in_private_network([] {
    const RouteTable routes("pv0");
    EXPECT_TRUE(routes.change(RouteTable::Change::add, "100.64.0.2/32", false).ok());
    EXPECT_TRUE(routes.change(RouteTable::Change::add, "fd7a:115c::2/128", true).ok());
    EXPECT_NE(output_of("ip -4 route show dev pv0").find("100.64.0.2"), std::string::npos);
    EXPECT_NE(output_of("ip -6 route show dev pv0").find("fd7a:115c::2"), std::string::npos);

    // Already routed on another device: the tool's own text is passed on.
    ASSERT_EQ(std::system("ip route add 100.64.0.9/32 dev pv1"), 0);
    // pv1 already holds this prefix, so the add on pv0 is refused with the tool's "File exists",
    // which has to show up behind the program's own prefix.
    auto clash = routes.change(RouteTable::Change::add, "100.64.0.9/32", false);
    ASSERT_FALSE(clash.ok());
    const std::string text = clash.error().report();
    EXPECT_EQ(text.rfind("設定 VPN 路由 100.64.0.9/32 失敗：", 0), 0u) << text;
    EXPECT_NE(text.find("File exists"), std::string::npos) << text;

    EXPECT_TRUE(routes.change(RouteTable::Change::remove, "100.64.0.2/32", false).ok());
    EXPECT_TRUE(routes.change(RouteTable::Change::remove, "fd7a:115c::2/128", true).ok());
    EXPECT_EQ(output_of("ip -4 route show dev pv0").find("100.64.0.2"), std::string::npos);
    // Removing a route that is no longer there must be reported as an error.
    EXPECT_FALSE(routes.change(RouteTable::Change::remove, "100.64.0.2/32", false).ok());
  });
}

// The failure comes from starting the tool, before any route is touched, so no root and no private
// namespace are needed.
TEST(RouteTable, ToolThatCannotStart) {
  const RouteTable routes("pv0", "/nonexistent/ip-tool");
  auto st = routes.change(RouteTable::Change::add, "100.64.0.2/32", false);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().report().rfind("執行 VPN 路由設定", 0), 0u) << st.error().report();
}

}  // namespace
}  // namespace pemvo::platform
