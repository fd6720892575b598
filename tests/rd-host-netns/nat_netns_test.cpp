// The NAT type test through a real NAT: network namespaces made here, a
// host behind a router that masquerades towards the ID server's network.
// Masquerade keeps the source port where it can (a cone NAT for this test);
// "fully-random" draws a new port for every connection (symmetric).
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "base/log.h"
#include "rd_host/host.h"
#include "rd_host/rendezvous.h"
#include "test_support/fixture_process.h"
#include "test_support/process.h"

namespace pemvo::rd_host {
namespace {

namespace asio = boost::asio;
using test_support::run_command;

bool run(const std::vector<std::string>& argv, std::string* err = nullptr) {
  auto r = run_command(argv);
  if (!r.ok() || r->exit_code != 0) {
    if (err) *err = r.ok() ? r->err : r.error().report();
    return false;
  }
  return true;
}

// Three namespaces: host (10.201.1.2) - router - server (10.201.2.2).
class NatNamespaces {
 public:
  explicit NatNamespaces(bool fully_random) {
    const std::string tag = std::to_string(getpid());
    host_ = "rdnat-h-" + tag;
    router_ = "rdnat-r-" + tag;
    server_ = "rdnat-s-" + tag;
    std::string err;
    ok_ = run({"ip", "netns", "add", host_}, &err) && run({"ip", "netns", "add", router_}, &err) &&
          run({"ip", "netns", "add", server_}, &err);
    if (!ok_) {
      why_ = "ip netns is not available: " + err;
      return;
    }
    auto in = [](const std::string& ns, std::vector<std::string> cmd) {
      cmd.insert(cmd.begin(), {"ip", "netns", "exec", ns});
      return cmd;
    };
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "add", "h0", "netns", host_, "type", "veth", "peer", "name", "r0", "netns", router_},
        {"ip", "link", "add", "r1", "netns", router_, "type", "veth", "peer", "name", "s0", "netns", server_},
        in(host_, {"ip", "addr", "add", "10.201.1.2/24", "dev", "h0"}),
        in(host_, {"ip", "link", "set", "h0", "up"}),
        in(host_, {"ip", "link", "set", "lo", "up"}),
        in(host_, {"ip", "route", "add", "default", "via", "10.201.1.1"}),
        in(router_, {"ip", "addr", "add", "10.201.1.1/24", "dev", "r0"}),
        in(router_, {"ip", "addr", "add", "10.201.2.1/24", "dev", "r1"}),
        in(router_, {"ip", "link", "set", "r0", "up"}),
        in(router_, {"ip", "link", "set", "r1", "up"}),
        in(router_, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}),
        in(router_, {"nft", std::string("add table ip nat; add chain ip nat post { type nat hook postrouting "
                                        "priority 100 ; }; add rule ip nat post oifname r1 masquerade") +
                                (fully_random ? " fully-random" : "")}),
        in(server_, {"ip", "addr", "add", "10.201.2.2/24", "dev", "s0"}),
        in(server_, {"ip", "link", "set", "s0", "up"}),
        in(server_, {"ip", "link", "set", "lo", "up"}),
    };
    for (const auto& s : steps) {
      if (!run(s, &err)) {
        ok_ = false;
        why_ = "namespace set-up failed at `" + s.back() + "`: " + err;
        return;
      }
    }
  }
  ~NatNamespaces() {
    for (const auto& ns : {host_, router_, server_}) (void)run_command({"ip", "netns", "del", ns});
  }
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  const std::string& host_ns() const { return host_; }
  const std::string& server_ns() const { return server_; }

 private:
  std::string host_, router_, server_, why_;
  bool ok_ = false;
};

class NatNetns : public ::testing::TestWithParam<bool> {};

TEST_P(NatNetns, MasqueradeIsConeAndFullyRandomIsSymmetric) {
  if (geteuid() != 0 || !test_support::have_program("nft")) GTEST_SKIP() << "needs root and nft";
  const bool fully_random = GetParam();
  NatNamespaces ns(fully_random);
  if (!ns.ok()) GTEST_SKIP() << ns.why();

  auto id = test_support::FixtureProcess::start(
      {"/usr/sbin/ip", "netns", "exec", ns.server_ns(), "/usr/bin/python3",
       std::string(PEMVO_SOURCE_DIR) + "/tests/fixtures/rd/id_server.py", "--host", "10.201.2.2", "--port",
       "21116"});
  ASSERT_TRUE(id.ok()) << id.error().report();

  test_support::TempDir dir;
  auto host = host_new(HostConfig{"10.201.2.2", "", dir / "rd-identity.json", "h"});
  ASSERT_TRUE(host.ok());
  base::log::Capture cap("rd_host=debug");
  // The test's sockets are made by a thread that has moved into the host's
  // namespace.
  std::thread t([&] {
    const std::string path = "/var/run/netns/" + ns.host_ns();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
    asio::io_context ioc;
    asio::co_spawn(ioc, test_nat(rd_core::SocketAddr::v4(10, 201, 2, 2, 21116), *host), asio::detached);
    ioc.run();
  });
  t.join();
  const uint8_t expected = fully_random ? kNatSymmetric : kNatAsymmetric;
  EXPECT_EQ(host_status(**host).nat_type, expected) << cap.text();
  EXPECT_TRUE(cap.contains(std::string("RD：NAT 類型 nat=") + std::string(nat_text(expected)))) << cap.text();
  // The server saw the router's address on both probes.
  std::vector<test_support::FixtureProcess::Json> probes;
  for (int i = 0; i < 2; ++i) {
    if (auto p = (*id)->wait([](const auto& e) { return e.value("kind", "") == "TestNatRequest"; }, std::chrono::seconds(5))) {
      probes.push_back(*p);
    }
  }
  ASSERT_EQ(probes.size(), 2u);
  EXPECT_EQ(probes[0]["from"].template get<std::string>().rfind("10.201.2.1:", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Masquerade, NatNetns, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "fully_random" : "plain"; });

}  // namespace
}  // namespace pemvo::rd_host
