// A TUN device in a network namespace of the test's own, read back with ip.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/route_table.h"
#include "platform/tun_device.h"

namespace pemvo::platform {
namespace {

// The command goes through the shell, so redirections work in it. Only standard output is
// returned, and the exit status is ignored.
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

// The device lives in a child with its own network namespace, so its name and addresses cannot
// clash with the machine's. The child's exit status carries the result: 90 for no namespace, 1 for
// failed checks, 0 for success.
TEST(TunDevice, CreatesTheConfiguredDeviceAndCarriesPackets) {
  if (::getuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/net/tun";
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(90);
    // A failed ASSERT returns from the enclosing function. Inside this lambda it leads on to the
    // _exit below; directly in the test body it would send the child back into the test runner as
    // a second copy.
    [] {
      TunConfig config;
      config.name = "pvtun";
      config.ipv4 = "100.64.0.1";
      config.ipv6 = {"fd7a:115c::1"};
      auto dev = TunDevice::open(config);
      ASSERT_TRUE(dev.ok()) << dev.error().report();
      EXPECT_EQ(dev->name(), "pvtun");
      EXPECT_NE(dev->reader(), dev->writer());
      const std::string shown = output_of("ip -j addr show dev pvtun");
      // No MTU was set in the config, so this checks the default.
      EXPECT_NE(shown.find("\"mtu\":1280"), std::string::npos) << shown;
      EXPECT_NE(shown.find("\"local\":\"100.64.0.1\",\"prefixlen\":32"), std::string::npos) << shown;
      EXPECT_NE(shown.find("\"local\":\"fd7a:115c::1\",\"prefixlen\":128"), std::string::npos) << shown;
      EXPECT_NE(shown.find("\"UP\""), std::string::npos) << shown;
      EXPECT_EQ(TunDevice::open(config).ok(), false);  // the name is taken

      // A datagram routed into the device comes out of the reader as a bare
      // IPv4 packet (no packet-information header).
      ASSERT_TRUE(RouteTable("pvtun").change(RouteTable::Change::add, "100.64.0.5/32", false).ok());
      // Nobody has to listen on the target port. The route alone sends the datagram into the
      // device, where the test reads it.
      const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(9);
      ::inet_pton(AF_INET, "100.64.0.5", &to.sin_addr);
      ASSERT_EQ(::sendto(s, "hi", 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 2);
      ::close(s);
      uint8_t pkt[2048];
      // Other traffic, such as the kernel's own IPv6 messages, may come out first and is skipped.
      // Each round waits ten seconds at most.
      for (;;) {
        pollfd p{dev->reader(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 10000), 1);
        const ssize_t n = ::read(dev->reader(), pkt, sizeof(pkt));
        ASSERT_GT(n, 20);
        // Version 4 in the upper half of byte 0 and UDP in byte 9 pick out the datagram.
        if ((pkt[0] >> 4) == 4 && pkt[9] == IPPROTO_UDP) {
          // IPv4 header, UDP header and two bytes of payload: 30 in all, with nothing in front.
          EXPECT_EQ(n, 20 + 8 + 2);
          // The last byte of the destination address, 5 in 100.64.0.5.
          EXPECT_EQ(pkt[19], 5);
          break;
        }
      }
      // Closing both descriptors removes the device.
      *dev = std::move(*TunDevice::open(TunConfig{"pvtun2", 1280, std::nullopt, {}}));
      // With the device gone, ip writes only its complaint to standard error, which is discarded,
      // so the output is empty.
      EXPECT_EQ(output_of("ip -j link show dev pvtun 2>/dev/null"), "");
    }();
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Tells a child that crashed from one that ended by itself with a status.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The name is longer than the 15 characters Linux allows, so opening fails with or without root.
TEST(TunDevice, FailureSaysWhatIsNeeded) {
  auto dev = TunDevice::open(TunConfig{std::string(40, 'x'), 1280, std::nullopt, {}});
  ASSERT_FALSE(dev.ok());
  EXPECT_EQ(dev.error().report().rfind("建立虛擬網卡失敗（需要系統管理員／root 權限及 TUN 驅動）", 0), 0u);
}

}  // namespace
}  // namespace pemvo::platform
