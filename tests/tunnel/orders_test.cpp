// Open orders against a relay played by the test: the announcement, the TCP
// pipe, the UDP framing both ways, and the failures sent back as
// `open_failed`.
#include "tunnel/orders.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <thread>

#include "base/log.h"
#include "tunnel_harness.h"

namespace pemvo::tunnel {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;
using namespace testing;
using Bytes = std::vector<uint8_t>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(RelayAnnouncement, Bytes) {
  EXPECT_EQ(relay_announcement("ab", ""), (Bytes{0x1C, 0x92, 0x01, 0x04, 0x12, 0x02, 0x61, 0x62}));
  EXPECT_EQ(relay_announcement("", ""), (Bytes{0x0C, 0x92, 0x01, 0x00}));
  EXPECT_EQ(relay_announcement("", "k"), (Bytes{0x18, 0x92, 0x01, 0x03, 0x32, 0x01, 'k'}));
  // 40 + 30 bytes: a 77-byte payload behind a two-byte header.
  const Bytes long_one = relay_announcement(std::string(40, 'u'), std::string(30, 'k'));
  ASSERT_EQ(long_one.size(), 79u);
  EXPECT_EQ(long_one[0], ((77 << 2) | 1) & 0xFF);
  EXPECT_EQ(long_one[1], (77 << 2) >> 8);
}

TEST(SplitHostPort, Texts) {
  EXPECT_EQ(split_host_port("[::1]:22")->host, "[::1]");
  EXPECT_EQ(split_host_port("db:0")->port, 0);
  EXPECT_EQ(split_host_port("db").error().message(), "invalid socket address");
  for (const char* bad : {"db:", "db:65536", "db:-1", "db:1x", "db: 1"}) {
    EXPECT_EQ(split_host_port(bad).error().message(), "invalid port value") << bad;
  }
}

// The test's side: a relay that accepts on loopback and sockets driven with
// time limits on the test's own io_context.
class OrdersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs(); }

  OrdersTest() : relay_listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    relay_listener.non_blocking(true);
  }

  OrderContext context(std::string key = "") {
    auto [tx, rx] = base::channel<AgentMsg>(64);
    outbound.emplace(std::move(rx));
    auto relay = std::make_shared<RelayEndpoint>();
    relay->host = "127.0.0.1";
    relay->port = relay_listener.local_endpoint().port();
    relay->key = std::move(key);
    TunnelTiming timing = fast_timing();
    timing.local_connect = 1s;
    timing.relay_connect = 1s;
    return OrderContext{std::move(tx), relay, new_rule_tables(nullptr), timing, {}, {}};
  }

  std::future<void> start(Open order, OrderContext ctx) {
    return asio::co_spawn(asio::make_strand(pool.executor()),
                          run_open_order(std::move(order), std::move(ctx)), asio::use_future);
  }

  // The relay connection the order opened, if one comes within `limit`.
  std::optional<tcp::socket> accept_relay(std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      boost::system::error_code ec;
      tcp::socket s = relay_listener.accept(ec);
      if (!ec) return s;
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }

  // Runs one operation of the test's io_context to its end, or cancels it
  // (through `cancel`) at the limit and lets it finish as cancelled.
  template <class Start, class Cancel>
  bool run_until_done(Start start, Cancel cancel, std::chrono::milliseconds limit = 5s) {
    bool done = false;
    start(done);
    io.restart();
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < until) io.run_one_for(10ms);
    if (done) return true;
    cancel();
    while (!done) io.run_one();
    return false;
  }

  std::optional<Bytes> read_exact(tcp::socket& s, size_t n) {
    Bytes out(n);
    boost::system::error_code ec;
    const bool done = run_until_done([&](bool& flag) {
      asio::async_read(s, asio::buffer(out), [&](boost::system::error_code e, size_t) {
        ec = e;
        flag = true;
      });
    }, [&] { s.cancel(); });
    if (!done || ec) return std::nullopt;
    return out;
  }

  // True when the stream ends (EOF) within the limit.
  bool read_end(tcp::socket& s) {
    char c;
    boost::system::error_code ec;
    const bool done = run_until_done([&](bool& flag) {
      s.async_read_some(asio::buffer(&c, 1), [&](boost::system::error_code e, size_t) {
        ec = e;
        flag = true;
      });
    }, [&] { s.cancel(); });
    return done && ec == asio::error::eof;
  }

  std::optional<Bytes> receive(udp::socket& s, udp::endpoint* from = nullptr,
                               std::chrono::milliseconds limit = 5s) {
    Bytes out(70000);
    udp::endpoint sender;
    size_t got = 0;
    boost::system::error_code ec;
    const bool done = run_until_done(
        [&](bool& flag) {
          s.async_receive_from(asio::buffer(out), sender, [&](boost::system::error_code e, size_t n) {
            ec = e;
            got = n;
            flag = true;
          });
        },
        [&] { s.cancel(); }, limit);
    if (!done || ec) return std::nullopt;
    out.resize(got);
    if (from) *from = sender;
    return out;
  }

  // The order's `open_failed`, when it sends one before it ends.
  std::optional<OpenFailed> failure(std::future<void>& done) {
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
    auto msg = outbound->try_receive();
    if (!msg) return std::nullopt;
    return std::get<OpenFailed>(*msg);
  }

  asio::io_context io;
  tcp::acceptor relay_listener;
  Pool pool;
  std::optional<base::Receiver<AgentMsg>> outbound;
};

Open order(std::string local, std::string mode = "") {
  return Open{.uuid = "u-1", .proxy = "p", .visitor = "198.51.100.4:5", .local = std::move(local),
              .mode = std::move(mode), .route = 0};
}

TEST_F(OrdersTest, TcpOrderAnnouncesThenPipesWithHalfClose) {
  base::log::Capture capture("debug");
  const int echo = start_tcp_echo(pool);
  auto done = start(order("127.0.0.1:" + std::to_string(echo)), context("key"));
  auto relay = accept_relay();
  ASSERT_TRUE(relay);
  const Bytes hello = relay_announcement("u-1", "key");
  EXPECT_EQ(read_exact(*relay, hello.size()), hello);
  asio::write(*relay, asio::buffer(std::string("hello")));
  EXPECT_EQ(read_exact(*relay, 5), bytes("hello"));
  // The relay side ends first: the end reaches the local service, whose own
  // end comes back; only then does the order finish.
  relay->shutdown(tcp::socket::shutdown_send);
  EXPECT_TRUE(read_end(*relay));
  EXPECT_FALSE(failure(done));
  EXPECT_TRUE(capture.contains("連線結束 uuid=u-1 proxy=p to_server=5 to_local=5"))
      << capture.text();
}

TEST_F(OrdersTest, FailuresComeBackAsOpenFailedWithoutARelayConnection) {
  struct Case {
    std::string local;
    std::string mode;
    std::string reason;  // a prefix of the reason
  };
  const std::vector<Case> cases = {
      {"db:53", "H1", "不認得的資料面模式 H1（agent 要更新）"},
      {"db:53", "tcp", "不認得的資料面模式 tcp（agent 要更新）"},
      {"db:53", "H2", "不認得的資料面模式 H2（agent 要更新）"},
      {"db", "", "invalid socket address"},
      {"db:65536", "", "invalid port value"},
      {"127.0.0.1:" + std::to_string(closed_tcp_port()), "", "Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local + " " + c.mode);
    base::log::Capture capture("debug");
    auto done = start(order(c.local, c.mode), context());
    auto failed = failure(done);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->uuid, "u-1");
    EXPECT_EQ(failed->reason.rfind(c.reason, 0), 0u) << failed->reason;
    EXPECT_TRUE(capture.contains("資料連線結束 uuid=u-1 proxy=p visitor=198.51.100.4:5 error=" +
                                 c.reason))
        << capture.text();
    EXPECT_FALSE(accept_relay(0ms));
  }
}

TEST_F(OrdersTest, UdpOrderWhoseRelayFailsNeverTouchesTheTarget) {
  udp::socket target(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  OrderContext ctx = context();
  auto relay = std::make_shared<RelayEndpoint>(*ctx.relay);
  relay->port = static_cast<uint16_t>(closed_tcp_port());
  ctx.relay = relay;
  auto done = start(order("127.0.0.1:" + std::to_string(target.local_endpoint().port()), "udp"),
                    std::move(ctx));
  auto failed = failure(done);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->reason.rfind("Connection refused", 0), 0u) << failed->reason;
}

// A UDP order up to the first datagram the target receives.
struct UdpOrder {
  std::future<void> done;
  tcp::socket relay;
  udp::endpoint agent;  // the order's socket, as the target sees it
};

class UdpOrdersTest : public OrdersTest {
 protected:
  std::optional<UdpOrder> open_udp(udp::socket& target, const std::string& local) {
    auto done = start(order(local, "udp"), context());
    auto relay = accept_relay();
    if (!relay) return std::nullopt;
    const Bytes hello = relay_announcement("u-1", "");
    EXPECT_EQ(read_exact(*relay, hello.size()), hello);
    // 00 03 61 62 63 from the relay: one datagram "abc" at the target.
    asio::write(*relay, asio::buffer(Bytes{0, 3, 'a', 'b', 'c'}));
    udp::endpoint agent;
    EXPECT_EQ(receive(target, &agent), bytes("abc"));
    return UdpOrder{std::move(done), std::move(*relay), agent};
  }
};

TEST_F(UdpOrdersTest, FramesBothWays) {
  udp::socket target(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto o = open_udp(target, "127.0.0.1:" + std::to_string(target.local_endpoint().port()));
  ASSERT_TRUE(o);
  // Target to relay, the empty datagram included.
  target.send_to(asio::buffer(std::string("abc")), o->agent);
  EXPECT_EQ(read_exact(o->relay, 5), (Bytes{0, 3, 'a', 'b', 'c'}));
  target.send_to(asio::buffer(std::string()), o->agent);
  EXPECT_EQ(read_exact(o->relay, 2), (Bytes{0, 0}));
  // Relay to target: an empty frame, two frames in one write, one frame in
  // pieces (sent once, when whole).
  asio::write(o->relay, asio::buffer(Bytes{0, 0, 0, 1, 'x', 0, 1, 'y'}));
  EXPECT_EQ(receive(target), Bytes{});
  EXPECT_EQ(receive(target), bytes("x"));
  EXPECT_EQ(receive(target), bytes("y"));
  asio::write(o->relay, asio::buffer(Bytes{0}));
  asio::write(o->relay, asio::buffer(Bytes{2, 'p'}));
  EXPECT_FALSE(receive(target, nullptr, 100ms));
  asio::write(o->relay, asio::buffer(Bytes{'q'}));
  EXPECT_EQ(receive(target), bytes("pq"));
  // A stranger's datagram does not reach the relay; the target's next does.
  udp::socket stranger(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  stranger.send_to(asio::buffer(std::string("zz")), o->agent);
  target.send_to(asio::buffer(std::string("ok")), o->agent);
  EXPECT_EQ(read_exact(o->relay, 4), (Bytes{0, 2, 'o', 'k'}));
  // The relay closing inside a payload fails the order.
  asio::write(o->relay, asio::buffer(Bytes{0, 5, 'a'}));
  o->relay.shutdown(tcp::socket::shutdown_send);
  auto failed = failure(o->done);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->reason, "early eof");
}

TEST_F(UdpOrdersTest, RelayClosingInsideALengthEndsQuietly) {
  udp::socket target(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto o = open_udp(target, "127.0.0.1:" + std::to_string(target.local_endpoint().port()));
  ASSERT_TRUE(o);
  asio::write(o->relay, asio::buffer(Bytes{0}));
  o->relay.shutdown(tcp::socket::shutdown_send);
  EXPECT_FALSE(failure(o->done));
}

TEST_F(UdpOrdersTest, OversizedIpv6DatagramIsDroppedNotCut) {
  udp::socket target(io);
  boost::system::error_code ec;
  target.open(udp::v6(), ec);
  if (!ec) target.bind(udp::endpoint(asio::ip::make_address("::1"), 0), ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback: " << ec.message();
  auto o = open_udp(target, "[::1]:" + std::to_string(target.local_endpoint().port()));
  ASSERT_TRUE(o);
  target.send_to(asio::buffer(Bytes(65508, 7)), o->agent);
  target.send_to(asio::buffer(std::string("ok")), o->agent);
  EXPECT_EQ(read_exact(o->relay, 4), (Bytes{0, 2, 'o', 'k'}));
  // The largest that fits goes through whole.
  target.send_to(asio::buffer(Bytes(65507, 9)), o->agent);
  auto big = read_exact(o->relay, 2 + 65507);
  ASSERT_TRUE(big);
  EXPECT_EQ((*big)[0], 65507 >> 8);
  EXPECT_EQ((*big)[1], 65507 & 0xFF);
  EXPECT_EQ((*big)[65508], 9);
}

TEST_F(UdpOrdersTest, UnreachableTargetDoesNotEndTheOrder) {
  udp::socket target(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = target.local_endpoint().port();
  auto o = open_udp(target, "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(o);
  target.close();
  // Sent to a closed port: the refusal comes back to the order's socket.
  asio::write(o->relay, asio::buffer(Bytes{0, 1, 'a'}));
  asio::write(o->relay, asio::buffer(Bytes{0, 1, 'b'}));
  std::this_thread::sleep_for(50ms);  // no event marks the refusal's arrival
  udp::socket again(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(o->relay, asio::buffer(Bytes{0, 1, 'c'}));
  EXPECT_EQ(receive(again), bytes("c"));
  again.send_to(asio::buffer(std::string("d")), o->agent);
  EXPECT_EQ(read_exact(o->relay, 3), (Bytes{0, 1, 'd'}));
  EXPECT_EQ(o->done.wait_for(0ms), std::future_status::timeout);
}

}  // namespace
}  // namespace pemvo::tunnel
