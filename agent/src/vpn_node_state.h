// The shared record of one running `vpn up`: the network map as last
// published, the data plane's pieces, the `vpn ping` waiters and the relay
// flag. The map loop publishes; the local channel, the packet tasks and the
// relay client read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "base/async.h"
#include "control/records.h"
#include "wg/meshsock.h"
#include "wg/netstack.h"
#include "wg/router.h"

namespace pemvo::agent {

// `vpn ping` requests waiting for their echo replies, by (ICMP identifier,
// sequence). The reply's arrival time goes through the slot.
class PingWaiters {
 public:
  using Arrival = std::chrono::steady_clock::time_point;
  using Key = std::pair<std::uint16_t, std::uint16_t>;

  void insert(Key key, base::OneshotSender<Arrival> slot);
  void remove(Key key);
  // Takes the waiter of `key` and hands it `arrival`; false when none waits.
  bool resolve(Key key, Arrival arrival);

 private:
  std::mutex mu_;
  std::map<Key, base::OneshotSender<Arrival>> waiting_;
};

struct NodeState {
  NodeState(std::shared_ptr<wg::WgRouter> router, control::MapResponse netmap, std::optional<wg::NetstackHandle> stack,
            std::shared_ptr<wg::MeshSock> meshsock, std::optional<std::uint16_t> peerapi_port);

  // A copy of the current network map (never a half-written one).
  control::MapResponse netmap() const;
  // Swaps in a new map; the lock is held for the swap only.
  void publish(control::MapResponse netmap);

  const std::shared_ptr<wg::WgRouter> router;
  const std::optional<wg::NetstackHandle> stack;
  const std::shared_ptr<wg::MeshSock> meshsock;
  const std::optional<std::uint16_t> peerapi_port;
  PingWaiters pings;
  std::atomic<bool> derp_connected{false};

 private:
  mutable std::shared_mutex map_mu_;
  control::MapResponse netmap_;
};

std::shared_ptr<NodeState> node_state_new(std::shared_ptr<wg::WgRouter> router, control::MapResponse netmap,
                                          std::optional<wg::NetstackHandle> stack,
                                          std::shared_ptr<wg::MeshSock> meshsock,
                                          std::optional<std::uint16_t> peerapi_port);

}  // namespace pemvo::agent
