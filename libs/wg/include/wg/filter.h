// Access rules of the network map, compiled once per applied map so that
// matching a packet parses no text.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>
#include <vector>

#include "control/records.h"
#include "wg/ip.h"
#include "wg/packet.h"

namespace pemvo::wg {

// "*" (every address), a CIDR prefix (host bits allowed) or a plain address.
// Any other text compiles to nothing and so matches nothing.
struct AddressPattern {
  bool any = false;
  IpPrefix prefix;
  bool matches(const IpAddr& a) const { return any || prefix.contains(a); }
};

struct CompiledRule {
  std::bitset<256> protocols;
  std::vector<AddressPattern> src;
  struct Dst {
    AddressPattern ip;
    std::uint16_t first = 0;
    std::uint16_t last = 0;
  };
  std::vector<Dst> dst;

  bool matches(const PacketInfo& p) const;
};

std::optional<AddressPattern> compile_pattern(const std::string& text);
CompiledRule compile_rule(const control::FilterRule& rule);

}  // namespace pemvo::wg
