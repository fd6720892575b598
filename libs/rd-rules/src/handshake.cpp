/*
 * Covers the key exchange at both ends of a session. The host sends host_signed_id_message, then
 * gives the peer's answer to host_accept_key along with the same ephemeral key. The controller
 * answers with controller_key_answer, which also returns the session key to keep, or with
 * empty_public_key_message, which the host accepts as a session without a key.
 */
#include "rd_rules/handshake.h"

#include <cstring>

#include "rd_rules/messages.h"

namespace pemvo::rd_rules {

rd_proto::Message host_signed_id_message(const rd_core::SigningKey& key, const std::string& host_id,
                                         const rd_core::EphemeralKey& ephemeral) {
  rd_proto::SignedId s;
  s.id = rd_proto::Bytes(sign_id_pk(key, host_id, ephemeral.public_key()));
  rd_proto::Message m;
  m.set_signed_id(std::move(s));
  return m;
}

base::Result<HostKeyOutcome> host_accept_key(std::optional<rd_proto::Message> answer,
                                             const rd_core::EphemeralKey& ephemeral) {
  if (!answer) return base::Error(kClosedBeforeHandshake);
  HostKeyOutcome out;
  const rd_proto::PublicKey* pk = answer->public_key();
  // A first message of another kind is handed back in pending with no session key set, so the
  // caller can still process it.
  if (pk == nullptr) {
    out.pending = std::move(*answer);
    return out;
  }
  if (pk->asymmetric_value.empty()) {
    out.log = kUnsealedSessionLog;
    return out;
  }
  // The copy below reads exactly 32 bytes, so a shorter value must be refused first.
  if (pk->asymmetric_value.size() != 32) return base::Error(kBadPublicKeyLength);
  rd_core::Key32 peer;
  std::memcpy(peer.data(), pk->asymmetric_value.data(), 32);
  auto key = rd_core::open_session_key(ephemeral.secret(), peer, pk->symmetric_value.span());
  if (!key) return base::Error(kCannotOpenSessionKey);
  out.session_key = *key;
  return out;
}

base::Result<ControllerKeyAnswer> controller_key_answer(const rd_core::Key32& host_ephemeral) {
  auto kx = rd_core::new_key_exchange(host_ephemeral);
  if (!kx.ok()) return std::move(kx).error();
  rd_proto::PublicKey pk;
  pk.asymmetric_value = rd_proto::Bytes::copy_of(kx->public_key);
  pk.symmetric_value = rd_proto::Bytes::copy_of(kx->sealed_key);
  ControllerKeyAnswer out;
  out.public_key.set_public_key(std::move(pk));
  out.session_key = kx->session_key;
  return out;
}

rd_proto::Message empty_public_key_message() {
  rd_proto::Message m;
  m.set_public_key(rd_proto::PublicKey{});
  return m;
}

}  // namespace pemvo::rd_rules
