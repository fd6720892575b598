// The WireGuard side of the mesh node: one engine tunnel per peer, routing
// of outgoing packets by allowed prefixes, a table of the node's own flows,
// and the inbound path with its packet filter. Shared by every task of the
// node; each operation may run on any thread. Never touches a socket: what
// is to be sent goes to the outbound offer, what is accepted to the inbound
// offer, both without waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/random.h"
#include "base/result.h"
#include "control/records.h"
#include "wg/filter.h"
#include "wg/flow_table.h"
#include "wg/ip.h"
#include "wg/route_table.h"
#include "wg/tunnel.h"

namespace pemvo::wg {

// Non-blocking offers to the node's channels; false when full or closed
// (the item is then dropped). An accepted inbound packet comes with the key
// of the peer that sent it.
using OutboundOffer = std::function<bool(const Key32& node_key, std::vector<std::uint8_t> datagram)>;
using InboundOffer = std::function<bool(const Key32& node_key, std::vector<std::uint8_t> packet)>;

struct WgPeer {
  std::mutex mu;
  std::unique_ptr<Tunnel> tunnel_state;  // under mu
  std::string peer_name;
  std::vector<IpPrefix> allowed_ips;
};

struct PeerStats {
  std::string peer_name;
  Key32 node_key{};
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;
  std::optional<std::chrono::nanoseconds> last_handshake_age;
};

inline constexpr auto kFlowLifetime = std::chrono::seconds(120);
inline constexpr auto kPersistentKeepalive = std::chrono::seconds(25);
// Handshake messages a second, over all peers, before each must carry a
// cookie (mac2) proving its source address.
inline constexpr std::uint32_t kHandshakesBeforeCookies = 100;

class WgRouter {
 public:
  struct KeyHash {
    std::uint64_t seed;
    std::size_t operator()(const Key32& k) const noexcept;
  };
  using PeerMap = std::unordered_map<Key32, std::shared_ptr<WgPeer>, KeyHash>;

  WgRouter(const Key32& private_key, OutboundOffer outbound, InboundOffer inbound, const base::Clock& clock,
           base::Random& random, FlowLimits flow_limits);
  ~WgRouter();

  OutboundOffer outbound_tx;
  InboundOffer inbound_tx;
  Key32 private_key;
  const base::Clock& clock;
  base::Random& random;

  mutable std::shared_mutex own_addresses_mu;
  std::vector<IpAddr> own_addresses;

  mutable std::shared_mutex peers_mu;
  PeerMap peers;
  // Built from `peers` with each map; replaced, never changed in place.
  std::shared_ptr<const RouteTable> routes;

  mutable std::shared_mutex rules_mu;
  std::optional<std::vector<CompiledRule>> rules;

  mutable std::mutex flows_mu;
  FlowTable flows;

  // Shared by every tunnel: cookies under load and a per-source limit.
  std::shared_ptr<RateLimiter> handshake_limiter;

  std::atomic<std::uint32_t> next_index{1};
  std::atomic<std::uint16_t> peerapi_port{0};
};

std::shared_ptr<WgRouter> router_new(const Key32& private_key, OutboundOffer outbound, InboundOffer inbound,
                                     const base::Clock& clock = base::SystemClock::instance(),
                                     base::Random& random = base::OsRandom::instance(), FlowLimits flow_limits = {});
// Reads the map's `Node` (own addresses), `PacketFilter` and `Peers` (the
// complete peer list).
void router_apply_netmap(WgRouter& router, const control::MapResponse& map);
std::vector<IpAddr> router_own_addresses(const WgRouter& router);
std::optional<std::pair<Key32, std::shared_ptr<WgPeer>>> router_peer_for(const WgRouter& router,
                                                                         const IpAddr& dst);
bool router_has_peer_for(const WgRouter& router, const IpAddr& dst);
std::vector<PeerStats> router_peer_stats(const WgRouter& router);
void router_tick_timers(WgRouter& router);
base::Status send_outbound_packet(WgRouter& router, std::span<const std::uint8_t> packet);
// `source` names where the datagram came from (the UDP address, or the
// sender's key for a relayed one): handshake cookies and limits go by it.
void handle_wg_inbound(WgRouter& router, const Key32& sender, std::span<const std::uint8_t> source,
                       std::span<const std::uint8_t> datagram);

// Lower-case hex of the bytes (the first 4 of a key give 8 digits).
std::string key_prefix_hex(std::span<const std::uint8_t> bytes);

}  // namespace pemvo::wg
