// parse_stun_response on any datagram; a found address must come from an
// XOR-MAPPED-ADDRESS that lies inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "stun/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> d(data, size);
  if (pemvo::stun::is_binding_answer(d)) (void)pemvo::stun::transaction_id_of(d);
  if (auto a = pemvo::stun::parse_stun_response(d)) {
    if (size < 32) std::abort();  // header, attribute header and an 8-byte value at least
  }
  return 0;
}
