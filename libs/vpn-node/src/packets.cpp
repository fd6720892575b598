#include "vpn_node/packets.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/cancel_async.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/random.h"
#include "stun/stun.h"
#include "vpn_node/tasks.h"
#include "wg/packet.h"

namespace pemvo::vpn_node {

namespace {

namespace asio = boost::asio;

// Only the route towards it matters: connecting a UDP socket sends nothing.
const asio::ip::udp::endpoint kProbeDestination(asio::ip::make_address_v4("192.0.2.1"), 80);

std::optional<base::IpAddress> local_route_address(const asio::any_io_executor& executor) {
  boost::system::error_code ec;
  asio::ip::udp::socket probe(executor);
  probe.open(asio::ip::udp::v4(), ec);
  if (ec) return std::nullopt;
  probe.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) return std::nullopt;
  probe.connect(kProbeDestination, ec);
  if (ec) return std::nullopt;
  const auto local = probe.local_endpoint(ec);
  if (ec || !local.address().is_v4() || local.address().is_unspecified()) return std::nullopt;
  const auto b = local.address().to_v4().to_bytes();
  return base::IpAddress::v4(b[0], b[1], b[2], b[3]);
}

base::Task<std::optional<base::SocketAddress>> ask_stun(std::shared_ptr<meshsock::MeshSock> ms,
                                                        base::SocketAddress server, std::chrono::milliseconds wait) {
  stun::TransactionId id{};
  base::OsRandom::instance().fill(id);
  auto [slot, answer] = base::oneshot<base::SocketAddress>();
  meshsock::stun_waiter_insert(*ms, id, std::move(slot));
  const auto request = stun::binding_request(id);
  ms->socket->try_send_to(server, request);  // a failed send ends by the wait
  auto receiving = answer.receive();
  auto got = co_await base::with_timeout(wait, std::move(receiving));
  meshsock::stun_waiter_remove(*ms, id);
  if (got && *got) co_return std::move(**got);
  co_return std::nullopt;
}

// Packets handled in a row before a packet task lets others run.
constexpr int kBurst = 64;

// Ends a packet task's waits once its token is cancelled, from whatever
// thread cancels it: the signal its waits are bound to is emitted on the
// task's own strand, as they run. Cheaper than racing every wait against
// the token, whose losing side costs an exception each time.
class StopSignal {
 public:
  StopSignal(asio::any_io_executor strand, const base::CancelToken& token) : state_(std::make_shared<State>()) {
    registration_ = token.on_cancel([state = state_, strand = std::move(strand)] {
      state->stopped = true;
      asio::post(strand, [state] { state->signal.emit(asio::cancellation_type::all); });
    });
  }
  // Checked before each wait: covers a cancellation before the wait began.
  bool stopped() const { return state_->stopped; }
  asio::cancellation_slot slot() { return state_->signal.slot(); }

 private:
  struct State {
    std::atomic<bool> stopped{false};
    asio::cancellation_signal signal;
  };
  std::shared_ptr<State> state_;
  base::CancelToken::Registration registration_;
};

base::Task<void> yield_now() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace

bool resolve_ping_reply(PingWaiters& pings, std::span<const std::uint8_t> packet) {
  const auto reply = wg::parse_icmp_echo_reply(packet);
  if (!reply) return false;
  pings.deliver(reply->identifier, reply->sequence, base::SystemClock::instance().steady_now());
  return true;
}

void deliver_to_netstack(NodeState& node, std::vector<std::uint8_t> packet, const wg::Key32& from) {
  if (resolve_ping_reply(node.view->ping_waiters(), packet)) return;
  if (node.stack) {
    // The key's first bytes tell peers apart well enough for a fair share.
    netstack::StackPeer peer = 0;
    std::memcpy(&peer, from.data(), sizeof peer);
    netstack::netstack_inject_packet(*node.stack, std::move(packet), peer);
    return;
  }
  if (auto info = wg::parse_packet_info(packet)) {
    PEMVO_DEBUG("pemvo_agent::vpn_ipc", "收到封包（沒有虛擬網卡也沒開 netstack，丟掉）", {"src", wg::to_string(info->src)},
                {"dst", wg::to_string(info->dst)}, {"proto", info->protocol}, {"port", info->dst_port});
  }
}

bool for_the_stack(const NodeState& node, std::span<const std::uint8_t> packet) {
  const auto info = wg::parse_packet_info(packet);
  if (!info) return false;
  if (info->protocol == wg::kProtoTcp && node.peerapi_port && info->dst_port == *node.peerapi_port) return true;
  return node.stack && netstack::netstack_owns_flow(*node.stack, packet);
}

base::Task<void> inbound_dispatch_task(base::CancelToken token, base::Receiver<wg::InboundItem> inbound,
                                       std::shared_ptr<NodeState> node, std::optional<AdapterEnd> adapter) {
  if (adapter) adapter->non_blocking(true);
  // This task is the channel's only receiver: closing it ends the wait.
  const auto stop_receiving = token.on_cancel([receiver = inbound]() mutable { receiver.close(); });
  for (int burst = 0;; ++burst) {
    if (burst == kBurst) {
      burst = 0;
      co_await yield_now();
    }
    if (token.is_cancelled()) co_return;
    auto item = co_await inbound.receive();
    if (!item || token.is_cancelled()) co_return;
    auto& [from, packet] = *item;
    if (!adapter) {
      deliver_to_netstack(*node, std::move(packet), from);
      continue;
    }
    const bool stack_owns = for_the_stack(*node, packet);
    if (resolve_ping_reply(node->view->ping_waiters(), packet)) continue;
    if (stack_owns) {
      deliver_to_netstack(*node, std::move(packet), from);
      continue;
    }
    // The adapter nearly always takes a packet at once; only when it
    // cannot does the write wait, beside the token.
    boost::system::error_code ec;
    adapter->write_some(asio::buffer(packet), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto writing = adapter->async_write_some(asio::buffer(packet), asio::as_tuple(asio::use_awaitable));
      auto stop = base::wait_cancelled(token);
      auto wrote = co_await base::select(std::move(writing), std::move(stop));
      if (wrote.index() == 1) co_return;
      ec = std::get<0>(std::get<0>(wrote));
    }
    if (ec) {
      PEMVO_ERROR("pemvo_agent::vpn", "TUN 寫入失敗", {"error", ec.message()});
      token.cancel();
      co_return;
    }
  }
}

base::Task<void> tun_read_task(AdapterEnd adapter, std::shared_ptr<wg::WgRouter> router, base::CancelToken token) {
  // The adapter is read without waiting while it holds packets; only an
  // empty adapter costs a wait, with the token beside it. After kBurst
  // packets in a row the task lets others run.
  std::vector<std::uint8_t> buffer(65536);
  adapter.non_blocking(true);
  StopSignal stop(co_await asio::this_coro::executor, token);
  for (int burst = 0;; ++burst) {
    if (stop.stopped()) co_return;
    if (burst == kBurst) {
      burst = 0;
      co_await yield_now();
    }
    boost::system::error_code ec;
    std::size_t n = adapter.read_some(asio::buffer(buffer), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      if (stop.stopped()) co_return;
      std::tie(ec, n) = co_await adapter.async_read_some(
          asio::buffer(buffer), asio::bind_cancellation_slot(stop.slot(), asio::as_tuple(asio::use_awaitable)));
      if (stop.stopped()) co_return;
      burst = 0;
    }
    if (ec) {
      PEMVO_ERROR("pemvo_agent::vpn", "TUN 讀取失敗", {"error", ec.message()});
      token.cancel();
      co_return;
    }
    auto sent = wg::send_outbound_packet(*router, std::span(buffer.data(), n));
    if (!sent.ok()) PEMVO_DEBUG("pemvo_agent::vpn", "TUN 封包未送出", {"error", sent.error()});
  }
}

std::string endpoints_text(const Endpoints& endpoints) {
  std::string out;
  for (const auto& e : endpoints) {
    if (!out.empty()) out += ", ";
    out += base::format_socket_address(e);
  }
  return out;
}

base::Task<Endpoints> discover_endpoints(std::shared_ptr<meshsock::MeshSock> ms,
                                         std::optional<base::SocketAddress> stun, VpnTiming timing) {
  Endpoints list;
  const std::uint16_t port = ms->socket->local_address().port;
  if (auto ip = local_route_address(co_await asio::this_coro::executor)) list.push_back({*ip, port});
  if (stun) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto asking = ask_stun(ms, *stun, timing.stun_answer);
      auto mapped = co_await std::move(asking);
      if (!mapped) continue;
      if (std::find(list.begin(), list.end(), *mapped) == list.end()) list.push_back(*mapped);
      break;
    }
  }
  co_return list;
}

base::Task<void> endpoint_discovery_task(std::optional<base::SocketAddress> stun, base::Sender<Endpoints> lists,
                                         std::shared_ptr<meshsock::MeshSock> meshsock, base::CancelToken token,
                                         VpnTiming timing) {
  Endpoints last;
  for (;;) {
    auto passing = discover_endpoints(meshsock, stun, timing);
    Endpoints found = co_await std::move(passing);
    if (found != last) {
      PEMVO_INFO("pemvo_agent::vpn", "直連端點", {"endpoints", endpoints_text(found)});
      meshsock::meshsock_set_endpoints(*meshsock, found);
      co_await lists.send(found);  // a closed channel drops it
      last = std::move(found);
    }
    if (co_await cancelled_within(timing.discovery_period, token)) co_return;
  }
}

}  // namespace pemvo::vpn_node
