// The frame decoder and the buffered stream reader over arbitrary bytes and
// arbitrary read sizes: both must see the same frames and the same outcome.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "rd_core/frame.h"
#include "rd_core/frame_io.h"

namespace {

using pemvo::rd_core::Awaitable;

// The same bytes go through decode_frame from one full buffer and through FrameReader from a
// stream that cuts them into uneven pieces. The first input byte only seeds the piece sizes and
// belongs to no frame. Each side keeps its frames and a text for how it ended, and a difference in
// either aborts.
class ChunkedStream : public pemvo::rd_core::ByteStream {
 public:
  ChunkedStream(const uint8_t* data, size_t size, uint8_t seed)
      : data_(data), size_(size), seed_(seed) {}
  Awaitable<size_t> read_some(std::span<uint8_t> buf, std::error_code& ec) override {
    ec.clear();
    // The seed steps on with each read and wraps at 256, giving 1 to 97 bytes: from seed 0 it
    // becomes 3 and then 18, so the limits are 4 and 19. The limit is never 0, so for a non-empty
    // buffer a read of 0 means the end.
    size_t n = std::min({buf.size(), size_ - at_, static_cast<size_t>(1 + (seed_ = seed_ * 5 + 3) % 97)});
    std::copy(data_ + at_, data_ + at_ + n, buf.begin());
    at_ += n;
    co_return n;
  }
  Awaitable<size_t> write_some(std::span<const uint8_t> buf, std::error_code& ec) override {
    ec.clear();
    co_return buf.size();
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
  uint8_t seed_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t seed = data[0];
  ++data;
  --size;

  // Pure decoder, all bytes at once.
  std::vector<std::vector<uint8_t>> frames;
  std::string end;
  pemvo::rd_core::FrameBuffer buf;
  buf.append(std::span(data, size));
  for (;;) {
    auto r = pemvo::rd_core::decode_frame(buf);
    if (!r.ok()) {
      end = r.error().message();
      break;
    }
    if (!*r) {
      // Bytes left over mean a frame was cut short. This text must match the reader's own error
      // message, since the endings are compared as strings.
      end = buf.empty() ? "end" : "connection closed mid-packet";
      break;
    }
    frames.push_back(std::move(**r));
  }

  // Buffered reader, bytes in odd-sized pieces.
  std::vector<std::vector<uint8_t>> got;
  std::string got_end;
  boost::asio::io_context ctx;
  ChunkedStream stream(data, size, seed);
  boost::asio::co_spawn(
      ctx,
      [&]() -> Awaitable<void> {
        pemvo::rd_core::FrameReader reader(stream);
        for (;;) {
          auto r = co_await reader.next_frame();
          if (!r.ok()) {
            got_end = r.error().message();
            break;
          }
          if (!*r) {
            got_end = "end";
            break;
          }
          got.push_back(std::move(**r));
        }
      },
      boost::asio::detached);
  // Runs the coroutine to its end; it fills got and got_end by reference, so they can be compared
  // only after this.
  ctx.run();
  if (got != frames || got_end != end) abort();
  return 0;
}
