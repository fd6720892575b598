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
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "control/records.h"
#include "netstack/netstack.h"
#include "node_harness.h"
#include "tcp_packets.h"
#include "test_support/netns.h"

namespace pemvo::vpn_node {
namespace {

using namespace node_harness;
using test_support::NatNamespaces;
using netstack::test::Bytes;
using netstack::test::Segment;
namespace fs = std::filesystem;

constexpr const char* kAdapter = "pvmallory";
constexpr std::uint16_t kClosedPort = 9;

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

  // Hands every segment from beta that came so far to `seen`.
  template <typename Seen>
  void drain(Seen seen) {
    while (!held_.empty()) {
      seen(held_.front());
      held_.pop_front();
    }
    while (auto s = read(0ms)) seen(*s);
  }

  // The first segment from beta that `want` accepts, among those kept from
  // earlier calls and those still to come; the rest are kept.
  template <typename Want>
  std::optional<Segment> segment(Want want, std::chrono::milliseconds patience = 10s) {
    if (auto it = std::find_if(held_.begin(), held_.end(), want); it != held_.end()) {
      Segment s = std::move(*it);
      held_.erase(it);
      return s;
    }
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto s = read(left);
      if (!s) continue;
      if (want(*s)) return s;
      if (held_.size() == kHeld) held_.pop_front();
      held_.push_back(std::move(*s));
    }
  }

 private:
  static constexpr std::size_t kHeld = 100'000;

  // The next TCP segment read from the adapter within `patience`.
  std::optional<Segment> read(std::chrono::milliseconds patience) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(patience.count())) <= 0) return std::nullopt;
    sockaddr_ll from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf_.data(), buf_.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING) return std::nullopt;
    return netstack::test::read_segment(std::span(buf_).first(static_cast<std::size_t>(n)));
  }

  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(70000);
  std::deque<Segment> held_;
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
  void send(const Segment& s) { send(netstack::test::build_segment(s)); }
  Segment to_beta(std::uint16_t sport, std::uint16_t dport, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
                  Bytes payload = {}) const {
    return Segment{mallory_ip_, beta_ip_, sport, dport, seq, ack, flags, std::move(payload)};
  }

  // Beta's stack has handled everything mallory sent before: the reset it
  // sends for a later SYN to a closed port has come (packets from one peer
  // reach the stack in order). An echo request would not do: the router
  // answers it before the queues to the stack are through.
  bool barrier() {
    for (int attempt = 0; attempt < 20; ++attempt) {
      const auto sport = static_cast<std::uint16_t>(60000 + barriers_++ % 5000);
      send(to_beta(sport, kClosedPort, 7, 0, netstack::test::kSyn));
      const auto reset = tap_->segment([&](const Segment& s) {
        return s.dport == sport && s.sport == kClosedPort && (s.flags & netstack::test::kRst);
      }, 1s);
      if (reset) return true;
    }
    return false;
  }

  // Mallory's handshake to beta's `port`: the answer to its SYN (a SYN-ACK
  // when beta takes the connection; then the handshake is completed).
  std::optional<Segment> open(std::uint16_t sport, std::uint16_t port) {
    send(to_beta(sport, port, 1000, 0, netstack::test::kSyn));
    auto answer = tap_->segment([&](const Segment& s) { return s.dport == sport && s.sport == port; });
    if (answer && answer->flags == (netstack::test::kSyn | netstack::test::kAck))
      send(to_beta(sport, port, 1001, answer->seq + 1, netstack::test::kAck));
    return answer;
  }

  // One of mallory's connections to beta as mallory sees it: the next byte
  // it sends, the next byte it expects, and beta's last acknowledgement and
  // window.
  struct Conn {
    std::uint16_t sport = 0;
    std::uint32_t seq = 1001;
    std::uint32_t ack = 0;
    std::uint32_t acked = 1001;
    std::uint32_t window = 65535;
    std::uint32_t round_start = 1001;
  };

  // A connection to beta's PeerAPI (its handshake completed with `window`).
  Conn connect(std::uint16_t sport, std::uint16_t window = 65535) {
    send(to_beta(sport, peerapi_, 1000, 0, netstack::test::kSyn));
    auto answer = tap_->segment([&](const Segment& s) { return s.dport == sport && s.sport == peerapi_; });
    EXPECT_TRUE(answer && answer->flags == (netstack::test::kSyn | netstack::test::kAck)) << sport;
    Conn c{sport, 1001, answer ? answer->seq + 1 : 0};
    auto ack = to_beta(sport, peerapi_, c.seq, c.ack, netstack::test::kAck);
    ack.window = window;
    send(ack);
    return c;
  }

  // Sends `bytes` on `c` at `offset` past its first byte, in segments of
  // at most `mss`, without moving c.seq.
  void send_at(const Conn& c, std::uint32_t offset, std::string_view bytes, std::uint8_t flags = netstack::test::kAck,
               std::size_t mss = 1200) {
    for (std::size_t at = 0; at < bytes.size(); at += mss) {
      const auto piece = bytes.substr(at, mss);
      send(to_beta(c.sport, peerapi_, 1001 + offset + static_cast<std::uint32_t>(at), c.ack, flags,
                   Bytes(piece.begin(), piece.end())));
    }
  }

  // Beta's resident memory, in bytes.
  std::size_t beta_rss() const {
    std::ifstream in(fmt::format("/proc/{}/status", beta_->pid()));
    std::string key;
    std::size_t kib = 0;
    while (in >> key) {
      if (key == "VmRSS:") {
        in >> kib;
        break;
      }
    }
    return kib * 1024;
  }

  // The file beta keeps for an upload from mallory that broke off.
  std::optional<fs::path> partial_of(const std::string& name) const {
    for (const auto& e : fs::directory_iterator(dir_.path() / "beta" / "filedrop")) {
      if (e.path().filename().string().starts_with(name + ".")) return e.path();
    }
    return std::nullopt;
  }

  static std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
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
  unsigned barriers_ = 0;
  int transfers_ = 0;
  fs::path honest_file_;
};

TEST_F(HostilePeer, SpoofedSourceOutOfOrderDataConnectionsAndFloods) {
  honest_peer_works("before");

  // A file-drop PUT under alpha's mesh address: mallory's route to
  // everything does not make alpha's address its own.
  {
    const std::uint16_t sport = 41000;
    send(Segment{alpha_ip_, beta_ip_, sport, peerapi_, 1000, 0, netstack::test::kSyn, {}});
    const std::string put = "PUT /v0/put/spoofed.txt HTTP/1.1\r\nHost: beta\r\nContent-Length: 5\r\n\r\nevil!";
    send(Segment{alpha_ip_, beta_ip_, sport, peerapi_, 1001, 1, netstack::test::kAck | netstack::test::kPsh,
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
    const netstack::OutOfOrderLimits limits;
    struct Conn {
      std::uint16_t sport;
      std::uint32_t ack;
    };
    std::vector<Conn> conns;
    for (std::uint16_t i = 0; i < 16; ++i) {
      const auto answer = open(static_cast<std::uint16_t>(42000 + i), peerapi_);
      ASSERT_TRUE(answer && answer->flags == (netstack::test::kSyn | netstack::test::kAck));
      conns.push_back({static_cast<std::uint16_t>(42000 + i), answer->seq + 1});
    }
    // In rounds small enough for beta's inbound queue (256 packets), which
    // drops what does not fit.
    for (std::uint32_t from = 0; from < 200; from += 10) {
      for (const auto& c : conns)
        for (std::uint32_t i = from; i < from + 10; ++i)
          send(to_beta(c.sport, peerapi_, 1002 + i, c.ack, netstack::test::kAck, Bytes{'x'}));
      ASSERT_TRUE(barrier());
    }
    honest_peer_works("out-of-order data held");
    for (const auto& c : conns) {
      send(to_beta(c.sport, peerapi_, 1001, c.ack, netstack::test::kAck, Bytes{'P'}));
      const auto acked = tap_->segment([&](const Segment& s) { return s.dport == c.sport && s.ack > 1001; });
      ASSERT_TRUE(acked);
      EXPECT_EQ(acked->ack, 1002 + limits.segments_per_connection) << c.sport;
      send(to_beta(c.sport, peerapi_, acked->ack, 0, netstack::test::kRst));
    }
  }

  // Connections up to the bound are taken (the reset ones above may take a
  // moment to go); past it each SYN is answered with a reset.
  {
    std::uint16_t sport = 43000;
    for (std::size_t n = 0; n < netstack::kMaxIncomingPerPeer; ++n) {
      ASSERT_TRUE(eventually([&] {
        const auto a = open(++sport, peerapi_);
        return a && a->flags == (netstack::test::kSyn | netstack::test::kAck);
      }, 20s)) << n;
    }
    for (int extra = 0; extra < 4; ++extra) {
      const auto a = open(++sport, peerapi_);
      ASSERT_TRUE(a);
      EXPECT_EQ(a->flags, netstack::test::kRst | netstack::test::kAck);
    }
    honest_peer_works("connections at the bound");
  }

  // SYNs to closed ports, each answered with a reset that the flow table
  // records against mallory's share only.
  {
    for (std::uint16_t batch = 0; batch < 10; ++batch) {
      for (std::uint16_t i = 0; i < 100; ++i)
        send(to_beta(static_cast<std::uint16_t>(50000 + batch * 100 + i), kClosedPort, 7, 0, netstack::test::kSyn));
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
      for (auto& d : initiations) meshsock::send_to_peer(ms, beta_key_, std::move(d), std::chrono::steady_clock::now());
    });
    honest_peer_works("handshake flood");
    flood.join();
  }
}

// Each case ends with the honest peer's ping and file copy; the cases that
// hold something of beta's run it while they hold it.
TEST_F(HostilePeer, ZeroWindowOverlapsDataAfterFinResetStormsAndOpenPortSynFlood) {
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Case> cases = {
      {"connections that never read while beta answers",
       [&] {
         // Pipelined requests, each answered by beta, on connections that
         // announce a zero window: beta can send nothing, so it stops reading
         // them; what it takes in per connection stays bounded.
         constexpr std::size_t kConns = 32;
         // The stack's window, the queue to the reader and the reader's
         // chunk, and the little the server read before its answers filled
         // what it may send.
         constexpr std::uint32_t kTakenPerConnection = 256 * 1024;
         std::string requests;
         while (requests.size() < 4 * 1024 * 1024) requests += "GET / HTTP/1.1\r\nHost: beta\r\n\r\n";
         const std::size_t rss0 = beta_rss();
         std::vector<Conn> conns;
         for (std::size_t i = 0; i < kConns; ++i) conns.push_back(connect(static_cast<std::uint16_t>(44000 + i), 0));
         std::map<std::uint16_t, Conn*> by_port;
         for (auto& c : conns) by_port[c.sport] = &c;
         // Done: beta has taken everything sent and shows a zero window (or
         // has taken more than the requests made here, which fails below).
         const auto done = [&](const Conn& c) {
           return (c.window == 0 && c.acked == c.seq) || c.seq - 1001 + 1200 > requests.size();
         };
         const auto all_done = [&] { return std::all_of(conns.begin(), conns.end(), done); };
         const auto deadline = std::chrono::steady_clock::now() + 120s;
         while (!all_done() && std::chrono::steady_clock::now() < deadline) {
           // Mallory resends what a round left unacknowledged (beta drops
           // what its queues cannot hold, as for any sender).
           for (auto& c : conns) {
             if (c.acked == c.round_start) c.seq = c.acked;
             c.round_start = c.acked;
           }
           std::size_t sent = 0;
           for (auto& c : conns) {
             for (int n = 0; n < 16 && !done(c) && netstack::test::seq_lt(c.seq, c.acked + c.window) && sent < 200;
                  ++n, ++sent) {
               const std::uint32_t len = std::min<std::uint32_t>(1200, c.acked + c.window - c.seq);
               auto seg = to_beta(c.sport, peerapi_, c.seq, c.ack, netstack::test::kAck,
                                  Bytes(requests.begin() + (c.seq - 1001), requests.begin() + (c.seq - 1001 + len)));
               seg.window = 0;
               send(seg);
               c.seq += len;
             }
           }
           ASSERT_TRUE(barrier());
           tap_->drain([&](const Segment& s) {
             auto it = by_port.find(s.dport);
             if (it == by_port.end() || !(s.flags & netstack::test::kAck)) return;
             Conn& c = *it->second;
             if (!netstack::test::seq_lt(s.ack, c.acked)) {
               c.acked = s.ack;
               c.window = s.window;
             }
           });
         }
         ASSERT_TRUE(all_done()) << [&] {
           std::string why;
           for (const auto& c : conns)
             why += fmt::format("{}: taken {} window {} sent {}\n", c.sport, c.acked - 1001, c.window, c.seq - 1001);
           return why;
         }();
         std::uint32_t most = 0;
         for (const auto& c : conns) {
           EXPECT_LE(c.acked - 1001, kTakenPerConnection) << c.sport;
           most = std::max(most, c.acked - 1001);
         }
         RecordProperty("most_taken", static_cast<int>(most));
         // Twice what each connection may hold in bytes taken and waiting to be sent.
         const std::size_t rss = beta_rss();
         const std::size_t grown = rss - std::min(rss, rss0);
         RecordProperty("rss_growth", static_cast<int>(grown));
         EXPECT_LE(grown, kConns * 2 * (kTakenPerConnection + 64 * 1024));
         honest_peer_works("connections held at a zero window");
         for (const auto& c : conns) send(to_beta(c.sport, peerapi_, c.acked, 0, netstack::test::kRst));
       }},
      {"overlapping segments with different bytes",
       [&] {
         // Each byte is stored once, from one copy: a copy over bytes already
         // taken is cut to what is new; among held segments, the one that
         // starts later keeps the overlap (the stack cuts the earlier one).
         const std::string head = "PUT /v0/put/overlap.bin HTTP/1.1\r\nHost: beta\r\nContent-Length: 300\r\n\r\n";
         const Conn c = connect(45000);
         const auto body = static_cast<std::uint32_t>(head.size());
         send_at(c, 0, head);
         send_at(c, body + 0, std::string(100, 'a'));
         send_at(c, body + 50, std::string(100, 'b'));    // 50..99 already taken
         send_at(c, body + 200, std::string(50, 'c'));    // held out of order
         send_at(c, body + 180, std::string(40, 'd'));    // ends inside the held one
         send_at(c, body + 230, std::string(70, 'e'));    // starts inside the held one
         send_at(c, body + 150, std::string(30, 'f'));    // fills the hole
         ASSERT_TRUE(barrier());
         const fs::path stored = dir_.path() / "beta" / "filedrop" / "overlap.bin";
         ASSERT_TRUE(eventually([&] { return fs::exists(stored); }, 20s));
         EXPECT_EQ(contents(stored), std::string(100, 'a') + std::string(50, 'b') + std::string(30, 'f') +
                                         std::string(20, 'd') + std::string(30, 'c') + std::string(70, 'e'));
         send(to_beta(c.sport, peerapi_, 1001 + body + 300, 0, netstack::test::kRst));
       }},
      {"data after the FIN",
       [&] {
         // An upload that ends early keeps what came before the FIN; bytes
         // sent after it are neither acknowledged nor stored.
         const std::string head = "PUT /v0/put/afterfin.bin HTTP/1.1\r\nHost: beta\r\nContent-Length: 40\r\n\r\n";
         const Conn c = connect(45100);
         const auto body = static_cast<std::uint32_t>(head.size());
         send_at(c, 0, head);
         send_at(c, body, std::string(10, 'k'));
         const std::uint32_t fin = 1001 + body + 10;
         send(to_beta(c.sport, peerapi_, fin, c.ack, netstack::test::kAck | netstack::test::kFin));
         send(to_beta(c.sport, peerapi_, fin, c.ack, netstack::test::kAck, Bytes(10, 'x')));      // over the FIN
         send(to_beta(c.sport, peerapi_, fin + 1, c.ack, netstack::test::kAck, Bytes(10, 'y')));  // past it
         // Beta's answer to the broken-off upload comes once its bytes are on disk.
         const auto answer = tap_->segment([&](const Segment& s) { return s.dport == c.sport && !s.payload.empty(); });
         ASSERT_TRUE(answer);
         EXPECT_TRUE(std::string(answer->payload.begin(), answer->payload.end()).starts_with("HTTP/1.1 400 "));
         EXPECT_EQ(answer->ack, fin + 1);
         const auto partial = partial_of("afterfin.bin");
         ASSERT_TRUE(partial);
         EXPECT_EQ(contents(*partial), std::string(10, 'k'));
         fs::remove(*partial);
       }},
      {"reset storm with guessed sequence numbers",
       [&] {
         // Resets anywhere but at the next expected byte leave an upload in
         // progress alone; it completes with every byte.
         const std::string head = "PUT /v0/put/storm.bin HTTP/1.1\r\nHost: beta\r\nContent-Length: 2000\r\n\r\n";
         const Conn c = connect(45200);
         const auto body = static_cast<std::uint32_t>(head.size());
         send_at(c, 0, head);
         send_at(c, body, std::string(1000, 's'));
         ASSERT_TRUE(barrier());
         const std::uint32_t next = 1001 + body + 1000;
         std::uint32_t guess = 0x9E3779B9u;
         for (int batch = 0; batch < 10; ++batch) {
           for (int i = 0; i < 100; ++i) {
             guess = guess * 1664525u + 1013904223u;
             // Inside the window too (but not at its edge): from guessing.
             const std::uint32_t seq = (i % 10 == 0) ? next + 1 + guess % 60000 : guess;
             if (seq == next) continue;
             send(to_beta(c.sport, peerapi_, seq, 0, netstack::test::kRst));
           }
           ASSERT_TRUE(barrier());
           if (batch == 4) honest_peer_works("reset storm");
         }
         send_at(c, body + 1000, std::string(1000, 's'));
         const fs::path stored = dir_.path() / "beta" / "filedrop" / "storm.bin";
         ASSERT_TRUE(eventually([&] { return fs::exists(stored); }, 20s));
         EXPECT_EQ(contents(stored), std::string(2000, 's'));
         send(to_beta(c.sport, peerapi_, next + 1000, 0, netstack::test::kRst));
       }},
      {"SYN flood to the open port",
       [&] {
         // Handshakes that never complete: beta answers as many as its
         // pending-accept bound per peer and drops the rest, and alpha's
         // connections still get through while they are held.
         std::set<std::uint16_t> answered;
         for (std::uint16_t batch = 0; batch < 10; ++batch) {
           for (std::uint16_t i = 0; i < 200; ++i)
             send(to_beta(static_cast<std::uint16_t>(20000 + batch * 200 + i), peerapi_, 7, 0, netstack::test::kSyn));
           ASSERT_TRUE(barrier());
         }
         const auto synack = [&](const Segment& s) {
           if (s.sport == peerapi_ && s.flags == (netstack::test::kSyn | netstack::test::kAck) && s.dport >= 20000 &&
               s.dport < 22000)
             answered.insert(s.dport);
         };
         tap_->drain(synack);
         EXPECT_EQ(answered.size(), netstack::kMaxPendingAcceptsPerPeer);
         honest_peer_works("half-open connections held");
       }},
  };
  honest_peer_works("before");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(barrier());
    honest_peer_works(c.name);
  }
}

}  // namespace
}  // namespace pemvo::vpn_node
