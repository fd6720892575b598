/*
 * Gives the local side one place to look at and use the running data plane, and matches ping
 * replies to those waiting for them. Calls on the view go to the router, the mesh socket or the
 * netstack; the network map is a shared pointer swapped under a lock, so a reader keeps its
 * snapshot when a newer map arrives. The router must be present, while the mesh socket, the stack
 * and the file drop source may be absent.
 */
#include "vpn_node/ipc_node.h"

#include "meshsock/meshsock.h"
#include "wg/packet.h"

namespace pemvo::vpn_node {

base::OneshotReceiver<PingWaiters::Arrival> PingWaiters::insert(uint16_t id, uint16_t seq) {
  auto [tx, rx] = base::oneshot<Arrival>();
  std::lock_guard lk(mu_);
  // A second waiter for the same pair replaces the first, whose sender is destroyed, so that one
  // can no longer be answered.
  waiters_.insert_or_assign({id, seq}, std::move(tx));
  return std::move(rx);
}

void PingWaiters::remove(uint16_t id, uint16_t seq) {
  // Declared before the lock so that it is destroyed after the unlock; whatever dropping a sender
  // sets off at its receiver then runs without the mutex held.
  std::optional<base::OneshotSender<Arrival>> gone;
  std::lock_guard lk(mu_);
  auto it = waiters_.find({id, seq});
  if (it == waiters_.end()) return;
  gone.emplace(std::move(it->second));
  waiters_.erase(it);
}

// Taking the waiter out under the lock means one reply at most reaches it; a duplicate finds no
// entry and gets false. Sending happens after the unlock, so the receiver's wake-up cannot meet a
// held mutex.
bool PingWaiters::deliver(uint16_t id, uint16_t seq, Arrival arrived) {
  std::optional<base::OneshotSender<Arrival>> waiter;
  {
    std::lock_guard lk(mu_);
    auto it = waiters_.find({id, seq});
    if (it == waiters_.end()) return false;
    waiter.emplace(std::move(it->second));
    waiters_.erase(it);
  }
  return waiter->send(arrived);
}

// False for a packet that does not parse as an echo reply as well as for a reply that has no
// waiter.
bool PingWaiters::deliver_reply(std::span<const uint8_t> packet, Arrival arrived) {
  const auto reply = wg::parse_icmp_echo_reply(packet);
  return reply && deliver(reply->identifier, reply->sequence, arrived);
}

DataPlaneView::DataPlaneView(std::shared_ptr<wg::WgRouter> router, std::shared_ptr<meshsock::MeshSock> mesh,
                             std::optional<netstack::NetstackHandle> stack, FiledropSource filedrop)
    : router_(std::move(router)), mesh_(std::move(mesh)), stack_(std::move(stack)), filedrop_(std::move(filedrop)) {}

void DataPlaneView::set_network_map(std::shared_ptr<const control::MapResponse> map) {
  std::lock_guard lk(map_mu_);
  map_ = std::move(map);
}

std::shared_ptr<const control::MapResponse> DataPlaneView::network_map() const {
  std::lock_guard lk(map_mu_);
  return map_;
}

std::vector<wg::IpAddr> DataPlaneView::own_addresses() const { return wg::router_own_addresses(*router_); }

bool DataPlaneView::has_peer_for(const wg::IpAddr& addr) const { return wg::router_has_peer_for(*router_, addr); }

base::Status DataPlaneView::send_packet(std::span<const uint8_t> packet) {
  return wg::send_outbound_packet(*router_, packet);
}

base::Task<base::Result<netstack::NetstackStream>> DataPlaneView::stack_connect(base::SocketAddress remote) {
  if (!stack_) co_return base::Error("VPN 已關閉");
  co_return co_await netstack::netstack_connect(*stack_, remote);
}

std::optional<MeshCounters> DataPlaneView::mesh_counters() const {
  if (!mesh_) return std::nullopt;
  MeshCounters c;
  // Port 0 stands for a mesh without a socket. The counters are loaded one after another, so under
  // traffic they need not belong to the same instant.
  c.udp_port = mesh_->socket ? mesh_->socket->local_address().port : 0;
  c.direct_sent = mesh_->direct_sent.load();
  c.direct_received = mesh_->direct_received.load();
  c.relay_sent = mesh_->relay_sent.load();
  c.relay_received = mesh_->relay_received.load();
  return c;
}

std::optional<base::SocketAddress> DataPlaneView::direct_path(const control::KeyBytes& node_key) const {
  if (!mesh_) return std::nullopt;
  auto path = meshsock::meshsock_peer_path(*mesh_, node_key, router_->clock.steady_now());
  if (!path) return std::nullopt;
  return path->endpoint;
}

std::vector<wg::PeerStats> DataPlaneView::peer_stats() const { return wg::router_peer_stats(*router_); }

std::optional<FiledropFacts> DataPlaneView::filedrop() const {
  if (!filedrop_) return std::nullopt;
  return filedrop_();
}

}  // namespace pemvo::vpn_node
