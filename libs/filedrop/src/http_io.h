// HTTP/1.1 messages over a byte stream for both ends of the file drop: the
// parser hands the body over piece by piece as it arrives, so neither side
// ever holds a whole file (or an oversized answer) in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include "base/async.h"
#include "base/result.h"
#include "rd_relay/pipe.h"

namespace pemvo::filedrop::detail {

namespace http = boost::beast::http;

// One message's head, and its body in the pieces seen since the last take.
template <bool kRequest>
class MessageReader final : public http::basic_parser<kRequest> {
 public:
  MessageReader() {
    this->body_limit(boost::none);
    this->eager(true);
  }

  http::verb method = http::verb::unknown;
  std::string method_text;
  std::string target;
  int status = 0;
  std::optional<std::string> range;
  bool expect_continue = false;
  std::string body;  // the body bytes not yet taken

  std::string take_body() { return std::exchange(body, std::string()); }

 private:
  void on_request_impl(http::verb v, boost::beast::string_view m, boost::beast::string_view t, int,
                       boost::beast::error_code&) override {
    method = v;
    method_text.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
  }
  void on_response_impl(int code, boost::beast::string_view, int, boost::beast::error_code&) override {
    status = code;
  }
  void on_field_impl(http::field f, boost::beast::string_view, boost::beast::string_view value,
                     boost::beast::error_code&) override {
    if (f == http::field::range && !range) range.emplace(value.data(), value.size());
    if (f == http::field::expect && boost::beast::iequals(value, "100-continue")) expect_continue = true;
  }
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view piece, boost::beast::error_code&) override {
    body.append(piece.data(), piece.size());
    return piece.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view piece,
                                 boost::beast::error_code&) override {
    body.append(piece.data(), piece.size());
    return piece.size();
  }
  void on_finish_impl(boost::beast::error_code&) override {}
};

using RequestReader = MessageReader<true>;
using ResponseReader = MessageReader<false>;

// Bytes read from the stream at most at once.
inline constexpr std::size_t kReadChunk = 65536;

// Reads until the head is complete: false when the stream ended cleanly
// before the first byte of a message.
template <bool kRequest>
base::Task<base::Result<bool>> read_head(rd_relay::PipeStream& stream, boost::beast::flat_buffer& buf,
                                         MessageReader<kRequest>& reader);
// Reads until some body bytes are waiting in the reader or the message is done.
template <bool kRequest>
base::Task<base::Status> read_body_piece(rd_relay::PipeStream& stream, boost::beast::flat_buffer& buf,
                                         MessageReader<kRequest>& reader);

base::Task<base::Status> write_all(rd_relay::PipeStream& stream, std::string_view bytes);

// "404 Not Found"; an unknown number gets "<unknown status code>".
std::string status_line_text(int status);

}  // namespace pemvo::filedrop::detail
