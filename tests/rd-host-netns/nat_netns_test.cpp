// The NAT type test through a real NAT: network namespaces made here, a
// host behind a router that masquerades towards the ID server's network.
// Masquerade keeps the source port where it can (a cone NAT for this test);
// "fully-random" draws a new port for every connection (symmetric).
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
#include "test_support/netns.h"
#include "test_support/process.h"

namespace pemvo::rd_host {
namespace {

namespace asio = boost::asio;
using test_support::NatNamespaces;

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
    ASSERT_TRUE(test_support::enter_network_namespace(ns.host_ns()));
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
