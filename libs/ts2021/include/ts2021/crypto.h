// The primitives of the Noise handshakes and transports used by the mesh:
// BLAKE2s (plain and keyed), HMAC-BLAKE2s, the Noise HKDF, X25519 and one
// ChaCha20-Poly1305 AEAD. The control channel (Noise IK) and the WireGuard
// engine both build on these; nothing here does I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>

#include "base/random.h"

namespace pemvo::ts2021 {

using Bytes32 = std::array<std::uint8_t, 32>;
using Key32 = Bytes32;
using Nonce12 = std::array<std::uint8_t, 12>;
using ByteSpan = std::span<const std::uint8_t>;

inline constexpr std::size_t kAeadTag = 16;
inline constexpr std::size_t kHashBlock = 64;

// Overwrites memory in a way the compiler may not drop.
void wipe(std::span<std::uint8_t> bytes);
template <std::size_t N>
void wipe(std::array<std::uint8_t, N>& a) {
  wipe(std::span<std::uint8_t>(a));
}

// BLAKE2s-256 of the concatenation of `parts`.
Bytes32 blake2s(std::initializer_list<ByteSpan> parts);
inline Bytes32 blake2s(ByteSpan data) { return blake2s({data}); }

// Keyed BLAKE2s (RFC 7693 keyed mode) of the concatenation of `parts`, with
// a digest of `out.size()` bytes (1..32) and a key of 1..32 bytes.
void blake2s_keyed(ByteSpan key, std::initializer_list<ByteSpan> parts, std::span<std::uint8_t> out);

// HMAC (RFC 2104) over BLAKE2s-256 of the concatenation of `parts`.
Bytes32 hmac_blake2s(ByteSpan key, std::initializer_list<ByteSpan> parts);

// The Noise HKDF: t = HMAC(salt, ikm); out[0] = HMAC(t, 01),
// out[i] = HMAC(t, out[i-1] || i+1). 1 to 3 outputs. For two outputs this is
// RFC 5869 extract-and-expand to 64 bytes with empty info.
void hkdf(const Bytes32& salt, ByteSpan ikm, std::span<Bytes32> out);

// X25519 (RFC 7748; the scalar is clamped inside). A result that the
// library refuses (a low-order point gives all zeros) comes back as 32 zero
// bytes: callers that must refuse it check for zeros themselves.
Key32 x25519(const Key32& private_key, const Key32& public_key);
// The public key of `private_key` (scalar times the base point 9).
Key32 x25519_public(const Key32& private_key);
// 32 random bytes; clamping happens at each use.
Key32 x25519_generate(base::Random& random);

// The 12-byte nonce of counter `n`: four zero bytes, then n big-endian (the
// control channel's framing) or little-endian (the Noise/WireGuard form).
Nonce12 nonce_be(std::uint64_t n);
Nonce12 nonce_le(std::uint64_t n);

// ChaCha20-Poly1305 (RFC 8439) with one key and reusable cipher contexts.
// The caller supplies every nonce. Output may alias the input exactly.
class ChaChaPoly {
 public:
  explicit ChaChaPoly(const Key32& key);
  ~ChaChaPoly();
  ChaChaPoly(ChaChaPoly&&) noexcept;
  ChaChaPoly& operator=(ChaChaPoly&&) noexcept;
  ChaChaPoly(const ChaChaPoly&) = delete;
  ChaChaPoly& operator=(const ChaChaPoly&) = delete;

  // Writes plaintext.size() + 16 bytes (ciphertext, then tag) to `out`.
  // False only on an internal cipher failure.
  [[nodiscard]] bool seal(const Nonce12& nonce, ByteSpan ad, ByteSpan plaintext,
                          std::span<std::uint8_t> out);
  // Opens ciphertext-with-tag into `out` (ciphertext.size() - 16 bytes).
  // False when the tag does not verify or the input is shorter than a tag;
  // `out` then holds no usable bytes.
  [[nodiscard]] bool open(const Nonce12& nonce, ByteSpan ad, ByteSpan ciphertext,
                          std::span<std::uint8_t> out);

 private:
  struct Contexts;
  std::unique_ptr<Contexts> ctx_;
};

// One-shot forms for handshakes, where a key serves one or two messages.
[[nodiscard]] bool aead_seal(const Key32& key, const Nonce12& nonce, ByteSpan ad, ByteSpan plaintext,
                             std::span<std::uint8_t> out);
[[nodiscard]] bool aead_open(const Key32& key, const Nonce12& nonce, ByteSpan ad, ByteSpan ciphertext,
                             std::span<std::uint8_t> out);

}  // namespace pemvo::ts2021
