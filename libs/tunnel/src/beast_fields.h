// Between Beast's header fields and the ingress's neutral header list.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <optional>

#include "tunnel/ingress.h"
#include "tunnel/ingress_rewrite.h"

namespace pemvo::tunnel {

// Names folded to lower case.
HeaderList to_header_list(const boost::beast::http::fields& fields);
void fill_fields(boost::beast::http::fields& fields, const HeaderList& headers);

using OriginParser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

// Beast reads at most the buffer's free capacity (at least 512 bytes), so a
// body streamed through a buffer sized for heads would cost a system call
// per 512 bytes. Done when a body starts: idle connections stay small.
inline constexpr size_t kBodyReadSize = 64 * 1024;
inline void make_room_for_body(boost::beast::flat_buffer& buffer) {
  if (buffer.capacity() < kBodyReadSize) buffer.reserve(kBodyReadSize);
}

// Parses body bytes already in `buffer` (read with the head, or past an
// earlier read) into `parser`'s body buffer, as Beast's read would, but
// without handing the result over through the executor. False when there
// is nothing to parse or the parser needs more input first: then read.
template <bool isRequest>
bool parse_buffered(boost::beast::http::basic_parser<isRequest>& parser,
                    boost::beast::flat_buffer& buffer, boost::system::error_code& ec) {
  namespace http = boost::beast::http;
  if (buffer.size() == 0) return false;
  const size_t used = parser.put(buffer.data(), ec);
  buffer.consume(used);
  if (ec == http::error::need_more) {
    ec = {};
    return false;
  }
  if (ec == http::error::need_buffer) ec = {};
  return true;
}

// Reads the head of the origin's final answer into a fresh `parser`:
// interim 1xx answers (but 101) are read and dropped, since the agent has
// sent the request body already. The answer to a HEAD is read without the
// body it announces.
template <class Stream>
boost::asio::awaitable<boost::system::error_code> read_final_head(
    Stream& origin, boost::beast::flat_buffer& buffer, std::optional<OriginParser>& parser,
    bool head_request) {
  namespace http = boost::beast::http;
  for (;;) {
    parser.emplace();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(boost::none);
    if (head_request) parser->skip(true);
    auto [ec, n] = co_await http::async_read_header(
        origin, buffer, *parser, boost::asio::as_tuple(boost::asio::use_awaitable));
    // The parser bounds the start line and the fields each; the limit is
    // on the whole head.
    if (!ec && n > kHeaderLimit) ec = http::error::header_limit;
    if (ec) co_return ec;
    const unsigned status = parser->get().result_int();
    if (status < 100 || status >= 200 || status == 101) co_return ec;
  }
}

}  // namespace pemvo::tunnel
