/*
 * Moves single DERP frames over an async stream: a read takes the header, checks the length and
 * then takes the payload, and a write sends one prepared buffer. Nothing is kept between calls, so
 * reads on one stream must not overlap, and neither must writes. After a failed read the position
 * may be inside a frame, so the stream cannot be read further as frames.
 */
#include "derp/frame.h"

#include <fmt/format.h>

#include "ts2021/noise.h"

namespace pemvo::derp {

namespace {

// Fills `buf` completely; "early eof" when the stream ends first.
Awaitable<base::Status> read_exact(ByteStream& stream, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    PEMVO_CO_TRY(std::size_t n, co_await stream.read_some(buf.subspan(got)));
    // The remaining span is not empty inside the loop, so zero bytes can only mean the end of the
    // stream.
    if (n == 0) co_return ts2021::stream_error(ts2021::StreamErrc::kUnexpectedEof, "early eof");
    got += n;
  }
  co_return base::ok_status();
}

}  // namespace

base::Result<std::uint32_t> frame_payload_length(std::span<const std::uint8_t, kFrameHeaderSize> h) {
  // Each byte is widened before its shift; as a plain int, a high first byte would reach the sign
  // bit. Length bytes 00 01 04 20 give 66592, the largest value still accepted.
  const std::uint32_t n = std::uint32_t{h[1]} << 24 | std::uint32_t{h[2]} << 16 | std::uint32_t{h[3]} << 8 | h[4];
  if (n > kMaxDerpPayload) return base::Error(fmt::format("DERP 幀過大 {}", n));
  return n;
}

Awaitable<base::Result<DerpFrame>> derp_read_frame(ByteStream& stream) {
  std::array<std::uint8_t, kFrameHeaderSize> header{};
  PEMVO_CO_CHECK(co_await read_exact(stream, header));
  // The length is checked before the resize, so an oversize announcement allocates nothing.
  PEMVO_CO_TRY(const std::uint32_t n, frame_payload_length(header));
  DerpFrame frame;
  frame.type = header[0];
  if (n > 0) {
    frame.payload.resize(n);
    PEMVO_CO_CHECK(co_await read_exact(stream, frame.payload));
  }
  co_return frame;
}

std::vector<std::uint8_t> encode_frame(std::uint8_t type, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out(kFrameHeaderSize + payload.size());
  const auto n = static_cast<std::uint32_t>(payload.size());
  out[0] = type;
  // Big-endian, as frame_payload_length reads it: 300 bytes become 00 00 01 2C.
  out[1] = static_cast<std::uint8_t>(n >> 24);
  out[2] = static_cast<std::uint8_t>(n >> 16);
  out[3] = static_cast<std::uint8_t>(n >> 8);
  out[4] = static_cast<std::uint8_t>(n);
  std::copy(payload.begin(), payload.end(), out.begin() + kFrameHeaderSize);
  return out;
}

Awaitable<base::Status> derp_write_frame(ByteStream& stream, std::uint8_t type,
                                         std::span<const std::uint8_t> payload) {
  const std::vector<std::uint8_t> buf = encode_frame(type, payload);
  PEMVO_CO_CHECK(co_await ts2021::write_all(stream, buf));
  co_return co_await stream.flush();
}

}  // namespace pemvo::derp
