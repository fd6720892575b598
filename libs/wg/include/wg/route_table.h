// Longest-prefix lookup from an address to the peer whose allowed prefixes
// hold it. Built once per applied map and never changed afterwards, so a
// lookup takes no lock: the outbound path picks its peer with it, and the
// inbound source check asks it whether a source routes back to the sender.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "wg/ip.h"
#include "wg/tunnel.h"

namespace pemvo::wg {

struct WgPeer;

class RouteTable {
 public:
  struct Route {
    Key32 key{};
    std::shared_ptr<WgPeer> peer;
  };

  // Between equal prefixes the one added later wins.
  void add(const IpPrefix& prefix, const Key32& key, const std::shared_ptr<WgPeer>& peer);
  const Route* lookup(const IpAddr& a) const;

 private:
  // The address with every bit past `bits` cleared, and the family.
  struct Masked {
    std::array<std::uint8_t, 16> octets{};
    bool operator==(const Masked&) const = default;
  };
  struct MaskedHash {
    std::size_t operator()(const Masked& m) const noexcept;
  };
  struct Level {
    std::uint8_t bits = 0;
    std::unordered_map<Masked, Route, MaskedHash> routes;
  };
  static Masked mask(const IpAddr& a, std::uint8_t bits);

  // Per family, one level per prefix length in use, longest first.
  std::vector<Level> v4_, v6_;
};

}  // namespace pemvo::wg
