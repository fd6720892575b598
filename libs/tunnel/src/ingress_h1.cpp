#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstring>
#include <functional>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <openssl/ssl.h>

#include "base/log.h"
#include "rd_relay/pipe.h"
#include "tunnel/ingress.h"
#include "tunnel/origin.h"
#include "beast_fields.h"

namespace pemvo::tunnel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using base::Error;
using base::Result;
using base::Status;
using boost::system::error_code;

namespace {

constexpr const char* kTarget = "pemvo_tunnel::ingress";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kBodyChunk = 64 * 1024;

Error from_ec(const error_code& ec) { return Error(ec.message(), std::error_code(ec)); }

// Two framings at once, or two different lengths, let a front end and an
// origin read different requests out of one stream.
bool ambiguous_framing(const http::fields& fields) {
  auto lengths = fields.equal_range(http::field::content_length);
  if (lengths.first == lengths.second) return false;
  if (fields.find(http::field::transfer_encoding) != fields.end()) return true;
  const auto first = lengths.first->value();
  return std::any_of(lengths.first, lengths.second, [&](const auto& f) { return f.value() != first; });
}

bool iequals_continue(std::string_view value) {
  return beast::iequals(value, "100-continue");
}

enum class Side { none, input, output };
struct BodyOutcome {
  Side failed = Side::none;
  error_code ec;
};

// Moves the body that `parser` reads from `in` to `out` through `sr`, whose
// message has a buffer_body; the message's header goes out first. Bytes go
// on as soon as they are read, one chunk of `chunk` at a time.
// `input_ended` runs once the whole input message is read, before its last
// bytes are written on.
template <class In, class Out, bool isRequest>
asio::awaitable<BodyOutcome> relay_message(In& in, beast::flat_buffer& inbuf,
                                           http::parser<isRequest, http::buffer_body>& parser,
                                           Out& out, http::message<isRequest, http::buffer_body>& msg,
                                           std::vector<char>& chunk,
                                           std::function<void()> input_ended = {}) {
  http::serializer<isRequest, http::buffer_body> sr(msg);
  if (!parser.is_done()) make_room_for_body(inbuf);
  // Body bytes of a known length still to come once the parser's buffer
  // is empty: read straight into `chunk` from then on (the parser would
  // read them into its buffer and copy them).
  std::optional<uint64_t> direct_left;
  bool done = parser.is_done();
  for (;;) {
    size_t n = 0;
    if (!done && !direct_left && inbuf.size() == 0) {
      if (const auto left = parser.content_length_remaining()) direct_left = *left;
    }
    if (direct_left) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(*direct_left, chunk.size()));
      auto [rec, got] = co_await in.async_read_some(asio::buffer(chunk.data(), want), use_tuple);
      if (rec == asio::error::eof) rec = http::error::partial_message;
      if (rec) co_return BodyOutcome{Side::input, rec};
      n = got;
      *direct_left -= got;
      done = *direct_left == 0;
    } else if (!done) {
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      error_code ec;
      if (!parse_buffered(parser, inbuf, ec) && !ec) {
        auto [rec, got] = co_await http::async_read_some(in, inbuf, parser, use_tuple);
        ec = rec == http::error::need_buffer ? error_code{} : rec;
      }
      if (ec) co_return BodyOutcome{Side::input, ec};
      n = chunk.size() - parser.get().body().size;
      done = parser.is_done();
    }
    if (done && input_ended) std::exchange(input_ended, nullptr)();
    if (n == 0 && !done && sr.is_header_done()) continue;
    msg.body().data = n != 0 ? chunk.data() : nullptr;
    msg.body().size = n;
    msg.body().more = !done;
    auto [wec, sent] = co_await http::async_write(out, sr, use_tuple);
    if (wec == http::error::need_buffer) wec = {};
    if (wec) co_return BodyOutcome{Side::output, wec};
    if (done) co_return BodyOutcome{};
  }
}

// A whole answer of the agent's own.
asio::awaitable<error_code> write_text(beast::tcp_stream& visitor, unsigned version, bool keep_alive,
                                       TextAnswer answer) {
  http::response<http::string_body> res(static_cast<http::status>(answer.status), version);
  res.set(http::field::content_type, kTextContentType);
  res.body() = std::move(answer.body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(visitor, res, use_tuple);
  co_return ec;
}

// Sends TLS close_notify without waiting for the peer's, which would take
// a read while the other direction of the pipe is still reading. The
// stream's shutdown sends it and completes without a read only while the
// peer's close counts as received, so that mark is set for the moment the
// close_notify is made (synchronously, inside the initiation; the caller's
// strand keeps the reading direction out) and taken back at once: the other
// direction goes on reading until the peer's own close.
asio::awaitable<error_code> send_close_notify(net::TlsStream& stream) {
  SSL* ssl = stream.native_handle();
  auto initiation = [&stream, ssl](auto handler) {
    const int before = SSL_get_shutdown(ssl);
    SSL_set_shutdown(ssl, before | SSL_RECEIVED_SHUTDOWN);
    stream.async_shutdown(std::move(handler));
    SSL_set_shutdown(ssl, before | SSL_SENT_SHUTDOWN);
  };
  auto [ec] = co_await asio::async_initiate<decltype(use_tuple), void(error_code)>(initiation, use_tuple);
  co_return ec;
}

// A pipe end yielding first the bytes its HTTP parser had read past the
// exchange, then the stream's own.
template <class Stream>
class LeftoverPipeStream final : public rd_relay::PipeStream {
 public:
  LeftoverPipeStream(Stream& stream, beast::flat_buffer& leftover)
      : stream_(stream), leftover_(leftover) {}

  asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> buf) override {
    if (leftover_.size() != 0) {
      const size_t n = asio::buffer_copy(asio::buffer(buf.data(), buf.size()), leftover_.data());
      leftover_.consume(n);
      co_return n;
    }
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buf.data(), buf.size()), use_tuple);
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return size_t{0};
    if (ec) co_return from_ec(ec);
    co_return n;
  }

  asio::awaitable<Result<size_t>> write_some(std::span<const uint8_t> buf) override {
    auto [ec, n] = co_await stream_.async_write_some(asio::buffer(buf.data(), buf.size()), use_tuple);
    if (ec) co_return from_ec(ec);
    co_return n;
  }

  asio::awaitable<Status> shutdown_write() override {
    if constexpr (std::is_same_v<Stream, net::TlsStream>) {
      const error_code ec = co_await send_close_notify(stream_);
      if (ec) co_return from_ec(ec);
    }
    error_code ec;
    lowest(stream_).shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return from_ec(ec);
    co_return Status{};
  }

 private:
  static tcp::socket& lowest(tcp::socket& s) { return s; }
  static tcp::socket& lowest(net::TlsStream& s) { return s.next_layer(); }
  Stream& stream_;
  beast::flat_buffer& leftover_;
};

// After a 101 on both sides: bytes both ways until both are done.
template <class OriginStream>
asio::awaitable<void> upgrade_pipe(tcp::socket& visitor, beast::flat_buffer& visitor_left,
                                   OriginStream& origin, beast::flat_buffer& origin_left,
                                   std::string rule_name) {
  LeftoverPipeStream<tcp::socket> a(visitor, visitor_left);
  LeftoverPipeStream<OriginStream> b(origin, origin_left);
  rd_relay::PipeCounters counters;
  auto result = co_await rd_relay::relay_pipe(a, b, &counters);
  if (result.ok()) {
    PEMVO_DEBUG(kTarget, "upgrade 連線結束", {"rule", rule_name},
                {"result", fmt::format("({}, {})", result->from_first, result->from_second)});
  } else {
    PEMVO_DEBUG(kTarget, "upgrade 連線結束", {"rule", rule_name}, {"result", result.error().message()});
  }
}

// What became of the visitor connection after one request.
enum class Next { keep_going, close, failed };
struct Exchange {
  Next next = Next::keep_going;
  error_code ec;
};

// One request on `origin`: sends it with the visitor's body, reads the
// answer and passes it on. `on_answer` is false while nothing has been
// written to the visitor (the caller may still answer 502).
template <class OriginStream>
asio::awaitable<Exchange> exchange(beast::tcp_stream& visitor, beast::flat_buffer& vbuf,
                                   http::request_parser<http::buffer_body>& rp,
                                   http::request<http::buffer_body>& oreq, OriginStream& origin,
                                   OriginConnection& conn, const HttpRule& rule, bool upgrade,
                                   std::vector<char>& chunk, std::function<void()> give_back,
                                   std::optional<Error>* origin_failure) {
  const unsigned version = rp.get().version();
  const bool visitor_keep_alive = rp.get().keep_alive();
  BodyOutcome sent = co_await relay_message(visitor, vbuf, rp, origin, oreq, chunk);
  if (sent.failed == Side::input) co_return Exchange{Next::failed, sent.ec};
  if (sent.failed == Side::output) {
    *origin_failure = from_ec(sent.ec);
    co_return Exchange{};
  }
  std::optional<OriginParser> parsed;
  const error_code ec = co_await read_final_head(origin, conn.buffer(), parsed,
                                                 rp.get().method() == http::verb::head);
  if (ec) {
    *origin_failure = from_ec(ec);
    co_return Exchange{};
  }
  OriginParser& op = *parsed;
  auto& ores = op.get();
  const bool origin_keep_alive = ores.keep_alive();
  const unsigned status = ores.result_int();
  HeaderList headers = to_header_list(ores.base());
  map_origin_response_headers(headers, status, upgrade);

  http::response<http::buffer_body> vres;
  vres.result(status);
  vres.reason(ores.reason());
  vres.version(version);
  fill_fields(vres.base(), headers);
  if (status == 101 && upgrade) {
    vres.body().data = nullptr;
    vres.body().more = false;
    http::response_serializer<http::buffer_body> sr(vres);
    auto [wec, w] = co_await http::async_write(visitor, sr, use_tuple);
    if (wec && wec != http::error::need_buffer) co_return Exchange{Next::failed, wec};
    co_await upgrade_pipe(visitor.socket(), vbuf, origin, conn.buffer(), rule.name);
    co_return Exchange{Next::close, {}};
  }
  bool keep_alive = visitor_keep_alive;
  if (!op.content_length() && !op.is_done()) {
    // A body of unknown length: chunked again, or delimited by our close.
    if (version == 11) {
      vres.chunked(true);
    } else {
      keep_alive = false;
    }
  }
  vres.keep_alive(keep_alive);
  // The connection goes back as soon as the origin's answer has ended, so
  // a visitor that has the whole answer finds it idle.
  std::function<void()> body_ended;
  if (origin_keep_alive && !upgrade) body_ended = std::move(give_back);
  BodyOutcome back =
      co_await relay_message(origin, conn.buffer(), op, visitor, vres, chunk, std::move(body_ended));
  if (back.failed != Side::none) co_return Exchange{Next::failed, back.ec};
  co_return Exchange{keep_alive ? Next::keep_going : Next::close, {}};
}

asio::awaitable<Exchange> exchange_on(beast::tcp_stream& visitor, beast::flat_buffer& vbuf,
                                      http::request_parser<http::buffer_body>& rp,
                                      http::request<http::buffer_body>& oreq, OriginConnection& conn,
                                      const HttpRule& rule, bool upgrade, std::vector<char>& chunk,
                                      std::function<void()> give_back,
                                      std::optional<Error>* origin_failure) {
  if (auto* tls = std::get_if<net::TlsStream>(&conn.stream())) {
    co_return co_await exchange(visitor, vbuf, rp, oreq, *tls, conn, rule, upgrade, chunk,
                                std::move(give_back), origin_failure);
  }
  co_return co_await exchange(visitor, vbuf, rp, oreq, std::get<tcp::socket>(conn.stream()), conn,
                              rule, upgrade, chunk, std::move(give_back), origin_failure);
}

}  // namespace

asio::awaitable<Status> serve_h1(tcp::socket relay, IngressContext ctx, Attribution fixed) {
  beast::tcp_stream visitor(std::move(relay));
  beast::flat_buffer vbuf;
  std::vector<char> chunk(kBodyChunk);
  for (;;) {
    http::request_parser<http::buffer_body> rp;
    rp.header_limit(kHeaderLimit);
    rp.body_limit(boost::none);
    visitor.expires_after(ctx.timing.request_header);
    auto [ec, n] = co_await http::async_read_header(visitor, vbuf, rp, use_tuple);
    visitor.expires_never();
    if (ec == http::error::end_of_stream || ec == beast::error::timeout) co_return Status{};
    // The parser bounds the start line and the fields each; the limit is
    // on the whole head.
    if (!ec && n > kHeaderLimit) ec = http::error::header_limit;
    if (ec == http::error::header_limit) {
      TextAnswer too_large = text_response(431, "pemvo：請求標頭太大\n");
      co_await write_text(visitor, 11, false, std::move(too_large));
      co_return from_ec(ec);
    }
    if (ec) co_return from_ec(ec);
    auto& req = rp.get();
    if (ambiguous_framing(req.base())) {
      TextAnswer refused = text_response(400, "pemvo：請求的長度不明確\n");
      co_await write_text(visitor, 11, false, std::move(refused));
      co_return Error("request with ambiguous body length");
    }
    const unsigned version = req.version();
    HeaderList headers = to_header_list(req.base());
    remove_attribution_headers(headers);

    auto looked = lookup_rule(*ctx.tables, fixed.route);
    if (auto* text = std::get_if<std::string>(&looked)) {
      // A body left unread would be taken for the next request.
      const bool keep = req.keep_alive() && rp.is_done();
      TextAnswer answer = text_response(502, *text);
      const error_code wec = co_await write_text(visitor, version, keep, std::move(answer));
      if (wec) co_return from_ec(wec);
      if (!keep) co_return Status{};
      continue;
    }
    const HttpRule rule = std::get<HttpRule>(std::move(looked));
    const OriginTarget target = origin_form_target(req.target());
    if (!first_value(headers, "host") && target.authority) {
      headers.push_back(HeaderField{"host", *target.authority});
    }
    const bool upgrade = is_upgrade_request(headers);
    rewrite_request(headers, rule, fixed.visitor, upgrade);

    http::request<http::buffer_body> oreq;
    oreq.method_string(req.method_string());
    oreq.target(target.target);
    oreq.version(11);
    fill_fields(oreq.base(), headers);
    if (rp.chunked()) oreq.chunked(true);  // our client frames the body itself

    const OriginKey key = origin_key(rule);
    std::shared_ptr<OriginConnection> conn;
    // An upgraded connection is never shared; idle ones found closed are
    // dropped on the way, which leaves the one new connection below.
    if (!upgrade) conn = ctx.tables->origin_pool().take(key, io_home(visitor.get_executor()));
    if (conn && !conn->move_to(visitor.get_executor())) conn.reset();
    std::optional<Error> failure;
    if (!conn) {
      auto fresh = co_await connect_origin(rule, ctx.timing);
      if (fresh.ok()) {
        conn = std::move(*fresh);
      } else {
        failure = std::move(fresh).error();
      }
    }
    Exchange result;
    if (conn && !rp.is_done() && iequals_continue(req[http::field::expect])) {
      // The visitor waits for this before it sends the body we read now.
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [cec, cn] = co_await asio::async_write(visitor, asio::buffer(kContinue), use_tuple);
      if (cec) co_return from_ec(cec);
    }
    if (conn) {
      std::function<void()> give_back = [&ctx, &key, conn] {
        ctx.tables->origin_pool().give_back(key, conn, ctx.timing.origin_overflow_grace);
      };
      result = co_await exchange_on(visitor, vbuf, rp, oreq, *conn, rule, upgrade, chunk,
                                    std::move(give_back), &failure);
    }
    if (failure) {
      const bool keep = req.keep_alive() && rp.is_done();
      TextAnswer answer = bad_gateway(rule, *failure);
      const error_code wec = co_await write_text(visitor, version, keep, std::move(answer));
      if (wec) co_return from_ec(wec);
      if (!keep) co_return Status{};
      continue;
    }
    if (result.next == Next::failed) co_return from_ec(result.ec);
    if (result.next == Next::close) {
      error_code ignored;
      visitor.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return Status{};
    }
  }
}

}  // namespace pemvo::tunnel
