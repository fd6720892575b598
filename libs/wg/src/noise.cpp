#include "wg/noise.h"

#include <algorithm>
#include <array>

namespace pemvo::wg::noise {

namespace {
ByteSpan bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
bool all_zero(const Key32& k) {
  std::uint8_t acc = 0;
  for (auto b : k) acc |= b;
  return acc == 0;
}
}  // namespace

Symmetric::Symmetric(std::string_view protocol_name, ByteSpan prologue) {
  const ByteSpan name = bytes_of(protocol_name);
  if (name.size() <= h_.size()) {
    std::copy(name.begin(), name.end(), h_.begin());
  } else {
    h_ = ts2021::blake2s(name);
  }
  ck_ = h_;
  mix_hash(prologue);
}

Symmetric::~Symmetric() {
  ts2021::wipe(ck_);
  ts2021::wipe(k_);
}

void Symmetric::mix_hash(ByteSpan data) { h_ = ts2021::blake2s({h_, data}); }

void Symmetric::mix_key(ByteSpan input) {
  std::array<Bytes32, 2> out;
  ts2021::hkdf(ck_, input, out);
  ck_ = out[0];
  k_ = out[1];
  n_ = 0;
  ts2021::wipe(out[0]);
  ts2021::wipe(out[1]);
}

bool Symmetric::mix_dh(const Key32& private_key, const Key32& public_key) {
  Key32 dh = ts2021::x25519(private_key, public_key);
  const bool usable = !all_zero(dh);
  if (usable) mix_key(dh);
  ts2021::wipe(dh);
  return usable;
}

void Symmetric::mix_key_and_hash(ByteSpan psk) {
  std::array<Bytes32, 3> out;
  ts2021::hkdf(ck_, psk, out);
  ck_ = out[0];
  mix_hash(out[1]);
  k_ = out[2];
  n_ = 0;
  for (auto& o : out) ts2021::wipe(o);
}

bool Symmetric::encrypt_and_hash(ByteSpan plaintext, std::span<std::uint8_t> out) {
  if (!ts2021::aead_seal(k_, ts2021::nonce_le(n_), h_, plaintext, out)) return false;
  ++n_;
  mix_hash(out);
  return true;
}

bool Symmetric::decrypt_and_hash(ByteSpan ciphertext, std::span<std::uint8_t> out) {
  if (!ts2021::aead_open(k_, ts2021::nonce_le(n_), h_, ciphertext, out)) return false;
  ++n_;
  mix_hash(ciphertext);
  return true;
}

std::pair<Key32, Key32> Symmetric::split() const {
  std::array<Bytes32, 2> out;
  ts2021::hkdf(ck_, {}, out);
  return {out[0], out[1]};
}

InitiatorState::~InitiatorState() { ts2021::wipe(e_private); }

std::optional<InitiatorState> write_initiation(std::string_view protocol, ByteSpan prologue,
                                               const Identity& self, const Key32& remote_static,
                                               const Key32& ephemeral, ByteSpan payload,
                                               std::span<std::uint8_t> out) {
  if (out.size() != initiation_size(payload.size())) return std::nullopt;
  InitiatorState st{Symmetric(protocol, prologue), ephemeral};
  st.sym.mix_hash(remote_static);
  const Key32 e_pub = ts2021::x25519_public(ephemeral);
  std::copy(e_pub.begin(), e_pub.end(), out.begin());
  st.sym.mix_hash(e_pub);
  st.sym.mix_key(e_pub);
  if (!st.sym.mix_dh(ephemeral, remote_static)) return std::nullopt;
  if (!st.sym.encrypt_and_hash(self.public_key, out.subspan(32, 32 + kTag))) return std::nullopt;
  if (!st.sym.mix_dh(self.private_key, remote_static)) return std::nullopt;
  if (!st.sym.encrypt_and_hash(payload, out.subspan(32 + 32 + kTag))) return std::nullopt;
  return st;
}

std::optional<ResponderState> read_initiation(std::string_view protocol, ByteSpan prologue,
                                              const Identity& self, ByteSpan message,
                                              std::span<std::uint8_t> payload) {
  if (message.size() < initiation_size(0) || payload.size() != message.size() - initiation_size(0))
    return std::nullopt;
  ResponderState st{Symmetric(protocol, prologue), {}, {}};
  st.sym.mix_hash(self.public_key);
  std::copy_n(message.begin(), 32, st.remote_ephemeral.begin());
  st.sym.mix_hash(st.remote_ephemeral);
  st.sym.mix_key(st.remote_ephemeral);
  if (!st.sym.mix_dh(self.private_key, st.remote_ephemeral)) return std::nullopt;
  if (!st.sym.decrypt_and_hash(message.subspan(32, 32 + kTag), st.remote_static)) return std::nullopt;
  if (!st.sym.mix_dh(self.private_key, st.remote_static)) return std::nullopt;
  if (!st.sym.decrypt_and_hash(message.subspan(32 + 32 + kTag), payload)) return std::nullopt;
  return st;
}

bool write_response(ResponderState& st, const Key32& ephemeral, const Key32& psk, ByteSpan payload,
                    std::span<std::uint8_t> out) {
  if (out.size() != response_size(payload.size())) return false;
  const Key32 e_pub = ts2021::x25519_public(ephemeral);
  std::copy(e_pub.begin(), e_pub.end(), out.begin());
  st.sym.mix_hash(e_pub);
  st.sym.mix_key(e_pub);
  if (!st.sym.mix_dh(ephemeral, st.remote_ephemeral)) return false;
  if (!st.sym.mix_dh(ephemeral, st.remote_static)) return false;
  st.sym.mix_key_and_hash(psk);
  return st.sym.encrypt_and_hash(payload, out.subspan(32));
}

bool read_response(InitiatorState& st, const Identity& self, const Key32& psk, ByteSpan message,
                   std::span<std::uint8_t> payload) {
  if (message.size() < response_size(0) || payload.size() != message.size() - response_size(0))
    return false;
  Key32 re;
  std::copy_n(message.begin(), 32, re.begin());
  // Work on a copy: a forged response must not disturb the state that the
  // real one still has to match.
  Symmetric sym = st.sym;
  sym.mix_hash(re);
  sym.mix_key(re);
  if (!sym.mix_dh(st.e_private, re)) return false;
  if (!sym.mix_dh(self.private_key, re)) return false;
  sym.mix_key_and_hash(psk);
  if (!sym.decrypt_and_hash(message.subspan(32), payload)) return false;
  st.sym = sym;
  return true;
}

}  // namespace pemvo::wg::noise
