// The Noise transport of the control channel without I/O: bytes received
// from the inner stream go in, checked and decrypted plaintext comes out in
// order; plaintext to send is cut into sealed frames in a bounded write
// buffer. NoiseConn (noise_conn.h) drives it over a real stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "ts2021/crypto.h"
#include "ts2021/noise.h"

namespace pemvo::ts2021 {

class NoiseCodec {
 public:
  // Beyond this many waiting bytes the writer pushes back.
  static constexpr std::size_t kWriteBackpressure = 16372;
  static constexpr std::size_t kReadChunk = 16384;

  explicit NoiseCodec(const TransportKeys& keys);

  // ---- read side ----
  struct Read {
    enum Kind { kData, kNeedMore, kEnd };
    Kind kind;
    std::size_t n = 0;  // bytes written to the destination (kData)
  };
  // Bytes the inner stream delivered.
  void feed(ByteSpan bytes);
  // Room for the inner stream to read into directly (`want` bytes), saving
  // feed's copy; commit_read(n) then takes the first n of them.
  std::span<std::uint8_t> read_space(std::size_t want);
  void commit_read(std::size_t n) { in_tail_ += n; }
  // The inner stream reported its end.
  void feed_end() { eof_ = true; }
  // Moves up to dst.size() plaintext bytes to `dst`, decrypting every whole
  // frame received so far first (straight into `dst` while they fit). kNeedMore: feed more bytes. kEnd: clean end
  // of stream. Errors: the frame errors (kind invalid data) and "幀不完整就關閉"
  // (kind unexpected end of stream, reported once; later calls see kEnd).
  base::Result<Read> read(std::span<std::uint8_t> dst);

  // ---- write side ----
  // True while more than kWriteBackpressure bytes wait: drain before sealing.
  bool write_blocked() const { return waiting() > kWriteBackpressure; }
  // Seals min(data.size(), 4077) bytes into one frame; returns how many.
  base::Result<std::size_t> seal(ByteSpan data);
  std::size_t waiting() const { return out_.size() - out_head_; }
  ByteSpan output() const { return {out_.data() + out_head_, waiting()}; }
  // The inner stream took `n` bytes of output().
  void consume_output(std::size_t n);

  std::uint64_t send_counter() const { return send_counter_; }
  std::uint64_t recv_counter() const { return recv_counter_; }
  std::size_t buffered_plaintext() const { return plain_.size() - plain_head_; }

 private:
  // Opens every whole frame: into dst while nothing is buffered and it
  // fits (`written` counts those bytes), the rest into plain_.
  base::Status decrypt_whole_frames(std::span<std::uint8_t> dst, std::size_t& written);
  // Moves what is not yet decrypted to the front of in_.
  void compact_input();

  ChaChaPoly send_;
  ChaChaPoly recv_;
  std::uint64_t send_counter_ = 0;
  std::uint64_t recv_counter_ = 0;
  // Received, not yet decrypted: [in_head_, in_tail_). The vector only
  // grows, so that reading into it never clears bytes first.
  std::vector<std::uint8_t> in_;
  std::size_t in_head_ = 0;
  std::size_t in_tail_ = 0;
  std::vector<std::uint8_t> plain_;  // decrypted, not yet handed out
  std::size_t plain_head_ = 0;
  std::vector<std::uint8_t> out_;  // sealed frames not yet written
  std::size_t out_head_ = 0;
  bool eof_ = false;
  bool eof_reported_ = false;
};

}  // namespace pemvo::ts2021
