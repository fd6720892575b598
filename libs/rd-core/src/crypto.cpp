/*
 * Wraps libsodium for key text, Ed25519 signatures, the session key exchange and sealed frames.
 * One end calls new_key_exchange with the peer's public key and sends the resulting public key and
 * sealed session key; the other recovers that session key with open_session_key. Frames are then
 * sealed and opened under a FrameKey, whose counter supplies the nonce and does not travel with
 * the frame, so both ends must handle frames in the same order. Decoding and opening failures come
 * back as empty optionals or bad_message errors, and temporary copies of secrets are wiped after
 * use.
 */
#include "rd_core/crypto.h"

#include "base/encoding.h"
#include "base/unicode.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <system_error>

namespace pemvo::rd_core {

namespace {

base::Error invalid_data(std::string text) {
  return base::Error(std::move(text), std::make_error_code(std::errc::bad_message));
}

// Length of the white-space character starting at s[i], or 0.
size_t space_at(std::string_view s, size_t i) {
  const auto d = base::decode_utf8(s, i);
  return d && base::is_unicode_space(d->scalar) ? d->length : 0;
}

// Length of the white-space character ending just before s[end], or 0.
size_t space_before(std::string_view s, size_t end) {
  // White space takes at most 3 bytes in UTF-8. The decoded length must equal the distance stepped
  // back, so the match ends exactly at `end`: for U+3000 (E3 80 80) lengths 1 and 2 start on
  // continuation bytes, and only 3 fits.
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    if (space_at(s, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

void crypto_init() {
  // The static initializer runs once even with several threads calling; sodium_init is negative
  // only on failure.
  static const bool ok = [] {
    if (sodium_init() < 0) std::abort();  // no safe way on without a random source
    return true;
  }();
  (void)ok;
}

std::string encode_base64(ByteView data) {
  return base::base64_encode(data.data(), data.size());
}

std::optional<Bytes> decode_base64_strict(std::string_view text) {
  auto bytes = base::base64_decode(text);
  if (!bytes.ok()) return std::nullopt;
  return std::move(*bytes);
}

std::string_view trim_unicode_space(std::string_view text) {
  size_t b = 0;
  while (b < text.size()) {
    size_t n = space_at(text, b);
    if (n == 0) break;
    b += n;
  }
  size_t e = text.size();
  while (e > b) {
    size_t n = space_before(text, e);
    // Keeps e from dropping below b, which would make the length passed to substr wrap around.
    if (n == 0 || e - n < b) break;
    e -= n;
  }
  return text.substr(b, e - b);
}

std::optional<Key32> decode_key_base64(std::string_view text) {
  auto bytes = decode_base64_strict(trim_unicode_space(text));
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Key32 key;
  std::memcpy(key.data(), bytes->data(), 32);
  sodium_memzero(bytes->data(), bytes->size());
  return key;
}

// ---- Ed25519 ----

SigningKey SigningKey::from_seed(const Key32& seed) {
  crypto_init();
  SigningKey k;
  k.seed_ = seed;
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  // libsodium's 64-byte secret key is the seed followed by the public key. Both halves are kept in
  // k, so sk can be wiped here and put together again in sign_message.
  crypto_sign_seed_keypair(k.pk_.data(), sk, seed.data());
  sodium_memzero(sk, sizeof sk);
  return k;
}

SigningKey::SigningKey(const SigningKey& other) = default;
SigningKey& SigningKey::operator=(const SigningKey& other) = default;
SigningKey::~SigningKey() { sodium_memzero(seed_.data(), seed_.size()); }

std::string SigningKey::to_text() const { return encode_base64(seed_); }

base::Result<SigningKey> parse_signing_key(std::string_view text) {
  auto bytes = decode_base64_strict(trim_unicode_space(text));
  if (!bytes) return invalid_data("金鑰不是合法 base64");
  // Wipes the decoded key on every return below, the error returns included; it is declared after
  // `bytes`, so it runs before that buffer is freed.
  struct Wipe {
    Bytes& b;
    ~Wipe() { sodium_memzero(b.data(), b.size()); }
  } wipe{*bytes};
  if (bytes->size() != 32 && bytes->size() != 64) {
    return invalid_data("金鑰長度 " + std::to_string(bytes->size()) + " 不是 32 或 64 bytes");
  }
  Key32 seed;
  std::memcpy(seed.data(), bytes->data(), 32);
  SigningKey key = SigningKey::from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  // The 64-byte form carries the public key in its second half, which must match the one derived
  // from the seed.
  if (bytes->size() == 64 &&
      sodium_memcmp(key.public_key().data(), bytes->data() + 32, 32) != 0) {
    return invalid_data("seed 與公鑰不一致");
  }
  return key;
}

SigningKey generate_signing_key() {
  crypto_init();
  // Draws again while the public key's base64 text contains a slash, which about half of all keys
  // do. After 300 rejected keys the next one is returned unchecked, so the loop is bounded and
  // callers cannot count on a slash-free text.
  for (int checked = 0;; ++checked) {
    Key32 seed;
    randombytes_buf(seed.data(), seed.size());
    SigningKey key = SigningKey::from_seed(seed);
    sodium_memzero(seed.data(), seed.size());
    if (checked >= 300) return key;
    std::string text = encode_base64(key.public_key());
    if (text.find_first_of("/:") == std::string::npos) return key;
  }
}

Bytes sign_message(const SigningKey& key, ByteView message) {
  crypto_init();
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  std::memcpy(sk, key.seed().data(), 32);
  std::memcpy(sk + 32, key.public_key().data(), 32);
  Bytes out(kSignatureBytes + message.size());
  crypto_sign_detached(out.data(), nullptr, message.data(), message.size(), sk);
  sodium_memzero(sk, sizeof sk);
  if (!message.empty()) std::memcpy(out.data() + kSignatureBytes, message.data(), message.size());
  return out;
}

std::optional<Bytes> sign_open(ByteView signed_message, const Key32& public_key) {
  crypto_init();
  // Exactly kSignatureBytes is allowed: that is a signed empty message, and success then returns
  // an empty Bytes, not nullopt.
  if (signed_message.size() < kSignatureBytes) return std::nullopt;
  ByteView body = signed_message.subspan(kSignatureBytes);
  if (crypto_sign_verify_detached(signed_message.data(), body.data(), body.size(),
                                  public_key.data()) != 0) {
    return std::nullopt;
  }
  return Bytes(body.begin(), body.end());
}

// ---- X25519 and box ----

EphemeralKey EphemeralKey::from_secret(const Key32& secret) {
  crypto_init();
  EphemeralKey k;
  k.secret_ = secret;
  // Standard X25519 clamping: the low three bits and the top bit are cleared and bit 254 is set,
  // so a last byte of 0xFF becomes 0x7F and 0x00 becomes 0x40.
  k.secret_[0] &= 248;
  k.secret_[31] = static_cast<uint8_t>((k.secret_[31] & 63) | 64);
  crypto_scalarmult_base(k.pk_.data(), k.secret_.data());
  return k;
}

EphemeralKey EphemeralKey::generate() {
  crypto_init();
  Key32 secret;
  randombytes_buf(secret.data(), secret.size());
  EphemeralKey k = from_secret(secret);
  sodium_memzero(secret.data(), secret.size());
  return k;
}

EphemeralKey::EphemeralKey(const EphemeralKey& other) = default;
EphemeralKey& EphemeralKey::operator=(const EphemeralKey& other) = default;
EphemeralKey::~EphemeralKey() { sodium_memzero(secret_.data(), secret_.size()); }

std::optional<Key32> x25519(const Key32& scalar, const Key32& point) {
  crypto_init();
  Key32 out;
  // Fails when the result is all zeros, as it is for a low-order point.
  if (crypto_scalarmult(out.data(), scalar.data(), point.data()) != 0) return std::nullopt;
  return out;
}

std::optional<Key32> box_shared_key(const Key32& secret, const Key32& peer_public) {
  crypto_init();
  Key32 k;
  if (crypto_box_beforenm(k.data(), peer_public.data(), secret.data()) != 0) {
    sodium_memzero(k.data(), k.size());
    return std::nullopt;
  }
  return k;
}

KeyExchange::~KeyExchange() { sodium_memzero(session_key.data(), session_key.size()); }

base::Result<KeyExchange> new_key_exchange(const Key32& peer_public) {
  crypto_init();
  EphemeralKey own = EphemeralKey::generate();
  auto k = box_shared_key(own.secret(), peer_public);
  if (!k) return invalid_data("invalid peer public key");
  KeyExchange kx;
  kx.public_key = own.public_key();
  randombytes_buf(kx.session_key.data(), kx.session_key.size());
  // A fixed zero nonce works because the key pair is new on each call, so the shared key seals
  // just this one message. open_session_key must use the same nonce.
  unsigned char nonce[crypto_box_NONCEBYTES] = {};
  crypto_box_easy_afternm(kx.sealed_key.data(), kx.session_key.data(), kx.session_key.size(),
                          nonce, k->data());
  sodium_memzero(k->data(), k->size());
  return kx;
}

std::optional<Key32> open_session_key(const Key32& own_secret, const Key32& peer_public,
                                      ByteView sealed) {
  // Opening writes the sealed length less the MAC into a 32-byte buffer, so the length has to be
  // settled first.
  if (sealed.size() != kSealedKeyBytes) return std::nullopt;
  auto k = box_shared_key(own_secret, peer_public);
  if (!k) return std::nullopt;
  unsigned char nonce[crypto_box_NONCEBYTES] = {};
  Key32 session;
  int rc = crypto_box_open_easy_afternm(session.data(), sealed.data(), sealed.size(), nonce,
                                        k->data());
  sodium_memzero(k->data(), k->size());
  if (rc != 0) return std::nullopt;
  return session;
}

// ---- sealed frames ----

FrameKey::~FrameKey() { sodium_memzero(key_.data(), key_.size()); }

std::array<uint8_t, 24> frame_nonce(uint64_t counter) {
  std::array<uint8_t, 24> nonce{};
  // Little-endian counter in the first 8 bytes, the other 16 stay zero: 258 gives 2, 1, 0, 0 and
  // so on.
  for (int i = 0; i < 8; ++i) nonce[i] = static_cast<uint8_t>(counter >> (8 * i));
  return nonce;
}

Bytes seal_frame(FrameKey& key, ByteView payload) {
  crypto_init();
  // Raised before use, so the first frame has counter 1. Sealing and opening step the same
  // counter, so two independent directions need two FrameKey objects.
  ++key.counter_;
  auto nonce = frame_nonce(key.counter_);
  Bytes out(kTagBytes + payload.size());
  crypto_secretbox_easy(out.data(), payload.data(), payload.size(), nonce.data(),
                        key.key_.data());
  return out;
}

bool FrameKey::open_to(ByteView sealed, uint8_t* plain) {
  crypto_init();
  // Counted before the length check, so a refused frame uses up a number too. `plain` must have
  // room for the sealed size less the tag.
  ++counter_;
  if (sealed.size() < kTagBytes) return false;
  auto nonce = frame_nonce(counter_);
  return crypto_secretbox_open_detached(plain, sealed.data() + kTagBytes, sealed.data(),
                                        sealed.size() - kTagBytes, nonce.data(),
                                        key_.data()) == 0;
}

base::Result<Bytes> open_frame(FrameKey& key, ByteView payload) {
  // 0- and 1-byte payloads are never sealed frames: the unsealed fallbacks
  // send empty frames, and a sealed one is at least a tag long.
  if (payload.size() <= 1) return Bytes(payload.begin(), payload.end());
  // A payload shorter than the tag gets an empty buffer here and is refused by open_to before
  // anything is written.
  Bytes out(payload.size() < kTagBytes ? 0 : payload.size() - kTagBytes);
  if (!key.open_to(payload, out.data())) return invalid_data("decryption error");
  return out;
}

base::Result<size_t> open_frame_in_place(FrameKey& key, std::span<uint8_t> frame) {
  // Passed through unsealed, with plaintext at offset 0 and the counter untouched; counting it
  // would put every later nonce out of step.
  if (frame.size() <= 1) return size_t{0};
  // The plaintext takes the ciphertext's own place, just after the tag.
  if (!key.open_to(frame, frame.data() + kTagBytes)) return invalid_data("decryption error");
  return kTagBytes;
}

}  // namespace pemvo::rd_core
