// The "h2" ingress's origin side: each request stream's rule, rewrite and
// exchange with an origin connection, its answer body read for the
// session to send.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <span>
#include <utility>

#include "ingress_h2.h"
#include "serve_executor.h"

namespace pemvo::tunnel::h2 {

namespace asio = boost::asio;
using asio::ip::tcp;
using base::Error;
using boost::system::error_code;

namespace {

// Answer bytes one stream may have waiting for the visitor.
constexpr size_t kQueuedPerStream = 409600;
// Room for one read of an answer body whose length the origin did not say.
constexpr size_t kUnknownLengthPiece = 16 * 1024;

// Sends the request head (`head`, written out) with the body's first
// bytes, and the rest of the body as the visitor's DATA frames bring it,
// chunked when `chunked`; gives the flow-control window back for what the
// origin took.
template <class OriginStream>
asio::awaitable<error_code> send_request(H2Conn& c, H2Stream& s, OriginStream& origin, const std::string& head,
                                         bool chunked) {
  static constexpr std::string_view kCrlf = "\r\n", kLastChunk = "0\r\n\r\n";
  std::string scratch;  // joins the pieces for a stream that cannot gather
  bool head_sent = false;
  for (;;) {
    while (s.body_in.empty() && !s.body_end && !s.closed && !c.dead) co_await s.body_ready.wait();
    if (s.closed || c.dead) co_return asio::error::operation_aborted;
    std::string piece;
    if (!s.body_in.empty()) piece = s.body_in.take_front();
    const bool done = s.body_in.empty() && s.body_end;
    std::array<asio::const_buffer, 5> out;
    size_t count = 0;
    char size_line[24];
    if (!head_sent) out[count++] = asio::buffer(head);
    if (!piece.empty()) {
      if (chunked) {
        const auto written = fmt::format_to_n(size_line, sizeof size_line, "{:x}\r\n", piece.size());
        out[count++] = asio::buffer(size_line, written.size);
      }
      out[count++] = asio::buffer(piece);
      if (chunked) out[count++] = asio::buffer(kCrlf.data(), kCrlf.size());
    }
    if (done && chunked) out[count++] = asio::buffer(kLastChunk.data(), kLastChunk.size());
    if (count != 0) {
      const auto all = std::span<const asio::const_buffer>(out.data(), count);
      error_code ec;
      const size_t sent = write_at_once(origin, all, ec);
      if (!ec && sent != asio::buffer_size(all)) ec = co_await write_rest(origin, all, sent, scratch);
      if (ec) co_return ec;
    }
    head_sent = true;
    if (!piece.empty() && !c.dead) {
      nghttp2_session_consume(c.session, s.id, piece.size());
      wake_writer(c);
    }
    if (done) co_return error_code{};
  }
}

template <class OriginStream>
asio::awaitable<void> exchange(std::shared_ptr<H2Conn> cp, std::shared_ptr<H2Stream> sp,
                               std::shared_ptr<OriginConnection> conn, OriginStream& origin,
                               std::string head, bool chunked, HttpRule rule) {
  H2Conn& c = *cp;
  H2Stream& s = *sp;
  const error_code sent = co_await send_request(c, s, origin, head, chunked);
  if (s.closed || c.dead) co_return;
  if (sent) {
    submit_text(c, s, bad_gateway(rule, Error(sent.message(), std::error_code(sent))));
    co_return;
  }
  MessageHead answer;
  answer.fields.reserve(16);  // a typical answer's fields without regrowing
  std::optional<HeadParser<false>> parsed;
  const error_code ec =
      co_await read_final_answer_head(origin, conn->buffer(), parsed, answer, s.method == "HEAD");
  if (s.closed || c.dead) co_return;
  if (ec) {
    submit_text(c, s, bad_gateway(rule, Error(ec.message(), std::error_code(ec))));
    co_return;
  }
  HeadParser<false>& op = *parsed;
  const bool origin_keep_alive = op.keep_alive();
  map_origin_response_headers(answer.fields, answer.status, false);
  submit_answer(c, s, answer.status, answer.fields, true, parsed_framing(op).length);
  BodyReader<false> reader(op, conn->buffer());
  while (!reader.done()) {
    // Read straight into the piece that waits for the visitor, sized to
    // what is left when the origin said (a small answer costs a small one).
    std::string piece = spare_piece(c);
    const std::optional<uint64_t> left = reader.left();
    piece.resize(left ? static_cast<size_t>(std::min<uint64_t>(*left, kBodyChunk)) : kUnknownLengthPiece);
    auto read = reader.read_buffered(piece.data(), piece.size());
    if (!read) read = co_await reader.read_more(origin, piece.data(), piece.size());
    const auto [rec, k] = *read;
    if (s.closed || c.dead) co_return;
    if (rec) {
      // Cut short: the visitor sees the stream reset.
      nghttp2_submit_rst_stream(c.session, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
      wake_writer(c);
      co_return;
    }
    if (k != 0) {
      piece.resize(k);
      s.out.push_back(std::move(piece));
      s.out_bytes += k;
      nghttp2_session_resume_data(c.session, s.id);
      wake_writer(c);
    }
    while (s.out_bytes > kQueuedPerStream && !s.closed && !c.dead) co_await s.room.wait();
    if (s.closed || c.dead) co_return;
  }
  s.out_end = true;
  nghttp2_session_resume_data(c.session, s.id);
  if (origin_keep_alive) hand_back(c, rule, std::move(conn));
  answer_ended(c);
}

// A new origin connection for `c`. With a helper thread the connect runs
// there, the socket made on `c`'s own io_context all the same: dialling
// costs as much as several exchanges, and under load most streams dial.
asio::awaitable<base::Result<std::shared_ptr<OriginConnection>>> connect_for(H2Conn& c, const HttpRule& rule) {
  // Named first: g++ 12 mishandles temporaries inside a co_await expression.
  auto connect = c.ctx.helper ? await_on(c.ctx.helper, connect_origin(rule, c.ctx.timing, c.socket.get_executor()))
                              : connect_origin(rule, c.ctx.timing);
  co_return co_await std::move(connect);
}

}  // namespace

StreamStart prepare_stream(H2Conn& c, H2Stream& s) {
  StreamStart start;
  start.head.reserve(1024);
  HeaderList headers = std::move(s.headers);
  const Attribution who = attribution_from_headers(headers);
  remove_attribution_headers(headers);
  join_cookie_fields(headers);
  auto looked = lookup_rule(*c.ctx.tables, who.route);
  if (auto* text = std::get_if<std::string>(&looked)) {
    start.answer = text_response(502, *text);
    return start;
  }
  start.rule = std::get<HttpRule>(std::move(looked));
  if (!first_value(headers, "host") && !s.authority.empty()) {
    headers.push_back(HeaderField{"host", s.authority});
  }
  const OriginTarget target = origin_form_target(s.path);
  // The library refuses `connection` and `upgrade` in a request, so no
  // request here asks for an upgrade.
  rewrite_request(headers, start.rule, who.visitor, false);
  // A told length, which the session checks against the DATA frames (a
  // stream whose DATA differ is reset); without one, a body still to come
  // goes chunked.
  if (const auto told = first_value(headers, "content-length")) {
    uint64_t length = 0;
    std::from_chars(told->data(), told->data() + told->size(), length);
    start.framing.length = length;
  } else {
    start.framing.chunked = !s.body_end;
  }
  write_request_head(start.head, s.method, target.target, headers, start.framing);
  start.conn = c.ctx.tables->origin_pool().take(origin_key(start.rule), io_home(c.socket.get_executor()));
  if (start.conn && !start.conn->move_to(c.socket.get_executor())) start.conn.reset();
  return start;
}

asio::awaitable<void> stream_task(std::shared_ptr<H2Conn> cp, std::shared_ptr<H2Stream> sp, StreamStart start) {
  H2Conn& c = *cp;
  H2Stream& s = *sp;
  if (start.answer) {
    submit_text(c, s, *start.answer);
    co_return;
  }
  const HttpRule& rule = start.rule;
  std::shared_ptr<OriginConnection> conn = std::move(start.conn);
  if (!conn) {
    auto fresh = co_await connect_for(c, rule);
    if (s.closed || c.dead) co_return;
    if (!fresh.ok()) {
      submit_text(c, s, bad_gateway(rule, fresh.error()));
      co_return;
    }
    conn = std::move(*fresh);
  }
  // The exchange holds the connection alone: whoever it is handed on to
  // (the pool, the helper that closes it) has the last of it.
  if (auto* tls = std::get_if<net::TlsStream>(&conn->stream())) {
    co_await exchange(cp, sp, std::move(conn), *tls, std::move(start.head), start.framing.chunked, rule);
  } else {
    tcp::socket& plain = std::get<tcp::socket>(conn->stream());
    co_await exchange(cp, sp, std::move(conn), plain, std::move(start.head), start.framing.chunked, rule);
  }
}

}  // namespace pemvo::tunnel::h2
