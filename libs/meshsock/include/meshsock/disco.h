// Disco message wire forms: the sealed envelope, the plaintext types and the
// 18-byte endpoint form. No I/O here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/socket_address.h"

namespace pemvo::meshsock {

inline constexpr std::array<std::uint8_t, 6> kDiscoMagic{0x54, 0x53, 0xF0, 0x9F, 0x92, 0xAC};
inline constexpr std::size_t kDiscoHeaderSize = 6 + 32 + 24;  // magic, sender disco key, nonce
// Header, authenticator and a two-byte plaintext.
inline constexpr std::size_t kMinDiscoMessage = kDiscoHeaderSize + 16 + 2;
inline constexpr std::size_t kWireEndpointSize = 18;
using TxId = std::array<std::uint8_t, 12>;

enum DiscoType : std::uint8_t { kDiscoPing = 1, kDiscoPong = 2, kDiscoCallMeMaybe = 3 };

// At least 80 bytes starting with the magic.
bool looks_like_disco(std::span<const std::uint8_t> datagram);

// 16-byte IPv6 address (IPv4 as IPv4-mapped) and the port, big-endian; an
// IPv6 scope is not written.
std::array<std::uint8_t, kWireEndpointSize> endpoint_to_wire(const base::SocketAddress& addr);
// An IPv4-mapped address reads as IPv4; any other as IPv6 without scope.
base::SocketAddress endpoint_from_wire(std::span<const std::uint8_t, kWireEndpointSize> wire);

// Whether an address may be taken as a peer endpoint: not unspecified,
// multicast or the IPv4 broadcast address, and not port 0.
bool is_usable_endpoint(const base::SocketAddress& addr);

// Plaintexts: type, version 0, body.
std::vector<std::uint8_t> ping_plaintext(const TxId& tx, std::span<const std::uint8_t, 32> node_public);
std::vector<std::uint8_t> pong_plaintext(const TxId& tx, const std::optional<base::SocketAddress>& source);
std::vector<std::uint8_t> call_me_maybe_plaintext(std::span<const base::SocketAddress> endpoints);

}  // namespace pemvo::meshsock
