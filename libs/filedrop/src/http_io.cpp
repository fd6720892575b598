#include "http_io.h"

#include <span>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

namespace pemvo::filedrop::detail {

namespace {

base::Error parse_error(const boost::beast::error_code& ec) { return base::Error(ec.message()); }

// The shortest rest of a chunked body from a chunk's start: "0\r\n\r\n".
constexpr std::size_t kLastChunkBytes = 5;

// Hands the buffered bytes to the parser; need_more is not an error.
template <bool kRequest>
base::Status feed(boost::beast::flat_buffer& buf, MessageReader<kRequest>& reader) {
  while (buf.size() > 0 && !reader.is_done()) {
    // Once it has asked for more at the last chunk, the parser takes that
    // chunk only whole (a shorter rest fails its own checks). The unread
    // rest of a chunked body is never shorter, so fewer bytes wait for more.
    if (reader.is_header_done() && reader.chunked() && buf.size() < kLastChunkBytes) break;
    boost::beast::error_code ec;
    const std::size_t used = reader.put(buf.data(), ec);
    buf.consume(used);
    if (ec == http::error::need_more) break;
    if (ec) return parse_error(ec);
    if (used == 0) break;
  }
  return {};
}

// Reads more bytes into `buf`: false at the end of the stream.
base::Task<base::Result<bool>> fill(rd_relay::PipeStream& stream, boost::beast::flat_buffer& buf) {
  auto space = buf.prepare(kReadChunk);
  std::span<std::uint8_t> into(static_cast<std::uint8_t*>(space.data()), space.size());
  auto n = co_await stream.read_some(into);
  if (!n.ok()) co_return std::move(n).error();
  buf.commit(*n);
  co_return *n > 0;
}

// The end of the stream: fine only where the message may end there.
template <bool kRequest>
base::Status at_eof(MessageReader<kRequest>& reader) {
  boost::beast::error_code ec;
  reader.put_eof(ec);
  if (ec) return parse_error(ec);
  return {};
}

}  // namespace

template <bool kRequest>
base::Task<base::Result<bool>> read_head(rd_relay::PipeStream& stream, boost::beast::flat_buffer& buf,
                                         MessageReader<kRequest>& reader) {
  for (;;) {
    PEMVO_CO_CHECK(feed(buf, reader));
    if (reader.is_header_done()) co_return true;
    const bool had_bytes = buf.size() > 0 || reader.got_some();
    PEMVO_CO_TRY(bool more, co_await fill(stream, buf));
    if (!more) {
      if (!had_bytes) co_return false;
      co_return base::Error("連線在請求標頭中途結束");
    }
  }
}

template <bool kRequest>
base::Task<base::Status> read_body_piece(rd_relay::PipeStream& stream, boost::beast::flat_buffer& buf,
                                         MessageReader<kRequest>& reader) {
  for (;;) {
    PEMVO_CO_CHECK(feed(buf, reader));
    if (!reader.body.empty() || reader.is_done()) co_return base::ok_status();
    PEMVO_CO_TRY(bool more, co_await fill(stream, buf));
    if (!more) {
      PEMVO_CO_CHECK(at_eof(reader));
      co_return base::ok_status();
    }
  }
}

template base::Task<base::Result<bool>> read_head(rd_relay::PipeStream&, boost::beast::flat_buffer&,
                                                  MessageReader<true>&);
template base::Task<base::Result<bool>> read_head(rd_relay::PipeStream&, boost::beast::flat_buffer&,
                                                  MessageReader<false>&);
template base::Task<base::Status> read_body_piece(rd_relay::PipeStream&, boost::beast::flat_buffer&,
                                                  MessageReader<true>&);
template base::Task<base::Status> read_body_piece(rd_relay::PipeStream&, boost::beast::flat_buffer&,
                                                  MessageReader<false>&);

base::Task<base::Status> write_all(rd_relay::PipeStream& stream, std::string_view bytes) {
  auto left = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  while (!left.empty()) {
    auto n = co_await stream.write_some(left);
    if (!n.ok()) co_return std::move(n).error();
    if (*n == 0) co_return base::Error("寫入連線失敗：對方不再接收");
    left = left.subspan(*n);
  }
  co_return base::ok_status();
}

namespace {

// The registered status codes; others (also ones some servers use on their
// own, such as 599) have no standard reason phrase.
bool registered_status(int s) {
  return (s >= 100 && s <= 103) || (s >= 200 && s <= 208) || s == 226 || (s >= 300 && s <= 308 && s != 306) ||
         (s >= 400 && s <= 418) || (s >= 421 && s <= 424) || s == 426 || s == 428 || s == 429 || s == 431 ||
         s == 451 || (s >= 500 && s <= 508) || s == 510 || s == 511;
}

}  // namespace

std::string status_line_text(int status) {
  const auto known = http::int_to_status(static_cast<unsigned>(status));
  if (known == http::status::unknown || !registered_status(status))
    return fmt::format("{} <unknown status code>", status);
  const auto reason = http::obsolete_reason(known);
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

}  // namespace pemvo::filedrop::detail
