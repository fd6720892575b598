/*
 * Compiles textual filter rules into protocol bits, address patterns and port ranges, then tests
 * parsed packets against them. A match needs the protocol, one source pattern and one destination
 * entry to agree.
 */
#include "wg/filter.h"

namespace pemvo::wg {

std::optional<AddressPattern> compile_pattern(const std::string& text) {
  if (text == "*") return AddressPattern{true, {}};
  if (auto p = parse_ip_prefix(text)) return AddressPattern{false, *p};
  if (auto a = parse_ip_addr(text)) return AddressPattern{false, IpPrefix{*a, static_cast<std::uint8_t>(a->is_v6 ? 128 : 32)}};
  return std::nullopt;
}

CompiledRule compile_rule(const control::FilterRule& rule) {
  CompiledRule c;
  if (rule.ip_proto.empty()) {
    for (int p : {kProtoIcmp, kProtoTcp, kProtoUdp, kProtoIcmpV6}) c.protocols.set(static_cast<std::size_t>(p));
  } else {
    // Numbers outside 0 to 255 are skipped; if that leaves none, the rule matches no packet.
    for (std::int64_t p : rule.ip_proto)
      if (p >= 0 && p <= 255) c.protocols.set(static_cast<std::size_t>(p));
  }
  // Text that does not parse is left out, which narrows the rule: without a source or destination
  // it matches nothing.
  for (const auto& s : rule.src_ips)
    if (auto p = compile_pattern(s)) c.src.push_back(*p);
  for (const auto& d : rule.dst_ports)
    if (auto p = compile_pattern(d.ip)) c.dst.push_back({*p, d.ports.first, d.ports.last});
  return c;
}

bool CompiledRule::matches(const PacketInfo& p) const {
  if (!protocols.test(p.protocol)) return false;
  bool src_ok = false;
  for (const auto& s : src)
    if (s.matches(p.src)) {
      src_ok = true;
      break;
    }
  if (!src_ok) return false;
  // ICMP has no ports (dst_port then holds the message type), so the address alone decides.
  const bool icmp = p.protocol == kProtoIcmp || p.protocol == kProtoIcmpV6;
  for (const auto& d : dst) {
    if (!d.ip.matches(p.dst)) continue;
    if (icmp || (d.first <= p.dst_port && p.dst_port <= d.last)) return true;
  }
  return false;
}

}  // namespace pemvo::wg
