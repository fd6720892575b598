// Reads the control connection's lines through an 8 KiB read buffer, a line
// (line feed included) being at most 65,536 bytes.
//
// fill() is safe to abandon (the losing side of a select against the
// ticker or a cancellation): every byte a read delivered is kept in the
// reader, and a line leaves it only through take().
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "rd_core/frame_io.h"

namespace pemvo::tunnel {

class LineReader {
 public:
  static constexpr size_t kMaxLine = 65536;
  static constexpr size_t kReadChunk = 8192;

  // Borrows `stream` for the reader's lifetime.
  explicit LineReader(rd_core::ByteStream& stream) : stream_(&stream) {}

  // Completes once take() has something to give: a whole line, an
  // over-long line, the end of the stream or a read error.
  boost::asio::awaitable<void> fill();
  bool ready() const;

  // The next line with its line feed (bytes that end without one at the end
  // of the stream come as they are), nullopt at the end of the stream, or
  // the error: "控制訊息超過 65536 bytes" or the stream's. Call after fill().
  base::Result<std::optional<std::string>> take();

  // fill() then take(); not safe to abandon once fill() is done.
  boost::asio::awaitable<base::Result<std::optional<std::string>>> next_line();

 private:
  rd_core::ByteStream* stream_;
  std::string buf_;
  size_t scanned_ = 0;  // bytes of buf_ known to hold no line feed
  bool eof_ = false;
  std::optional<base::Error> error_;
  char chunk_[kReadChunk];
};

}  // namespace pemvo::tunnel
