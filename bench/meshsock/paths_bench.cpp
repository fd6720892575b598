// The UDP side of the path selection against bare system calls, measured
// in the same run on loopback with 1,280-byte datagrams.
//
//   wg_paths_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//
// SendToPeer reports `vs_sendto`: send_to_peer on a fresh direct path over
// a bare non-blocking sendto loop over the same datagrams, the anchor (goal
// ≥ 0.9), and
// `allocations_per_send` (goal 0). SendBatch reports `vs_sendto`:
// send_batch_to_peers with 64 datagrams waiting at a time over the same bare
// sendto loop, one call per datagram (goal ≥ 1.5). RecvLoop reports
// `vs_recvfrom`: udp_recv_loop handing datagrams from a known endpoint to a
// counter, over a bare recvfrom loop draining the same number from a socket
// of the same kind (goal ≥ 0.7). CallMeMaybeFlood reports what a peer
// sending 32 fresh endpoints per message leaves behind (goal ≤ 16 each).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>

#include "derp/box.h"
#include "meshsock/meshsock.h"
#include "meshsock/udp_socket.h"

#include "../support/counting_heap.h"
#include "../support/ratio_reporter.h"

namespace {

using namespace pemvo;
using namespace pemvo::wg;
using namespace pemvo::meshsock;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kDatagram = 1280;
constexpr int kBatch = 48;  // fits a default receive buffer

Key32 key_of(std::uint8_t seed) {
  Key32 k{};
  k.fill(seed);
  return k;
}

sockaddr_in to_sockaddr(const SocketAddress& a) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = htons(a.port);
  std::memcpy(&s.sin_addr, a.ip.octets.data(), 4);
  return s;
}

SocketAddress bound_address(int fd) {
  sockaddr_in s{};
  socklen_t len = sizeof s;
  getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
  SocketAddress a;
  std::memcpy(a.ip.octets.data(), &s.sin_addr, 4);
  a.port = ntohs(s.sin_port);
  return a;
}

int loopback_socket(bool non_blocking) {
  const int fd = socket(AF_INET, SOCK_DGRAM | (non_blocking ? SOCK_NONBLOCK : 0), 0);
  sockaddr_in s = to_sockaddr({base::IpAddress::v4(127, 0, 0, 1), 0});
  bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof s);
  return fd;
}

// Each iteration times a round of the bare calls and a round of ours back
// to back, so that a load change on the machine hits both alike.

// A node with one peer on a fresh direct path to a loopback sink that is
// never read (the kernel drops what does not fit), and a bare socket for
// the anchor.
struct DirectPeer {
  boost::asio::io_context ctx;
  const int sink = loopback_socket(true);
  const SocketAddress sink_addr = bound_address(sink);
  const sockaddr_in dst = to_sockaddr(sink_addr);
  const int bare = loopback_socket(true);
  std::shared_ptr<MeshSock> ms;
  control::Node peer;
  const Clock::time_point now = Clock::now();

  DirectPeer() {
    auto sock = udp_socket_bind(ctx.get_executor(), {base::IpAddress::v4(127, 0, 0, 1), 0});
    ms = meshsock_new([](const Key32&, std::span<const std::uint8_t>, std::span<const std::uint8_t>) {}, key_of(1), key_of(2),
                      std::move(sock).value());
    peer.key.bytes = key_of(3);
    peer.disco_key.bytes = derp::public_key_of(key_of(4));
    peer.endpoints = {sink_addr};
    meshsock_apply_netmap(*ms, {peer});
    ms->peers.at(peer.key.bytes).direct = DirectPath{now, sink_addr, std::chrono::milliseconds(1)};
  }
  ~DirectPeer() {
    close(sink);
    close(bare);
  }
  void bare_send(const Bytes& x) const {
    benchmark::DoNotOptimize(sendto(bare, x.data(), x.size(), 0, reinterpret_cast<const sockaddr*>(&dst), sizeof dst));
  }
};

void SendToPeer(benchmark::State& state) {
  constexpr int kRound = 256;
  DirectPeer p;
  auto& ms = p.ms;
  const auto& peer = p.peer;
  const auto now = p.now;
  const Bytes d(kDatagram, 0x5A);
  double anchor = 0, ours = 0;
  // The datagrams exist before the send, as the router's do.
  std::vector<Bytes> datagrams(kRound);
  const auto allocations_before = g_allocations.load();
  for (auto _ : state) {
    for (auto& x : datagrams) x = d;
    // The anchor sends the same buffers, so both copy from the same memory.
    auto t0 = Clock::now();
    for (const auto& x : datagrams) p.bare_send(x);
    auto t1 = Clock::now();
    g_counting = true;
    for (const auto& x : datagrams) send_to_peer(*ms, peer.key.bytes, x, now);
    g_counting = false;
    auto t2 = Clock::now();
    anchor += std::chrono::duration<double>(t1 - t0).count();
    ours += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
  }
  state.counters["vs_sendto"] = anchor / ours;
  state.counters["sends_per_s"] = static_cast<double>(state.iterations()) * kRound / ours;
  state.counters["allocations_per_send"] =
      static_cast<double>(g_allocations.load() - allocations_before) / (static_cast<double>(state.iterations()) * kRound);
}
BENCHMARK(SendToPeer)->UseManualTime();

// 64 datagrams waiting at a time, as the node's send task takes them.
void SendBatch(benchmark::State& state) {
  constexpr int kRound = 256;
  DirectPeer p;
  auto& ms = p.ms;
  const auto now = p.now;
  const Bytes d(kDatagram, 0x5A);
  std::vector<std::pair<Key32, Bytes>> items(kRound, {p.peer.key.bytes, d});
  double anchor = 0, ours = 0;
  const auto sent_before = ms->direct_sent.load();
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (const auto& item : items) p.bare_send(item.second);
    auto t1 = Clock::now();
    for (int i = 0; i < kRound; i += 64) send_batch_to_peers(*ms, std::span(items).subspan(i, 64), now);
    auto t2 = Clock::now();
    anchor += std::chrono::duration<double>(t1 - t0).count();
    ours += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
  }
  state.counters["vs_sendto"] = anchor / ours;
  state.counters["sent_fraction"] =
      static_cast<double>(ms->direct_sent.load() - sent_before) / (static_cast<double>(state.iterations()) * kRound);
}
BENCHMARK(SendBatch)->UseManualTime();

void RecvLoop(benchmark::State& state) {
  boost::asio::io_context ctx;
  auto sock = udp_socket_bind(ctx.get_executor(), {base::IpAddress::v4(127, 0, 0, 1), 0});
  std::uint64_t handed = 0;
  auto ms = meshsock_new([&](const Key32&, std::span<const std::uint8_t>, std::span<const std::uint8_t>) { ++handed; }, key_of(1), key_of(2),
                         std::move(sock).value());
  const int tx = loopback_socket(true);
  ms->peer_by_endpoint[bound_address(tx)] = key_of(3);
  const sockaddr_in ours_dst = to_sockaddr(ms->socket->local_address());
  const int bare = loopback_socket(false);
  const sockaddr_in bare_dst = to_sockaddr(bound_address(bare));
  base::CancelToken stop;
  boost::asio::co_spawn(ctx, udp_recv_loop(ms, stop), boost::asio::detached);
  const Bytes d(kDatagram, 1);
  Bytes buf(65536);
  auto fill = [&](const sockaddr_in& to) {
    for (int i = 0; i < kBatch; ++i) sendto(tx, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  };
  double anchor = 0, ours = 0;
  for (auto _ : state) {
    fill(bare_dst);
    auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      benchmark::DoNotOptimize(recvfrom(bare, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len));
    }
    auto t1 = Clock::now();
    fill(ours_dst);
    const std::uint64_t target = handed + kBatch;
    auto t2 = Clock::now();
    while (handed < target) ctx.run_one();
    auto t3 = Clock::now();
    anchor += std::chrono::duration<double>(t1 - t0).count();
    ours += std::chrono::duration<double>(t3 - t2).count();
    state.SetIterationTime(std::chrono::duration<double>(t3 - t2).count());
  }
  state.counters["vs_recvfrom"] = anchor / ours;
  state.counters["datagrams_per_s"] = static_cast<double>(state.iterations()) * kBatch / ours;
  stop.cancel();
  ctx.run_for(std::chrono::milliseconds(100));
  close(tx);
  close(bare);
}
BENCHMARK(RecvLoop)->UseManualTime();

// A peer floods CallMeMaybe messages of 32 fresh endpoints each.
void CallMeMaybeFlood(benchmark::State& state) {
  class NullSocket final : public DatagramSocket {
   public:
    bool try_send_to(const SocketAddress&, std::span<const std::uint8_t>) override { return true; }
    base::Task<base::Result<std::pair<std::size_t, SocketAddress>>> receive_from(std::span<std::uint8_t>) override {
      co_return base::Error("none");
    }
    SocketAddress local_address() const override { return {}; }
  };
  auto noop = [](const Key32&, std::span<const std::uint8_t>, std::span<const std::uint8_t>) {};
  auto self = meshsock_new(noop, key_of(1), key_of(2), std::make_shared<NullSocket>());
  auto peer = meshsock_new(noop, key_of(3), key_of(4), std::make_shared<NullSocket>());
  control::Node to_peer, to_self;
  to_peer.key.bytes = peer->node_public;
  to_peer.disco_key.bytes = peer->disco_public;
  to_self.key.bytes = self->node_public;
  to_self.disco_key.bytes = self->disco_public;
  meshsock_apply_netmap(*self, {to_peer});
  meshsock_apply_netmap(*peer, {to_self});
  std::uint32_t next = 0;
  const auto now = Clock::now();
  for (auto _ : state) {
    Bytes plain = {kDiscoCallMeMaybe, 0};
    for (int i = 0; i < 32; ++i, ++next) {
      const auto w = endpoint_to_wire({base::IpAddress::v4(100, static_cast<std::uint8_t>(next >> 16),
                                                           static_cast<std::uint8_t>(next >> 8),
                                                           static_cast<std::uint8_t>(next)),
                                       static_cast<std::uint16_t>(1 + next % 60000)});
      plain.insert(plain.end(), w.begin(), w.end());
    }
    auto msg = seal_disco_message(*peer, self->node_public, plain);
    // Over UDP from a fresh source each time, so peer_by_endpoint is pressed too.
    Bytes ping = {kDiscoPing, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    handle_udp_datagram(*self, *msg, {base::IpAddress::v4(198, 18, 0, 1), static_cast<std::uint16_t>(1 + next % 60000)},
                        now);
    handle_udp_datagram(*self, *seal_disco_message(*peer, self->node_public, ping),
                        {base::IpAddress::v4(198, 19, 0, 1), static_cast<std::uint16_t>(1 + next % 60000)}, now);
    std::lock_guard lock(self->state_mu);
    self->pending_pings.clear();  // swept after 5 s in a real run
  }
  std::lock_guard lock(self->state_mu);
  const auto& p = self->peers.at(peer->node_public);
  state.counters["learned_endpoints"] = static_cast<double>(p.learned_endpoints.size());
  state.counters["endpoints"] = static_cast<double>(p.endpoints.size());
  state.counters["peer_by_endpoint"] = static_cast<double>(self->peer_by_endpoint.size());
}
BENCHMARK(CallMeMaybeFlood)->Iterations(10000);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  pemvo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  using R = pemvo::bench::RatioReporter;
  std::printf("send_to_peer / bare sendto: %s (goal >= 0.9), allocations per send %s\n",
              R::text(reporter.counter("SendToPeer", "vs_sendto")).c_str(),
              R::text(reporter.counter("SendToPeer", "allocations_per_send")).c_str());
  std::printf("send_batch_to_peers (64 waiting) / bare sendto: %s (goal >= 1.5)\n",
              R::text(reporter.counter("SendBatch", "vs_sendto")).c_str());
  std::printf("udp_recv_loop / bare recvfrom: %s (goal >= 0.7)\n",
              R::text(reporter.counter("RecvLoop", "vs_recvfrom")).c_str());
  benchmark::Shutdown();
  return 0;
}
