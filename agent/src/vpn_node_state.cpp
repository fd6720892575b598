/*
 * Holds what a running node's tasks share, under two separate locks: a mutex for the ping waiters
 * and a reader-writer lock for the network map. A ping registers a one-shot sender, which a
 * matching reply or a removal takes out again. Map readers get their own copy, so a later publish
 * cannot change what they hold.
 */
#include "vpn_node_state.h"

namespace pemvo::agent {

void PingWaiters::insert(Key key, base::OneshotSender<Arrival> slot) {
  std::lock_guard lock(mu_);
  // A second insert under the same key replaces the earlier sender.
  waiting_.insert_or_assign(key, std::move(slot));
}

void PingWaiters::remove(Key key) {
  // Declared before the lock, so it is destroyed after the unlock and the sender's destructor runs
  // outside the mutex.
  std::optional<base::OneshotSender<Arrival>> gone;
  std::lock_guard lock(mu_);
  auto it = waiting_.find(key);
  if (it == waiting_.end()) return;
  gone.emplace(std::move(it->second));
  waiting_.erase(it);
}

bool PingWaiters::resolve(Key key, Arrival arrival) {
  std::lock_guard lock(mu_);
  auto it = waiting_.find(key);
  if (it == waiting_.end()) return false;
  it->second.send(arrival);  // a waiter that went meanwhile is fine
  // Each waiter is used once, so a duplicate reply finds nothing and returns false.
  waiting_.erase(it);
  return true;
}

NodeState::NodeState(std::shared_ptr<wg::WgRouter> r, control::MapResponse netmap,
                     std::optional<wg::NetstackHandle> s, std::shared_ptr<wg::MeshSock> ms,
                     std::optional<std::uint16_t> port)
    : router(std::move(r)), stack(std::move(s)), meshsock(std::move(ms)), peerapi_port(port), netmap_(std::move(netmap)) {}

control::MapResponse NodeState::netmap() const {
  std::shared_lock lock(map_mu_);
  return netmap_;
}

void NodeState::publish(control::MapResponse netmap) {
  std::unique_lock lock(map_mu_);
  std::swap(netmap_, netmap);
  lock.unlock();
  // The old map is freed outside the lock.
}

std::shared_ptr<NodeState> node_state_new(std::shared_ptr<wg::WgRouter> router, control::MapResponse netmap,
                                          std::optional<wg::NetstackHandle> stack,
                                          std::shared_ptr<wg::MeshSock> meshsock,
                                          std::optional<std::uint16_t> peerapi_port) {
  return std::make_shared<NodeState>(std::move(router), std::move(netmap), std::move(stack), std::move(meshsock),
                                     peerapi_port);
}

}  // namespace pemvo::agent
