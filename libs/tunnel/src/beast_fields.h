// HTTP/1.1 message heads of the ingress: parsed by Beast into the neutral
// header list, written out by hand, and the bodies behind them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/ascii.h"
#include "net/drained_read.h"
#include "net/tls_stream.h"
#include "plain_answer.h"
#include "tunnel/ingress.h"
#include "tunnel/ingress_rewrite.h"
#include "use_tuple.h"

namespace pemvo::tunnel {

// A read of `in` into `buffer`. On a plain socket a read that takes all
// there was leaves the socket to its next readiness event
// (net/drained_read.h): the ingress reads a message at a time, and the next
// one has seldom come yet.
template <class Stream, class Token>
auto read_some_into(Stream& in, boost::asio::mutable_buffer buffer, Token&& token) {
  if constexpr (std::is_same_v<Stream, boost::asio::ip::tcp::socket>) {
    return in.async_read_some(net::DrainedRead{buffer}, std::forward<Token>(token));
  } else {
    return in.async_read_some(buffer, std::forward<Token>(token));
  }
}

// The peer's end of the stream, TLS's or TCP's.
inline bool is_stream_end(const boost::system::error_code& ec) {
  return ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated;
}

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


// The start line and fields of one message, kept for the connection's life
// so that its strings and list keep their storage from one message to the
// next.
struct MessageHead {
  unsigned version = 11;
  boost::beast::http::verb method = boost::beast::http::verb::unknown;
  std::string method_text;
  std::string target;
  unsigned status = 0;
  std::string reason;
  HeaderList fields;  // names in lower case
  // Fields of earlier messages, kept for their strings' storage: the next
  // head's fields are parsed into them rather than into new strings.
  HeaderList spare;

  void clear() {
    method_text.clear();
    target.clear();
    reason.clear();
    for (HeaderField& f : fields) {
      if (spare.size() == kSpareFields) break;
      if (f.value.capacity() > kSpareCapacity || f.name.capacity() > kSpareCapacity) continue;
      spare.push_back(std::move(f));
    }
    fields.clear();
  }
  HeaderField& add_field() {
    if (spare.empty()) return fields.emplace_back();
    fields.push_back(std::move(spare.back()));
    spare.pop_back();
    return fields.back();
  }

 private:
  // Enough for a usual head; long values are not kept past their message.
  static constexpr size_t kSpareFields = 32;
  static constexpr size_t kSpareCapacity = 256;
};

// Beast's parser with the head going into a MessageHead and body bytes into
// the piece the caller gives before each put (as Beast's buffer_body does),
// without Beast's own field list: no allocation per field or per message
// once the head's storage has grown.
template <bool isRequest>
class HeadParser final : public boost::beast::http::basic_parser<isRequest> {
 public:
  explicit HeadParser(MessageHead& head) : head_(head) {
    head_.clear();
    this->header_limit(kHeaderLimit);
    this->body_limit(boost::none);
  }

  // Where the next body bytes go; body_room() is what is left of it.
  void body_into(char* data, size_t size) {
    out_ = data;
    room_ = size;
  }
  size_t body_room() const { return room_; }

 private:
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb method, string_view method_text, string_view target, int version,
                       boost::system::error_code&) override {
    head_.method = method;
    head_.method_text.assign(method_text.data(), method_text.size());
    head_.target.assign(target.data(), target.size());
    head_.version = static_cast<unsigned>(version);
  }
  void on_response_impl(int status, string_view reason, int version, boost::system::error_code&) override {
    head_.status = static_cast<unsigned>(status);
    head_.reason.assign(reason.data(), reason.size());
    head_.version = static_cast<unsigned>(version);
  }
  void on_field_impl(boost::beast::http::field, string_view name, string_view value, boost::system::error_code&) override {
    HeaderField& f = head_.add_field();
    f.name.resize(name.size());
    std::transform(name.begin(), name.end(), f.name.begin(), base::ascii_lower);
    f.value.assign(value.data(), value.size());
  }
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(const boost::optional<uint64_t>&, boost::system::error_code&) override {}
  size_t on_body_impl(string_view body, boost::system::error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(uint64_t, string_view, boost::system::error_code&) override {}
  size_t on_chunk_body_impl(uint64_t, string_view body, boost::system::error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(boost::system::error_code&) override {}

  size_t take(string_view body, boost::system::error_code& ec) {
    const size_t n = std::min(body.size(), room_);
    if (n != 0) std::memcpy(out_, body.data(), n);
    out_ += n;
    room_ -= n;
    if (n < body.size()) ec = boost::beast::http::error::need_buffer;
    return n;
  }

  MessageHead& head_;
  char* out_ = nullptr;
  size_t room_ = 0;
};

// Reads the body that `parser` reads from a stream, a piece at a time, into
// the caller's memory: bytes already in the parser's buffer go through the
// parser; once that buffer is empty and the body's length is known, reads go
// straight into the caller's piece (the parser would read them into its
// buffer and copy them).
//
// Each piece is asked of read_buffered first, then, when that gave nothing,
// of read_more: a body that came whole with its head (most small answers)
// is taken without a coroutine frame.
//
// A body of a length told by a head read without the parser (a plain
// answer, plain_answer.h) is read the same way, with no parser at all.
template <bool isRequest>
class BodyReader {
 public:
  using Got = std::pair<boost::system::error_code, size_t>;

  BodyReader(HeadParser<isRequest>& parser, boost::beast::flat_buffer& buffer)
      : parser_(&parser), buffer_(buffer), done_(parser.is_done()) {
    if (!done_) make_room_for_body(buffer_);
  }
  BodyReader(uint64_t length, boost::beast::flat_buffer& buffer)
      : parser_(nullptr), buffer_(buffer), done_(length == 0), direct_left_(length) {}

  bool done() const { return done_; }
  // What is left of a body whose length was told.
  std::optional<uint64_t> left() const {
    if (direct_left_) return direct_left_;
    if (const auto told = parser_->content_length_remaining()) return *told;
    return std::nullopt;
  }

  // The next body bytes that the buffer already holds, put into
  // [into, into + size), while not done(): how many (none, when they held no
  // body bytes); nullopt when there are none to parse without reading.
  std::optional<Got> read_buffered(char* into, size_t size) {
    if (buffer_.size() == 0) return std::nullopt;
    if (parser_ == nullptr) {
      const size_t got = static_cast<size_t>(std::min<uint64_t>({*direct_left_, buffer_.size(), size}));
      boost::asio::buffer_copy(boost::asio::buffer(into, got), buffer_.data());
      buffer_.consume(got);
      *direct_left_ -= got;
      done_ = *direct_left_ == 0;
      return Got{boost::system::error_code{}, got};
    }
    parser_->body_into(into, size);
    boost::system::error_code ec;
    const bool parsed = parse_buffered(*parser_, buffer_, ec);
    if (ec) return Got{ec, 0};
    const size_t got = size - parser_->body_room();
    if (!parsed && got == 0) return std::nullopt;
    done_ = parser_->is_done();
    return Got{boost::system::error_code{}, got};
  }

  // Reads the next body bytes from `in` into [into, into + size), when
  // read_buffered gave nothing: how many (none, when what was read held no
  // body bytes).
  template <class Stream>
  boost::asio::awaitable<Got> read_more(Stream& in, char* into, size_t size) {
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    if (!direct_left_ && buffer_.size() == 0) {
      if (const auto told = parser_->content_length_remaining()) direct_left_ = *told;
    }
    if (direct_left_) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(*direct_left_, size));
      auto [ec, got] = co_await read_some_into(in, asio::buffer(into, want), use_tuple);
      if (ec == asio::error::eof) ec = http::error::partial_message;
      if (ec) co_return Got{ec, 0};
      *direct_left_ -= got;
      done_ = *direct_left_ == 0;
      co_return Got{boost::system::error_code{}, got};
    }
    // The buffer is empty or holds too little to parse on.
    parser_->body_into(into, size);
    boost::system::error_code ec;
    const size_t room = buffer_.capacity() - buffer_.size();
    auto [rec, got] = co_await read_some_into(in, buffer_.prepare(std::max<size_t>(room, 512)), use_tuple);
    if (is_stream_end(rec)) {
      parser_->put_eof(ec);
    } else if (rec) {
      ec = rec;
    } else {
      buffer_.commit(got);
      parse_buffered(*parser_, buffer_, ec);
    }
    if (ec) co_return Got{ec, 0};
    done_ = parser_->is_done();
    co_return Got{boost::system::error_code{}, size - parser_->body_room()};
  }

 private:
  HeadParser<isRequest>* parser_;  // none for a plain answer's body
  boost::beast::flat_buffer& buffer_;
  bool done_;
  std::optional<uint64_t> direct_left_;
};

// A read of the next head bytes into `buffer`'s free room (16 KiB made
// where less than 1 KiB is left); the caller commits what came.
template <class Stream>
auto read_head_bytes(Stream& in, boost::beast::flat_buffer& buffer) {
  const size_t room = buffer.capacity() - buffer.size();
  return read_some_into(in, buffer.prepare(room >= 1024 ? room : 16 * 1024), use_tuple);
}

// Reads from `in` until `parser` has a whole head; bytes past it stay in
// `buffer`. A stream that ends before a byte of it gives end_of_stream.
template <class Stream, bool isRequest>
boost::asio::awaitable<boost::system::error_code> read_head(Stream& in, boost::beast::flat_buffer& buffer,
                                      HeadParser<isRequest>& parser) {
  size_t head_size = 0;
  for (;;) {
    if (buffer.size() != 0) {
      boost::system::error_code ec;
      const size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      head_size += used;
      if (parser.is_header_done()) {
        // The parser bounds the start line and the fields each; the limit is
        // on the whole head.
        co_return head_size > kHeaderLimit ? boost::system::error_code(boost::beast::http::error::header_limit) : boost::system::error_code{};
      }
      if (ec && ec != boost::beast::http::error::need_more) co_return ec;
    }
    auto [ec, n] = co_await read_head_bytes(in, buffer);
    if (is_stream_end(ec)) {
      if (!parser.got_some()) co_return boost::system::error_code(boost::beast::http::error::end_of_stream);
      boost::system::error_code eof;
      parser.put_eof(eof);
      co_return eof ? eof : boost::system::error_code(boost::beast::http::error::partial_message);
    }
    if (ec) co_return ec;
    buffer.commit(n);
  }
}

// Reads the head of the origin's final answer: interim 1xx answers (but
// 101) are read and dropped, since the agent has sent the request body
// already. The answer to a HEAD is read without the body it announces.
template <class Stream>
boost::asio::awaitable<boost::system::error_code> read_final_answer_head(Stream& origin, boost::beast::flat_buffer& buffer,
                                                   std::optional<HeadParser<false>>& parser,
                                                   MessageHead& head, bool head_request) {
  for (;;) {
    parser.emplace(head);
    if (head_request) parser->skip(true);
    const boost::system::error_code ec = co_await read_head(origin, buffer, *parser);
    if (ec) co_return ec;
    if (head.status < 100 || head.status >= 200 || head.status == 101) co_return ec;
  }
}

// Reads the head of the origin's final answer into `plain` when the bytes
// first read hold a plain one whole (`is_plain`; the head stays in
// `buffer`, which `plain` views), else as read_final_answer_head does.
template <class Stream>
boost::asio::awaitable<boost::system::error_code> read_answer_head(Stream& origin, boost::beast::flat_buffer& buffer,
                                                                   PlainAnswer& plain, bool& is_plain,
                                                                   std::optional<HeadParser<false>>& parser,
                                                                   MessageHead& head, bool head_request) {
  is_plain = false;
  if (!head_request) {
    if (buffer.size() == 0) {
      auto [ec, n] = co_await read_head_bytes(origin, buffer);
      // Nothing of an answer: as the general reader says it.
      if (is_stream_end(ec)) co_return boost::system::error_code(boost::beast::http::error::end_of_stream);
      if (ec) co_return ec;
      buffer.commit(n);
    }
    const auto data = buffer.data();
    is_plain = read_plain_answer(std::string_view(static_cast<const char*>(data.data()), data.size()), plain) &&
               plain.size <= kHeaderLimit;
    if (is_plain) co_return boost::system::error_code{};
  }
  co_return co_await read_final_answer_head(origin, buffer, parser, head, head_request);
}

// The fields of a message going out, but its framing: that is written from
// what the parser found (append_framing), never copied from the fields, so
// that no field list can make the next hop read another body length.
inline bool is_framing_field(std::string_view name) {
  return name == "content-length" || name == "transfer-encoding";
}

inline void append_fields(std::string& out, const HeaderList& fields) {
  using namespace std::string_view_literals;  // sized where written: no strlen per piece
  for (const HeaderField& f : fields) {
    if (is_framing_field(f.name)) continue;
    out += f.name;
    out += ": "sv;
    out += f.value;
    out += "\r\n"sv;
  }
}

// The fields of a plain answer as append_fields writes them once
// map_origin_response_headers has had them: names in lower case, the
// hop-by-hop ones and the framing left out.
inline void append_plain_fields(std::string& out, const PlainAnswer& plain) {
  const std::span<const PlainField> fields(plain.fields.data(), plain.field_count);
  HopByHopFilter filter(false);
  for (const PlainField& f : fields) {
    if (base::equal_ignoring_ascii_case(f.name, "connection")) filter.add_connection_value(f.value);
  }
  // Every line in one growth of `out`, cut back to what was written.
  size_t room = 0;
  for (const PlainField& f : fields) room += f.name.size() + f.value.size() + 4;
  const size_t start = out.size();
  out.resize(start + room);
  char* at = out.data() + start;
  for (const PlainField& f : fields) {
    char* const line = at;
    at = std::transform(f.name.begin(), f.name.end(), line, base::ascii_lower);
    const std::string_view name(line, f.name.size());
    if (is_framing_field(name) || filter.drops(name)) {
      at = line;  // the field goes
      continue;
    }
    *at++ = ':';
    *at++ = ' ';
    at = std::copy(f.value.begin(), f.value.end(), at);
    *at++ = '\r';
    *at++ = '\n';
  }
  out.resize(static_cast<size_t>(at - out.data()));
}

// What the parser's refusal of a request says of it; none for an error
// that is no refusal (the visitor went, a socket failed).
inline RequestFault parse_fault(const boost::system::error_code& ec) {
  namespace http = boost::beast::http;
  if (ec.category() != http::make_error_code(http::error::bad_field).category()) return RequestFault::none;
  switch (static_cast<http::error>(ec.value())) {
    case http::error::bad_content_length:
    case http::error::multiple_content_length:
    case http::error::bad_transfer_encoding:
      return RequestFault::ambiguous_length;
    case http::error::bad_line_ending:
    case http::error::bad_method:
    case http::error::bad_target:
    case http::error::bad_version:
    case http::error::bad_field:
    case http::error::bad_value:
    case http::error::bad_obs_fold:
    case http::error::bad_chunk:
    case http::error::bad_chunk_extension:
      return RequestFault::malformed;
    default:
      return RequestFault::none;
  }
}

// How a message's body is delimited where it goes out: chunked, of a
// length, or neither (no body, or one that ends with the connection).
struct BodyFraming {
  std::optional<uint64_t> length;
  bool chunked = false;
};

// The framing a parser found in the head it has read. A length comes
// through as it is even where no body follows (the answer to a HEAD).
template <bool isRequest>
BodyFraming parsed_framing(const boost::beast::http::basic_parser<isRequest>& parser) {
  BodyFraming f;
  f.chunked = parser.chunked();
  if (!f.chunked) {
    if (const auto length = parser.content_length()) f.length = *length;
  }
  return f;
}

inline void append_framing(std::string& out, const BodyFraming& framing) {
  using namespace std::string_view_literals;  // sized where written: no strlen per piece
  if (framing.chunked) {
    out += "Transfer-Encoding: chunked\r\n"sv;
  } else if (framing.length) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, *framing.length).ptr;
    out += "Content-Length: "sv;
    out.append(digits, end);
    out += "\r\n"sv;
  }
}

// The request line and fields as they go to the origin.
inline void write_request_head(std::string& out, std::string_view method, std::string_view target,
                               const HeaderList& fields, const BodyFraming& framing) {
  using namespace std::string_view_literals;  // sized where written: no strlen per piece
  out.clear();
  out += method;
  out += ' ';
  out += target;
  out += " HTTP/1.1\r\n"sv;
  append_fields(out, fields);
  append_framing(out, framing);
  out += "\r\n"sv;
}

// The head the origin gets for a visitor's request whose head `request`
// holds: Host from an absolute-form target where it has none, the target in
// origin form, the rewrite for `rule` and `visitor`, and the framing its
// parser found. Whether the request asks for an upgrade.
inline bool write_origin_request(MessageHead& request, const BodyFraming& framing, const HttpRule& rule,
                                 std::string_view visitor, std::string& out) {
  HeaderList& headers = request.fields;
  const OriginTarget target = origin_form_target(request.target);
  if (!first_value(headers, "host") && target.authority) {
    headers.push_back(HeaderField{"host", *target.authority});
  }
  const bool upgrade = is_upgrade_request(headers);
  rewrite_request(headers, rule, visitor, upgrade);
  write_request_head(out, request.method_text, target.target, headers, framing);
  return upgrade;
}

// What a write to a TLS stream takes in one record: its write_some sends
// only the first buffer of a sequence.
template <class Stream>
constexpr bool kGathers = !std::is_same_v<Stream, net::TlsStream>;

// What a plain socket takes of `pieces` at once, without blocking; 0 for a
// stream that cannot gather. `ec` is left clear when the socket is merely
// full. Taken whole (a head with a small body is), the write needs no
// completion handed through the executor, which would queue the exchange
// behind every other connection's ready work before its next step.
template <class Out>
size_t write_at_once(Out& out, std::span<const boost::asio::const_buffer> pieces,
                     boost::system::error_code& ec) {
  if constexpr (kGathers<Out>) {
    // A socket given a new descriptor (moved between contexts) comes back
    // blocking for synchronous calls: set once per socket.
    if (!out.non_blocking()) out.non_blocking(true, ec);
    const size_t sent = ec ? 0 : out.write_some(pieces, ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) ec = {};
    return sent;
  } else {
    return 0;
  }
}

// Writes what write_at_once left of `pieces` (past `sent` bytes), in one
// system call where the stream can; `scratch` joins the pieces for a stream
// that cannot. Callers try write_at_once first and come here only for a
// rest, so a write taken whole makes no coroutine frame.
template <class Out>
boost::asio::awaitable<boost::system::error_code> write_rest(Out& out, std::span<const boost::asio::const_buffer> pieces,
                                                             size_t sent, std::string& scratch) {
  if constexpr (kGathers<Out>) {
    boost::beast::buffers_suffix<std::span<const boost::asio::const_buffer>> rest(pieces);
    rest.consume(sent);
    auto [ec, n] = co_await boost::asio::async_write(out, rest, boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return ec;
  } else {
    scratch.clear();
    for (const auto& b : pieces) scratch.append(static_cast<const char*>(b.data()), b.size());
    auto [ec, n] = co_await boost::asio::async_write(out, boost::asio::buffer(scratch), boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return ec;
  }
}

}  // namespace pemvo::tunnel
