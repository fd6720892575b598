// The router on the node's channels: the outbound channel carries
// (node key, datagram) items, the inbound channel (sender's key, accepted
// IP packet) items. Kept
// apart from router.h so that the router's users without channels need no
// Asio.
#pragma once

#include <utility>
#include <vector>

#include "base/async.h"
#include "wg/router.h"

namespace pemvo::wg {

using OutboundItem = std::pair<Key32, std::vector<std::uint8_t>>;
using InboundItem = std::pair<Key32, std::vector<std::uint8_t>>;

inline constexpr std::size_t kOutboundCapacity = 1024;
inline constexpr std::size_t kInboundCapacity = 256;

// Offers never wait: an item that finds its channel full or closed is dropped.
inline std::shared_ptr<WgRouter> router_new(const Key32& private_key, base::Sender<OutboundItem> outbound,
                                            base::Sender<InboundItem> inbound,
                                            const base::Clock& clock = base::SystemClock::instance(),
                                            base::Random& random = base::OsRandom::instance()) {
  return router_new(
      private_key,
      [tx = std::move(outbound)](const Key32& key, std::vector<std::uint8_t> datagram) mutable {
        return tx.try_send(OutboundItem{key, std::move(datagram)}) == base::TrySend::Sent;
      },
      [tx = std::move(inbound)](const Key32& key, std::vector<std::uint8_t> packet) mutable {
        return tx.try_send(InboundItem{key, std::move(packet)}) == base::TrySend::Sent;
      },
      clock, random);
}

}  // namespace pemvo::wg
