// Length-prefixed frames of every remote-desktop TCP stream: a 1-4 byte
// little-endian header H = (payload length << 2) | (header bytes - 1), then
// the payload. This header is the pure codec (no I/O, no Asio); the stream
// operations are in rd_core/frame_io.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "base/result.h"

namespace pemvo::rd_core {

// Largest header value any reader accepts: a payload of 64 MiB.
inline constexpr uint32_t kMaxFrameHeaderValue = 0x10000003;
// Largest payload the encoder accepts (2^30 - 1); larger frames are refused by
// every reader anyway.
inline constexpr uint64_t kMaxEncodableFrame = (uint64_t{1} << 30) - 1;

enum class FrameErrc {
  kFrameTooLarge = 1,    // "frame too large" (invalid input)
  kPacketTooBig,         // "packet too big" (invalid data)
  kEarlyEof,             // "early eof" (unexpected end of stream)
  kClosedMidPacket,      // "connection closed mid-packet" (unexpected end of stream)
  kWriteZero,            // "failed to write whole buffer" (zero-length write)
};
const std::error_category& frame_category() noexcept;
std::error_code make_error_code(FrameErrc e) noexcept;
// An error whose message is the code's text and whose code is `e`.
base::Error frame_error(FrameErrc e);

struct FrameHeader {
  uint8_t bytes[4];
  uint8_t size;  // 1 to 4
  std::span<const uint8_t> span() const { return {bytes, size}; }
};

// The shortest header for a payload of `len` bytes, or "frame too large".
base::Result<FrameHeader> encode_frame_header(uint64_t len);

// The receive buffer of a buffered frame reader: bytes received but not yet
// returned in a frame, plus spare room for the next read.
class FrameBuffer {
 public:
  static constexpr size_t kInitialCapacity = 65536;

  FrameBuffer() : buf_(kInitialCapacity) {}

  size_t size() const noexcept { return tail_ - head_; }
  bool empty() const noexcept { return head_ == tail_; }
  const uint8_t* data() const noexcept { return buf_.data() + head_; }
  size_t spare() const noexcept { return buf_.size() - tail_; }
  size_t capacity() const noexcept { return buf_.size() - head_; }

  // Makes room for at least `n` more bytes after the buffered ones.
  void reserve_more(size_t n);
  // Moves the buffered bytes to the front, so that all the room is behind them.
  void compact() noexcept;
  // Where the next read goes, and how much may be read there.
  std::span<uint8_t> spare_span() noexcept { return {buf_.data() + tail_, spare()}; }
  // Counts `n` bytes just read into spare_span() as buffered.
  void commit(size_t n) noexcept { tail_ += n; }
  // Appends bytes (copying them into the spare room, growing as needed).
  void append(std::span<const uint8_t> bytes);
  // Drops `n` bytes from the front.
  void consume(size_t n) noexcept {
    head_ += n;
    if (head_ == tail_) head_ = tail_ = 0;
  }

 private:
  std::vector<uint8_t> buf_;  // size() is the capacity; [head_, tail_) holds data
  size_t head_ = 0;
  size_t tail_ = 0;
};

// Where a complete frame lies in a buffer.
struct FrameSpan {
  size_t header;   // header bytes
  size_t payload;  // payload bytes after the header
};

// Looks for one complete frame at the front of `buf`: an error ("packet too
// big"), no frame (nothing is removed; room for the rest of an announced
// frame is made, at most 4 MiB per look), or where the frame lies (nothing is
// removed yet: the caller takes the payload and then consumes it).
base::Result<std::optional<FrameSpan>> find_frame(FrameBuffer& buf);

// find_frame, then the payload is copied out and removed from the buffer.
base::Result<std::optional<std::vector<uint8_t>>> decode_frame(FrameBuffer& buf);

// Header plus payload in one buffer, ready to be written.
base::Result<std::vector<uint8_t>> encode_frame(std::span<const uint8_t> payload);

}  // namespace pemvo::rd_core

template <>
struct std::is_error_code_enum<pemvo::rd_core::FrameErrc> : std::true_type {};
