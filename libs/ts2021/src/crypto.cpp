/*
 * Wraps OpenSSL and libsodium in plain functions over fixed-size arrays and byte spans. The hash
 * functions feed each other: hkdf calls hmac_blake2s, which hashes over-long keys with blake2s.
 * Fetched algorithm objects are shared for the whole process, while working contexts belong to one
 * call or to one ChaChaPoly object. Failures in hashing and cipher setup abort the process,
 * whereas seal and open report theirs as false. Key-derived intermediates in the HMAC and HKDF
 * code are wiped before return.
 */
#include "ts2021/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>

namespace pemvo::ts2021 {

namespace {

void sodium_ready() {
  // A function-local static is initialised once even when several threads arrive together, so each
  // X25519 wrapper can call this first at little cost.
  static const bool ok = [] {
    if (sodium_init() < 0) std::abort();  // no safe way on without the library
    return true;
  }();
  (void)ok;
}

// Fetched once; the provider keeps them alive for the process.
const EVP_MD* blake2s_md() {
  static EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    if (m == nullptr) std::abort();  // the default provider always has it
    return m;
  }();
  return md;
}

// This is the shared algorithm description only; blake2s_keyed makes its own context per call, so
// callers do not share hashing state.
EVP_MAC* blake2s_mac() {
  static EVP_MAC* mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    if (m == nullptr) std::abort();
    return m;
  }();
  return mac;
}

// Frees the context on every way out of a scope. Allocation may leave `ctx` null, so users test it
// before the first digest call.
struct MdCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~MdCtx() { EVP_MD_CTX_free(ctx); }
};

}  // namespace

void wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

// Parts are streamed with no separators or lengths between them, so {"ab", "c"} and {"a", "bc"}
// give the same digest; a caller that needs the split to matter must encode it.
Bytes32 blake2s(std::initializer_list<ByteSpan> parts) {
  MdCtx c;
  Bytes32 out{};
  unsigned len = 0;
  // Each step runs only if the ones before it succeeded, so a null or half-initialised context is
  // never fed and one test at the end covers them all.
  bool ok = c.ctx != nullptr && EVP_DigestInit_ex2(c.ctx, blake2s_md(), nullptr) == 1;
  for (ByteSpan p : parts) ok = ok && EVP_DigestUpdate(c.ctx, p.data(), p.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(c.ctx, out.data(), &len) == 1 && len == out.size();
  if (!ok) std::abort();  // only an allocation failure gets here
  return out;
}

void blake2s_keyed(ByteSpan key, std::initializer_list<ByteSpan> parts, std::span<std::uint8_t> out) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(blake2s_mac());
  std::size_t size = out.size();
  // The parameter holds a pointer to `size`, which therefore has to live until EVP_MAC_init has
  // read it. BLAKE2s mixes the digest length into its starting state, so a 16-byte result is not
  // the first half of the 32-byte one.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  bool ok = ctx != nullptr && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1;
  for (ByteSpan p : parts) ok = ok && EVP_MAC_update(ctx, p.data(), p.size()) == 1;
  std::size_t written = 0;
  ok = ok && EVP_MAC_final(ctx, out.data(), &written, out.size()) == 1 && written == out.size();
  EVP_MAC_CTX_free(ctx);
  if (!ok) std::abort();  // bad sizes are programming errors
}

Bytes32 hmac_blake2s(ByteSpan key, std::initializer_list<ByteSpan> parts) {
  // Starts as zeros because HMAC pads the key to a full block: with a 32-byte key, bytes 32 to 63
  // stay zero and become 0x36 in the inner pad and 0x5c in the outer. A 64-byte key is used as it
  // is, a 65-byte key is hashed to 32 bytes first.
  std::array<std::uint8_t, kHashBlock> block{};
  if (key.size() > kHashBlock) {
    Bytes32 k = blake2s(key);
    std::memcpy(block.data(), k.data(), k.size());
    wipe(k);
  } else if (!key.empty()) {
    std::memcpy(block.data(), key.data(), key.size());
  }
  std::array<std::uint8_t, kHashBlock> pad{};
  for (std::size_t i = 0; i < kHashBlock; ++i) pad[i] = block[i] ^ 0x36;
  MdCtx c;
  bool ok = c.ctx != nullptr && EVP_DigestInit_ex2(c.ctx, blake2s_md(), nullptr) == 1 &&
            EVP_DigestUpdate(c.ctx, pad.data(), pad.size()) == 1;
  for (ByteSpan p : parts) ok = ok && EVP_DigestUpdate(c.ctx, p.data(), p.size()) == 1;
  Bytes32 inner{};
  unsigned len = 0;
  ok = ok && EVP_DigestFinal_ex(c.ctx, inner.data(), &len) == 1;
  for (std::size_t i = 0; i < kHashBlock; ++i) pad[i] = block[i] ^ 0x5c;
  Bytes32 out{};
  // Initialising the finished context again starts a fresh hash, so the inner and outer passes
  // share one allocation.
  ok = ok && EVP_DigestInit_ex2(c.ctx, blake2s_md(), nullptr) == 1 &&
       EVP_DigestUpdate(c.ctx, pad.data(), pad.size()) == 1 &&
       EVP_DigestUpdate(c.ctx, inner.data(), inner.size()) == 1 &&
       EVP_DigestFinal_ex(c.ctx, out.data(), &len) == 1;
  wipe(block);
  wipe(pad);
  wipe(inner);
  if (!ok) std::abort();
  return out;
}

void hkdf(const Bytes32& salt, ByteSpan ikm, std::span<Bytes32> out) {
  if (out.empty() || out.size() > 3) std::abort();
  // `salt` and `ikm` are read only here, before any output is written, so a caller may pass its
  // chaining key as the salt and also receive the new one in `out`.
  Bytes32 t = hmac_blake2s(salt, {ikm});
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint8_t counter = static_cast<std::uint8_t>(i + 1);
    // For two outputs the loop computes out[0] = HMAC(t, 01) and then out[1] = HMAC(t, out[0] ||
    // 02). Each output depends on the one before, so they have to be made in this order.
    const ByteSpan prev = i == 0 ? ByteSpan{} : ByteSpan(out[i - 1]);
    out[i] = hmac_blake2s(t, {prev, ByteSpan(&counter, 1)});
  }
  wipe(t);
}

Key32 x25519(const Key32& private_key, const Key32& public_key) {
  sodium_ready();
  Key32 out{};
  // libsodium returns non-zero for an all-zero shared secret. The explicit fill fixes what callers
  // see then, since they recognise a refusal by comparing with zeros.
  if (crypto_scalarmult(out.data(), private_key.data(), public_key.data()) != 0) out.fill(0);
  return out;
}

Key32 x25519_public(const Key32& private_key) {
  sodium_ready();
  Key32 out{};
  crypto_scalarmult_base(out.data(), private_key.data());
  return out;
}

Key32 x25519_generate(base::Random& random) {
  Key32 k{};
  random.fill(k);
  return k;
}

// For n = 258 (0x0102) the last two bytes, out[10] and out[11], are 01 and 02, and the ten before
// them are zero.
Nonce12 nonce_be(std::uint64_t n) {
  Nonce12 out{};
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
  return out;
}

// For n = 258 out[4] is 02 and out[5] is 01. The two forms agree only where the counter's bytes
// read the same both ways, such as at 0, so both ends must use the same one.
Nonce12 nonce_le(std::uint64_t n) {
  Nonce12 out{};
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return out;
}

// Sealing and opening have separate contexts, so one direction never disturbs the key or nonce set
// up for the other.
struct ChaChaPoly::Contexts {
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  ~Contexts() {
    EVP_CIPHER_CTX_free(enc);  // frees clear the key schedule
    EVP_CIPHER_CTX_free(dec);
  }
};

// Loads the key without a nonce. Later calls pass only a nonce, and OpenSSL keeps the cipher and
// key already set in the context.
ChaChaPoly::ChaChaPoly(const Key32& key) : ctx_(std::make_unique<Contexts>()) {
  const EVP_CIPHER* cipher = EVP_chacha20_poly1305();
  const bool ok = ctx_->enc != nullptr && ctx_->dec != nullptr &&
                  EVP_EncryptInit_ex(ctx_->enc, cipher, nullptr, key.data(), nullptr) == 1 &&
                  EVP_DecryptInit_ex(ctx_->dec, cipher, nullptr, key.data(), nullptr) == 1;
  if (!ok) std::abort();  // only an allocation failure gets here
}

// Defaulted here rather than in the class because unique_ptr needs the complete Contexts type to
// destroy it. A moved-from object has a null `ctx_`, which seal and open answer with false.
ChaChaPoly::~ChaChaPoly() = default;
ChaChaPoly::ChaChaPoly(ChaChaPoly&&) noexcept = default;
ChaChaPoly& ChaChaPoly::operator=(ChaChaPoly&&) noexcept = default;

bool ChaChaPoly::seal(const Nonce12& nonce, ByteSpan ad, ByteSpan plaintext, std::span<std::uint8_t> out) {
  // Ten bytes of plaintext need 26 bytes of room: ciphertext in out[0..9], tag in out[10..25].
  if (!ctx_ || out.size() < plaintext.size() + kAeadTag) return false;
  EVP_CIPHER_CTX* c = ctx_->enc;
  int len = 0;
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  if (!ad.empty() && EVP_EncryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
    return false;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(c, out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
    return false;
  // The cipher works as a stream, so the update has already written as many bytes as it read and
  // the final step adds none. That is why the tag's position comes from plaintext.size() and not
  // from `len`. The tag can be fetched only after this step.
  if (EVP_EncryptFinal_ex(c, out.data() + plaintext.size(), &len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kAeadTag, out.data() + plaintext.size()) == 1;
}

bool ChaChaPoly::open(const Nonce12& nonce, ByteSpan ad, ByteSpan ciphertext, std::span<std::uint8_t> out) {
  if (!ctx_ || ciphertext.size() < kAeadTag) return false;
  const std::size_t body = ciphertext.size() - kAeadTag;
  if (out.size() < body) return false;
  // The tag is copied first: `out` may alias `ciphertext`.
  std::uint8_t tag[kAeadTag];
  std::memcpy(tag, ciphertext.data() + body, kAeadTag);
  EVP_CIPHER_CTX* c = ctx_->dec;
  int len = 0;
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  if (!ad.empty() && EVP_DecryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
    return false;
  // OpenSSL takes a null output pointer to mean associated data, and an empty `out` may have a
  // null pointer, so a message that is only a tag skips this call.
  if (body != 0 && EVP_DecryptUpdate(c, out.data(), &len, ciphertext.data(), static_cast<int>(body)) != 1)
    return false;
  // The expected tag must be set before the final step, because that step does the comparison. The
  // update above has already written plaintext to `out`, which counts for nothing until the
  // comparison succeeds.
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kAeadTag, tag) != 1) return false;
  std::uint8_t scratch[16];
  if (EVP_DecryptFinal_ex(c, scratch, &len) == 1) return true;
  wipe(out.first(body));  // never leave unauthenticated plaintext behind
  return false;
}

// Keys a fresh cipher object for one message and frees it on return; code that sends many messages
// under one key avoids that setup by keeping a ChaChaPoly.
bool aead_seal(const Key32& key, const Nonce12& nonce, ByteSpan ad, ByteSpan plaintext,
               std::span<std::uint8_t> out) {
  ChaChaPoly aead(key);
  return aead.seal(nonce, ad, plaintext, out);
}

bool aead_open(const Key32& key, const Nonce12& nonce, ByteSpan ad, ByteSpan ciphertext,
               std::span<std::uint8_t> out) {
  ChaChaPoly aead(key);
  return aead.open(nonce, ad, ciphertext, out);
}

}  // namespace pemvo::ts2021
