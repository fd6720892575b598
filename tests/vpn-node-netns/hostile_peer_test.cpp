// A hostile mesh peer against a real `pemvo-agent vpn up` node (beta, with
// Filedrop on) in test-made namespaces. The hostile peer (mallory) is a node
// run in this process with an adapter: it completes the WireGuard handshake
// as any node does, then sends IP packets built here and sealed by its own
// engine, and reads beta's answers from its adapter (the kernel behind the
// adapter is told to ignore them). While it works, an honest node (alpha)
// keeps pinging beta and sending it files.
#include <gtest/gtest.h>

#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "control/records.h"
#include "node_harness.h"
#include "tcp_packets.h"
#include "test_support/netns.h"
#include "netstack/netstack.h"

namespace pemvo::vpn_node {
namespace {

using namespace node_harness;
using test_support::NatNamespaces;
using wg::test::Bytes;
using wg::test::Segment;
namespace fs = std::filesystem;

constexpr const char* kAdapter = "pvmallory";

test_support::CommandOutput output_in(const std::string& ns, std::vector<std::string> cmd) {
  cmd.insert(cmd.begin(), {"ip", "netns", "exec", ns});
  auto r = test_support::run_command(cmd);
  EXPECT_TRUE(r.ok()) << r.error().report();
  return r.ok() ? *r : test_support::CommandOutput{};
}

// Every IP packet that mallory's node writes to its adapter, read with a
// packet socket in mallory's namespace.
class AdapterTap {
 public:
  AdapterTap(const std::string& ns, const std::string& ifname) {
    std::thread t([&] {
      if (!test_support::enter_network_namespace(ns)) return;
      const unsigned index = if_nametoindex(ifname.c_str());
      if (index == 0) return;
      fd_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
      if (fd_ < 0) return;
      sockaddr_ll at{};
      at.sll_family = AF_PACKET;
      at.sll_protocol = htons(ETH_P_ALL);
      at.sll_ifindex = static_cast<int>(index);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        ::close(fd_);
        fd_ = -1;
      }
    });
    t.join();
  }
  ~AdapterTap() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // The next TCP segment from beta that `want` accepts.
  template <typename Want>
  std::optional<Segment> segment(Want want, std::chrono::milliseconds patience = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::vector<std::uint8_t> buf(70000);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      sockaddr_ll from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
      auto s = wg::test::read_segment(std::span(buf).first(static_cast<std::size_t>(n)));
      if (s && want(*s)) return s;
    }
  }

 private:
  int fd_ = -1;
};

class HostilePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || !test_support::have_program("nft") || ::access("/dev/net/tun", R_OK | W_OK) != 0)
      GTEST_SKIP() << "needs root, nft and /dev/net/tun";
    nat_ = std::make_unique<NatNamespaces>(false);
    if (!nat_->ok()) GTEST_SKIP() << nat_->why();
    ASSERT_EQ(output_in(nat_->server_ns(), {"ip", "route", "add", "default", "via", NatNamespaces::kRouterServerSide})
                  .exit_code,
              0);
    mesh_ = start_mesh({"--host", NatNamespaces::kServerAddress, "--node-cap",
                        std::string(control::kFileSharingCapability)},
                       nat_->server_ns());
    ASSERT_TRUE(mesh_);
    port_ = mesh_->ready()["port"].get<int>();

    // Mallory first, so that beta's first map already gives it a route to
    // everything (an exit node's 0.0.0.0/0).
    mallory_ = std::make_unique<Node>(dir_.path(), "mallory", port_, quick_timing(), NatNamespaces::kServerAddress,
                                      nat_->server_ns());
    mallory_->args().adapter_name = kAdapter;
    mallory_->start();
    ASSERT_TRUE(mallory_->ready(30s)) << mallory_->out();
    const auto own = wg::router_own_addresses(*mallory_->state()->router);
    ASSERT_FALSE(own.empty());
    mallory_ip_ = own.front();
    ASSERT_TRUE(mesh_->command({{"cmd", "set_node"},
                                {"name", "mallory"},
                                {"fields", {{"AllowedIPs", {wg::to_string(mallory_ip_) + "/32", "0.0.0.0/0"}}}}}));

    // Beta logs its data plane's drops; alpha is the honest sender.
    ::setenv("PEMVO_LOG", "info,pemvo_wg=debug", 1);
    ::setenv("NO_COLOR", "1", 1);
    beta_ = up("beta", nat_->server_ns());
    ::unsetenv("PEMVO_LOG");
    alpha_ = up("alpha", nat_->host_ns());
    for (auto* p : {alpha_.get(), beta_.get()}) {
      ASSERT_TRUE(eventually([&] { return p->output().find("Ctrl-C 結束）") != std::string::npos; }, 30s))
          << p->output();
    }
    ASSERT_TRUE(eventually([&] {
      const auto s = mallory_->state();
      return s && s->view->network_map()->peers.size() == 2;
    }, 30s));
    for (const auto& peer : mallory_->state()->view->network_map()->peers) {
      const auto address = wg::parse_ip_prefix(peer.addresses.at(0))->addr;
      if (peer.name.starts_with("beta.")) {
        beta_ip_ = address;
        beta_key_ = peer.key.bytes;
      }
      if (peer.name.starts_with("alpha.")) alpha_ip_ = address;
    }
    std::smatch m;
    std::string status;
    ASSERT_TRUE(eventually([&] {
      status = output_in(nat_->server_ns(), {PEMVO_AGENT_EXE, "vpn", "status", "--state", key_of("beta"), "--server",
                                          server()})
                   .out;
      return std::regex_search(status, m, std::regex("PeerAPI 埠 ([0-9]+)")) && status.find("（2）") != std::string::npos;
    }, 30s)) << status;
    peerapi_ = static_cast<std::uint16_t>(std::stoi(m[1].str()));

    // Mallory's kernel must not answer what beta sends to it.
    ASSERT_EQ(output_in(nat_->server_ns(),
                     {"nft", fmt::format("add table inet mallory; add chain inet mallory in {{ type filter hook input "
                                         "priority 0 ; }}; add rule inet mallory in iifname {} drop",
                                         kAdapter)})
                  .exit_code,
              0);
    tap_ = std::make_unique<AdapterTap>(nat_->server_ns(), kAdapter);
    ASSERT_TRUE(tap_->ok());
    ASSERT_TRUE(barrier());  // the tunnel to beta is up
    honest_file_ = dir_.path() / "honest.bin";
    std::ofstream(honest_file_, std::ios::binary) << std::string(300'000, 'h');
  }

  std::string server() const {
    return std::string("http://") + NatNamespaces::kServerAddress + ":" + std::to_string(port_);
  }
  std::string key_of(const std::string& name) const { return (dir_.path() / name / "vpn-keys.json").string(); }
  std::unique_ptr<AgentProcess> up(const std::string& name, const std::string& ns) {
    auto p = std::make_unique<AgentProcess>(dir_.path(),
                                            std::vector<std::string>{"vpn", "up", "--server", server(), "--auth-key",
                                                                     "key", "--hostname", name, "--state", key_of(name)},
                                            ns);
    EXPECT_TRUE(p->started());
    return p;
  }

  // An IP packet from mallory, sealed by its engine and sent to beta.
  void send(const Bytes& packet) { ASSERT_TRUE(wg::send_outbound_packet(*mallory_->state()->router, packet).ok()); }
  void send(const Segment& s) { send(wg::test::build_segment(s)); }
  Segment to_beta(std::uint16_t sport, std::uint16_t dport, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
                  Bytes payload = {}) const {
    return Segment{mallory_ip_, beta_ip_, sport, dport, seq, ack, flags, std::move(payload)};
  }

  // Beta has handled everything mallory sent before: an echo request sent
  // after it comes back (packets from one peer are handled in order).
  bool barrier() {
    auto& node = *mallory_->state();
    for (int attempt = 0; attempt < 20; ++attempt) {
      const auto seq = ++ping_seq_;
      auto answer = node.view->ping_waiters().insert(77, seq);
      send(wg::build_icmp_echo(mallory_ip_, beta_ip_, 77, seq, {}));
      base::Runtime rt;
      const bool got = rt.block_on([](base::OneshotReceiver<PingWaiters::Arrival> a) -> base::Task<bool> {
        auto r = co_await base::with_timeout(std::chrono::milliseconds(500), a.receive());
        co_return r && *r;
      }(std::move(answer)));
      node.view->ping_waiters().remove(77, seq);
      if (got) return true;
    }
    return false;
  }

  // Mallory's handshake to beta's `port`: the answer to its SYN (a SYN-ACK
  // when beta takes the connection; then the handshake is completed).
  std::optional<Segment> open(std::uint16_t sport, std::uint16_t port) {
    send(to_beta(sport, port, 1000, 0, wg::test::kSyn));
    auto answer = tap_->segment([&](const Segment& s) { return s.dport == sport && s.sport == port; });
    if (answer && answer->flags == (wg::test::kSyn | wg::test::kAck))
      send(to_beta(sport, port, 1001, answer->seq + 1, wg::test::kAck));
    return answer;
  }

  // Alpha pings beta and sends it a file, as programs.
  void honest_peer_works(const std::string& during) {
    SCOPED_TRACE(during);
    auto ping = output_in(nat_->host_ns(), {PEMVO_AGENT_EXE, "vpn", "ping", "beta", "-c", "2", "--state", key_of("alpha")});
    EXPECT_EQ(ping.exit_code, 0) << ping.out << ping.err;
    const std::string name = fmt::format("honest-{}.bin", ++transfers_);
    const fs::path copy = dir_.path() / name;
    fs::copy_file(honest_file_, copy);
    auto cp = output_in(nat_->host_ns(),
                     {PEMVO_AGENT_EXE, "vpn", "file", "cp", "--state", key_of("alpha"), copy.string(), "beta:"});
    EXPECT_EQ(cp.exit_code, 0) << cp.out << cp.err;
    EXPECT_EQ(fs::file_size(dir_.path() / "beta" / "filedrop" / name), fs::file_size(honest_file_));
  }

  test_support::TempDir dir_;
  std::unique_ptr<NatNamespaces> nat_;
  std::unique_ptr<FixtureProcess> mesh_;
  int port_ = 0;
  std::unique_ptr<Node> mallory_;
  std::unique_ptr<AgentProcess> alpha_, beta_;
  std::unique_ptr<AdapterTap> tap_;
  wg::IpAddr mallory_ip_, beta_ip_, alpha_ip_;
  wg::Key32 beta_key_{};
  std::uint16_t peerapi_ = 0;
  std::uint16_t ping_seq_ = 0;
  int transfers_ = 0;
  fs::path honest_file_;
};

TEST_F(HostilePeer, SpoofedSourceOutOfOrderDataConnectionsAndFloods) {
  honest_peer_works("before");

  // A file-drop PUT under alpha's mesh address: mallory's route to
  // everything does not make alpha's address its own.
  {
    const std::uint16_t sport = 41000;
    send(Segment{alpha_ip_, beta_ip_, sport, peerapi_, 1000, 0, wg::test::kSyn, {}});
    const std::string put = "PUT /v0/put/spoofed.txt HTTP/1.1\r\nHost: beta\r\nContent-Length: 5\r\n\r\nevil!";
    send(Segment{alpha_ip_, beta_ip_, sport, peerapi_, 1001, 1, wg::test::kAck | wg::test::kPsh,
                 Bytes(put.begin(), put.end())});
    ASSERT_TRUE(barrier());
    const std::string line = fmt::format("來源位址不屬於這個 peer，丟掉 peer=mallory.mesh.test. src={}\n",
                                         wg::to_string(alpha_ip_));
    EXPECT_TRUE(eventually([&] { return beta_->output().find(line) != std::string::npos; })) << beta_->output();
    EXPECT_FALSE(fs::exists(dir_.path() / "beta" / "filedrop" / "spoofed.txt"));
  }

  // 16 connections each hold back byte 1 and send 200 later bytes one by
  // one: once the hole is filled, each acknowledges only what the bound kept.
  {
    const wg::OutOfOrderLimits limits;
    struct Conn {
      std::uint16_t sport;
      std::uint32_t ack;
    };
    std::vector<Conn> conns;
    for (std::uint16_t i = 0; i < 16; ++i) {
      const auto answer = open(static_cast<std::uint16_t>(42000 + i), peerapi_);
      ASSERT_TRUE(answer && answer->flags == (wg::test::kSyn | wg::test::kAck));
      conns.push_back({static_cast<std::uint16_t>(42000 + i), answer->seq + 1});
    }
    // In rounds small enough for beta's inbound queue (256 packets), which
    // drops what does not fit.
    for (std::uint32_t from = 0; from < 200; from += 10) {
      for (const auto& c : conns)
        for (std::uint32_t i = from; i < from + 10; ++i)
          send(to_beta(c.sport, peerapi_, 1002 + i, c.ack, wg::test::kAck, Bytes{'x'}));
      ASSERT_TRUE(barrier());
    }
    honest_peer_works("out-of-order data held");
    for (const auto& c : conns) {
      send(to_beta(c.sport, peerapi_, 1001, c.ack, wg::test::kAck, Bytes{'P'}));
      const auto acked = tap_->segment([&](const Segment& s) { return s.dport == c.sport && s.ack > 1001; });
      ASSERT_TRUE(acked);
      EXPECT_EQ(acked->ack, 1002 + limits.segments_per_connection) << c.sport;
      send(to_beta(c.sport, peerapi_, acked->ack, 0, wg::test::kRst));
    }
  }

  // Connections up to the bound are taken (the reset ones above may take a
  // moment to go); past it each SYN is answered with a reset.
  {
    std::uint16_t sport = 43000;
    for (std::size_t n = 0; n < wg::kMaxIncomingPerPeer; ++n) {
      ASSERT_TRUE(eventually([&] {
        const auto a = open(++sport, peerapi_);
        return a && a->flags == (wg::test::kSyn | wg::test::kAck);
      }, 20s)) << n;
    }
    for (int extra = 0; extra < 4; ++extra) {
      const auto a = open(++sport, peerapi_);
      ASSERT_TRUE(a);
      EXPECT_EQ(a->flags, wg::test::kRst | wg::test::kAck);
    }
    honest_peer_works("connections at the bound");
  }

  // SYNs to closed ports, each answered with a reset that the flow table
  // records against mallory's share only.
  {
    for (std::uint16_t batch = 0; batch < 10; ++batch) {
      for (std::uint16_t i = 0; i < 100; ++i)
        send(to_beta(static_cast<std::uint16_t>(50000 + batch * 100 + i), 9, 7, 0, wg::test::kSyn));
      ASSERT_TRUE(barrier());
    }
    honest_peer_works("SYN flood to closed ports");
  }

  // Handshake initiations with a valid mac1, as fast as they can be made:
  // past the limit beta answers with cookies, and alpha is not held up.
  {
    auto& ms = *mallory_->state()->meshsock;
    const wg::Key32 own = mallory_->state()->router->private_key;
    std::vector<std::vector<std::uint8_t>> initiations;
    Bytes buf(wg::kWorkBufferSize);
    for (std::uint32_t i = 0; i < 2000; ++i) {
      wg::TunnelConfig c;
      c.private_key = own;
      c.peer_public = beta_key_;
      c.index = (i + 1) << 8;
      c.mono_start = std::chrono::steady_clock::now();
      c.wall_start = std::chrono::system_clock::now();
      wg::Tunnel t(c);
      const auto init = t.encapsulate(wg::build_icmp_echo(mallory_ip_, beta_ip_, 1, 1, {}), buf, c.mono_start);
      ASSERT_EQ(init.kind, wg::TunnResultKind::WriteToNetwork);
      initiations.emplace_back(init.data.begin(), init.data.end());
    }
    std::thread flood([&] {
      for (auto& d : initiations) wg::send_to_peer(ms, beta_key_, std::move(d), std::chrono::steady_clock::now());
    });
    honest_peer_works("handshake flood");
    flood.join();
  }
}

}  // namespace
}  // namespace pemvo::vpn_node
