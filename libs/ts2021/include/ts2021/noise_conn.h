// NoiseConn: the byte stream over the control channel's Noise transport.
// Reads open frames from the inner stream and hand plaintext out in order;
// writes seal frames of at most 4,077 bytes into a bounded buffer that
// flush() (or a write finding more than 16,372 bytes waiting) pushes out.
//
// Driven by one task at a time; a read or write abandoned mid-way loses no
// bytes (received bytes and sealed frames stay in the codec).
#pragma once

#include <memory>
#include <vector>

#include "ts2021/byte_stream.h"
#include "ts2021/noise_codec.h"

namespace pemvo::ts2021 {

class NoiseConn final : public ByteStream {
 public:
  NoiseConn(std::unique_ptr<ByteStream> inner, const TransportKeys& keys);

  // Ready with >= 1 byte, 0 at the end of stream, or an error (the frame
  // errors, "幀不完整就關閉", or the inner stream's own).
  Awaitable<base::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  // Takes up to 4,077 bytes as one frame (0 bytes: one empty frame).
  Awaitable<base::Result<std::size_t>> write_some(std::span<const std::uint8_t> buf) override;
  Awaitable<base::Status> flush() override;
  void close() override { inner_->close(); }

  const NoiseCodec& codec() const { return codec_; }

 private:
  // Offers waiting frames to the inner stream until at most `keep` bytes wait.
  Awaitable<base::Status> drain(std::size_t keep);

  std::unique_ptr<ByteStream> inner_;
  NoiseCodec codec_;
};

}  // namespace pemvo::ts2021
