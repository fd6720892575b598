#include "tunnel/line_reader.h"

#include <fmt/format.h>

#include <cstring>
#include <span>

namespace pemvo::tunnel {

bool LineReader::ready() const {
  return eof_ || error_ || buf_.size() > kMaxLine ||
         std::memchr(buf_.data() + scanned_, '\n', buf_.size() - scanned_) != nullptr;
}

boost::asio::awaitable<void> LineReader::fill() {
  while (!ready()) {
    scanned_ = buf_.size();
    std::error_code ec;
    auto* bytes = reinterpret_cast<uint8_t*>(chunk_);
    const size_t n = co_await stream_->read_some(std::span<uint8_t>(bytes, kReadChunk), ec);
    // What a read delivered is stored before anything else can happen.
    if (n > 0) buf_.append(chunk_, n);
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

base::Result<std::optional<std::string>> LineReader::take() {
  const auto over_long = [] {
    return base::Error(fmt::format("控制訊息超過 {} bytes", kMaxLine));
  };
  const auto* lf = static_cast<const char*>(std::memchr(buf_.data(), '\n', buf_.size()));
  if (lf) {
    const size_t len = static_cast<size_t>(lf - buf_.data()) + 1;
    if (len > kMaxLine) return over_long();
    std::string line = buf_.substr(0, len);
    buf_.erase(0, len);
    scanned_ = 0;
    return std::optional<std::string>(std::move(line));
  }
  scanned_ = buf_.size();
  if (buf_.size() > kMaxLine) return over_long();
  if (error_) return *error_;
  if (!eof_) return base::Error("no line is ready yet");
  if (buf_.empty()) return std::optional<std::string>();
  std::string rest = std::move(buf_);
  buf_.clear();
  scanned_ = 0;
  return std::optional<std::string>(std::move(rest));
}

boost::asio::awaitable<base::Result<std::optional<std::string>>> LineReader::next_line() {
  co_await fill();
  co_return take();
}

}  // namespace pemvo::tunnel
