/*
 * Packs payloads into length-prefixed frames and finds them again in a growing receive buffer. A
 * header is 1 to 4 little-endian bytes: the low two bits hold its size minus one, the remaining
 * bits the payload length. Received bytes gather between head_ and tail_ of a FrameBuffer;
 * find_frame() only locates a complete frame there, and decode_frame() copies the payload out and
 * consumes it. An empty optional means more bytes are needed, while an error means the header is
 * unacceptable.
 */
#include "rd_core/frame.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace pemvo::rd_core {

namespace {

// A look at an incomplete frame asks for room for at most this much.
constexpr size_t kMaxRoomPerLook = 4 * 1024 * 1024;

class FrameCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "rd_frame"; }
  std::string message(int ev) const override {
    switch (static_cast<FrameErrc>(ev)) {
      case FrameErrc::kFrameTooLarge: return "frame too large";
      case FrameErrc::kPacketTooBig: return "packet too big";
      case FrameErrc::kEarlyEof: return "early eof";
      case FrameErrc::kClosedMidPacket: return "connection closed mid-packet";
      case FrameErrc::kWriteZero: return "failed to write whole buffer";
    }
    return "frame error";
  }
};

}  // namespace

const std::error_category& frame_category() noexcept {
  // One shared instance is required, since error codes compare their categories by address.
  static const FrameCategory category;
  return category;
}

std::error_code make_error_code(FrameErrc e) noexcept {
  return {static_cast<int>(e), frame_category()};
}

base::Error frame_error(FrameErrc e) {
  std::error_code code = make_error_code(e);
  return base::Error(code.message(), code);
}

base::Result<FrameHeader> encode_frame_header(uint64_t len) {
  // Must come before the shift: a length of more than 30 bits would lose its top bits in the
  // 32-bit value.
  if (len > kMaxEncodableFrame) return frame_error(FrameErrc::kFrameTooLarge);
  FrameHeader h{};
  uint32_t v = static_cast<uint32_t>(len << 2);
  // Two bits of the first byte are taken, so one byte holds lengths up to 63. Length 100 needs
  // two: 100 << 2 is 400, plus 1 is 0x191, sent as 91 01.
  if (len <= 0x3F) {
    h.size = 1;
  } else if (len <= 0x3FFF) {
    h.size = 2;
  } else if (len <= 0x3FFFFF) {
    h.size = 3;
  } else {
    h.size = 4;
  }
  v |= h.size - 1u;
  for (int i = 0; i < 4; ++i) h.bytes[i] = static_cast<uint8_t>(v >> (8 * i));
  return h;
}

void FrameBuffer::reserve_more(size_t n) {
  if (spare() >= n) return;
  // Move the buffered bytes to the front first; grow only if that is not enough.
  compact();
  if (spare() >= n) return;
  // Growth is at least by half, to keep repeated small requests cheap: 100 bytes with 90 in use
  // and 20 wanted become 150, not 110.
  size_t want = tail_ + n;
  buf_.resize(std::max(want, buf_.size() + buf_.size() / 2));
}

void FrameBuffer::compact() noexcept {
  if (head_ == 0) return;
  const size_t len = size();
  // The old and new ranges can overlap, which memcpy does not allow.
  if (len) std::memmove(buf_.data(), buf_.data() + head_, len);
  head_ = 0;
  tail_ = len;
}

// The bytes must not lie inside this buffer, because making room may move or reallocate it.
void FrameBuffer::append(std::span<const uint8_t> bytes) {
  reserve_more(bytes.size());
  if (!bytes.empty()) std::memcpy(buf_.data() + tail_, bytes.data(), bytes.size());
  tail_ += bytes.size();
}

// Nothing is consumed, but the buffer may be compacted or reallocated to make room, so pointers
// from data() must be fetched again afterwards.
base::Result<std::optional<FrameSpan>> find_frame(FrameBuffer& buf) {
  size_t have = buf.size();
  if (have == 0) return std::optional<FrameSpan>();
  const uint8_t* p = buf.data();
  size_t n = (p[0] & 3u) + 1;
  if (have < n) return std::optional<FrameSpan>();
  uint32_t h = 0;
  for (size_t i = 0; i < n; ++i) h |= static_cast<uint32_t>(p[i]) << (8 * i);
  // Rejected before any room is reserved for the announced length.
  if (h > kMaxFrameHeaderValue) return frame_error(FrameErrc::kPacketTooBig);
  size_t len = h >> 2;
  if (have < n + len) {
    // The room grows with what has arrived, not with what the header
    // announces: a peer that announces a huge frame and sends little of it
    // costs little memory.
    size_t want = std::min({n + len - have, kMaxRoomPerLook, std::max(have, FrameBuffer::kInitialCapacity)});
    // With 10 MiB held and 20 MiB missing, the room asked for is 4 MiB.
    if (buf.spare() < want) buf.reserve_more(want);
    return std::optional<FrameSpan>();
  }
  return std::optional<FrameSpan>(FrameSpan{n, len});
}

base::Result<std::optional<std::vector<uint8_t>>> decode_frame(FrameBuffer& buf) {
  auto found = find_frame(buf);
  if (!found.ok()) return std::move(found).error();
  if (!*found) return std::optional<std::vector<uint8_t>>();
  const FrameSpan f = **found;
  const uint8_t* start = buf.data() + f.header;
  // Copied before consume(), which gives up the range that start points into.
  std::vector<uint8_t> payload(start, start + f.payload);
  buf.consume(f.header + f.payload);
  return std::optional<std::vector<uint8_t>>(std::move(payload));
}

base::Result<std::vector<uint8_t>> encode_frame(std::span<const uint8_t> payload) {
  auto header = encode_frame_header(payload.size());
  if (!header.ok()) return std::move(header).error();
  std::vector<uint8_t> out;
  out.reserve(header->size + payload.size());
  out.insert(out.end(), header->bytes, header->bytes + header->size);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace pemvo::rd_core
