// Frame stream operations over any byte stream: write_frame, read_frame
// (exact reads, no buffering) and the buffered FrameReader::next_frame, which
// is safe to race against other events (`co_await (reader.next_frame() ||
// timer.async_wait(...))`): bytes a completed read delivered are kept in the
// reader's buffer even when the call is abandoned, and a frame leaves that
// buffer only in a call that returns it.
//
// Only <boost/asio/awaitable.hpp> is pulled in here; the socket adapters live
// in frame_io.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "rd_core/frame.h"

namespace boost::asio {
template <typename Protocol, typename Executor>
class basic_stream_socket;
namespace ip {
class tcp;
}
namespace local {
class stream_protocol;
}
}  // namespace boost::asio

namespace pemvo::rd_core {

using TcpSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::any_io_executor>;
using LocalSocket =
    boost::asio::basic_stream_socket<boost::asio::local::stream_protocol, boost::asio::any_io_executor>;

template <class T>
using Awaitable = boost::asio::awaitable<T, boost::asio::any_io_executor>;

// A byte stream as the frame operations see it. Adapters for TCP and Unix
// stream sockets are below; other streams (TLS, test doubles) implement it.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at most buf.size() bytes. End of stream is 0 bytes and no error.
  virtual Awaitable<size_t> read_some(std::span<uint8_t> buf, std::error_code& ec) = 0;
  // Reads at most buf.size() of the bytes that have already arrived, without
  // waiting: std::errc::operation_would_block when none have (a stream that
  // cannot tell always says so), otherwise as read_some.
  virtual size_t read_ready(std::span<uint8_t> buf, std::error_code& ec) {
    (void)buf;
    ec = std::make_error_code(std::errc::operation_would_block);
    return 0;
  }
  // Writes at most buf.size() bytes.
  virtual Awaitable<size_t> write_some(std::span<const uint8_t> buf, std::error_code& ec) = 0;
};

// Adapters that borrow a socket for their lifetime. Their read_ready asks
// the socket how much has arrived before each read, unless the socket is in
// non-blocking mode (`non_blocking(true)`, which the async operations
// allow): then the read alone tells, one call instead of two.
std::unique_ptr<ByteStream> byte_stream(TcpSocket& socket);
std::unique_ptr<ByteStream> byte_stream(LocalSocket& socket);

// An error, end of stream (nullopt), or one frame's payload.
using FrameRead = base::Result<std::optional<std::vector<uint8_t>>>;

// Writes header and payload as one buffer; "frame too large" writes nothing.
Awaitable<base::Status> write_frame(ByteStream& stream, std::span<const uint8_t> payload);
Awaitable<base::Status> write_frame(TcpSocket& socket, std::span<const uint8_t> payload);

// Reads exactly one frame and nothing beyond it. Not safe to abandon: a
// cancelled call leaves the stream inside the frame.
Awaitable<FrameRead> read_frame(ByteStream& stream);
Awaitable<FrameRead> read_frame(TcpSocket& socket);

// Buffers of large frames, taken by a reader and given back when the last
// owner of a frame is gone (on whatever thread that is): a video stream
// reuses a few buffers instead of faulting in and zero-filling fresh memory
// for each frame. Bounded in entries and bytes; make it with make_shared.
class FramePool : public std::enable_shared_from_this<FramePool> {
 public:
  static constexpr size_t kMaxEntries = 4;
  static constexpr size_t kMaxBytes = 4 * 1024 * 1024;

  // The buffer given back last, with its old bytes and size, or an empty one.
  std::vector<uint8_t> take();
  // Keeps a large frame's buffer while the bounds allow; drops others.
  void give_back(std::vector<uint8_t>&& buffer);
  // Owns a frame's bytes; the buffer comes back here once the last copy of
  // the owner is gone, never while one still views it.
  std::shared_ptr<const std::vector<uint8_t>> hold(std::vector<uint8_t>&& frame);

 private:
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> free_;
  size_t bytes_ = 0;
};

class FrameReader {
 public:
  // Borrows `stream` for the reader's lifetime.
  explicit FrameReader(ByteStream& stream) : stream_(&stream) {}
  // Borrows the socket for the reader's lifetime.
  explicit FrameReader(TcpSocket& socket);
  explicit FrameReader(LocalSocket& socket);
  FrameReader(FrameReader&&) noexcept;
  FrameReader& operator=(FrameReader&&) noexcept;
  ~FrameReader();

  // Large frames are read into buffers taken from `pool`.
  void use_pool(std::shared_ptr<FramePool> pool) { pool_ = std::move(pool); }

  // The next frame's payload, end of stream (nullopt; only between frames),
  // or an error ("packet too big", "connection closed mid-packet", the
  // stream's own, or std::errc::operation_canceled when the call was cancelled).
  Awaitable<FrameRead> next_frame();

  // next_frame without waiting: the result if the bytes already received or
  // waiting in the stream complete it (a frame, or an error), nothing
  // otherwise; what it read stays in the reader. The end of the stream is
  // found here only on a stream that can tell it without waiting (a socket
  // in non-blocking mode); otherwise next_frame finds it.
  std::optional<FrameRead> try_next_frame();

  // The next frame when all its bytes are in the reader's buffer already:
  // moved into `payload`, with no read and no result wrapped around it (small
  // frames come many to a read). False otherwise, `payload` untouched; the
  // rest (a frame still arriving, the end, an error) is try_next_frame's and
  // next_frame's.
  bool take_buffered(std::vector<uint8_t>& payload);

  // Bytes received but not yet returned in a frame (a large frame's payload
  // is gathered outside this buffer, see big_).
  const FrameBuffer& buffer() const { return buffer_; }
  size_t pending_bytes() const {
    return buffer_.size() + (big_active_ ? big_header_ + big_have_ : 0);
  }

 private:
  struct Step;
  // What to do next; a frame to hand out is moved into `payload`.
  Step step(bool may_hand_out, std::vector<uint8_t>& payload);
  // Commits a read's bytes; the error to hand out, if it failed.
  std::optional<FrameRead> received(size_t n, const std::error_code& ec);

  std::unique_ptr<ByteStream> owned_;
  ByteStream* stream_;
  std::shared_ptr<FramePool> pool_;
  FrameBuffer buffer_;
  bool at_eof_ = false;  // the stream has ended; only buffered bytes are left
  // A large frame being received outside the buffer: its payload so far.
  std::vector<uint8_t> big_;
  size_t big_have_ = 0;
  size_t big_len_ = 0;
  size_t big_header_ = 0;
  bool big_active_ = false;
  // The last frame handed out was a large one.
  bool after_big_ = false;
};

}  // namespace pemvo::rd_core
