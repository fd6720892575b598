// The key exchange that opens every session, as pure steps: the host's
// signed first message and its reading of the controller's answer, and the
// controller's sealed answer. The sessions own the I/O and the timers.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "rd_core/crypto.h"
#include "rd_proto/rd.h"

namespace pemvo::rd_rules {

inline constexpr const char* kUnsealedSessionLog = "控制端沒有驗證這台的金鑰，這條連線不加密";
inline constexpr const char* kClosedBeforeHandshake = "對方在握手前就關了";
inline constexpr const char* kBadPublicKeyLength = "PublicKey 長度不對";
inline constexpr const char* kCannotOpenSessionKey = "解不開對稱金鑰";

// Host: the first message of a session, SignedId over {host ID, ephemeral
// X25519 public key}.
rd_proto::Message host_signed_id_message(const rd_core::SigningKey& key, const std::string& host_id,
                                         const rd_core::EphemeralKey& ephemeral);

struct HostKeyOutcome {
  // The session key when the controller sealed one; nothing: unsealed.
  std::optional<rd_core::Key32> session_key;
  // The INFO line to log when the controller declined to seal.
  std::optional<std::string> log;
  // A first message that was not a PublicKey: login handles it first.
  std::optional<rd_proto::Message> pending;
};

// Host: reads the controller's answer (nothing: the stream ended). Errors:
// "對方在握手前就關了", "PublicKey 長度不對", "解不開對稱金鑰".
base::Result<HostKeyOutcome> host_accept_key(std::optional<rd_proto::Message> answer,
                                             const rd_core::EphemeralKey& ephemeral);

// Controller: the PublicKey answer for a verified SignedId and the session
// key both directions then use. Fails (never falling back to an unsealed
// session) when the host's key is refused.
struct ControllerKeyAnswer {
  rd_proto::Message public_key;
  rd_core::Key32 session_key{};
};
base::Result<ControllerKeyAnswer> controller_key_answer(const rd_core::Key32& host_ephemeral);

// Controller: the PublicKey with both values empty (a SignedId that did not
// open, where the controller chooses to tell the host so).
rd_proto::Message empty_public_key_message();

}  // namespace pemvo::rd_rules
