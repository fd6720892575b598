// The stack against the kernel's own TCP: a network namespace made by the
// test holds a TUN device whose far side is the stack. The test process
// enters the namespace, so the programs and sockets it makes live there.
// Needs root, ip, nft, socat and curl.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "../wg-netns/harness.h"
#include "netstack/netstack.h"
#include "netstack/pump.h"
#include "tcp_packets.h"
#include "tun_stack.h"
#include "test_support/netns.h"
#include "test_support/process.h"

extern char** environ;

namespace pemvo::netstack {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;
using test::Bytes;
using test::Segment;

const wg::IpAddr kKernel = wg::IpAddr::v4(10, 77, 0, 1);
const wg::IpAddr kStack = wg::IpAddr::v4(10, 77, 0, 2);
const wg::IpAddr kKernel6 = *wg::parse_ip_addr("fd00:77::1");
const wg::IpAddr kStack6 = *wg::parse_ip_addr("fd00:77::2");
constexpr const char* kTun = "pv0";

bool run(std::vector<std::string> argv, std::string* why = nullptr) {
  auto r = test_support::run_command(argv);
  if (r && r->exit_code == 0) return true;
  if (why) *why = argv[0] + ": " + (r ? r->err : r.error().message());
  return false;
}

// A program run in the background until the object goes.
class Background {
 public:
  explicit Background(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // Its own process group, so that the copies it forks go with it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (::posix_spawnp(&pid_, args[0], nullptr, &attr, args.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
  }
  ~Background() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

using test::TunLink;

class StackNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    for (const char* p : {"ip", "nft", "socat", "curl"}) {
      if (!test_support::have_program(p)) GTEST_SKIP() << p << " is not installed";
    }
    ns_ = "stk-" + std::to_string(::getpid());
    std::string why;
    ASSERT_TRUE(run({"ip", "netns", "add", ns_}, &why)) << why;
    made_ = true;
    ASSERT_TRUE(test_support::enter_network_namespace(ns_));
    fd_ = wg::test::open_tun(kTun);
    ASSERT_GE(fd_, 0);
    for (auto argv : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "link", "set", kTun, "mtu", "1280", "up"},
             {"ip", "addr", "add", "10.77.0.1/16", "dev", kTun},
             {"ip", "-6", "addr", "add", "fd00:77::1/64", "dev", kTun, "nodad"},
         }) {
      ASSERT_TRUE(run(argv, &why)) << why;
    }
  }
  void TearDown() override {
    cancel_.cancel();
    reader_.reset();
    rt_.reset();
    if (fd_ >= 0) ::close(fd_);
    if (made_) run({"ip", "netns", "del", ns_});
  }

  void start(std::vector<wg::IpAddr> own, bool allow_incoming, NetstackTiming timing = {}) {
    link_ = std::make_shared<TunLink>(fd_, std::move(own));
    handle_.emplace(netstack_start(rt_->executor(), link_, allow_incoming, cancel_, timing));
    reader_.emplace(fd_, [this](std::span<const std::uint8_t> p) {
      netstack_inject_packet(*handle_, Bytes(p.begin(), p.end()));
    });
  }

  static base::Task<bool> connect(tcp::socket& s, tcp::endpoint to) {
    boost::system::error_code ec;
    co_await s.async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }
  // The kernel's own connection to `to`, made repeatedly until it works
  // (a program just started may not listen yet).
  static base::Task<tcp::socket> connect_until(tcp::endpoint to) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      tcp::socket s(ex);
      if (co_await connect(s, to)) co_return s;
      co_await base::sleep_for(20ms);
    }
  }
  static base::Task<std::string> read_all(tcp::socket& s) {
    std::string out;
    char buf[4096];
    for (;;) {
      boost::system::error_code ec;
      const auto n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      out.append(buf, n);
      if (ec) co_return out;
    }
  }
  static base::Task<void> write(tcp::socket& s, std::string text) {
    boost::system::error_code ec;
    co_await asio::async_write(s, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  }
  // Takes one connection on `listener` and writes back what it reads until
  // `n` bytes have gone back, each read's bytes before the next read, so it
  // holds no more than one read whatever pace the far side keeps. (socat's
  // PIPE echo reads on into its own pipe while the way back is slow and,
  // once the pipe is full, blocks writing into it for good.)
  static base::Task<void> echo_back(tcp::acceptor& listener, std::size_t n) {
    boost::system::error_code ec;
    auto s = co_await listener.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    std::array<char, 16384> buf{};
    while (!ec && n > 0) {
      const std::size_t got = co_await s.async_read_some(asio::buffer(buf.data(), std::min(buf.size(), n)),
                                                         asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      co_await asio::async_write(s, asio::buffer(buf.data(), got), asio::redirect_error(asio::use_awaitable, ec));
      n -= got;
    }
    if (ec) ADD_FAILURE() << "echo: " << ec.message();
  }
  static base::Task<std::string> read_stream(NetstackStreamIo& io, std::size_t limit = SIZE_MAX) {
    std::string out;
    std::array<std::uint8_t, 8192> buf{};
    while (out.size() < limit) {
      auto n = co_await io.read_some(buf);
      if (!n || *n == 0) break;
      out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    co_return out;
  }
  static base::Task<bool> write_stream(NetstackStreamIo& io, std::string text) {
    std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    while (!rest.empty()) {
      auto n = co_await io.write_some(rest);
      if (!n) co_return false;
      rest = rest.subspan(*n);
    }
    co_return true;
  }
  base::Task<base::Result<NetstackStreamIo>> dial(wg::IpAddr ip, std::uint16_t port) {
    auto r = co_await netstack_connect(*handle_, base::SocketAddress{ip, port});
    if (!r) co_return std::move(r).error();
    co_return netstack_stream_io(std::move(*r));
  }
  static tcp::endpoint ep(const wg::IpAddr& ip, std::uint16_t port) {
    return {asio::ip::make_address(wg::to_string(ip)), port};
  }

  std::string ns_;
  bool made_ = false;
  int fd_ = -1;
  std::unique_ptr<base::Runtime> rt_ = std::make_unique<base::Runtime>();
  base::CancelToken cancel_;
  std::shared_ptr<TunLink> link_;
  std::optional<NetstackHandle> handle_;
  std::optional<test::TunReader> reader_;
};

std::string pattern(std::size_t n) {
  std::string s(n, 0);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

TEST_F(StackNamespace, DialToAKernelEchoAndCurlToAListener) {
  start({kStack}, false);
  rt_->block_on([&]() -> base::Task<void> {
    tcp::acceptor listener(co_await asio::this_coro::executor, ep(kKernel, 7000));
    auto io = co_await dial(kKernel, 7000);
    if (!io) {
      ADD_FAILURE() << io.error().message();
      co_return;
    }
    const std::string sent = pattern(300'000);
    auto echoing = echo_back(listener, sent.size());
    auto reading = read_stream(*io, sent.size());
    auto writing = write_stream(*io, sent);
    std::string echoed;
    {
      using namespace asio::experimental::awaitable_operators;
      auto [got, wrote] = co_await (std::move(echoing) && std::move(reading) && std::move(writing));
      echoed = std::move(got);
      EXPECT_TRUE(wrote);
    }
    EXPECT_EQ(echoed.size(), sent.size());
    EXPECT_TRUE(echoed == sent);

    // curl from the kernel side to a listener of the stack.
    auto accepted = co_await netstack_listen(*handle_, 8080);
    if (!accepted) co_return;
    auto [done_tx, done_rx] = base::oneshot<std::string>();
    std::thread curl([tx = std::move(done_tx)]() mutable {
      auto r = test_support::run_command({"curl", "-s", "--max-time", "20", "http://10.77.0.2:8080/hello"});
      tx.send(r ? r->out : r.error().message());
    });
    auto stream = co_await accepted->receive();
    if (stream) {
      EXPECT_EQ(wg::to_string(stream->peer_addr.ip), "10.77.0.1");
      auto conn = netstack_stream_io(std::move(*stream));
      const auto request = co_await read_stream(conn, 16);
      EXPECT_EQ(request.substr(0, 11), "GET /hello ");
      (void)co_await write_stream(conn, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nstack");
      (void)co_await conn.shutdown_write();
    }
    auto answer = co_await done_rx.receive();
    curl.join();
    EXPECT_EQ(answer ? *answer : "", "stack");
  }());
}

// Both orders of half-close through the pump: local client <-> pump <->
// stack <-> kernel server.
TEST_F(StackNamespace, PumpPassesHalfClosesBothWays) {
  start({kStack}, false);
  rt_->block_on([&]() -> base::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor far(ex, ep(kKernel, 7100));
    tcp::acceptor near(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    for (const bool local_first : {true, false}) {
      SCOPED_TRACE(local_first ? "local side finishes first" : "VPN side finishes first");
      auto stream = co_await netstack_connect(*handle_, base::SocketAddress{kKernel, 7100});
      if (!stream) {
        ADD_FAILURE() << stream.error().message();
        co_return;
      }
      auto server = co_await far.async_accept(asio::use_awaitable);
      tcp::socket client(ex);
      co_await client.async_connect(near.local_endpoint(), asio::use_awaitable);
      auto local = co_await near.async_accept(asio::use_awaitable);
      auto pump = netstack_pump_both(std::move(local), std::move(*stream));
      auto talk = [&]() -> base::Task<void> {
        if (local_first) {
          co_await write(client, "abc");
          client.shutdown(tcp::socket::shutdown_send);
          EXPECT_EQ(co_await read_all(server), "abc");  // ends: the FIN came through
          co_await write(server, "reply");
          server.shutdown(tcp::socket::shutdown_send);
          EXPECT_EQ(co_await read_all(client), "reply");
        } else {
          co_await write(server, "hi");
          server.shutdown(tcp::socket::shutdown_send);
          EXPECT_EQ(co_await read_all(client), "hi");
          co_await write(client, "late");
          client.shutdown(tcp::socket::shutdown_send);
          EXPECT_EQ(co_await read_all(server), "late");
        }
      };
      using namespace asio::experimental::awaitable_operators;
      auto talking = talk();
      const auto counts = co_await (std::move(pump) && std::move(talking));
      EXPECT_EQ(counts, local_first ? (PumpCounts{3, 5}) : (PumpCounts{4, 2}));
    }
  }());
}

TEST_F(StackNamespace, AllowIncomingForwardsOrResets) {
  start({kStack}, true);
  rt_->block_on([&]() -> base::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // Nothing on 127.0.0.1:7200: the peer is reset within the 3 s check.
    const auto t0 = std::chrono::steady_clock::now();
    tcp::socket refused(ex);
    boost::system::error_code ec;
    co_await refused.async_connect(ep(kStack, 7200), asio::redirect_error(asio::use_awaitable, ec));
    EXPECT_EQ(ec, asio::error::connection_refused);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3500ms);

    // A service on 127.0.0.1:7201 gets the connection.
    tcp::acceptor service(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 7201));
    tcp::socket peer(ex);
    co_await peer.async_connect(ep(kStack, 7201), asio::use_awaitable);
    auto local = co_await service.async_accept(asio::use_awaitable);
    co_await write(peer, "to the service");
    peer.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(co_await read_all(local), "to the service");
    co_await write(local, "back");
    local.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(co_await read_all(peer), "back");
  }());
}

TEST_F(StackNamespace, RefusedAndTimedOutDials) {
  NetstackTiming timing;
  timing.dial_timeout = 500ms;
  start({kStack}, false, timing);
  std::string why;
  ASSERT_TRUE(run({"nft", "add table inet t; add chain inet t in { type filter hook input priority 0; }; "
                          "add rule inet t in tcp dport 7301 drop"},
                  &why))
      << why;
  rt_->block_on([&]() -> base::Task<void> {
    auto refused = co_await dial(kKernel, 7300);
    EXPECT_EQ(refused ? "" : refused.error().message(),
              "10.77.0.1:7300 拒絕連線（沒有服務在那個埠，或存取政策沒允許）");
    auto timed_out = co_await dial(kKernel, 7301);
    EXPECT_EQ(timed_out ? "" : timed_out.error().message(), "連 10.77.0.1:7301 逾時");
  }());
}

// The kernel hands a dial's local port out again once the dial's connection
// is gone, while the stack still keeps that connection in TIME-WAIT: the next
// dial to the same place takes another port instead of "address in use".
// Two ephemeral ports; the kernel offers the even one first.
TEST_F(StackNamespace, DialAfterAClosedOneToTheSamePlaceTakesAnotherPort) {
  std::string why;
  ASSERT_TRUE(run({"ip", "netns", "exec", ns_, "sysctl", "-qw", "net.ipv4.ip_local_port_range=40000 40001"}, &why))
      << why;
  start({kStack}, false);
  rt_->block_on([&]() -> base::Task<void> {
    const auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, ep(kKernel, 7000));
    // The kernel completes the handshake into the backlog; each accepted
    // connection gives its peer's port, then is read to the end and closed.
    auto serve_one = [&]() -> base::Task<std::uint16_t> {
      tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
      const auto port = s.remote_endpoint().port();
      asio::co_spawn(ex, [](tcp::socket s) -> base::Task<void> { (void)co_await read_all(s); }(std::move(s)),
                     asio::detached);
      co_return port;
    };
    auto first = co_await dial(kKernel, 7000);
    if (!first) {
      ADD_FAILURE() << first.error().message();
      co_return;
    }
    const std::uint16_t first_port = co_await serve_one();
    first = base::Error("closed");  // the stack closes first: TIME-WAIT on its side
    // Until the stack has let the port go.
    for (int i = 0; i < 500; ++i) {
      tcp::socket probe(ex);
      boost::system::error_code ec;
      probe.open(tcp::v4());
      probe.bind(tcp::endpoint(tcp::v4(), first_port), ec);
      if (!ec) break;
      co_await base::sleep_for(10ms);
    }
    auto second = co_await dial(kKernel, 7000);
    if (!second) {
      ADD_FAILURE() << second.error().message();
      co_return;
    }
    EXPECT_NE(co_await serve_one(), first_port);
  }());
}

// Two IPv4 addresses before the IPv6 one: the interface still holds the
// IPv6 address, so an IPv6 dial works.
TEST_F(StackNamespace, Ipv6DialWithTwoIpv4AddressesFirst) {
  start({kStack, wg::IpAddr::v4(10, 77, 0, 3), kStack6}, false);
  Background echo({"socat", "TCP6-LISTEN:7400,bind=[fd00:77::1],reuseaddr,fork", "PIPE"});
  rt_->block_on([&]() -> base::Task<void> {
    { auto probe = co_await connect_until(ep(kKernel6, 7400)); }
    auto io = co_await dial(kKernel6, 7400);
    if (!io) {
      ADD_FAILURE() << io.error().message();
      co_return;
    }
    EXPECT_TRUE(co_await write_stream(*io, "over six"));
    EXPECT_EQ(co_await read_stream(*io, 8), "over six");
  }());
}

// The kernel's acknowledgements are dropped: the stack gives up after its
// stall limit instead of retransmitting for minutes.
TEST_F(StackNamespace, StalledConnectionIsAborted) {
  NetstackTiming timing;
  timing.stall_timeout = 1s;
  start({kStack}, false, timing);
  rt_->block_on([&]() -> base::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor far(ex, ep(kKernel, 7500));
    auto io = co_await dial(kKernel, 7500);
    if (!io) {
      ADD_FAILURE() << io.error().message();
      co_return;
    }
    auto server = co_await far.async_accept(asio::use_awaitable);
    std::string why;
    EXPECT_TRUE(run({"nft", "add table inet t; add chain inet t out { type filter hook output priority 0; }; "
                            "add rule inet t out tcp sport 7500 drop"},
                    &why))
        << why;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(co_await write_stream(*io, "never acknowledged"));
    // The read side ends when the connection is given up.
    EXPECT_EQ(co_await read_stream(*io), "");
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 15s);
    auto after = co_await io->write_some(std::span<const std::uint8_t>());
    EXPECT_FALSE(after.ok());
  }());
}

// SYNs sent by a raw socket in the namespace, from any source address.
class RawSyns {
 public:
  RawSyns() : fd_(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW)) {}
  ~RawSyns() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void send(const wg::IpAddr& src, std::uint16_t sport, std::uint16_t dport) const {
    const Bytes p = test::build_segment(Segment{src, kStack, sport, dport, 1, 0, test::kSyn, {}});
    sockaddr_in to{};
    to.sin_family = AF_INET;
    std::memcpy(&to.sin_addr, kStack.octets.data(), 4);
    (void)::sendto(fd_, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

 private:
  int fd_;
};

// With --allow-incoming every SYN goes through a local-port check whose
// answer comes back as a command while the task cycles. Each is answered
// with exactly one reset, and a second SYN of the same connection is
// answered too: no answer was lost, so no key stays under check.
TEST_F(StackNamespace, EveryLocalCheckComesBackOnce) {
  start({kStack}, true);
  RawSyns syns;
  ASSERT_TRUE(syns.ok());
  constexpr int kBatches = 8, kBatch = 32;
  auto peer = [](int i) { return wg::IpAddr::v4(10, 77, 150, static_cast<std::uint8_t>(1 + i)); };
  rt_->block_on([&]() -> base::Task<void> {
    for (int round = 1; round <= 2; ++round) {
      for (int b = 0; b < kBatches; ++b) {
        for (int i = 0; i < kBatch; ++i) syns.send(peer(i), static_cast<std::uint16_t>(20000 + b), static_cast<std::uint16_t>(9000 + b));
        // Each batch stays within the pending caps; wait for its answers.
        auto answered = [&] {
          std::size_t n = 0;
          for (int i = 0; i < kBatch; ++i) n += link_->resets().count({wg::to_string(peer(i)), 20000 + b});
          return n;
        };
        while (answered() < static_cast<std::size_t>(kBatch * round)) {
          if (!co_await base::with_timeout(20s, link_->packet_sent())) break;
        }
        EXPECT_EQ(answered(), static_cast<std::size_t>(kBatch * round)) << "round " << round << " batch " << b;
      }
    }
  }());
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// SYNs from a raw socket: the per-peer cap, then a flood from 1,000
// addresses against the overall cap, then a real connection.
TEST_F(StackNamespace, SynFloodStaysWithinPendingAcceptCaps) {
  NetstackTiming timing;
  timing.accept_timeout = 1s;
  start({kStack}, false, timing);
  RawSyns syns;
  ASSERT_TRUE(syns.ok());
  auto send_syn = [&](const wg::IpAddr& src, std::uint16_t sport, std::uint16_t dport) {
    syns.send(src, sport, dport);
  };
  rt_->block_on([&]() -> base::Task<void> {
    auto accepted = co_await netstack_listen(*handle_, 7600);
    if (!accepted) co_return;
    auto ex = co_await asio::this_coro::executor;
    // Everything sent before a connection attempt to a closed port has been
    // handled once the stack's reset for it arrives.
    auto settle = [&](std::uint16_t port) -> base::Task<void> {
      tcp::socket marker(ex);
      boost::system::error_code ec;
      co_await marker.async_connect(ep(kStack, port), asio::redirect_error(asio::use_awaitable, ec));
      EXPECT_EQ(ec, asio::error::connection_refused);
    };
    const wg::IpAddr one = wg::IpAddr::v4(10, 77, 200, 1);
    for (std::uint16_t i = 0; i < 20; ++i) send_syn(one, static_cast<std::uint16_t>(40000 + i), 7600);
    co_await settle(7601);
    std::size_t from_one = 0;
    for (const auto& k : link_->syn_acks()) from_one += k.first == wg::to_string(one);
    EXPECT_EQ(from_one, kMaxPendingAcceptsPerPeer);

    const long before = resident_kib();
    for (int i = 0; i < 1000; ++i) {
      send_syn(wg::IpAddr::v4(10, 77, static_cast<std::uint8_t>(100 + i / 250), static_cast<std::uint8_t>(1 + i % 250)),
               5000, 7600);
    }
    co_await settle(7602);
    const long grown = resident_kib() - before;
    EXPECT_EQ(link_->syn_acks().size(), kMaxPendingAccepts);
    EXPECT_LE(grown, 8 * 1024) << "KiB";

    // Once the half-open entries time out, a real connection gets through
    // (the kernel retransmits its SYN meanwhile).
    tcp::socket real(ex);
    auto connecting = connect(real, ep(kStack, 7600));
    auto ok = co_await base::with_timeout(30s, std::move(connecting));
    EXPECT_TRUE(ok && *ok);
    auto stream = co_await accepted->receive();
    EXPECT_TRUE(stream.has_value());
  }());
}

}  // namespace
}  // namespace pemvo::netstack
