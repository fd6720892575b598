// The "h2" ingress: one nghttp2 server session per relay connection, fed
// from memory on the connection's executor (one thread, or a strand); each
// request stream is a task of its own there. This part is the session's
// plumbing: the callbacks, the visitor's reads and writes, keep-alive.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

#include "base/clock.h"
#include "ingress_h2.h"
#include "serve_executor.h"
#include "use_tuple.h"

namespace pemvo::tunnel {

namespace asio = boost::asio;
using asio::ip::tcp;
using base::Error;
using base::Status;
using boost::system::error_code;

namespace h2 {

namespace {

// Bytes for the visitor gathered for one write.
constexpr size_t kWriteAtMost = 4 * kBodyChunk;
// Answer pieces kept for the next answers.
constexpr size_t kSparePieces = 64;

void keep_spare(H2Conn& c, std::string piece) {
  if (c.spare_pieces.size() < kSparePieces && piece.capacity() <= kBodyChunk) {
    c.spare_pieces.push_back(std::move(piece));
  }
}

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

// The callbacks run for every header field and DATA frame: they look the
// stream up without taking a share of it.
H2Stream* find_stream(H2Conn& c, int32_t id) {
  auto it = c.streams.find(id);
  return it == c.streams.end() ? nullptr : it->second.get();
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

}  // namespace

std::string spare_piece(H2Conn& c) {
  if (c.spare_pieces.empty()) return {};
  std::string piece = std::move(c.spare_pieces.back());
  c.spare_pieces.pop_back();
  return piece;
}

void wake_writer(H2Conn& c) { c.want_write.notify_one(); }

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

namespace {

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
}  // namespace h2

asio::awaitable<Status> serve_h2(tcp::socket relay, IngressContext ctx) {
  std::function<asio::awaitable<Status>(tcp::socket)> serve = [ctx = std::move(ctx)](tcp::socket moved) mutable {
    return h2::serve_connection(std::move(moved), std::move(ctx));
  };
  co_return co_await serve_on_own_executor(std::move(relay), std::move(serve));
}

}  // namespace pemvo::tunnel
