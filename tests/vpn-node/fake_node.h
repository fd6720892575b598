// A running node as the local channel and the SOCKS5 proxy see it, made of
// plain fields the tests set: a network map, echo replies on demand, and
// user-space stack connections whose far ends the test holds.
#pragma once

#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "base/cancel.h"
#include "platform/local_channel.h"
#include "vpn_node/instance.h"
#include "vpn_node/ipc_server.h"

#include "control/records.h"
#include "vpn_node/ipc_node.h"
#include "wg/packet.h"

namespace pemvo::vpn_node::testing {

// The far end of one stack connection: what the near side wrote, and a way
// to send it bytes.
struct FarEnd {
  base::SocketAddress remote;
  base::Receiver<netstack::StreamChunk> written;
  base::Sender<netstack::StreamChunk> reply;
};

class FakeNode final : public NodeView {
 public:
  enum class Echo { answer, silent, fail };

  std::shared_ptr<const control::MapResponse> map;
  std::vector<wg::IpAddr> own;
  Echo echo = Echo::answer;
  std::atomic<int> echo_requests{0};
  bool stack = true;
  std::optional<base::Error> dial_error;
  bool derp = true;
  std::optional<MeshCounters> mesh;
  std::map<control::KeyBytes, base::SocketAddress> direct;
  std::vector<wg::PeerStats> stats;
  std::optional<FiledropFacts> drop;

  std::shared_ptr<const control::MapResponse> network_map() const override { return map; }
  std::vector<wg::IpAddr> own_addresses() const override { return own; }
  bool has_peer_for(const wg::IpAddr& addr) const override {
    if (!map) return false;
    for (const auto& p : map->peers) {
      for (const auto& text : p.allowed_ips) {
        auto prefix = wg::parse_ip_prefix(text);
        if (prefix && prefix->contains(addr)) return true;
      }
    }
    return false;
  }
  base::Status send_packet(std::span<const uint8_t> packet) override {
    ++echo_requests;
    if (echo == Echo::fail) return base::Error("送不出去");
    if (echo == Echo::answer) {
      // What the peer would send back, as the inbound task sees it.
      auto reply = wg::build_icmp_echo_reply(packet);
      if (reply) pings_.deliver_reply(*reply, std::chrono::steady_clock::now());
    }
    return base::ok_status();
  }
  PingWaiters& ping_waiters() override { return pings_; }
  bool has_user_stack() const override { return stack; }
  base::Task<base::Result<netstack::NetstackStream>> stack_connect(base::SocketAddress remote) override {
    if (dial_error) co_return *dial_error;
    auto [to_far, written] = base::channel<netstack::StreamChunk>(64);
    auto [reply, from_far] = base::channel<netstack::StreamChunk>(64);
    netstack::NetstackStream s;
    s.peer_addr = remote;
    s.read_rx.emplace(std::move(from_far));
    s.write_tx.emplace(std::move(to_far));
    s.poke = std::make_shared<base::Notify>();
    {
      std::lock_guard lk(mu_);
      far_ends_.push_back(FarEnd{remote, std::move(written), std::move(reply)});
    }
    co_return s;
  }
  // The far end of the oldest connection not yet taken.
  std::optional<FarEnd> take_far_end() {
    std::lock_guard lk(mu_);
    if (far_ends_.empty()) return std::nullopt;
    FarEnd f = std::move(far_ends_.front());
    far_ends_.pop_front();
    return f;
  }
  bool derp_connected() const override { return derp; }
  std::optional<MeshCounters> mesh_counters() const override { return mesh; }
  std::optional<base::SocketAddress> direct_path(const control::KeyBytes& key) const override {
    auto it = direct.find(key);
    if (it == direct.end()) return std::nullopt;
    return it->second;
  }
  std::vector<wg::PeerStats> peer_stats() const override { return stats; }
  std::optional<FiledropFacts> filedrop() const override { return drop; }

 private:
  PingWaiters pings_;
  std::mutex mu_;
  std::deque<FarEnd> far_ends_;
};

// A peer record with the fields the channel and the report read.
inline control::Node peer_node(std::string name, std::vector<std::string> addresses,
                               std::vector<std::string> allowed = {}) {
  control::Node n;
  n.name = std::move(name);
  n.addresses = std::move(addresses);
  n.allowed_ips = allowed.empty() ? n.addresses : std::move(allowed);
  return n;
}

// The channel server of a node, on a run time of two threads, listening
// once the constructor returns (or `ok()` is false).
class ServedNode {
 public:
  ServedNode(Path key, std::shared_ptr<NodeView> node, IpcServerTiming timing) : key_(std::move(key)) {
    auto bound = claim_vpn_channel(key_);
    if (!bound.ok()) return;
    thread_ = std::thread([this, b = std::move(*bound), node = std::move(node), timing]() mutable {
      base::Runtime rt(2);
      result_ = rt.block_on(ipc_serve(std::move(b), std::move(node), token_, timing));
    });
    // Listening starts on the server's thread; until then clients are refused.
    for (int i = 0; i < 4000 && !ok_; ++i) {
      auto c = platform::connect_local_channel(*vpn_channel_path(key_));
      if (c.kind == platform::LocalChannelConnect::Kind::connected) {
        ::close(c.fd);
        ok_ = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }
  ~ServedNode() { stop(); }
  // Cancels the server and gives its result.
  const base::Status& stop() {
    token_.cancel();
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  bool ok() const { return ok_; }
  const Path& key() const { return key_; }

 private:
  Path key_;
  bool ok_ = false;
  base::CancelToken token_;
  base::Status result_;
  std::thread thread_;
};

}  // namespace pemvo::vpn_node::testing
