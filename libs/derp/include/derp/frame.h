// DERP relay frames: a type byte, a 32-bit big-endian payload length and the
// payload, read from and written to any async byte stream.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "ts2021/byte_stream.h"
#include "ts2021/crypto.h"

namespace pemvo::derp {

using ts2021::Awaitable;
using ts2021::ByteStream;
using ts2021::Key32;

// Largest payload a received frame may announce; outgoing frames are not
// held to it.
inline constexpr std::uint32_t kMaxDerpPayload = 66592;
inline constexpr std::size_t kFrameHeaderSize = 5;

enum FrameType : std::uint8_t {
  kServerKey = 0x01,
  kClientInfo = 0x02,
  kServerInfo = 0x03,
  kSendPacket = 0x04,
  kRecvPacket = 0x05,
  kNotePreferred = 0x07,
  kPing = 0x12,
  kPong = 0x13,
};

struct DerpFrame {
  std::uint8_t type = 0;
  std::vector<std::uint8_t> payload;
};

// The payload length of a header, or "DERP 幀過大 N" above the limit.
base::Result<std::uint32_t> frame_payload_length(std::span<const std::uint8_t, kFrameHeaderSize> header);

// One whole frame. The stream ending inside it is "early eof" (code
// StreamErrc::kUnexpectedEof); an oversize length fails before any payload
// byte is read; other read errors pass through unchanged.
Awaitable<base::Result<DerpFrame>> derp_read_frame(ByteStream& stream);

// Header and payload in one buffer, written whole, then flushed.
Awaitable<base::Status> derp_write_frame(ByteStream& stream, std::uint8_t type,
                                         std::span<const std::uint8_t> payload);

// The frame's bytes as derp_write_frame sends them.
std::vector<std::uint8_t> encode_frame(std::uint8_t type, std::span<const std::uint8_t> payload);

}  // namespace pemvo::derp
