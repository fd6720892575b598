// Session crypto of the remote-desktop protocol: key texts, Ed25519-signed
// messages, the sealed session key and the per-direction sealed frames.
//
// Byte layouts (shared with every peer, do not change):
//   signed message      = 64-byte Ed25519 signature || signed bytes
//   sealed session key  = 16-byte Poly1305 tag || 32-byte XSalsa20 ciphertext
//                         (NaCl box, all-zero nonce)
//   sealed frame        = 16-byte tag || ciphertext (same length as plaintext)
//   frame nonce         = counter as u64 little-endian, then 16 zero bytes
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace pemvo::rd_core {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using Key32 = std::array<uint8_t, 32>;

inline constexpr size_t kSignatureBytes = 64;
inline constexpr size_t kSealedKeyBytes = 48;
inline constexpr size_t kTagBytes = 16;

// Must run once before any other function here (idempotent, thread-safe).
// Every entry point below calls it, so callers rarely need to.
void crypto_init();

// Standard base64 with padding; decoding is canonical (padding required,
// leftover bits zero). Returns nothing on any defect.
std::string encode_base64(ByteView data);
std::optional<Bytes> decode_base64_strict(std::string_view text);

// Strips Unicode white space from both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

// Key text -> 32-byte key. Trims white space, decodes canonical base64 and
// requires exactly 32 bytes; anything else gives nothing.
std::optional<Key32> decode_key_base64(std::string_view text);

// Ed25519 signing key (seed and its public key). The seed is wiped when the
// value is destroyed.
class SigningKey {
 public:
  // From a 32-byte seed; the public key is derived.
  static SigningKey from_seed(const Key32& seed);

  SigningKey(const SigningKey& other);
  SigningKey& operator=(const SigningKey& other);
  ~SigningKey();

  const Key32& seed() const { return seed_; }
  const Key32& public_key() const { return pk_; }
  // Key text of the 32-byte seed, the form the identity file keeps.
  std::string to_text() const;

 private:
  SigningKey() = default;
  Key32 seed_{};
  Key32 pk_{};
};

// Key text of a 32-byte seed or of 64 bytes (seed, then public key).
// Errors: "金鑰不是合法 base64", "seed 與公鑰不一致",
// "金鑰長度 N 不是 32 或 64 bytes".
base::Result<SigningKey> parse_signing_key(std::string_view text);

// A fresh key whose public-key text holds no '/' or ':' (at most 300 texts
// are checked; the pair drawn after that is used as it is).
SigningKey generate_signing_key();

// signature(64) || message.
Bytes sign_message(const SigningKey& key, ByteView message);

// Verifies a signed message under a 32-byte Ed25519 public key and returns a
// copy of the bytes after the signature. Nothing when shorter than 64 bytes,
// when the key is not a valid point, or when the signature does not verify
// (strict RFC 8032 checks: canonical S, small-order keys and R refused).
std::optional<Bytes> sign_open(ByteView signed_message, const Key32& public_key);

// X25519 ephemeral key pair, fresh for each session. The secret is stored
// clamped and wiped when the value is destroyed.
class EphemeralKey {
 public:
  static EphemeralKey generate();
  // From given secret bytes (clamped here); used by tests with fixed vectors.
  static EphemeralKey from_secret(const Key32& secret);

  EphemeralKey(const EphemeralKey& other);
  EphemeralKey& operator=(const EphemeralKey& other);
  ~EphemeralKey();

  const Key32& secret() const { return secret_; }
  const Key32& public_key() const { return pk_; }

 private:
  EphemeralKey() = default;
  Key32 secret_{};
  Key32 pk_{};
};

// Raw X25519 (RFC 7748) of a scalar and a u-coordinate. Nothing when the
// result is all zero (a low-order peer key).
std::optional<Key32> x25519(const Key32& scalar, const Key32& point);

// NaCl box key: HSalsa20(X25519(secret, peer), zero input). Nothing for a
// low-order peer key, which libsodium refuses.
std::optional<Key32> box_shared_key(const Key32& secret, const Key32& peer_public);

// The controller's half of the key exchange.
struct KeyExchange {
  std::array<uint8_t, kSealedKeyBytes> sealed_key{};
  Key32 public_key{};   // own ephemeral X25519 public key
  Key32 session_key{};  // 32 random bytes
  ~KeyExchange();
};

// Seals a fresh random session key to the peer's X25519 key. Fails only
// when the peer key is of low order ("invalid peer public key").
base::Result<KeyExchange> new_key_exchange(const Key32& peer_public);

// The host's half: opens the 48-byte sealed key. Nothing when the length is
// wrong, the peer key is refused or the tag does not verify.
std::optional<Key32> open_session_key(const Key32& own_secret, const Key32& peer_public,
                                      ByteView sealed);

// One direction of a keyed session: the session key and a nonce counter
// that only grows. The first sealed frame uses counter 1.
class FrameKey {
 public:
  explicit FrameKey(const Key32& key) : key_(key) {}
  FrameKey(const FrameKey&) = default;
  FrameKey& operator=(const FrameKey&) = default;
  ~FrameKey();

  uint64_t counter() const { return counter_; }

 private:
  friend Bytes seal_frame(FrameKey& key, ByteView payload);
  friend base::Result<Bytes> open_frame(FrameKey& key, ByteView payload);
  friend base::Result<size_t> open_frame_in_place(FrameKey& key, std::span<uint8_t> frame);
  // Advances the counter, then opens `sealed` into `plain`, which takes
  // sealed.size() - kTagBytes bytes and may be sealed.data() + kTagBytes.
  // False when `sealed` is shorter than a tag or the tag does not verify.
  bool open_to(ByteView sealed, uint8_t* plain);
  Key32 key_;
  uint64_t counter_ = 0;
};

// Advances the counter, then seals; an empty payload gives 16 bytes.
Bytes seal_frame(FrameKey& key, ByteView payload);

// Payloads of 0 or 1 bytes come back unchanged and leave the counter alone.
// Otherwise the counter advances first (so it stays advanced on failure);
// a payload under 16 bytes or a bad tag gives "decryption error".
base::Result<Bytes> open_frame(FrameKey& key, ByteView payload);

// open_frame with no second buffer: the frame is opened where it lies and
// its plaintext is then frame[offset, frame.size()), the offset returned
// (kTagBytes, or 0 for the 0- and 1-byte payloads that stay as they are).
// On failure the frame's bytes are unspecified.
base::Result<size_t> open_frame_in_place(FrameKey& key, std::span<uint8_t> frame);

// The frame nonce for a counter value.
std::array<uint8_t, 24> frame_nonce(uint64_t counter);

}  // namespace pemvo::rd_core
