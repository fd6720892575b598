/*
 * Creates, encodes and decodes the host's signing key, leaving most of the work to rd_core. The
 * stored form is base64 over 64 bytes, the 32-byte seed followed by the 32-byte public key.
 */
#include "rd_host/host_key.h"

#include <sodium.h>

#include <cstring>

namespace pemvo::rd_host {

HostKey generate_signing_key() { return rd_core::generate_signing_key(); }

std::string sign_key_text(const HostKey& key) {
  uint8_t both[64];
  std::memcpy(both, key.seed().data(), 32);
  std::memcpy(both + 32, key.public_key().data(), 32);
  std::string text = rd_core::encode_base64(both);
  // Wipes the stack copy of the seed; unlike a plain memset, this call is not optimised away. The
  // returned text still contains the seed.
  sodium_memzero(both, sizeof both);
  return text;
}

base::Result<HostKey> decode_sign_key(std::string_view text) {
  return rd_core::parse_signing_key(text);
}

base::Result<HostKey> signing_key_from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() != 32 && bytes.size() != 64)
    return base::Error("金鑰長度 " + std::to_string(bytes.size()) + " 不是 32 或 64 bytes");
  rd_core::Key32 seed;
  std::memcpy(seed.data(), bytes.data(), 32);
  HostKey key = HostKey::from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  // The size test comes first so that a bare 32-byte seed is not read past its end.
  if (bytes.size() == 64 && sodium_memcmp(key.public_key().data(), bytes.data() + 32, 32) != 0)
    return base::Error("seed 與公鑰不一致");
  return key;
}

std::vector<uint8_t> sign_combined(const HostKey& key, std::span<const uint8_t> message) {
  return rd_core::sign_message(key, message);
}

}  // namespace pemvo::rd_host
