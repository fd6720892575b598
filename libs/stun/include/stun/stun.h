// The STUN Binding exchange (RFC 5389) as the node uses it on its data-plane
// UDP socket: a bare 20-byte request, and the XOR-MAPPED-ADDRESS read from
// the answer. No I/O here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "base/socket_address.h"

namespace pemvo::stun {

using TransactionId = std::array<std::uint8_t, 12>;

inline constexpr std::array<std::uint8_t, 4> kMagicCookie{0x21, 0x12, 0xA4, 0x42};
inline constexpr std::size_t kHeaderSize = 20;

// Binding Request: type 00 01, length 0, cookie, transaction id.
std::array<std::uint8_t, kHeaderSize> binding_request(const TransactionId& id);

// A Binding success answer as the intake sorts datagrams: at least 20 bytes,
// type 01 01 and the magic cookie.
bool is_binding_answer(std::span<const std::uint8_t> datagram);

// Bytes 8-19; the caller has checked that there are 20.
TransactionId transaction_id_of(std::span<const std::uint8_t> datagram);

// The mapped address of a Binding success answer, from its first
// XOR-MAPPED-ADDRESS attribute; nothing when the answer is cut short, that
// attribute is malformed or of an unknown family, or there is none. The
// cookie and transaction id are not checked here: the caller matched them.
std::optional<base::SocketAddress> parse_stun_response(std::span<const std::uint8_t> datagram);

}  // namespace pemvo::stun
