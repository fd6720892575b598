// Reads the control connection's lines, a line (line feed included) being at
// most 65,536 bytes. Reads go straight into the reader's own buffer, a TLS
// record's worth at a time, and every whole line one read brings is taken
// from there without another read or a copy.
//
// fill() is safe to abandon (the losing side of a select against the
// ticker or a cancellation): every byte a read delivered is kept in the
// reader, and a line leaves it only through take().
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "rd_core/frame_io.h"

namespace pemvo::tunnel {

class LineReader {
 public:
  static constexpr size_t kMaxLine = 65536;
  // The most plaintext one TLS record carries, so one read takes a record whole.
  static constexpr size_t kReadChunk = 16384;

  // Borrows `stream` for the reader's lifetime.
  explicit LineReader(rd_core::ByteStream& stream) : stream_(&stream) {}

  // Completes once take() has something to give: a whole line, an
  // over-long line, the end of the stream or a read error.
  boost::asio::awaitable<void> fill();
  bool ready() const;

  // The next line with its line feed (bytes that end without one at the end
  // of the stream come as they are), nullopt at the end of the stream, or
  // the error: "控制訊息超過 65536 bytes" or the stream's. Call after fill().
  // The line lives in the reader's buffer until the next fill() or take().
  base::Result<std::optional<std::string_view>> take();

  // fill() then take(); not safe to abandon once fill() is done.
  boost::asio::awaitable<base::Result<std::optional<std::string_view>>> next_line();

 private:
  size_t buffered() const { return end_ - begin_; }
  // At least kReadChunk free bytes after end_, moving what is unread to the
  // front first. Never more than kMaxLine + kReadChunk bytes in all.
  void make_room();

  rd_core::ByteStream* stream_;
  std::string buf_;   // unread bytes are [begin_, end_)
  size_t begin_ = 0;
  size_t end_ = 0;
  size_t scanned_ = 0;  // [begin_, scanned_) is known to hold no line feed
  bool eof_ = false;
  std::optional<base::Error> error_;
};

}  // namespace pemvo::tunnel
