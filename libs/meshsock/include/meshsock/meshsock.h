// Path selection for the mesh node: per peer, whether an encrypted
// WireGuard datagram goes straight over the node's UDP socket (a disco Pong
// confirmed the path less than 6.5 s ago) or through the DERP relay queue;
// disco Ping/Pong/CallMeMaybe handling; the sorting of what arrives on the
// UDP socket and through the relay.
//
// The logic reads no clock: every operation that needs the time takes `now`.
// Sends go through the DatagramSocket interface (one non-blocking attempt),
// relay traffic into the relay queue without waiting. Four short mutexes,
// never two held at once and none across a send or a seal.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/async.h"
#include "base/random.h"
#include "base/socket_address.h"
#include "control/records.h"
#include "meshsock/disco.h"
#include "platform/datagram.h"
#include "wg/ip.h"
#include "wg/router.h"
#include "wg/tunnel.h"

namespace pemvo::meshsock {

using SocketAddress = base::SocketAddress;
using Duration = std::chrono::nanoseconds;

struct RelayItem {
  wg::Key32 node_key{};
  std::vector<std::uint8_t> datagram;
};

// Queues of one relay connection.
inline constexpr std::size_t kRelayQueueCapacity = 1024;
inline constexpr std::size_t kReceiveQueueCapacity = 1024;
inline constexpr std::size_t kPongQueueCapacity = 8;

inline constexpr auto kDirectFresh = std::chrono::milliseconds(6500);
inline constexpr auto kPingBurstInterval = std::chrono::seconds(5);
inline constexpr auto kHeartbeatInterval = std::chrono::seconds(3);
inline constexpr auto kHeartbeatIdle = std::chrono::seconds(45);
inline constexpr auto kPendingPingLifetime = std::chrono::seconds(5);

// What an authenticated peer can make us remember or ping.
inline constexpr std::size_t kMaxLearnedEndpoints = 16;   // per peer, beyond its map endpoints
inline constexpr std::size_t kMaxLearnedSources = 16;     // peer_by_endpoint, per peer, likewise
inline constexpr std::size_t kMaxCallMeMaybeEntries = 32;  // taken per message

// The node's data-plane UDP socket.
class DatagramSocket {
 public:
  virtual ~DatagramSocket() = default;
  // One non-blocking send; false on any error, a full send buffer included.
  virtual bool try_send_to(const SocketAddress& to, std::span<const std::uint8_t> datagram) = 0;
  // Several non-blocking sends, in one system call where the socket can: how
  // many were sent, from the front; the first one that fails ends the batch.
  virtual std::size_t try_send_batch(std::span<const platform::OutgoingDatagram> datagrams) {
    std::size_t n = 0;
    while (n < datagrams.size() && try_send_to(datagrams[n].to, datagrams[n].data)) ++n;
    return n;
  }
  // Waits for one datagram (cut to buf's size) and its source.
  virtual base::Task<base::Result<std::pair<std::size_t, SocketAddress>>> receive_from(
      std::span<std::uint8_t> buf) = 0;
  // One datagram that is already there, without waiting; nothing when none
  // is (or on an error).
  virtual std::optional<std::pair<std::size_t, SocketAddress>> try_receive_from(std::span<std::uint8_t>) {
    return std::nullopt;
  }
  // From any thread: the pending receive_from and every later one fail at
  // once. The intake loop's way to stop without a select per datagram.
  virtual void cancel_receive() {}
  virtual SocketAddress local_address() const = 0;
};

struct SocketAddressHash {
  std::size_t operator()(const SocketAddress& a) const noexcept;
};

struct DirectPath {
  wg::TimePoint last_pong;
  SocketAddress best_endpoint;
  Duration rtt{};
};

struct PeerEndpoints {
  // No duplicates, in order of first appearance.
  std::vector<SocketAddress> endpoints;
  std::optional<DirectPath> direct;
  std::optional<wg::TimePoint> last_send;
  std::optional<wg::TimePoint> last_ping_burst;
  std::optional<wg::TimePoint> last_heartbeat_ping;
  wg::Key32 disco_key{};
  // Endpoints that disco taught rather than the map, oldest first.
  std::deque<SocketAddress> learned_endpoints;
  // This peer's peer_by_endpoint addresses that are not map endpoints,
  // oldest first.
  std::deque<SocketAddress> learned_sources;
  std::vector<SocketAddress> map_endpoints;
};

struct PendingPing {
  wg::Key32 node_key{};
  SocketAddress endpoint;
  wg::TimePoint sent;
};

struct PeerPath {
  SocketAddress endpoint;
  Duration rtt{};
};

// Where WireGuard datagrams go: handle_wg_inbound of the node's router.
// `source` is the UDP source address (address bytes, then the port in
// network order) or, for a relayed datagram, the sender's key.
using WgInbound = std::function<void(const wg::Key32& sender, std::span<const std::uint8_t> source,
                                     std::span<const std::uint8_t> datagram)>;

class MeshSock {
 public:
  MeshSock(WgInbound wg_inbound, const wg::Key32& disco_private, const wg::Key32& node_public,
           std::shared_ptr<DatagramSocket> socket, base::Random& random);
  ~MeshSock();
  MeshSock(const MeshSock&) = delete;
  MeshSock& operator=(const MeshSock&) = delete;

  const WgInbound wg_inbound;
  const std::shared_ptr<DatagramSocket> socket;
  wg::Key32 disco_private;  // wiped when the object goes
  const wg::Key32 disco_public;
  const wg::Key32 node_public;
  base::Random& random;

  std::mutex derp_mu;
  std::optional<base::Sender<RelayItem>> derp_sender;

  std::mutex state_mu;
  std::map<wg::Key32, PeerEndpoints> peers;
  std::map<wg::Key32, wg::Key32> peers_by_disco;
  std::unordered_map<SocketAddress, wg::Key32, SocketAddressHash> peer_by_endpoint;
  std::map<TxId, PendingPing> pending_pings;

  std::mutex local_mu;
  std::vector<SocketAddress> local_endpoints;

  std::mutex stun_mu;
  std::map<TxId, base::OneshotSender<SocketAddress>> stun_waiters;

  std::atomic<std::uint64_t> direct_sent{0};
  std::atomic<std::uint64_t> direct_received{0};
  std::atomic<std::uint64_t> relay_sent{0};
  std::atomic<std::uint64_t> relay_received{0};
};

// Hands received WireGuard datagrams to handle_wg_inbound of `router`.
std::shared_ptr<MeshSock> meshsock_new(std::shared_ptr<wg::WgRouter> router, const wg::Key32& disco_private,
                                       const wg::Key32& node_public, std::shared_ptr<DatagramSocket> socket,
                                       base::Random& random = base::OsRandom::instance());
std::shared_ptr<MeshSock> meshsock_new(WgInbound wg_inbound, const wg::Key32& disco_private,
                                       const wg::Key32& node_public, std::shared_ptr<DatagramSocket> socket,
                                       base::Random& random = base::OsRandom::instance());

// The complete current peer list of the network map.
void meshsock_apply_netmap(MeshSock& ms, const std::vector<control::Node>& peers);
void meshsock_set_endpoints(MeshSock& ms, std::vector<SocketAddress> endpoints);
// Replaces the relay queue's sender; the previous one is released.
void meshsock_set_derp(MeshSock& ms, std::optional<base::Sender<RelayItem>> sender);

// One datagram to a peer: over its fresh direct path, else through the
// relay (a copy), with a ping burst towards its endpoints when one is due.
// The direct path neither allocates nor keeps the datagram.
void send_to_peer(MeshSock& ms, const wg::Key32& node_key, std::span<const std::uint8_t> datagram, wg::TimePoint now);
// Datagrams that waited together, each as send_to_peer would send it; those
// on direct paths go out in batches of one system call each. Those for the
// relay are moved out of `items`.
void send_batch_to_peers(MeshSock& ms, std::span<std::pair<wg::Key32, std::vector<std::uint8_t>>> items,
                         wg::TimePoint now);
void send_via_derp(MeshSock& ms, const wg::Key32& node_key, std::vector<std::uint8_t> datagram);
void meshsock_heartbeat(MeshSock& ms, wg::TimePoint now);
std::optional<PeerPath> meshsock_peer_path(MeshSock& ms, const wg::Key32& node_key, wg::TimePoint now);
void handle_derp_packet(MeshSock& ms, const wg::Key32& sender, std::span<const std::uint8_t> datagram,
                        wg::TimePoint now);

// Disco.
std::optional<std::vector<std::uint8_t>> seal_disco_message(MeshSock& ms, const wg::Key32& node_key,
                                                            std::span<const std::uint8_t> plaintext);
void send_disco_ping(MeshSock& ms, const wg::Key32& node_key, const SocketAddress& endpoint, wg::TimePoint now);
void handle_disco(MeshSock& ms, std::span<const std::uint8_t> message, const std::optional<SocketAddress>& udp_source,
                  const std::optional<wg::Key32>& relay_sender, wg::TimePoint now);
std::optional<SocketAddress> fresh_direct_endpoint(const PeerEndpoints& peer, wg::TimePoint now);
bool is_new_direct_path(const SocketAddress& endpoint, wg::TimePoint now, const DirectPath& previous);

// One datagram from the UDP socket: a STUN answer for a waiter, a disco
// message, or WireGuard from a known endpoint. The bytes are not kept.
void handle_udp_datagram(MeshSock& ms, std::span<const std::uint8_t> datagram, const SocketAddress& source,
                         wg::TimePoint now);

// STUN waiters: an answer with transaction id `id` goes to `slot` (dropped
// without a value when the answer carries no usable address).
void stun_waiter_insert(MeshSock& ms, const TxId& id, base::OneshotSender<SocketAddress> slot);
void stun_waiter_remove(MeshSock& ms, const TxId& id);

}  // namespace pemvo::meshsock
