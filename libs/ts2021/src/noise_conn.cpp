/*
 * Wraps a byte stream so that reads and writes carry plaintext while the inner stream carries
 * sealed frames. The codec holds all buffering; this code moves bytes between it and the inner
 * stream, and queued output needs a later flush to be sure of leaving.
 */
#include "ts2021/noise_conn.h"

#include <algorithm>

namespace pemvo::ts2021 {

Awaitable<base::Status> write_all(ByteStream& stream, std::span<const std::uint8_t> buf) {
  while (!buf.empty()) {
    PEMVO_CO_TRY(std::size_t n, co_await stream.write_some(buf));
    // A stream that accepts nothing would otherwise keep this loop spinning.
    if (n == 0) co_return stream_error(StreamErrc::kWriteZero, "write zero");
    buf = buf.subspan(n);
  }
  co_return base::ok_status();
}

NoiseConn::NoiseConn(std::unique_ptr<ByteStream> inner, const TransportKeys& keys)
    : inner_(std::move(inner)), codec_(keys) {}

Awaitable<base::Result<std::size_t>> NoiseConn::read_some(std::span<std::uint8_t> buf) {
  for (;;) {
    PEMVO_CO_TRY(auto r, codec_.read(buf));
    if (r.kind == NoiseCodec::Read::kData) co_return r.n;
    if (r.kind == NoiseCodec::Read::kEnd) co_return std::size_t{0};
    // Straight into the codec's buffer: no copy, nothing cleared first.
    PEMVO_CO_TRY(std::size_t n, co_await inner_->read_some(codec_.read_space(NoiseCodec::kReadChunk)));
    if (n == 0) {
      // Loops once more, so that the codec decides between a clean end and a cut-off frame.
      codec_.feed_end();
    } else {
      codec_.commit_read(n);
    }
  }
}

// Sends until at most `keep` bytes are waiting.
Awaitable<base::Status> NoiseConn::drain(std::size_t keep) {
  while (codec_.waiting() > keep) {
    PEMVO_CO_TRY(std::size_t n, co_await inner_->write_some(codec_.output()));
    if (n == 0) co_return stream_error(StreamErrc::kWriteZero, "write zero");
    codec_.consume_output(n);
  }
  co_return base::ok_status();
}

Awaitable<base::Result<std::size_t>> NoiseConn::write_some(std::span<const std::uint8_t> buf) {
  if (codec_.write_blocked()) PEMVO_CO_CHECK(co_await drain(NoiseCodec::kWriteBackpressure));
  // The count is plaintext taken into the queue, not bytes sent.
  co_return codec_.seal(buf);
}

Awaitable<base::Status> NoiseConn::flush() {
  PEMVO_CO_CHECK(co_await drain(0));
  co_return co_await inner_->flush();
}

}  // namespace pemvo::ts2021
