/*
 * Runs the initiator's side of a Noise handshake and seals transport records. noise_initiate fills
 * a HandshakeState and builds the first message; noise_finish takes that same state with the
 * peer's response and yields the two transport keys, which the frame sealing functions then use.
 * Both handshake halves pass through one SymmetricState, whose hash h, chaining key ck, cipher key
 * k and counter n change with each step, so the order of mix and encrypt calls must match the
 * peer's exactly. The seam functions run the same steps with inputs chosen by the caller and
 * without message headers.
 */
#include "ts2021/noise.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "ts2021/handshake_seam.h"

namespace pemvo::ts2021 {

namespace {

class StreamCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "ts2021_stream"; }
  std::string message(int ev) const override {
    switch (static_cast<StreamErrc>(ev)) {
      case StreamErrc::kInvalidData: return "invalid data";
      case StreamErrc::kUnexpectedEof: return "unexpected end of file";
      case StreamErrc::kWriteZero: return "write zero";
    }
    return "stream error";
  }
};

// A view, not a copy: the text must outlive the span.
ByteSpan bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The version goes in as decimal text, so 113 adds the three characters "113" after the prefix.
std::vector<std::uint8_t> prologue_of(std::uint16_t version) {
  const std::string text = fmt::format("{}{}", kProloguePrefix, version);
  return {text.begin(), text.end()};
}

// Steps of the initiation after the prologue: e, es, s, ss, payload.
std::vector<std::uint8_t> initiation_body(HandshakeState& st, ByteSpan prologue, ByteSpan payload) {
  // The peer's static key is hashed before anything is sent, which binds the message to that one
  // server. Each mix_key restarts the counter, so our static key and the payload are both sealed
  // at n = 0 but under different keys.
  SymmetricState& sym = st.symmetric;
  sym.initialize(kProtocolName);
  sym.mix_hash(prologue);
  sym.mix_hash(st.rs);
  const Key32 e_pub = x25519_public(st.e);
  sym.mix_hash(e_pub);
  sym.mix_key(st.e, st.rs);
  Key32 s_pub = x25519_public(st.s);
  std::vector<std::uint8_t> c_s = sym.encrypt_and_hash(s_pub);
  sym.mix_key(st.s, st.rs);
  std::vector<std::uint8_t> c_p = sym.encrypt_and_hash(payload);
  std::vector<std::uint8_t> out(e_pub.size() + c_s.size() + c_p.size());
  std::uint8_t* at = out.data();
  at = std::copy(e_pub.begin(), e_pub.end(), at);
  at = std::copy(c_s.begin(), c_s.end(), at);
  std::copy(c_p.begin(), c_p.end(), at);
  return out;
}

// Steps of the response: e, ee, se, payload, then the split. The caller
// wipes e and s.
base::Result<seam::RawFinish> finish_body(HandshakeState& st, ByteSpan message) {
  SymmetricState& sym = st.symmetric;
  // The shortest valid message is a 32-byte ephemeral key and the tag of an empty payload.
  if (message.size() < 32 + kAeadTag) return base::Error("握手回應驗證失敗");
  Key32 re{};
  std::memcpy(re.data(), message.data(), re.size());
  sym.mix_hash(re);
  // Both exchanges must be mixed in this order before decrypting; the payload tag then proves that
  // the peer derived the same keys.
  sym.mix_key(st.e, re);
  sym.mix_key(st.s, re);
  auto payload = sym.decrypt_and_hash(message.subspan(32));
  if (!payload) return base::Error("握手回應驗證失敗");
  seam::RawFinish out;
  // The first key of the split is the initiator's sending key, the second its receiving key. A
  // responder would use them the other way round.
  auto [send_key, recv_key] = sym.split();
  out.keys.send_key = send_key;
  out.keys.recv_key = recv_key;
  out.keys.version = st.version;
  wipe(send_key);
  wipe(recv_key);
  out.payload = std::move(*payload);
  out.handshake_hash = sym.h;
  return out;
}

void wipe_private(HandshakeState& st) {
  wipe(st.e);
  wipe(st.s);
}

}  // namespace

const std::error_category& stream_category() noexcept {
  // One shared instance, because error codes compare their categories by address.
  static const StreamCategory category;
  return category;
}

std::error_code make_error_code(StreamErrc e) noexcept { return {static_cast<int>(e), stream_category()}; }

base::Error stream_error(StreamErrc kind, std::string text) {
  return base::Error(std::move(text), make_error_code(kind));
}

SymmetricState::~SymmetricState() {
  wipe(ck);
  wipe(k);
}

void SymmetricState::initialize(std::string_view protocol_name) {
  // A name that fits is padded with zeros to the hash size; a longer one is replaced by its hash.
  if (protocol_name.size() <= h.size()) {
    h.fill(0);
    std::memcpy(h.data(), protocol_name.data(), protocol_name.size());
  } else {
    h = blake2s(bytes_of(protocol_name));
  }
  ck = h;
  k.fill(0);
  // The highest counter value marks that no key is set. The encrypt and decrypt methods refuse it,
  // until mix_key or mix_key_and_hash sets n to 0.
  n = ~std::uint64_t{0};
}

void SymmetricState::mix_hash(ByteSpan data) { h = blake2s({h, data}); }

// The old chaining key salts the derivation, so the new ck and k depend on every earlier input as
// well as on this one.
void SymmetricState::mix_key(ByteSpan input) {
  std::array<Bytes32, 2> okm{};
  hkdf(ck, input, okm);
  ck = okm[0];
  k = okm[1];
  n = 0;
  wipe(okm[0]);
  wipe(okm[1]);
}

bool SymmetricState::mix_key(const Key32& private_key, const Key32& public_key) {
  Key32 dh = x25519(private_key, public_key);
  // All bytes are ORed together without an early exit. If the result is zero and the rules refuse
  // that, ck, k and n stay as they were and the caller gets false.
  std::uint8_t any = 0;
  for (auto b : dh) any |= b;
  const bool usable = any != 0 || !rules.refuse_zero_dh;
  if (usable) mix_key(dh);
  wipe(dh);
  return usable;
}

void SymmetricState::mix_key_and_hash(ByteSpan input) {
  std::array<Bytes32, 3> okm{};
  hkdf(ck, input, okm);
  ck = okm[0];
  // The middle output goes into the hash and the third becomes the key; swapping them would break
  // agreement with the peer.
  mix_hash(okm[1]);
  k = okm[2];
  n = 0;
  for (auto& o : okm) wipe(o);
}

namespace {
Nonce12 nonce_of(const NoiseRules& rules, std::uint64_t n) { return rules.little_endian_nonce ? nonce_le(n) : nonce_be(n); }
}  // namespace

bool SymmetricState::encrypt_and_hash(ByteSpan plaintext, std::span<std::uint8_t> out) {
  // The output must be exactly the plaintext plus the tag. On a false return neither n nor h has
  // moved.
  if (n == ~std::uint64_t{0} || out.size() != plaintext.size() + kAeadTag) return false;
  if (!aead_seal(k, nonce_of(rules, n), h, plaintext, out)) return false;
  ++n;
  // The hash before this message was its associated data; now the ciphertext joins the hash, so
  // each sealed part vouches for all that came before it.
  mix_hash(out);
  return true;
}

std::vector<std::uint8_t> SymmetricState::encrypt_and_hash(ByteSpan plaintext) {
  if (n == ~std::uint64_t{0}) std::abort();  // encryption with uninitialized key
  std::vector<std::uint8_t> c(plaintext.size() + kAeadTag);
  if (!encrypt_and_hash(plaintext, c)) std::abort();  // only an allocation failure gets here
  return c;
}

bool SymmetricState::decrypt_and_hash(ByteSpan ciphertext, std::span<std::uint8_t> out) {
  if (n == ~std::uint64_t{0} || ciphertext.size() < kAeadTag || out.size() != ciphertext.size() - kAeadTag)
    return false;
  if (!aead_open(k, nonce_of(rules, n), h, ciphertext, out)) return false;
  ++n;
  // The ciphertext is hashed after opening, so out must not overlap it. A failed open leaves h and
  // n unchanged.
  mix_hash(ciphertext);
  return true;
}

std::optional<std::vector<std::uint8_t>> SymmetricState::decrypt_and_hash(ByteSpan ciphertext) {
  if (n == ~std::uint64_t{0}) std::abort();  // decryption with uninitialized key
  if (ciphertext.size() < kAeadTag) return std::nullopt;
  std::vector<std::uint8_t> p(ciphertext.size() - kAeadTag);
  if (!decrypt_and_hash(ciphertext, p)) return std::nullopt;
  return p;
}

std::pair<Key32, Key32> SymmetricState::split() const {
  std::array<Bytes32, 2> okm{};
  hkdf(ck, {}, okm);
  return {okm[0], okm[1]};
}

HandshakeState::~HandshakeState() { wipe_private(*this); }

TransportKeys::~TransportKeys() {
  wipe(send_key);
  wipe(recv_key);
}

Initiation noise_initiate(const Key32& machine_private, const Key32& server_public, std::uint16_t version,
                          base::Random& random) {
  Initiation out;
  HandshakeState& st = out.state;
  st.e = x25519_generate(random);
  st.s = machine_private;
  st.rs = server_public;
  st.version = version;
  // With an empty payload the body is 32 bytes of ephemeral key, 48 of sealed static key and 16 of
  // tag, 96 in all. That fits the low length byte, so the high one in m[3] is zero.
  const std::vector<std::uint8_t> body = initiation_body(st, prologue_of(version), {});
  auto& m = out.message;
  m[0] = static_cast<std::uint8_t>(version >> 8);
  m[1] = static_cast<std::uint8_t>(version);
  m[2] = kTypeInitiation;
  m[3] = 0;
  m[4] = static_cast<std::uint8_t>(body.size());
  std::memcpy(m.data() + 5, body.data(), body.size());
  return out;
}

base::Result<TransportKeys> noise_finish(HandshakeState& state, ByteSpan response) {
  // Wipes e and s on every way out, including the early length and type errors, so a state serves
  // for one attempt only.
  struct WipeOnExit {
    HandshakeState& st;
    ~WipeOnExit() { wipe_private(st); }
  } guard{state};
  if (response.size() != kResponseSize)
    return base::Error(fmt::format("回應長度 {} ≠ {}", response.size(), kResponseSize));
  if (response[0] != kTypeResponse) return base::Error(fmt::format("回應型別 {} ≠ {}", response[0], kTypeResponse));
  // The big-endian length counts what follows the three header bytes.
  const unsigned declared = (unsigned{response[1]} << 8) | response[2];
  if (declared != kResponseSize - 3) return base::Error(fmt::format("回應宣告長度 {}", declared));
  auto done = finish_body(state, response.subspan(3));
  if (!done.ok()) return std::move(done).error();
  return std::move(done->keys);
}

// Appends one frame to out and keeps what is already there. The caller must not repeat a counter
// under the same key, since it is the nonce.
base::Status noise_seal_frame_into(ChaChaPoly& send, std::uint64_t counter, ByteSpan plaintext,
                                   std::vector<std::uint8_t>& out) {
  if (plaintext.size() > kMaxFramePlaintext) return base::Error("明文過長");
  // The length on the wire includes the tag: 300 bytes of plaintext give 316, sent as 0x01 0x3C.
  const std::size_t len = plaintext.size() + kAeadTag;
  const std::size_t at = out.size();
  out.resize(at + kFrameHeaderSize + len);
  std::uint8_t* frame = out.data() + at;
  frame[0] = kTypeRecord;
  frame[1] = static_cast<std::uint8_t>(len >> 8);
  frame[2] = static_cast<std::uint8_t>(len);
  if (!send.seal(nonce_be(counter), {}, plaintext, {frame + kFrameHeaderSize, len})) {
    // Takes the half-built frame off again, so out holds whole frames only.
    out.resize(at);
    return base::Error("seal");
  }
  return {};
}

base::Result<std::vector<std::uint8_t>> noise_seal_frame(const Key32& send_key, std::uint64_t counter,
                                                         ByteSpan plaintext) {
  // Checked here too, before the reserve, so that an oversized input allocates nothing.
  if (plaintext.size() > kMaxFramePlaintext) return base::Error("明文過長");
  ChaChaPoly send(send_key);
  std::vector<std::uint8_t> out;
  out.reserve(kFrameHeaderSize + plaintext.size() + kAeadTag);
  PEMVO_CHECK(noise_seal_frame_into(send, counter, plaintext, out));
  return out;
}

namespace seam {

RawInitiation initiate(const Key32& machine_private, const Key32& server_public, const InitiatorInputs& in) {
  RawInitiation out;
  out.state.e = in.ephemeral;
  out.state.s = machine_private;
  out.state.rs = server_public;
  // The bare handshake body, without the five header bytes that noise_initiate puts in front.
  out.message = initiation_body(out.state, in.prologue, in.payload);
  return out;
}

base::Result<RawFinish> finish(HandshakeState& state, ByteSpan message) {
  auto done = finish_body(state, message);
  // The private keys go whether or not the message verified.
  wipe_private(state);
  return done;
}

}  // namespace seam

}  // namespace pemvo::ts2021
