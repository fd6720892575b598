// The control channel where the network misbehaves, in namespaces this test
// makes: a server whose SYNs are dropped, and a stand-in whose link goes
// down under an open map stream.
#include <gtest/gtest.h>

#include <thread>

#include "base/async.h"
#include "base/random.h"
#include "control/channel.h"
#include "control/requests.h"
#include "test_support/fixture_process.h"
#include "test_support/netns.h"
#include "test_support/process.h"

namespace pemvo::control {
namespace {

using namespace std::chrono_literals;
using test_support::NatNamespaces;

// Runs `body` on a thread inside the host namespace, with its own run time.
template <typename F>
void in_host(const NatNamespaces& ns, F body) {
  // On Linux a network namespace is entered by one thread alone, so a separate thread keeps the
  // caller in its own. The run time is made after entering, so its sockets open inside the host
  // namespace. If entering fails, the assertion leaves just this lambda: the test is marked
  // failed, body never runs, and the caller goes on with its results unset.
  std::thread t([&] {
    ASSERT_TRUE(test_support::enter_network_namespace(ns.host_ns()));
    base::Runtime rt;
    rt.block_on(body());
  });
  // Joining before return keeps body, and the captures its coroutine uses, alive until it
  // finishes, and lets the caller read the results without a lock.
  t.join();
}

ts2021::Key32 machine_key() {
  ts2021::Key32 k{};
  base::OsRandom::instance().fill(k);
  return k;
}

TEST(ControlChannelNetns, DroppedSynsTimeOut) {
  NatNamespaces ns(false);
  if (!ns.ok()) GTEST_SKIP() << ns.why();
  // A dropped SYN gets neither an acceptance nor a reset, so the connect attempt hears nothing and
  // has to end by its own time limit.
  auto nft = test_support::run_command(
      {"ip", "netns", "exec", ns.server_ns(), "nft",
       "add table inet f; add chain inet f in { type filter hook input priority 0 ; }; "
       "add rule inet f in tcp dport 4433 tcp flags syn drop"});
  ASSERT_TRUE(nft.ok() && nft->exit_code == 0) << (nft.ok() ? nft->err : "");
  std::string got;
  const auto started = std::chrono::steady_clock::now();
  in_host(ns, [&]() -> base::Task<void> {
    ControlTiming timing;
    timing.connect = 1s;
    const ControlServer server{NatNamespaces::kServerAddress, 4433, true};
    auto c = co_await control_connect(server, machine_key(), false, timing);
    got = c.ok() ? "<connected>" : c.error().message();
  });
  EXPECT_EQ(got, std::string("連 ") + NatNamespaces::kServerAddress + ":4433 逾時");
  // The limit set above is 1 s; the margin allows for slow machines yet is far shorter than the
  // kernel's own SYN retries would take by default.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(ControlChannelNetns, LinkDownEndsTheMapStream) {
  NatNamespaces ns(false);
  if (!ns.ok()) GTEST_SKIP() << ns.why();
  auto server = test_support::FixtureProcess::start(
      {"/usr/sbin/ip", "netns", "exec", ns.server_ns(), "/usr/bin/python3",
       PEMVO_SOURCE_DIR "/tests/fixtures/mesh/control_server.py", "--host", NatNamespaces::kServerAddress});
  ASSERT_TRUE(server.ok()) << server.error().report();
  auto& stand_in = **server;
  const auto port = static_cast<std::uint16_t>(stand_in.ready()["port"].get<int>());
  // Queued before the client connects. The reply sends one frame and, with "end" false, leaves the
  // stream open, so the next read has to wait.
  ASSERT_TRUE(stand_in.command({{"cmd", "map"},
                                {"replies", {{{"status", 200}, {"end", false},
                                              {"frames", {{{{"json", {{"Domain", "a.example"}}}}}}}}}}}));
  std::string got;
  std::chrono::steady_clock::duration took{};
  in_host(ns, [&]() -> base::Task<void> {
    ControlTiming timing;
    // With TCP_USER_TIMEOUT set, Linux drops a connection whose probes go
    // unanswered once that time has passed, whatever the probe count.
    timing.keepalive = {1s, 1s, 9, 8s};
    const ControlServer target{NatNamespaces::kServerAddress, port, false};
    auto client = co_await control_connect(target, machine_key(), false, timing);
    EXPECT_TRUE(client.ok());
    if (!client.ok()) co_return;
    MapPollRequest req;
    req.stream = true;
    auto stream = co_await control_map(*client, req);
    EXPECT_TRUE(stream.ok());
    if (!stream.ok()) co_return;
    // Getting one message first shows the stream was working before the link goes down.
    auto first = co_await read_map_message(*stream);
    EXPECT_TRUE(first.ok() && *first);
    // With the server's link down, no FIN or reset can reach the client, so the loss has to be
    // noticed on the client's side.
    auto down = test_support::run_command({"ip", "netns", "exec", ns.server_ns(), "ip", "link", "set", "s0", "down"});
    EXPECT_TRUE(down.ok() && down->exit_code == 0);
    const auto t0 = std::chrono::steady_clock::now();
    auto next = co_await base::with_timeout(30s, read_map_message(*stream));
    took = std::chrono::steady_clock::now() - t0;
    // An empty next means the 30 s ran out; otherwise it holds the read's own result, a message or
    // an error. Only the error passes the checks below.
    got = !next ? "<still waiting>" : next->ok() ? "<message>" : next->error().message();
  });
  EXPECT_NE(got, "<still waiting>");
  EXPECT_NE(got, "<message>");
  EXPECT_LT(took, 15s) << got;
}

}  // namespace
}  // namespace pemvo::control
