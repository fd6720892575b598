// The NaCl box (X25519, HSalsa20, XSalsa20-Poly1305) that seals the DERP
// client information and the disco messages: authenticator then ciphertext,
// the nonce travelling beside it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ts2021/crypto.h"

namespace pemvo::derp {

using Nonce24 = std::array<std::uint8_t, 24>;
inline constexpr std::size_t kBoxOverhead = 16;

// 16 + plaintext bytes; nothing when the peer key is of low order (the
// shared secret would be all zeros, known to anyone).
std::optional<std::vector<std::uint8_t>> derp_box_seal(const ts2021::Key32& own_private,
                                                       const ts2021::Key32& peer_public, const Nonce24& nonce,
                                                       std::span<const std::uint8_t> plaintext);

// The plaintext; nothing when the box is shorter than 16 bytes, does not
// verify, or the peer key is of low order.
std::optional<std::vector<std::uint8_t>> derp_box_open(const ts2021::Key32& own_private,
                                                       const ts2021::Key32& peer_public, const Nonce24& nonce,
                                                       std::span<const std::uint8_t> box);

// X25519 public key of a private key (clamped the usual way).
ts2021::Key32 public_key_of(const ts2021::Key32& private_key);

}  // namespace pemvo::derp
