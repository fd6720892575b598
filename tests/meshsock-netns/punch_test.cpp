// Two nodes behind two masquerading routers punch a direct path: each learns
// its mapped address from coturn in the middle, the map (here the test) hands
// it to the other, and traffic both ways starts the disco bursts.
//
//   host A (10.201.1.2) - router A (10.201.2.1) -+- middle (10.201.2.2, coturn)
//   host B (10.202.1.2) - router B (10.203.2.2) -+      (10.203.2.1)
//
// The routers drop unsolicited new inbound traffic the way home routers do;
// a dropped packet leaves no NAT entry behind, so it cannot steal the port
// that the host behind is about to use.
#include <unistd.h>

#include <atomic>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "base/async.h"
#include "base/log.h"
#include "derp/box.h"
#include "meshsock/meshsock.h"
#include "meshsock/udp_socket.h"
#include "stun/stun.h"
#include "test_support/fixture_process.h"
#include "test_support/netns.h"
#include "test_support/process.h"

namespace pemvo::meshsock {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using test_support::NatNamespaces;
using Bytes = std::vector<std::uint8_t>;

// Writes `err` only on failure: the command's own error output if it ran and returned non-zero, or
// the reason it could not be run.
bool run(const std::vector<std::string>& argv, std::string* err) {
  auto r = test_support::run_command(argv);
  if (r.ok() && r->exit_code == 0) return true;
  *err = fmt::format("`{}`: {}", fmt::join(argv, " "), r.ok() ? r->err : r.error().report());
  return false;
}

std::vector<std::string> in(const std::string& ns, std::vector<std::string> cmd) {
  cmd.insert(cmd.begin(), {"ip", "netns", "exec", ns});
  return cmd;
}

// Applies to packets for the router itself on its outer side. Replies to connections that a host
// behind it opened belong to known connections and still pass, which is why both sides must send
// before either gets through.
const char* kRouterFirewall =
    "add table ip filter; add chain ip filter input { type filter hook input priority 0 ; }; "
    "add rule ip filter input iifname r1 ct state new drop";

// The second site, hung off the first set's middle namespace.
class SecondSite {
 public:
  // The process id and a counter keep the names unique among parallel runs and among several sites
  // in one process. Both names are set before the first command, so the destructor can clean up
  // after a setup that stopped half-way.
  explicit SecondSite(const NatNamespaces& first) {
    static std::atomic<unsigned> sequence{0};
    const std::string tag = std::to_string(getpid()) + "-" + std::to_string(sequence++);
    host_ = "punch-h-" + tag;
    router_ = "punch-r-" + tag;
    const std::string& mid = first.server_ns();
    const std::string nat =
        "add table ip nat; add chain ip nat post { type nat hook postrouting priority 100 ; }; "
        "add rule ip nat post oifname r1 masquerade";
    // The order counts: namespaces come before the links placed in them, and a default route comes
    // after the address and the link that make its gateway reachable. Two steps change the first
    // site's router, which this class does not own; they last as long as that namespace does.
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", host_},
        {"ip", "netns", "add", router_},
        {"ip", "link", "add", "h0", "netns", host_, "type", "veth", "peer", "name", "r0", "netns", router_},
        {"ip", "link", "add", "r1", "netns", router_, "type", "veth", "peer", "name", "s1", "netns", mid},
        in(host_, {"ip", "addr", "add", "10.202.1.2/24", "dev", "h0"}),
        in(host_, {"ip", "link", "set", "h0", "up"}),
        in(host_, {"ip", "link", "set", "lo", "up"}),
        in(host_, {"ip", "route", "add", "default", "via", "10.202.1.1"}),
        in(router_, {"ip", "addr", "add", "10.202.1.1/24", "dev", "r0"}),
        in(router_, {"ip", "addr", "add", "10.203.2.2/24", "dev", "r1"}),
        in(router_, {"ip", "link", "set", "r0", "up"}),
        in(router_, {"ip", "link", "set", "r1", "up"}),
        in(router_, {"ip", "route", "add", "default", "via", "10.203.2.1"}),
        in(router_, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}),
        in(router_, {"nft", nat}),
        in(router_, {"nft", kRouterFirewall}),
        in(mid, {"ip", "addr", "add", "10.203.2.1/24", "dev", "s1"}),
        in(mid, {"ip", "link", "set", "s1", "up"}),
        in(mid, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}),
        // The first site's router reaches the second through the middle.
        in(first.router_ns(), {"ip", "route", "add", "default", "via", NatNamespaces::kServerAddress}),
        in(first.router_ns(), {"nft", kRouterFirewall}),
    };
    // Stops at the first failure, since later steps build on earlier ones; `why_` then names the
    // command that failed and `ok_` stays false.
    for (const auto& s : steps)
      if (!run(s, &why_)) return;
    ok_ = true;
  }
  ~SecondSite() {
    // Removing a namespace also removes its virtual links together with their other ends, so s1
    // disappears from the middle without a step of its own. Errors are ignored because a namespace
    // may never have been created.
    for (const auto& ns : {host_, router_})
      if (!ns.empty()) (void)test_support::run_command({"ip", "netns", "del", ns});
  }
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  const std::string& host_ns() const { return host_; }

 private:
  std::string host_, router_, why_;
  bool ok_ = false;
};

wg::Key32 random_key() {
  wg::Key32 k{};
  base::OsRandom::instance().fill(k);
  return k;
}

struct PunchNode {
  // The callback given to meshsock_new below holds `this`, so a node must stay at the address
  // where it was built.
  PunchNode(base::Runtime& rt, const std::string& ns) {
    // The socket belongs to the namespace of the thread that opens it.
    std::thread t([&] {
      // Entering a namespace changes only the calling thread. A short-lived thread does it, so the
      // test's own thread stays where it was, and the socket keeps its namespace after that thread
      // ends.
      if (!test_support::enter_network_namespace(ns)) return;
      auto s = udp_socket_bind(rt.executor(), {base::IpAddress::v4(0, 0, 0, 0), 0});
      if (s.ok()) socket = std::move(s).value();
    });
    // The join also makes `socket` visible here, so it needs no lock.
    t.join();
    // On failure `ms` stays null, which the test checks before it starts any loop.
    if (!socket) return;
    ms = meshsock_new(
        [this](const wg::Key32& k, std::span<const std::uint8_t>, std::span<const std::uint8_t> d) {
          wg.push_back({k, Bytes(d.begin(), d.end())});
        },
        random_key(), node_public, socket);
    // The sending end goes to the node and the receiving end stays here, where relay_to plays the
    // relay server.
    auto [tx, rx] = base::channel<RelayItem>(kRelayQueueCapacity);
    meshsock_set_derp(*ms, std::move(tx));
    relay.emplace(std::move(rx));
  }
  // The private half is not kept: the key only identifies the node to its peer.
  wg::Key32 node_public = derp::public_key_of(random_key());
  std::shared_ptr<DatagramSocket> socket;
  std::shared_ptr<MeshSock> ms;
  std::vector<std::pair<wg::Key32, Bytes>> wg;
  std::optional<base::Receiver<RelayItem>> relay;
  base::CancelToken stop;
  std::optional<SocketAddress> mapped;
};

// Carries one direction of the relay by handing each queued item straight to the other node, with
// the sender's key as its origin. The loop ends when the channel closes, which happens once `from`
// gives up its sending end.
base::Task<void> relay_to(PunchNode& from, PunchNode& to) {
  while (auto item = co_await from.relay->receive())
    handle_derp_packet(*to.ms, from.node_public, item->datagram, std::chrono::steady_clock::now());
}

// What endpoint discovery does: one Binding request, the answer through the
// intake loop's waiter table.
base::Task<std::optional<SocketAddress>> ask_stun(MeshSock& ms, SocketAddress server) {
  // Each attempt uses a new transaction id, so a late answer to an earlier request can't be taken
  // for this one. Five waits of 800 ms bound the whole call to about four seconds.
  for (int attempt = 0; attempt < 5; ++attempt) {
    TxId tx{};
    base::OsRandom::instance().fill(tx);
    auto [slot, answer] = base::oneshot<SocketAddress>();
    // Registered before the request is sent; otherwise a quick answer could arrive with nobody
    // waiting for it.
    stun_waiter_insert(ms, tx, std::move(slot));
    (void)ms.socket->try_send_to(server, stun::binding_request(tx));
    auto got = co_await base::with_timeout(800ms, answer.receive());
    // Runs after a timeout as well as after an answer, so unanswered ids do not pile up in the
    // table.
    stun_waiter_remove(ms, tx);
    // The outer optional is empty after a timeout, the inner one when the slot was dropped without
    // a value; only both together hold an address.
    if (got && got->has_value()) co_return **got;
  }
  co_return std::nullopt;
}

// Builds what the other side would learn from the map. Without a mapped address the record has no
// endpoints, and the body below does not get as far as using it.
control::Node record_of(const PunchNode& n) {
  control::Node r;
  r.key.bytes = n.node_public;
  r.disco_key.bytes = n.ms->disco_public;
  if (n.mapped) r.endpoints = {*n.mapped};
  return r;
}

TEST(PunchNetns, TwoNatsLearnTheirAddressesAndGoDirect) {
  if (geteuid() != 0 || !test_support::have_program("nft") || !test_support::have_program("turnserver"))
    GTEST_SKIP() << "needs root, nft and coturn";
  // Namespaces that can't be set up at all skip the test, but once the first set works, a failure
  // in the second site counts as a real error.
  NatNamespaces first(false);
  if (!first.ok()) GTEST_SKIP() << first.why();
  SecondSite second(first);
  ASSERT_TRUE(second.ok()) << second.why();

  auto coturn = test_support::FixtureProcess::start(
      {"/usr/sbin/ip", "netns", "exec", first.server_ns(), "/usr/bin/python3",
       PEMVO_SOURCE_DIR "/tests/fixtures/mesh/stun_server.py", "--host", NatNamespaces::kServerAddress});
  ASSERT_TRUE(coturn.ok()) << coturn.error().report();
  const SocketAddress stun_server{*base::parse_ip_address(NatNamespaces::kServerAddress),
                                  (*coturn)->ready()["port"].get<std::uint16_t>()};

  base::Runtime rt;
  // Declared after the runtime, so the nodes and their sockets are destroyed before the executor
  // they were opened on.
  PunchNode a(rt, first.host_ns()), b(rt, second.host_ns());
  ASSERT_TRUE(a.ms && b.ms);
  base::log::Capture log("pemvo_wg::meshsock=info");
  const Bytes from_a(64, 0xA), from_b(64, 0xB);
  auto now = [] { return std::chrono::steady_clock::now(); };

  auto body = [&]() -> base::Task<void> {
    // Works only while the receive loops run beside this coroutine, because they are what reads
    // the answer from the socket and passes it to the waiter.
    a.mapped = co_await ask_stun(*a.ms, stun_server);
    b.mapped = co_await ask_stun(*b.ms, stun_server);
    if (a.mapped && b.mapped) {
      meshsock_apply_netmap(*a.ms, {record_of(b)});
      meshsock_apply_netmap(*b.ms, {record_of(a)});
      // Traffic both ways; each side's bursts ping the other's mapped address.
      for (int i = 0; i < 150; ++i) {
        // Both directions must be open, since one side can have a path before the other does. The
        // loop gives up after 150 rounds of 100 ms, about 15 seconds, and the checks after the run
        // then report the failure.
        if (meshsock_peer_path(*a.ms, b.node_public, now()) && meshsock_peer_path(*b.ms, a.node_public, now())) break;
        send_to_peer(*a.ms, b.node_public, from_a, now());
        send_to_peer(*b.ms, a.node_public, from_b, now());
        co_await base::sleep_for(100ms);
      }
      // Over the punched path, and accepted from the address disco taught.
      const auto before = b.ms->direct_received.load();
      send_to_peer(*a.ms, b.node_public, from_a, now());
      // Waits up to about a second for the counter to move, so the packet has time to arrive
      // before the loops are stopped.
      for (int i = 0; i < 100 && b.ms->direct_received.load() == before; ++i) co_await base::sleep_for(10ms);
    }
    // Ends all four loops: cancelling stops the two that read sockets, and taking the relay sender
    // away closes the channels that relay_to waits on. This stands outside the `if` so that it
    // also runs when no address was learned; otherwise block_on would never return.
    a.stop.cancel();
    b.stop.cancel();
    meshsock_set_derp(*a.ms, std::nullopt);
    meshsock_set_derp(*b.ms, std::nullopt);
  };
  rt.block_on([&]() -> base::Task<void> {
    // The && operator runs all five side by side and finishes only when each has finished, so
    // `body` has to end the loops itself.
    co_await (udp_recv_loop(a.ms, a.stop) && udp_recv_loop(b.ms, b.stop) && relay_to(a, b) && relay_to(b, a) &&
              body());
  }());

  ASSERT_TRUE(a.mapped && b.mapped);
  // Each saw its router's outside address, not its own.
  EXPECT_EQ(base::format_ip_address(a.mapped->ip), NatNamespaces::kRouterServerSide);
  EXPECT_EQ(base::format_ip_address(b.mapped->ip), "10.203.2.2");
  auto path_ab = meshsock_peer_path(*a.ms, b.node_public, now());
  auto path_ba = meshsock_peer_path(*b.ms, a.node_public, now());
  ASSERT_TRUE(path_ab) << log.text();
  ASSERT_TRUE(path_ba) << log.text();
  // Compares the port as well as the address: the router must have used the same mapping towards
  // the peer as towards the STUN server, or the address learned there would be of no use.
  EXPECT_EQ(path_ab->endpoint, *b.mapped);
  EXPECT_EQ(path_ba->endpoint, *a.mapped);
  EXPECT_GT(b.ms->direct_received.load(), 0u);
  EXPECT_TRUE(log.contains("直連打通")) << log.text();
}

}  // namespace
}  // namespace pemvo::meshsock
