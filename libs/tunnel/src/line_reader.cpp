/*
 * Cuts a byte stream into lines of at most kMaxLine bytes: fill() reads until take() has something
 * to report, and take() hands out one line or the end. Unread bytes lie from begin_ to end_, and
 * those before scanned_ hold no line feed. A returned view points into buf_, so it must be used
 * before the next fill(), which may move or reallocate the bytes.
 */
#include "tunnel/line_reader.h"

#include <fmt/format.h>

#include <cstring>
#include <span>

namespace pemvo::tunnel {

bool LineReader::ready() const {
  return eof_ || error_ || buffered() > kMaxLine ||
         std::memchr(buf_.data() + scanned_, '\n', end_ - scanned_) != nullptr;
}

void LineReader::make_room() {
  if (begin_ == end_) begin_ = end_ = scanned_ = 0;
  if (buf_.size() - end_ >= kReadChunk) return;
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, buffered());
    end_ -= begin_;
    scanned_ -= begin_;
    begin_ = 0;
  }
  if (buf_.size() - end_ < kReadChunk) buf_.resize(end_ + kReadChunk);
}

boost::asio::awaitable<void> LineReader::fill() {
  while (!ready()) {
    // ready() has just found no line feed up to end_, so the next search covers new bytes only.
    scanned_ = end_;
    make_room();
    std::error_code ec;
    auto* room = reinterpret_cast<uint8_t*>(buf_.data() + end_);
    const size_t n = co_await stream_->read_some(std::span<uint8_t>(room, buf_.size() - end_), ec);
    // What a read delivered is kept before anything else can happen.
    end_ += n;
    if (ec == std::errc::operation_canceled) {
      co_return;  // abandoned: the next fill() reads on
    }
    if (ec) {
      error_ = base::Error(ec.message(), ec);
    } else if (n == 0) {
      eof_ = true;
    }
  }
}

// Complete lines are handed out before a stream error or the end is reported.
base::Result<std::optional<std::string_view>> LineReader::take() {
  const auto over_long = [] {
    return base::Error(fmt::format("控制訊息超過 {} bytes", kMaxLine));
  };
  const char* start = buf_.data() + begin_;
  const auto* lf = static_cast<const char*>(std::memchr(start, '\n', buffered()));
  if (lf) {
    // The line feed counts towards the limit and stays in the returned line.
    const size_t len = static_cast<size_t>(lf - start) + 1;
    if (len > kMaxLine) return over_long();
    begin_ += len;
    scanned_ = begin_;
    return std::optional<std::string_view>(std::string_view(start, len));
  }
  scanned_ = end_;
  if (buffered() > kMaxLine) return over_long();
  if (error_) return *error_;
  if (!eof_) return base::Error("no line is ready yet");
  // The end gives nullopt only once the buffer is empty; a last line without a line feed comes
  // first.
  if (begin_ == end_) return std::optional<std::string_view>();
  const std::string_view rest(start, buffered());
  begin_ = end_;
  return std::optional<std::string_view>(rest);
}

boost::asio::awaitable<base::Result<std::optional<std::string_view>>> LineReader::next_line() {
  co_await fill();
  co_return take();
}

}  // namespace pemvo::tunnel
