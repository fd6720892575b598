// The running node as its local channel and its SOCKS5 proxy see it: the
// network map, the data plane's send path and statistics, the user-space
// stack's dials, the waiting pings and the Filedrop receiver. The node fills
// `NodeView` (DataPlaneView below joins the data-plane objects); tests give
// a fake.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/async.h"
#include "base/result.h"
#include "base/socket_address.h"
#include "control/records.h"
#include "netstack/netstack.h"
#include "wg/ip.h"
#include "wg/router.h"

namespace pemvo::meshsock {
class MeshSock;
}

namespace pemvo::vpn_node {

// `vpn ping`'s echo requests waiting for their replies, by (ICMP identifier,
// sequence). The inbound packet task delivers the arrival time.
class PingWaiters {
 public:
  using Arrival = std::chrono::steady_clock::time_point;

  // A fresh waiter for (id, seq); an older one under the same key is dropped.
  base::OneshotReceiver<Arrival> insert(uint16_t id, uint16_t seq);
  void remove(uint16_t id, uint16_t seq);
  // Hands `arrived` to the waiter and removes it; false when none waits.
  bool deliver(uint16_t id, uint16_t seq, Arrival arrived);
  // The inbound packet task's check of each packet: an ICMP echo reply that
  // a ping waits for is delivered (true); anything else is left alone.
  bool deliver_reply(std::span<const uint8_t> packet, Arrival arrived);

 private:
  std::mutex mu_;
  std::map<std::pair<uint16_t, uint16_t>, base::OneshotSender<Arrival>> waiters_;
};

// What the status report's data layer shows of the relay and direct paths.
struct MeshCounters {
  uint16_t udp_port = 0;  // 0 when the socket's port cannot be read
  uint64_t direct_sent = 0;
  uint64_t direct_received = 0;
  uint64_t relay_sent = 0;
  uint64_t relay_received = 0;
};

// The Filedrop receiver as the report and `file_dir` see it.
struct FiledropFacts {
  std::filesystem::path folder;
  uint16_t peerapi_port = 0;
  size_t waiting_files = 0;
};

class NodeView {
 public:
  virtual ~NodeView() = default;

  // The latest network map; null before the first.
  virtual std::shared_ptr<const control::MapResponse> network_map() const = 0;
  // The node's own VPN addresses as the router holds them, in map order.
  virtual std::vector<wg::IpAddr> own_addresses() const = 0;
  // Whether some peer's allowed addresses hold `addr`.
  virtual bool has_peer_for(const wg::IpAddr& addr) const = 0;
  // Hands one IP packet to the data plane's outbound path.
  virtual base::Status send_packet(std::span<const uint8_t> packet) = 0;
  virtual PingWaiters& ping_waiters() = 0;

  // Without the virtual adapter the node has a user-space TCP/IP stack.
  virtual bool has_user_stack() const = 0;
  // A TCP connection through the user-space stack.
  virtual base::Task<base::Result<netstack::NetstackStream>> stack_connect(base::SocketAddress remote) = 0;

  virtual bool derp_connected() const = 0;
  // Absent when the node has no path selection.
  virtual std::optional<MeshCounters> mesh_counters() const = 0;
  // The direct endpoint of the peer with `node_key`, when one is confirmed.
  virtual std::optional<base::SocketAddress> direct_path(const control::KeyBytes& node_key) const = 0;
  virtual std::vector<wg::PeerStats> peer_stats() const = 0;
  // Absent with --no-filedrop.
  virtual std::optional<FiledropFacts> filedrop() const = 0;
};

// NodeView over the node's data-plane objects. The node keeps the map
// current with set_network_map and the relay state with derp_flag().
class DataPlaneView final : public NodeView {
 public:
  using FiledropSource = std::function<std::optional<FiledropFacts>()>;

  DataPlaneView(std::shared_ptr<wg::WgRouter> router, std::shared_ptr<meshsock::MeshSock> mesh,
                std::optional<netstack::NetstackHandle> stack, FiledropSource filedrop = {});

  void set_network_map(std::shared_ptr<const control::MapResponse> map);
  std::atomic<bool>& derp_flag() { return derp_connected_; }

  std::shared_ptr<const control::MapResponse> network_map() const override;
  std::vector<wg::IpAddr> own_addresses() const override;
  bool has_peer_for(const wg::IpAddr& addr) const override;
  base::Status send_packet(std::span<const uint8_t> packet) override;
  PingWaiters& ping_waiters() override { return pings_; }
  bool has_user_stack() const override { return stack_.has_value(); }
  base::Task<base::Result<netstack::NetstackStream>> stack_connect(base::SocketAddress remote) override;
  bool derp_connected() const override { return derp_connected_.load(); }
  std::optional<MeshCounters> mesh_counters() const override;
  std::optional<base::SocketAddress> direct_path(const control::KeyBytes& node_key) const override;
  std::vector<wg::PeerStats> peer_stats() const override;
  std::optional<FiledropFacts> filedrop() const override;

 private:
  std::shared_ptr<wg::WgRouter> router_;
  std::shared_ptr<meshsock::MeshSock> mesh_;
  std::optional<netstack::NetstackHandle> stack_;
  FiledropSource filedrop_;
  mutable std::mutex map_mu_;
  std::shared_ptr<const control::MapResponse> map_;
  std::atomic<bool> derp_connected_{false};
  PingWaiters pings_;
};

}  // namespace pemvo::vpn_node
