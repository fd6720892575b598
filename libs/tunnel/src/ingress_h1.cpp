#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <openssl/ssl.h>

#include "base/log.h"
#include "log_targets.h"
#include "rd_relay/pipe.h"
#include "tunnel/ingress.h"
#include "tunnel/origin.h"
#include "beast_fields.h"
#include "serve_executor.h"
#include "use_tuple.h"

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

constexpr size_t kBodyChunk = 64 * 1024;

Error from_ec(const error_code& ec) { return Error(ec.message(), std::error_code(ec)); }

bool iequals_continue(std::string_view value) {
  return beast::iequals(value, "100-continue");
}

// The status line and fields as they go to the visitor (`append_fields`
// writes the fields); `keep_alive` is said as the visitor's version needs
// it (nullopt: nothing said).
template <class AppendFields>
void write_answer_head(std::string& out, unsigned version, unsigned status, std::string_view reason,
                       AppendFields append_fields, const BodyFraming& framing, std::optional<bool> keep_alive) {
  using namespace std::string_view_literals;
  out.clear();
  out += version == 10 ? "HTTP/1.0 "sv : "HTTP/1.1 "sv;
  const unsigned code = status % 1000;  // three digits, as the status line has them
  const char digits[3] = {static_cast<char>('0' + code / 100), static_cast<char>('0' + code / 10 % 10),
                          static_cast<char>('0' + code % 10)};
  out.append(digits, 3);
  out += ' ';
  if (reason.empty()) {
    const auto standard = http::obsolete_reason(static_cast<http::status>(status));
    out.append(standard.data(), standard.size());
  } else {
    out += reason;
  }
  out += "\r\n"sv;
  append_fields(out);
  append_framing(out, framing);
  if (keep_alive && version == 11 && !*keep_alive) out += "Connection: close\r\n"sv;
  if (keep_alive && version == 10 && *keep_alive) out += "Connection: keep-alive\r\n"sv;
  out += "\r\n"sv;
}

enum class Side { none, input, output };
struct BodyOutcome {
  Side failed = Side::none;
  error_code ec;
};

// Moves the body that `reader` reads from `in` to `out`, chunked again when
// `chunked_out`, after `head`, which goes out with the first bytes of the
// body (all of it, when it came with the head). `input_ended` runs once the
// whole input message is read, before its last bytes are written on.
template <class In, class Out, bool isRequest, class Ended>
asio::awaitable<BodyOutcome> relay_message(In& in, BodyReader<isRequest> reader, Out& out, std::string_view head,
                                           bool chunked_out, std::vector<char>& chunk, std::string& scratch,
                                           Ended input_ended) {
  bool head_sent = false;
  bool ended_called = false;
  for (;;) {
    size_t n = 0;
    if (!reader.done()) {
      auto read = reader.read_buffered(chunk.data(), chunk.size());
      if (!read) read = co_await reader.read_more(in, chunk.data(), chunk.size());
      if (read->first) co_return BodyOutcome{Side::input, read->first};
      n = read->second;
    }
    const bool done = reader.done();
    if (done && !ended_called) {
      ended_called = true;
      input_ended();
    }
    if (n == 0 && !done && head_sent) continue;

    char size_line[24];
    std::array<asio::const_buffer, 5> pieces;
    size_t count = 0;
    if (!head_sent) pieces[count++] = asio::buffer(head);
    if (n != 0 && chunked_out) {
      const auto line = fmt::format_to_n(size_line, sizeof size_line, "{:x}\r\n", n);
      pieces[count++] = asio::buffer(size_line, line.size);
    }
    if (n != 0) pieces[count++] = asio::buffer(chunk.data(), n);
    if (n != 0 && chunked_out) pieces[count++] = asio::buffer("\r\n", 2);
    if (done && chunked_out) pieces[count++] = asio::buffer("0\r\n\r\n", 5);
    head_sent = true;
    if (count != 0) {
      const auto all = std::span<const asio::const_buffer>(pieces.data(), count);
      error_code wec;
      const size_t sent = write_at_once(out, all, wec);
      if (!wec && sent != asio::buffer_size(all)) wec = co_await write_rest(out, all, sent, scratch);
      if (wec) co_return BodyOutcome{Side::output, wec};
    }
    if (done) co_return BodyOutcome{};
  }
}

// A whole answer of the agent's own.
asio::awaitable<error_code> write_text(tcp::socket& visitor, unsigned version, bool keep_alive,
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
    if (is_stream_end(ec)) co_return size_t{0};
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
    PEMVO_DEBUG(kIngressLog, "upgrade 連線結束", {"rule", rule_name},
                {"result", fmt::format("({}, {})", result->from_first, result->from_second)});
  } else {
    PEMVO_DEBUG(kIngressLog, "upgrade 連線結束", {"rule", rule_name}, {"result", result.error().message()});
  }
}

// What became of the visitor connection after one request.
enum class Next { keep_going, close, failed };
struct Exchange {
  Next next = Next::keep_going;
  error_code ec;
};

// The limit on the wait for a visitor's request head, kept by one timer for
// the connection's life: arming and disarming only set the time due, and
// the timer, when it fires before that, waits again for the rest. A limit
// that passes while armed cancels the head's read.
class HeadDeadline {
 public:
  using Clock = asio::steady_timer::clock_type;

  HeadDeadline(const asio::any_io_executor& executor, tcp::socket& socket)
      : state_(std::make_shared<State>(executor, socket)) {}
  ~HeadDeadline() {
    // A wait that has completed but not yet run finds no socket.
    state_->socket = nullptr;
    state_->timer.cancel();
  }
  HeadDeadline(const HeadDeadline&) = delete;
  HeadDeadline& operator=(const HeadDeadline&) = delete;

  void arm(TunnelTiming::Duration limit) {
    state_->due = Clock::now() + limit;
    if (!state_->waiting) wait(state_);
  }
  void disarm() { state_->due = Clock::time_point::max(); }
  bool passed() const { return state_->passed; }

 private:
  struct State {
    State(const asio::any_io_executor& executor, tcp::socket& s) : timer(executor), socket(&s) {}
    asio::steady_timer timer;
    tcp::socket* socket;
    Clock::time_point due = Clock::time_point::max();
    bool waiting = false;
    bool passed = false;
  };

  // Runs on the connection's executor, as the serving coroutine does.
  static void wait(const std::shared_ptr<State>& state) {
    state->waiting = true;
    state->timer.expires_at(state->due);
    state->timer.async_wait([state](const error_code& ec) {
      state->waiting = false;
      if (ec || state->socket == nullptr || state->due == Clock::time_point::max()) return;
      if (Clock::now() < state->due) {
        wait(state);
        return;
      }
      state->passed = true;
      error_code ignored;
      state->socket->cancel(ignored);
    });
  }

  std::shared_ptr<State> state_;
};

// What one visitor connection keeps from one request to the next.
struct H1Connection {
  H1Connection(tcp::socket s, const asio::any_io_executor& executor)
      : visitor(std::move(s)), deadline(executor, visitor), chunk(kBodyChunk) {
    // The next request seldom follows the last answer at once.
    net::enable_drained_reads(visitor);
  }
  tcp::socket visitor;
  HeadDeadline deadline;
  beast::flat_buffer vbuf;
  MessageHead request;
  MessageHead answer;
  PlainAnswer plain;
  std::string request_head;
  std::string answer_head;
  std::string scratch;
  std::vector<char> chunk;
  RuleView rules;
};

// One request on `origin`: sends it with the visitor's body, reads the
// answer and passes it on. Until the answer's head has come, a failure is
// the origin's (`origin_failure`: nothing has been written to the visitor,
// which may still get a 502).
template <class OriginStream, class GiveBack>
asio::awaitable<Exchange> exchange(H1Connection& c, HeadParser<true>& rp, OriginStream& origin,
                                   OriginConnection& conn, const HttpRule& rule, bool upgrade,
                                   GiveBack give_back, std::optional<Error>* origin_failure) {
  const unsigned version = c.request.version;
  const bool visitor_keep_alive = rp.keep_alive();
  BodyOutcome sent = co_await relay_message(c.visitor, BodyReader<true>(rp, c.vbuf), origin, c.request_head,
                                            rp.chunked(), c.chunk, c.scratch, [] {});
  if (sent.failed == Side::input) {
    // A body the parser refuses (a bad chunk, a framing field in the
    // trailer): the origin's connection goes with its unfinished request.
    if (const RequestFault fault = parse_fault(sent.ec); fault != RequestFault::none) {
      co_await write_text(c.visitor, 11, false, fault_answer(fault));
    }
    co_return Exchange{Next::failed, sent.ec};
  }
  if (sent.failed == Side::output) {
    *origin_failure = from_ec(sent.ec);
    co_return Exchange{};
  }
  std::optional<HeadParser<false>> parsed;
  bool plain = false;
  const error_code ec = co_await read_answer_head(origin, conn.buffer(), c.plain, plain, parsed, c.answer,
                                                  c.request.method == http::verb::head);
  if (ec) {
    *origin_failure = from_ec(ec);
    co_return Exchange{};
  }
  if (plain) {
    // Written from the head's views as the general path below would write
    // it; the connection goes back as soon as the body has come.
    BodyFraming framing;
    framing.length = c.plain.length;
    write_answer_head(
        c.answer_head, version, c.plain.status, c.plain.reason,
        [&c](std::string& out) { append_plain_fields(out, c.plain); }, framing, visitor_keep_alive);
    conn.buffer().consume(c.plain.size);
    const bool pooled = c.plain.keep_alive && !upgrade;
    BodyOutcome back = co_await relay_message(origin, BodyReader<false>(c.plain.length, conn.buffer()), c.visitor,
                                              c.answer_head, false, c.chunk, c.scratch, [&] {
                                                if (pooled) give_back();
                                              });
    if (back.failed != Side::none) co_return Exchange{Next::failed, back.ec};
    co_return Exchange{visitor_keep_alive ? Next::keep_going : Next::close, {}};
  }
  HeadParser<false>& op = *parsed;
  const bool origin_keep_alive = op.keep_alive();
  const unsigned status = c.answer.status;
  map_origin_response_headers(c.answer.fields, status, upgrade);

  if (status == 101 && upgrade) {
    write_answer_head(
        c.answer_head, version, status, c.answer.reason,
        [&c](std::string& out) { append_fields(out, c.answer.fields); }, BodyFraming{}, std::nullopt);
    auto [wec, w] = co_await asio::async_write(c.visitor, asio::buffer(c.answer_head), use_tuple);
    if (wec) co_return Exchange{Next::failed, wec};
    co_await upgrade_pipe(c.visitor, c.vbuf, origin, conn.buffer(), rule.name);
    co_return Exchange{Next::close, {}};
  }
  bool keep_alive = visitor_keep_alive;
  BodyFraming framing = parsed_framing(op);
  framing.chunked = false;
  if (!framing.length && !op.is_done()) {
    // A body of unknown length: chunked again, or delimited by our close.
    if (version == 11) {
      framing.chunked = true;
    } else {
      keep_alive = false;
    }
  }
  const bool chunked_out = framing.chunked;
  write_answer_head(
      c.answer_head, version, status, c.answer.reason,
      [&c](std::string& out) { append_fields(out, c.answer.fields); }, framing, keep_alive);
  // The connection goes back as soon as the origin's answer has ended, so
  // a visitor that has the whole answer finds it idle.
  const bool pooled = origin_keep_alive && !upgrade;
  BodyOutcome back = co_await relay_message(origin, BodyReader<false>(op, conn.buffer()), c.visitor, c.answer_head,
                                            chunked_out, c.chunk, c.scratch, [&] {
                                              if (pooled) give_back();
                                            });
  if (back.failed != Side::none) co_return Exchange{Next::failed, back.ec};
  co_return Exchange{keep_alive ? Next::keep_going : Next::close, {}};
}

// Not a coroutine itself: the exchange's own is the one frame made.
template <class GiveBack>
asio::awaitable<Exchange> exchange_on(H1Connection& c, HeadParser<true>& rp, OriginConnection& conn,
                                      const HttpRule& rule, bool upgrade, GiveBack give_back,
                                      std::optional<Error>* origin_failure) {
  if (auto* tls = std::get_if<net::TlsStream>(&conn.stream())) {
    return exchange(c, rp, *tls, conn, rule, upgrade, give_back, origin_failure);
  }
  return exchange(c, rp, std::get<tcp::socket>(conn.stream()), conn, rule, upgrade, give_back,
                  origin_failure);
}

asio::awaitable<Status> serve_connection(tcp::socket relay, IngressContext ctx, Attribution fixed) {
  H1Connection c(std::move(relay), co_await asio::this_coro::executor);
  for (;;) {
    HeadParser<true> rp(c.request);
    c.deadline.arm(ctx.timing.request_header);
    error_code ec = co_await read_head(c.visitor, c.vbuf, rp);
    c.deadline.disarm();
    if (ec == http::error::end_of_stream || c.deadline.passed()) co_return Status{};
    if (ec == http::error::header_limit) {
      TextAnswer too_large = text_response(431, "pemvo：請求標頭太大\n");
      co_await write_text(c.visitor, 11, false, std::move(too_large));
      co_return from_ec(ec);
    }
    HeaderList& headers = c.request.fields;
    // A request the parser refused, or one it read in a way the origin
    // might not: answered here, and the connection ends, since where the
    // next request would start is not known.
    const RequestFault fault = ec ? parse_fault(ec) : request_fault(headers);
    if (fault != RequestFault::none) {
      co_await write_text(c.visitor, 11, false, fault_answer(fault));
      co_return fault == RequestFault::ambiguous_length ? Error("request with ambiguous body length")
                                                        : Error("malformed request");
    }
    if (ec) co_return from_ec(ec);
    const unsigned version = c.request.version;
    const bool expects_continue =
        !rp.is_done() && iequals_continue(first_value(headers, "expect").value_or(""));
    remove_attribution_headers(headers);

    auto looked = lookup_rule(c.rules.current(*ctx.tables), fixed.route);
    if (auto* text = std::get_if<std::string>(&looked)) {
      // A body left unread would be taken for the next request.
      const bool keep = rp.keep_alive() && rp.is_done();
      TextAnswer answer = text_response(502, *text);
      const error_code wec = co_await write_text(c.visitor, version, keep, std::move(answer));
      if (wec) co_return from_ec(wec);
      if (!keep) co_return Status{};
      continue;
    }
    // The view keeps it until the next request's lookup.
    const HttpRule& rule = *std::get<const HttpRule*>(looked);
    const bool upgrade = write_origin_request(c.request, parsed_framing(rp), rule, fixed.visitor, c.request_head);

    const OriginKey key = origin_key(rule);
    std::shared_ptr<OriginConnection> conn;
    // An upgraded connection is never shared; idle ones found closed are
    // dropped on the way, which leaves the one new connection below.
    if (!upgrade) conn = ctx.tables->origin_pool().take(key, io_home(c.visitor.get_executor()));
    if (conn && !conn->move_to(c.visitor.get_executor())) conn.reset();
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
    if (conn && expects_continue) {
      // The visitor waits for this before it sends the body we read now.
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [cec, cn] = co_await asio::async_write(c.visitor, asio::buffer(kContinue), use_tuple);
      if (cec) co_return from_ec(cec);
    }
    if (conn) {
      auto give_back = [&ctx, &key, &conn] {
        ctx.tables->origin_pool().give_back(key, conn);
      };
      result = co_await exchange_on(c, rp, *conn, rule, upgrade, give_back, &failure);
    }
    if (failure) {
      const bool keep = rp.keep_alive() && rp.is_done();
      TextAnswer answer = bad_gateway(rule, *failure);
      const error_code wec = co_await write_text(c.visitor, version, keep, std::move(answer));
      if (wec) co_return from_ec(wec);
      if (!keep) co_return Status{};
      continue;
    }
    if (result.next == Next::failed) co_return from_ec(result.ec);
    if (result.next == Next::close) {
      error_code ignored;
      c.visitor.shutdown(tcp::socket::shutdown_send, ignored);
      co_return Status{};
    }
  }
}

}  // namespace

asio::awaitable<Status> serve_h1(tcp::socket relay, IngressContext ctx, Attribution fixed) {
  std::function<asio::awaitable<Status>(tcp::socket)> serve =
      [ctx = std::move(ctx), fixed = std::move(fixed)](tcp::socket moved) mutable {
        return serve_connection(std::move(moved), std::move(ctx), std::move(fixed));
      };
  co_return co_await serve_on_own_executor(std::move(relay), std::move(serve));
}

}  // namespace pemvo::tunnel
