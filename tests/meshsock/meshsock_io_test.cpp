// The path selection on real UDP sockets: two nodes on loopback move from
// the relay to a direct path, and coturn answers a STUN request read by the
// intake loop.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async.h"
#include "base/log.h"
#include "derp/box.h"
#include "meshsock/meshsock.h"
#include "meshsock/udp_socket.h"
#include "stun/stun.h"
#include "test_support/fixture_process.h"
#include "test_support/process.h"

namespace pemvo::meshsock {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using Bytes = std::vector<std::uint8_t>;

wg::Key32 random_key() {
  wg::Key32 k{};
  base::OsRandom::instance().fill(k);
  return k;
}

// A node on a loopback UDP socket; its relay queue is drained by `relay_to`.
struct LoopNode {
  explicit LoopNode(base::Runtime& rt) {
    auto s = udp_socket_bind(rt.executor(), {base::IpAddress::v4(127, 0, 0, 1), 0});
    EXPECT_TRUE(s.ok()) << s.error().report();
    ms = meshsock_new(
        [this](const wg::Key32& k, std::span<const std::uint8_t>, std::span<const std::uint8_t> d) {
          wg.push_back({k, Bytes(d.begin(), d.end())});
        },
        disco_private, node_public, std::move(s).value());
    auto [tx, rx] = base::channel<RelayItem>(kRelayQueueCapacity);
    meshsock_set_derp(*ms, std::move(tx));
    relay.emplace(std::move(rx));
  }
  control::Node record() const {
    control::Node n;
    n.key.bytes = node_public;
    n.disco_key.bytes = ms->disco_public;
    n.endpoints = {ms->socket->local_address()};
    return n;
  }
  wg::Key32 node_public = derp::public_key_of(random_key());
  wg::Key32 disco_private = random_key();
  std::shared_ptr<MeshSock> ms;
  std::vector<std::pair<wg::Key32, Bytes>> wg;
  std::optional<base::Receiver<RelayItem>> relay;
  base::CancelToken stop;
};

// Stands in for the relay server: what `from` queues reaches `to`.
base::Task<void> relay_to(LoopNode& from, LoopNode& to) {
  while (auto item = co_await from.relay->receive())
    handle_derp_packet(*to.ms, from.node_public, item->datagram, std::chrono::steady_clock::now());
}

// Waits, in steps, for `done`; false after `limit`.
base::Task<bool> until(std::function<bool()> done, std::chrono::milliseconds limit = 5s) {
  for (auto waited = 0ms; waited < limit; waited += 10ms) {
    if (done()) co_return true;
    co_await base::sleep_for(10ms);
  }
  co_return done();
}

TEST(MeshSockLoopback, RelayThenDirect) {
  base::Runtime rt;
  LoopNode a(rt), b(rt);
  meshsock_apply_netmap(*a.ms, {b.record()});
  meshsock_apply_netmap(*b.ms, {a.record()});
  base::log::Capture log("pemvo_wg::meshsock=info");
  const Bytes first(100, 1), second(100, 2);

  auto body = [&]() -> base::Task<void> {
    // Unconfirmed: the datagram goes through the relay, the burst's Ping over UDP.
    send_to_peer(*a.ms, b.node_public, first, std::chrono::steady_clock::now());
    EXPECT_TRUE(co_await until([&] { return !b.wg.empty(); }));
    EXPECT_TRUE(co_await until(
        [&] { return meshsock_peer_path(*a.ms, b.node_public, std::chrono::steady_clock::now()).has_value(); }));
    // Confirmed: straight to b's socket, accepted from the address its Ping taught.
    send_to_peer(*a.ms, b.node_public, second, std::chrono::steady_clock::now());
    EXPECT_TRUE(co_await until([&] { return b.wg.size() == 2; }));
    a.stop.cancel();
    b.stop.cancel();
    meshsock_set_derp(*a.ms, std::nullopt);
    meshsock_set_derp(*b.ms, std::nullopt);
  };
  rt.block_on([&]() -> base::Task<void> {
    co_await (udp_recv_loop(a.ms, a.stop) && udp_recv_loop(b.ms, b.stop) && relay_to(a, b) && relay_to(b, a) &&
              body());
  }());

  ASSERT_EQ(b.wg.size(), 2u);
  EXPECT_EQ(b.wg[0].second, first);
  EXPECT_EQ(b.wg[1].second, second);
  EXPECT_EQ(b.ms->relay_received.load(), 1u);
  EXPECT_EQ(b.ms->direct_received.load(), 1u);
  EXPECT_EQ(a.ms->direct_sent.load(), 1u);
  EXPECT_TRUE(log.contains("直連打通")) << log.text();
  auto path = meshsock_peer_path(*a.ms, b.node_public, std::chrono::steady_clock::now());
  ASSERT_TRUE(path);
  EXPECT_EQ(path->endpoint, b.ms->socket->local_address());
}

TEST(MeshSockLoopback, CancelEndsAnIdleIntakeLoop) {
  base::Runtime rt;
  LoopNode a(rt);
  rt.block_on([&]() -> base::Task<void> {
    auto cancel_soon = [&]() -> base::Task<void> {
      co_await base::sleep_for(20ms);
      a.stop.cancel();
    };
    EXPECT_TRUE(co_await base::with_timeout(5s, [&]() -> base::Task<void> {
      co_await (udp_recv_loop(a.ms, a.stop) && cancel_soon());
    }()));
  }());
}

TEST(MeshSockStun, CoturnAnswersWithOurAddress) {
  if (!test_support::have_program("turnserver")) GTEST_SKIP() << "coturn (turnserver) is not installed";
  auto coturn = test_support::FixtureProcess::start(
      {"/usr/bin/python3", PEMVO_SOURCE_DIR "/tests/fixtures/mesh/stun_server.py"});
  ASSERT_TRUE(coturn.ok()) << coturn.error().report();
  const SocketAddress server{base::IpAddress::v4(127, 0, 0, 1), (*coturn)->ready()["port"].get<std::uint16_t>()};

  base::Runtime rt;
  LoopNode a(rt);
  std::optional<SocketAddress> mapped;
  auto body = [&]() -> base::Task<void> {
    TxId tx{};
    base::OsRandom::instance().fill(tx);
    auto [slot, answer] = base::oneshot<SocketAddress>();
    stun_waiter_insert(*a.ms, tx, std::move(slot));
    const auto request = stun::binding_request(tx);
    // A UDP request may be lost: like any STUN client the test sends it
    // again, with the same transaction, until an answer comes. On a loaded
    // machine the server, though it has answered its fixture, has been seen
    // to stay silent to us for more than five seconds, so the wait is long.
    auto resend = [&]() -> base::Task<void> {
      for (int sent = 0; sent < 60; ++sent) {
        EXPECT_TRUE(a.ms->socket->try_send_to(server, request));
        co_await base::sleep_for(250ms);
      }
    };
    auto got = co_await base::select(answer.receive(), resend());
    stun_waiter_remove(*a.ms, tx);
    if (got.index() == 0) {
      if (auto& value = std::get<0>(got); value.has_value()) mapped = *value;
    }
    a.stop.cancel();
  };
  rt.block_on([&]() -> base::Task<void> { co_await (udp_recv_loop(a.ms, a.stop) && body()); }());
  ASSERT_TRUE(mapped);
  EXPECT_EQ(*mapped, a.ms->socket->local_address());
}

}  // namespace
}  // namespace pemvo::meshsock
