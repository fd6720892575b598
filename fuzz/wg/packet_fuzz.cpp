// Raw IP packets as a peer may send them after decryption: classification,
// the echo reply reader and the node's own echo answer.
#include <cstddef>
#include <cstdint>
#include <span>

#include "wg/packet.h"

using namespace pemvo::wg;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  const auto info = parse_packet_info(in);
  (void)parse_icmp_echo_reply(in);
  if (auto reply = build_icmp_echo_reply(in)) {
    // An answer is only ever made for an IPv4 packet that classifies.
    if (!info || info->src.is_v6 || reply->size() != size) __builtin_trap();
    const auto back = parse_packet_info(*reply);
    if (!back || back->src != info->dst || back->dst != info->src) __builtin_trap();
    if (internet_checksum(std::span(*reply).first(info->header_len)) != 0) __builtin_trap();
  }
  return 0;
}
