// The start of a relay connection once it is upgraded: the server's key, our
// sealed client information, the server's answer, and the note that this is
// our preferred relay.
#pragma once

#include <array>
#include <string_view>

#include "base/random.h"
#include "derp/frame.h"

namespace pemvo::derp {

inline constexpr std::array<std::uint8_t, 8> kServerKeyMagic{0x44, 0x45, 0x52, 0x50, 0xF0, 0x9F, 0x94, 0x91};
// The client information, exactly these 32 bytes.
inline constexpr std::string_view kClientInfoText = R"({"version":2,"CanAckPings":true})";
inline constexpr std::size_t kClientInfoPayload = 32 + 24 + 16 + 32;

// Runs the exchange on `stream`; the server's public key on success. Errors:
// "DERP 伺服器金鑰格式不對", "DERP 拒絕這把金鑰（節點沒註冊或已過期？）",
// "DERP ServerInfo 解不開", or the stream's own.
Awaitable<base::Result<Key32>> derp_key_exchange(ByteStream& stream, const Key32& node_private,
                                                 base::Random& random);

}  // namespace pemvo::derp
