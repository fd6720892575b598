/*
 * Runs the two-message Noise IKpsk2 handshake for both roles. The initiator calls write_initiation
 * and later read_response; the responder calls read_initiation and then write_response with the
 * state it got. Both sides must mix the same values in the same order, since each encryption
 * depends on everything mixed before it. A step that fails to agree or authenticate ends the call
 * with an empty or false result.
 */
#include "wg/noise.h"

#include <algorithm>

namespace pemvo::wg::noise {

Symmetric::Symmetric(std::string_view protocol_name, ByteSpan prologue)
    : SymmetricState(ts2021::NoiseRules{.little_endian_nonce = true, .refuse_zero_dh = true}) {
  initialize(protocol_name);
  mix_hash(prologue);
}

InitiatorState::~InitiatorState() { ts2021::wipe(e_private); }

std::optional<InitiatorState> write_initiation(std::string_view protocol, ByteSpan prologue,
                                               const Identity& self, const Key32& remote_static,
                                               const Key32& ephemeral, ByteSpan payload,
                                               std::span<std::uint8_t> out) {
  if (out.size() != initiation_size(payload.size())) return std::nullopt;
  InitiatorState st{Symmetric(protocol, prologue), ephemeral};
  // The responder's static key is known beforehand and is never sent; read_initiation mixes its
  // own public key at the same point.
  st.sym.mix_hash(remote_static);
  const Key32 e_pub = ts2021::x25519_public(ephemeral);
  std::copy(e_pub.begin(), e_pub.end(), out.begin());
  st.sym.mix_hash(e_pub);
  // Noise's pre-shared-key patterns mix the ephemeral key into the chaining key as well as the
  // hash.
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
  // The same secret the initiator got from its ephemeral private key and our static public key.
  if (!st.sym.mix_dh(self.private_key, st.remote_ephemeral)) return std::nullopt;
  // The static key read here is only a claim. The payload's tag, checked after the static-static
  // exchange below, shows that the sender holds the matching private key.
  if (!st.sym.decrypt_and_hash(message.subspan(32, 32 + kTag), st.remote_static)) return std::nullopt;
  if (!st.sym.mix_dh(self.private_key, st.remote_static)) return std::nullopt;
  if (!st.sym.decrypt_and_hash(message.subspan(32 + 32 + kTag), payload)) return std::nullopt;
  return st;
}

bool write_response(ResponderState& st, const Key32& ephemeral, const Key32& psk, ByteSpan payload,
                    std::span<std::uint8_t> out) {
  // The size must be exact because the encrypted payload takes all of out after the 32-byte
  // ephemeral key.
  if (out.size() != response_size(payload.size())) return false;
  const Key32 e_pub = ts2021::x25519_public(ephemeral);
  std::copy(e_pub.begin(), e_pub.end(), out.begin());
  st.sym.mix_hash(e_pub);
  st.sym.mix_key(e_pub);
  // These calls advance st.sym in place, so a state whose response failed part way cannot be used
  // for another try.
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
  // Mirrors write_response: ephemeral with ephemeral first, then our static key with the
  // responder's ephemeral, then the pre-shared key.
  if (!sym.mix_dh(st.e_private, re)) return false;
  if (!sym.mix_dh(self.private_key, re)) return false;
  sym.mix_key_and_hash(psk);
  if (!sym.decrypt_and_hash(message.subspan(32), payload)) return false;
  st.sym = sym;
  return true;
}

}  // namespace pemvo::wg::noise
