// The host's Ed25519 identity key: generation, the identity file's key text,
// and the signature helper.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "rd_core/crypto.h"

namespace pemvo::rd_host {

// seed (the RFC 8032 private key) and the public key derived from it.
using HostKey = rd_core::SigningKey;

// A fresh key whose public-key base64 text holds no "/"; at most 300 keys
// are tested, the 301st is taken as it comes.
HostKey generate_signing_key();

// The identity file's form: standard base64 of seed followed by public key
// (88 characters).
std::string sign_key_text(const HostKey& key);

// White space trimmed, then canonical base64 of 32 bytes (a seed) or 64
// bytes (seed and matching public key). Errors: "金鑰不是合法 base64",
// "金鑰長度 {} 不是 32 或 64 bytes", "seed 與公鑰不一致".
base::Result<HostKey> decode_sign_key(std::string_view text);
base::Result<HostKey> signing_key_from_bytes(std::span<const uint8_t> bytes);

// The 64-byte Ed25519 signature over `message`, then the message.
std::vector<uint8_t> sign_combined(const HostKey& key, std::span<const uint8_t> message);

// The SignedId content (the IdPk message and its signature) is built by
// rd_rules::sign_id_pk, shared with the controller's side.

}  // namespace pemvo::rd_host
