// The "h2" ingress: one nghttp2 server session per relay connection, fed
// from memory on the connection's executor (one thread, or a strand); each
// request stream is a task of its own there.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <boost/container/small_vector.hpp>
#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <span>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async.h"
#include "base/clock.h"
#include "beast_fields.h"
#include "serve_executor.h"
#include "tunnel/ingress.h"
#include "tunnel/origin.h"

namespace pemvo::tunnel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using base::Error;
using base::Status;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kBodyChunk = 64 * 1024;
// Answer bytes one stream may have waiting for the visitor.
constexpr size_t kQueuedPerStream = 409600;
// Bytes for the visitor gathered for one write.
constexpr size_t kWriteAtMost = 4 * kBodyChunk;
// Answers that end in one wake-up leave in groups of this many (see
// answer_ended).
constexpr size_t kAnswersPerWrite = 4;
// Room for one read of an answer body whose length the origin did not say.
constexpr size_t kUnknownLengthPiece = 16 * 1024;

// Pieces of a body first in, first out. Most streams hold one or two at a
// time (a small answer, a request without a body), which stay inside.
class PieceQueue {
 public:
  bool empty() const { return head_ == items_.size(); }
  std::string& front() { return items_[head_]; }
  void push_back(std::string piece) { items_.push_back(std::move(piece)); }
  std::string take_front() {
    std::string piece = std::move(items_[head_++]);
    if (empty()) clear();
    return piece;
  }
  void clear() {
    items_.clear();
    head_ = 0;
  }
  size_t bytes() const {
    size_t n = 0;
    for (size_t i = head_; i < items_.size(); ++i) n += items_[i].size();
    return n;
  }

 private:
  boost::container::small_vector<std::string, 2> items_;
  size_t head_ = 0;
};

// A wake-up for the one task of a stream, made only when that task first
// waits: most streams never wait (no request body to pace, an answer well
// within what may be queued).
class StreamSignal {
 public:
  void notify() {
    if (notify_) {
      notify_->notify_one();
    } else {
      pending_ = true;
    }
  }
  base::Task<void> wait() {
    if (!notify_) {
      notify_ = std::make_unique<base::Notify>();
      if (std::exchange(pending_, false)) co_return;
    }
    co_await notify_->wait();
  }

 private:
  std::unique_ptr<base::Notify> notify_;
  bool pending_ = false;
};

struct H2Stream {
  int32_t id = 0;
  HeaderList headers;
  std::string method, path, authority;
  size_t header_bytes = 0;
  // Request body as it arrives, until `body_end`.
  PieceQueue body_in;
  bool body_end = false;
  StreamSignal body_ready;
  // Answer body waiting for the data provider; the front piece is sent
  // from `out_offset` on.
  PieceQueue out;
  size_t out_offset = 0;
  size_t out_bytes = 0;
  bool out_end = false;
  StreamSignal room;
  bool closed = false;
  bool task_started = false;
  bool discard_body = false;  // answered without the body
};

struct H2Conn {
  explicit H2Conn(tcp::socket s, IngressContext c) : socket(std::move(s)), ctx(std::move(c)) {}
  ~H2Conn() {
    if (session != nullptr) nghttp2_session_del(session);
  }
  tcp::socket socket;
  IngressContext ctx;
  // The connection's executor: every stream task runs there too, so
  // nothing here is touched from two threads.
  asio::any_io_executor executor;
  nghttp2_session* session = nullptr;
  std::map<int32_t, std::shared_ptr<H2Stream>> streams;
  base::Notify want_write;
  // Bytes for the visitor not yet written, and whether the writer has a
  // write of them under way.
  std::string out;
  bool writing = false;
  // Answers ended since bytes were last written.
  size_t answers_unsent = 0;
  // The visitor's bytes are read only in place, never by an outstanding
  // read: the reader waits for them and so does each finished answer
  // (read_waiting), in order.
  std::vector<uint8_t> in = std::vector<uint8_t>(kBodyChunk);
  std::optional<Error> read_error;
  bool read_ended = false;
  bool dead = false;
  std::chrono::steady_clock::time_point last_received;
  bool ping_outstanding = false;
  std::shared_ptr<H2Conn> self_for_callbacks;  // not owning: see user data
  // Answer pieces the visitor has been sent, kept for the next answers so
  // that each small answer does not allocate its own.
  std::vector<std::string> spare_pieces;
};

constexpr size_t kSparePieces = 64;

std::string spare_piece(H2Conn& c) {
  if (c.spare_pieces.empty()) return {};
  std::string piece = std::move(c.spare_pieces.back());
  c.spare_pieces.pop_back();
  return piece;
}

void keep_spare(H2Conn& c, std::string piece) {
  if (c.spare_pieces.size() < kSparePieces && piece.capacity() <= kBodyChunk) {
    c.spare_pieces.push_back(std::move(piece));
  }
}

// The callbacks run for every header field and DATA frame: they look the
// stream up without taking a share of it.
H2Stream* find_stream(H2Conn& c, int32_t id) {
  auto it = c.streams.find(id);
  return it == c.streams.end() ? nullptr : it->second.get();
}

void wake_writer(H2Conn& c) { c.want_write.notify_one(); }

// Moves what the session has to send into `c.out`, up to one write's worth.
Status take_output(H2Conn& c) {
  while (c.out.size() < kWriteAtMost) {
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(c.session, &data);
    if (n < 0) return Error(nghttp2_strerror(static_cast<int>(n)));
    if (n == 0) break;
    c.out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  return Status{};
}

// Reads and takes in what the visitor has sent, until the socket has no
// more; an end or an error is kept for the reader.
void read_waiting(H2Conn& c) {
  while (!c.read_ended && !c.read_error && !c.dead) {
    error_code ec;
    const size_t n = c.socket.read_some(asio::buffer(c.in), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return;
    if (ec == asio::error::eof) {
      c.read_ended = true;
    } else if (ec) {
      c.read_error = Error(ec.message(), std::error_code(ec));
    } else {
      c.last_received = base::SystemClock::instance().steady_now();
      const ssize_t used = nghttp2_session_mem_recv(c.session, c.in.data(), n);
      if (used < 0) {
        c.read_error = Error(nghttp2_strerror(static_cast<int>(used)));
        // Read outside the reader, no more bytes need come to wake it:
        // its wait ends here, and it finds the error.
        error_code ignored;
        c.socket.cancel(ignored);
        return;
      }
      wake_writer(c);
    }
  }
}

// Writes what the session has for the visitor now, as far as the socket
// takes it without waiting (the writer sends the rest), unless a write is
// under way; then takes in the requests the visitor has sent meanwhile.
void send_answers(H2Conn& c) {
  if (c.dead) return;
  c.answers_unsent = 0;
  if (c.writing || !c.out.empty() || !take_output(c).ok() || c.out.empty()) {
    wake_writer(c);
  } else {
    const asio::const_buffer whole = asio::buffer(c.out);
    error_code ec;
    const size_t n = write_at_once(c.socket, std::span(&whole, 1), ec);
    c.out.erase(0, n);
    // What the socket did not take is the writer's to send; a failure is
    // its to report.
    if (!c.out.empty() || ec) wake_writer(c);
  }
  read_waiting(c);
}

// An answer has been handed to the session in full. Answers ending in one
// wake-up leave in small groups rather than all at its end: the visitor
// then asks again while the wake-up still runs, and its requests take the
// origin connections of the answers before them. Were all of them to come
// back before any was asked for again, more would be idle at once than the
// pool keeps, and the next requests would dial again.
void answer_ended(H2Conn& c) {
  if (++c.answers_unsent >= kAnswersPerWrite) {
    send_answers(c);
  } else {
    wake_writer(c);
  }
}

ssize_t read_answer(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                    nghttp2_data_source*, void* user) {
  auto& c = *static_cast<H2Conn*>(user);
  auto s = find_stream(c, id);
  if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  size_t n = 0;
  while (n < length && !s->out.empty()) {
    const std::string& front = s->out.front();
    const size_t k = std::min(length - n, front.size() - s->out_offset);
    std::memcpy(buf + n, front.data() + s->out_offset, k);
    n += k;
    s->out_offset += k;
    if (s->out_offset == front.size()) {
      keep_spare(c, s->out.take_front());
      s->out_offset = 0;
    }
  }
  s->out_bytes -= n;
  s->room.notify();
  if (s->out.empty() && s->out_end) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
  } else if (n == 0) {
    return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

// What a stream's task starts from, worked out as its request head
// arrives: either the text answer the request gets, or the origin request
// with an idle connection taken for it, when one was there.
struct StreamStart {
  std::optional<TextAnswer> answer;
  HttpRule rule;
  std::string head;
  BodyFraming framing;
  std::shared_ptr<OriginConnection> conn;
};

StreamStart prepare_stream(H2Conn& c, H2Stream& s);
asio::awaitable<void> stream_task(std::shared_ptr<H2Conn> conn, std::shared_ptr<H2Stream> s, StreamStart start);

int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto& c = *static_cast<H2Conn*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto s = std::make_shared<H2Stream>();
  s->id = frame->hd.stream_id;
  // Room for a browser's request and the fields the rewrite adds, so the
  // list is not copied as it grows.
  s->headers.reserve(24);
  c.streams[s->id] = s;
  return 0;
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
              const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto& c = *static_cast<H2Conn*>(user);
  auto s = find_stream(c, frame->hd.stream_id);
  if (!s || s->task_started) return 0;
  // The library advertises the list limit but does not hold received
  // headers to it.
  s->header_bytes += namelen + valuelen + 32;
  if (s->header_bytes > 16384) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  const std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method") {
    s->method = std::move(v);
  } else if (n == ":path") {
    s->path = std::move(v);
  } else if (n == ":authority") {
    s->authority = std::move(v);
  } else if (!n.empty() && n.front() != ':') {
    s->headers.push_back(HeaderField{std::string(n), std::move(v)});
  }
  return 0;
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);

int on_data_chunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len,
                  void* user) {
  auto& c = *static_cast<H2Conn*>(user);
  auto s = find_stream(c, id);
  if (!s || s->discard_body) {
    nghttp2_session_consume(session, id, len);
    return 0;
  }
  s->body_in.push_back(std::string(reinterpret_cast<const char*>(data), len));
  s->body_ready.notify();
  return 0;
}

int on_stream_close(nghttp2_session* session, int32_t id, uint32_t, void* user) {
  auto& c = *static_cast<H2Conn*>(user);
  auto it = c.streams.find(id);
  if (it == c.streams.end()) return 0;
  // Body bytes nobody will forward still count against the connection.
  if (const size_t unread = it->second->body_in.bytes(); unread != 0) {
    nghttp2_session_consume_connection(session, unread);
    it->second->body_in.clear();
  }
  it->second->closed = true;
  it->second->body_ready.notify();
  it->second->room.notify();
  c.streams.erase(it);
  return 0;
}

asio::awaitable<Status> reader(std::shared_ptr<H2Conn> c) {
  for (;;) {
    read_waiting(*c);
    if (c->read_error) co_return std::move(*c->read_error);
    if (c->read_ended) co_return Status{};
    auto [ec] = co_await c->socket.async_wait(tcp::socket::wait_read, use_tuple);
    if (c->read_error) co_return std::move(*c->read_error);
    if (ec) co_return Error(ec.message(), std::error_code(ec));
  }
}

asio::awaitable<Status> writer(std::shared_ptr<H2Conn> c) {
  for (;;) {
    PEMVO_CO_CHECK(take_output(*c));
    if (!c->out.empty()) {
      c->answers_unsent = 0;
      c->writing = true;
      auto [ec, n] = co_await asio::async_write(c->socket, asio::buffer(c->out), use_tuple);
      c->writing = false;
      if (ec) co_return Error(ec.message(), std::error_code(ec));
      c->out.clear();
      continue;
    }
    if (nghttp2_session_want_read(c->session) == 0 && nghttp2_session_want_write(c->session) == 0) {
      co_return Status{};
    }
    co_await c->want_write.wait();
  }
}

// A PING after `idle` with nothing received; the connection ends when its
// acknowledgement has not come `ack_limit` later.
asio::awaitable<Status> keep_alive(std::shared_ptr<H2Conn> c) {
  const auto idle = c->ctx.timing.h2_ping_idle;
  const auto ack_limit = c->ctx.timing.h2_ping_ack;
  std::chrono::steady_clock::time_point ping_sent;
  for (;;) {
    const auto now = base::SystemClock::instance().steady_now();
    if (c->ping_outstanding) {
      if (now - ping_sent >= ack_limit) co_return Error("ping timeout");
      co_await base::sleep_for(ping_sent + ack_limit - now);
      continue;
    }
    if (now - c->last_received >= idle) {
      nghttp2_submit_ping(c->session, NGHTTP2_FLAG_NONE, nullptr);
      c->ping_outstanding = true;
      ping_sent = now;
      wake_writer(*c);
      continue;
    }
    co_await base::sleep_for(c->last_received + idle - now);
  }
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto& c = *static_cast<H2Conn*>(user);
  if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) {
    c.ping_outstanding = false;
    return 0;
  }
  const auto it = c.streams.find(frame->hd.stream_id);
  if (it == c.streams.end()) return 0;
  const std::shared_ptr<H2Stream>& s = it->second;
  const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST &&
      !s->task_started) {
    s->task_started = true;
    s->body_end = end;
    // The idle connection is taken now rather than when the task first
    // runs: connections given back by answers finishing in the same
    // wake-up are then reused instead of overflowing the pool.
    asio::co_spawn(c.executor, stream_task(c.self_for_callbacks, s, prepare_stream(c, *s)), asio::detached);
    return 0;
  }
  if (end) {
    s->body_end = true;
    s->body_ready.notify();
  }
  return 0;
}

// Starts the answer; its body comes through `s->out`. Its length is said
// as `length` gives it, never as a field of `headers` does.
void submit_answer(H2Conn& c, H2Stream& s, unsigned status, const HeaderList& headers, bool body,
                   std::optional<uint64_t> length) {
  std::vector<nghttp2_nv> nva;
  nva.reserve(headers.size() + 2);
  const std::string status_text = std::to_string(status);
  const std::string length_text = length ? std::to_string(*length) : std::string();
  const auto add = [&](std::string_view name, std::string_view value) {
    nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                             reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                             value.size(), NGHTTP2_NV_FLAG_NONE});
  };
  add(":status", status_text);
  for (const HeaderField& f : headers) {
    if (!is_framing_field(f.name)) add(f.name, f.value);
  }
  if (length) add("content-length", length_text);
  nghttp2_data_provider provider{};
  provider.read_callback = read_answer;
  nghttp2_submit_response(c.session, s.id, nva.data(), nva.size(), body ? &provider : nullptr);
  wake_writer(c);
}

void submit_text(H2Conn& c, H2Stream& s, const TextAnswer& answer) {
  s.discard_body = true;
  if (const size_t unread = s.body_in.bytes(); unread != 0) {
    nghttp2_session_consume(c.session, s.id, unread);
    s.body_in.clear();
  }
  const HeaderList headers = {{"content-type", std::string(kTextContentType)}};
  s.out.push_back(answer.body);
  s.out_bytes += answer.body.size();
  s.out_end = true;
  submit_answer(c, s, answer.status, headers, true, answer.body.size());
  answer_ended(c);
}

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
    auto [rec, k] = co_await reader.read_some(origin, piece.data(), piece.size());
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
  // The origin's answer has ended: its connection goes back. When the
  // pool has no room for it, the answers so far are sent first and the
  // requests the visitor has sent meanwhile are taken in: they take idle
  // connections, where the full pool would close this one only for one of
  // them to dial again.
  if (origin_keep_alive) {
    OriginPool& pool = c.ctx.tables->origin_pool();
    const OriginKey key = origin_key(rule);
    if (pool.is_full(key)) send_answers(c);
    pool.give_back(key, std::move(conn));
  }
  answer_ended(c);
}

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
    auto fresh = co_await connect_origin(rule, c.ctx.timing);
    if (s.closed || c.dead) co_return;
    if (!fresh.ok()) {
      submit_text(c, s, bad_gateway(rule, fresh.error()));
      co_return;
    }
    conn = std::move(*fresh);
  }
  if (auto* tls = std::get_if<net::TlsStream>(&conn->stream())) {
    co_await exchange(cp, sp, conn, *tls, std::move(start.head), start.framing.chunked, rule);
  } else {
    co_await exchange(cp, sp, conn, std::get<tcp::socket>(conn->stream()), std::move(start.head),
                      start.framing.chunked, rule);
  }
}

asio::awaitable<Status> serve_connection(tcp::socket relay, IngressContext ctx) {
  auto c = std::make_shared<H2Conn>(std::move(relay), std::move(ctx));
  c->self_for_callbacks = c;
  // Reads and writes done in place (read_waiting, send_answers) must not
  // wait for the socket.
  error_code nb;
  c->socket.non_blocking(true, nb);
  c->executor = co_await asio::this_coro::executor;
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // Window given back only for what the origin took.
  nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_session_server_new2(&c->session, callbacks, c.get(), option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1024},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1048576},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 16384},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 16384},
  };
  nghttp2_submit_settings(c->session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(c->session, NGHTTP2_FLAG_NONE, 0, 4194304);
  c->last_received = base::SystemClock::instance().steady_now();

  auto ended = co_await base::select(reader(c), writer(c), keep_alive(c));
  c->dead = true;
  for (auto& [id, s] : c->streams) {
    s->closed = true;
    s->body_ready.notify();
    s->room.notify();
  }
  c->streams.clear();
  c->self_for_callbacks.reset();
  error_code ignored;
  c->socket.shutdown(tcp::socket::shutdown_both, ignored);
  c->socket.close(ignored);
  co_return std::visit([](Status& st) { return std::move(st); }, ended);
}

}  // namespace

asio::awaitable<Status> serve_h2(tcp::socket relay, IngressContext ctx) {
  std::function<asio::awaitable<Status>(tcp::socket)> serve = [ctx = std::move(ctx)](tcp::socket moved) mutable {
    return serve_connection(std::move(moved), std::move(ctx));
  };
  co_return co_await serve_on_own_executor(std::move(relay), std::move(serve));
}

}  // namespace pemvo::tunnel
