/*
 * Turns a byte stream into decrypted records and plaintext into sealed ones, without doing any
 * I/O. Received bytes enter through read_space and commit_read, or through feed, and read opens
 * the whole frames among them; seal queues frames that the owner sends and then reports through
 * consume_output. Each direction has its own counter serving as nonce, so frames must be opened
 * and sent in exactly the order they were sealed.
 */
#include "ts2021/noise_codec.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace pemvo::ts2021 {

namespace {

// Drops consumed bytes from the front once they are the larger part.
void compact(std::vector<std::uint8_t>& buf, std::size_t& head) {
  if (head == buf.size()) {
    buf.clear();
    head = 0;
  } else if (head > 4096 && head * 2 > buf.size()) {
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(head));
    head = 0;
  }
}

}  // namespace

NoiseCodec::NoiseCodec(const TransportKeys& keys) : send_(keys.send_key), recv_(keys.recv_key) {}

void NoiseCodec::compact_input() {
  if (in_head_ == 0) return;
  std::memmove(in_.data(), in_.data() + in_head_, in_tail_ - in_head_);
  in_tail_ -= in_head_;
  in_head_ = 0;
}

std::span<std::uint8_t> NoiseCodec::read_space(std::size_t want) {
  // After the whole frames are opened what is left is less than one frame,
  // so the move is short.
  compact_input();
  // The buffer only grows, and in_tail_ marks where valid bytes end. The returned span is good
  // until the next call that moves or resizes the buffer.
  if (in_.size() < in_tail_ + want) in_.resize(in_tail_ + want);
  return {in_.data() + in_tail_, want};
}

void NoiseCodec::feed(ByteSpan bytes) {
  const auto space = read_space(bytes.size());
  if (!bytes.empty()) std::memcpy(space.data(), bytes.data(), bytes.size());
  commit_read(bytes.size());
}

base::Status NoiseCodec::decrypt_whole_frames(std::span<std::uint8_t> dst, std::size_t& written) {
  written = 0;
  while (in_tail_ - in_head_ >= kFrameHeaderSize) {
    const std::uint8_t* f = in_.data() + in_head_;
    if (f[0] != kTypeRecord)
      return stream_error(StreamErrc::kInvalidData, fmt::format("非 record 幀 {}", f[0]));
    const std::size_t len = (std::size_t{f[1]} << 8) | f[2];
    // Checked before waiting for the body, so a bad length fails as soon as the header is in.
    if (len < kMinFrameCiphertext || len > kMaxFrameCiphertext)
      return stream_error(StreamErrc::kInvalidData,
                          fmt::format("幀長度 {} 不合法（16..={}）", len, kMaxFrameCiphertext));
    if (in_tail_ - in_head_ < kFrameHeaderSize + len) break;
    const std::size_t plain_len = len - kAeadTag;
    const ByteSpan sealed{f + kFrameHeaderSize, len};
    bool opened = false;
    // Opens straight into dst if the frame fits. Once anything is in plain_, later frames must
    // follow it there, or bytes would be delivered out of order.
    if (buffered_plaintext() == 0 && dst.size() - written >= plain_len) {
      opened = recv_.open(nonce_be(recv_counter_), {}, sealed, dst.subspan(written, plain_len));
      if (opened) written += plain_len;
    } else {
      const std::size_t at = plain_.size();
      plain_.resize(at + plain_len);
      opened = recv_.open(nonce_be(recv_counter_), {}, sealed, {plain_.data() + at, plain_len});
      if (!opened) plain_.resize(at);
    }
    // Bytes in dst are older than those in plain_, so they go in at its head.
    if (!opened) {
      // The error goes first; what was opened into dst waits its turn.
      plain_.insert(plain_.begin() + static_cast<std::ptrdiff_t>(plain_head_), dst.begin(),
                    dst.begin() + static_cast<std::ptrdiff_t>(written));
      written = 0;
      return stream_error(StreamErrc::kInvalidData, "幀驗證失敗（計數或金鑰不符）");
    }
    // Advances only for a frame that opened, in step with the sender.
    ++recv_counter_;
    in_head_ += kFrameHeaderSize + len;
  }
  if (in_head_ == in_tail_) in_head_ = in_tail_ = 0;
  return {};
}

base::Result<NoiseCodec::Read> NoiseCodec::read(std::span<std::uint8_t> dst) {
  if (buffered_plaintext() == 0) {
    if (eof_reported_) return Read{Read::kEnd};
    std::size_t written = 0;
    PEMVO_CHECK(decrypt_whole_frames(dst, written));
    if (written > 0) return Read{Read::kData, written};
  }
  if (buffered_plaintext() > 0) {
    const std::size_t n = std::min(dst.size(), buffered_plaintext());
    std::memcpy(dst.data(), plain_.data() + plain_head_, n);
    plain_head_ += n;
    compact(plain_, plain_head_);
    return Read{Read::kData, n};
  }
  // A frame with empty plaintext also ends up here, so it is never reported as data of length
  // zero.
  if (!eof_) return Read{Read::kNeedMore};
  // Set before the check below, so an end inside a frame is an error once and a plain end
  // afterwards.
  eof_reported_ = true;
  if (in_head_ == in_tail_) return Read{Read::kEnd};
  return stream_error(StreamErrc::kUnexpectedEof, "幀不完整就關閉");
}

base::Result<std::size_t> NoiseCodec::seal(ByteSpan data) {
  // Takes at most one frame's worth and returns how much; the caller comes back for the rest.
  const std::size_t k = std::min(data.size(), kMaxFramePlaintext);
  compact(out_, out_head_);
  PEMVO_CHECK(noise_seal_frame_into(send_, send_counter_, data.first(k), out_));
  ++send_counter_;
  return k;
}

void NoiseCodec::consume_output(std::size_t n) {
  out_head_ += std::min(n, waiting());
  compact(out_, out_head_);
}

}  // namespace pemvo::ts2021
