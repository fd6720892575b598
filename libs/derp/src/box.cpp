/*
 * Seals and opens boxes with libsodium in two steps: a key agreement gives a shared key, which
 * then encrypts or decrypts with authentication. Sealing and opening both obtain that key from the
 * same helper and wipe it after use. Failures come back as an empty optional without a reason.
 */
#include "derp/box.h"

#include <sodium.h>

namespace pemvo::derp {

namespace {

// The crypto_box precomputation; nothing for a low-order peer key, which
// libsodium refuses.
std::optional<ts2021::Key32> box_key(const ts2021::Key32& own_private, const ts2021::Key32& peer_public) {
  // sodium_init may be called repeatedly and returns 1 when already initialised, so only a
  // negative value is a failure.
  if (sodium_init() < 0) return std::nullopt;
  ts2021::Key32 k;
  if (crypto_box_beforenm(k.data(), peer_public.data(), own_private.data()) != 0) {
    sodium_memzero(k.data(), k.size());
    return std::nullopt;
  }
  return k;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> derp_box_seal(const ts2021::Key32& own_private,
                                                       const ts2021::Key32& peer_public, const Nonce24& nonce,
                                                       std::span<const std::uint8_t> plaintext) {
  auto k = box_key(own_private, peer_public);
  if (!k) return std::nullopt;
  // The authenticator takes the first 16 bytes: 32 bytes of plaintext give a box of 48. A nonce
  // must not be used twice with the same pair of keys.
  std::vector<std::uint8_t> out(kBoxOverhead + plaintext.size());
  crypto_box_easy_afternm(out.data(), plaintext.data(), plaintext.size(), nonce.data(), k->data());
  sodium_memzero(k->data(), k->size());
  return out;
}

std::optional<std::vector<std::uint8_t>> derp_box_open(const ts2021::Key32& own_private,
                                                       const ts2021::Key32& peer_public, const Nonce24& nonce,
                                                       std::span<const std::uint8_t> box) {
  // Tested before the subtraction below, which would wrap. A box of exactly 16 bytes can open to
  // an empty vector, which differs from nothing.
  if (box.size() < kBoxOverhead) return std::nullopt;
  auto k = box_key(own_private, peer_public);
  if (!k) return std::nullopt;
  std::vector<std::uint8_t> out(box.size() - kBoxOverhead);
  const int rc = crypto_box_open_easy_afternm(out.data(), box.data(), box.size(), nonce.data(), k->data());
  // Wiping before looking at `rc` clears the key on both paths.
  sodium_memzero(k->data(), k->size());
  if (rc != 0) return std::nullopt;
  return out;
}

ts2021::Key32 public_key_of(const ts2021::Key32& private_key) {
  ts2021::Key32 out{};
  if (sodium_init() < 0) return out;
  crypto_scalarmult_base(out.data(), private_key.data());
  return out;
}

}  // namespace pemvo::derp
