// Test-only entry points of the IK initiator: the ephemeral key, the
// prologue and the payloads are supplied by the caller, and the messages are
// the bare Noise messages without the control channel's headers. The
// production functions in noise.h run the same steps.
#pragma once

#include <vector>

#include "ts2021/noise.h"

namespace pemvo::ts2021::seam {

struct InitiatorInputs {
  Key32 ephemeral{};
  std::vector<std::uint8_t> prologue;
  std::vector<std::uint8_t> payload;
};

struct RawInitiation {
  HandshakeState state;
  std::vector<std::uint8_t> message;  // e_pub || enc(s_pub) || enc(payload)
};

RawInitiation initiate(const Key32& machine_private, const Key32& server_public, const InitiatorInputs& in);

struct RawFinish {
  TransportKeys keys;
  std::vector<std::uint8_t> payload;
  Bytes32 handshake_hash{};
};

// `message` is re || enc(payload). Errors: "握手回應驗證失敗".
base::Result<RawFinish> finish(HandshakeState& state, ByteSpan message);

}  // namespace pemvo::ts2021::seam
