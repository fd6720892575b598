/*
 * Runs HTTP/2 requests over a ByteStream by keeping one nghttp2 session on a strand and one small
 * locked Stream per request. A request is posted to the strand, where submit queues it; the writer
 * sends the bytes nghttp2 produces, the reader feeds received bytes back, and the nghttp2
 * callbacks fill the Stream and wake the caller. Callers touch a Stream only under its mutex and
 * reach the session only by posting. Taking body bytes posts the flow-control credit back. The
 * Users object is shared by clients and bodies, and its destruction starts the shutdown. Session
 * creation and the first send must finish before the two tasks start.
 */
#include "ts2021/h2_client.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "base/async.h"

namespace pemvo::ts2021 {

namespace asio = boost::asio;

namespace h2_detail {

// One request's state. Fields under `mu` are shared with the caller; the
// rest belong to the connection's strand.
struct Stream {
  // Held only for short state changes and never across a wait, since callbacks on the strand take
  // it too.
  std::mutex mu;
  int status = 0;
  bool head_done = false;
  std::vector<std::uint8_t> data;  // body bytes not yet taken
  // Set when a frame with END_STREAM arrives. Unread bytes may still be in `data`, so the body is
  // finished only when this is true and `data` is empty.
  bool ended = false;
  std::optional<base::Error> error;
  // Signalled after a change to the fields above. Waiters check those fields again in a loop and
  // do not treat a wake-up as proof of anything.
  base::Notify event;

  // Stays -1 until nghttp2 accepts the request, which is how abandon tells that there is nothing
  // to reset.
  std::int32_t id = -1;
  // nghttp2 pulls from this through a raw Stream pointer, so it is filled before submit and must
  // not change afterwards.
  std::vector<std::uint8_t> request_body;
  std::size_t request_sent = 0;
  // No caller will read the body any more; chunks that still arrive are credited at once and
  // dropped.
  bool abandoned = false;
};

base::Error h2_error(int code) { return base::Error(nghttp2_strerror(code)); }

// Owns the byte stream, the nghttp2 session and the table of open streams. Instances must be held
// by shared_ptr, because start takes shared_from_this to keep the object alive while its tasks
// run.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::any_io_executor ex, std::unique_ptr<ByteStream> io, H2Settings settings,
             std::function<void(base::Status)> on_end)
      : strand_(asio::make_strand(ex)), io_(std::move(io)), settings_(settings), on_end_(std::move(on_end)) {}
  ~Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  base::Status create_session();
  Awaitable<base::Status> send_pending();
  void start();

  // Strand only.
  void submit(const std::shared_ptr<Stream>& stream, const H2Request& req);
  void consumed(const std::shared_ptr<Stream>& stream, std::size_t n);
  void abandon(const std::shared_ptr<Stream>& stream);
  void shutdown();

  asio::strand<asio::any_io_executor>& strand() { return strand_; }

 private:
  Awaitable<void> reader();
  Awaitable<void> writer();
  void finish(std::optional<base::Error> error);
  void fail_all(const base::Error& error);
  static void notify(Stream& s) { s.event.notify_one(); }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* self);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                           std::size_t len, void* self);
  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t error_code, void* self);
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*);

  // Returns its own reference, so a callback can go on using the stream after erasing it from the
  // map.
  std::shared_ptr<Stream> find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  asio::strand<asio::any_io_executor> strand_;
  std::unique_ptr<ByteStream> io_;
  H2Settings settings_;
  std::function<void(base::Status)> on_end_;
  nghttp2_session* session_ = nullptr;
  // Keeps each submitted Stream alive while nghttp2 holds raw pointers to it, even if the caller
  // has dropped its body.
  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
  base::Notify wake_writer_;
  // Used by send_pending alone. The handshake finishes its call before the writer task exists, so
  // two sends never share the buffer.
  std::vector<std::uint8_t> out_;
  bool closing_ = false;  // every user is gone
  // Set once by finish. From then on consumed, abandon and shutdown leave the session alone, and
  // submit refuses new requests.
  bool ended_ = false;
  std::optional<base::Error> failure_;
};

// Builds the session and queues the opening frames without sending them; send_pending does that.
// It runs before the tasks start, so it needs no strand.
base::Status Connection::create_session() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (int rv = nghttp2_session_callbacks_new(&cbs); rv != 0) return h2_error(rv);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Connection::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Connection::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Connection::on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Connection::on_stream_close);
  nghttp2_option* opt = nullptr;
  int rv = nghttp2_option_new(&opt);
  if (rv == 0) {
    // With automatic updates off, received bytes count against the windows until they are reported
    // as consumed. Every path that takes or drops body bytes therefore has to report them, or the
    // server eventually stops sending.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_option_set_peer_max_concurrent_streams(opt, settings_.initial_max_concurrent_streams);
    rv = nghttp2_session_client_new2(&session_, cbs, this, opt);
  }
  // The session has its own copy of the callbacks and options, so both are freed here whether or
  // not it was created.
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return h2_error(rv);
  const nghttp2_settings_entry entries[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings_.initial_stream_window},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, settings_.max_frame_size},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, settings_.max_header_list_size},
  };
  rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries, std::size(entries));
  // Stream 0 stands for the whole connection. SETTINGS cannot change its window, so nghttp2 queues
  // a WINDOW_UPDATE: from the protocol's 65,535 to the default 5,242,880 that is an increment of
  // 5,177,345.
  if (rv == 0)
    rv = nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                               static_cast<std::int32_t>(settings_.connection_window));
  if (rv != 0) return h2_error(rv);
  return {};
}

// Sends everything nghttp2 has queued. The bytes are copied out first:
// nghttp2's buffer is not ours across the wait.
Awaitable<base::Status> Connection::send_pending() {
  for (;;) {
    out_.clear();
    for (;;) {
      const std::uint8_t* p = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &p);
      if (n < 0) co_return h2_error(static_cast<int>(n));
      if (n == 0) break;
      out_.insert(out_.end(), p, p + n);
    }
    if (out_.empty()) co_return base::ok_status();
    PEMVO_CO_CHECK(co_await write_all(*io_, out_));
    PEMVO_CO_CHECK(co_await io_->flush());
  }
}

// Each lambda's captured reference keeps the connection alive until its task ends. Both tasks run
// on one strand, so they interleave only at their waits and the session needs no lock.
void Connection::start() {
  auto self = shared_from_this();
  asio::co_spawn(strand_, [self]() -> Awaitable<void> { co_await self->reader(); }, asio::detached);
  asio::co_spawn(strand_, [self]() -> Awaitable<void> { co_await self->writer(); }, asio::detached);
}

Awaitable<void> Connection::reader() {
  std::vector<std::uint8_t> buf(16384);
  for (;;) {
    auto r = co_await io_->read_some(buf);
    if (!r.ok()) co_return finish(std::move(r).error());
    if (*r == 0) co_return finish(base::Error("HTTP/2 connection closed by the server"));
    // The callbacks run inside this call and update the streams before it returns.
    const ssize_t rv = nghttp2_session_mem_recv(session_, buf.data(), *r);
    if (rv < 0) co_return finish(h2_error(static_cast<int>(rv)));
    // Received frames can make nghttp2 queue replies, such as SETTINGS or PING acknowledgements,
    // or open a window that held back a request body, so the writer is woken after each read.
    wake_writer_.notify_one();
  }
}

Awaitable<void> Connection::writer() {
  // Sends before it waits, so work queued before the task first ran is not left behind.
  while (!ended_) {
    auto st = co_await send_pending();
    if (!st.ok()) {
      finish(std::move(st).error());
      co_return;
    }
    // After shutdown has queued GOAWAY, the connection may end only once nghttp2 has nothing left
    // to write; closing earlier would cut that frame off.
    if (closing_ && !nghttp2_session_want_write(session_)) {
      finish(std::nullopt);
      co_return;
    }
    co_await wake_writer_.wait();
  }
}

// Both tasks can end here, and closing the stream makes the other one's pending operation fail, so
// the first call decides the outcome and later ones return at once.
void Connection::finish(std::optional<base::Error> error) {
  if (ended_) return;
  ended_ = true;
  // A read cut short by our own close after every user left is a normal end.
  if (closing_) error.reset();
  // Waiting callers get an error even after a normal end, because their responses can no longer
  // arrive; only `on_end_` is told that the end was a clean one.
  fail_all(error ? *error : base::Error("HTTP/2 connection closed"));
  io_->close();
  // The writer may be asleep with nothing to send; this lets it see `ended_` and release its
  // reference to the connection.
  wake_writer_.notify_one();
  if (on_end_) {
    // Moved out before the call, so the connection no longer holds whatever the callback captured.
    auto cb = std::move(on_end_);
    cb(error ? base::Status(*error) : base::ok_status());
  }
}

void Connection::fail_all(const base::Error& error) {
  // Kept for requests submitted later, which are refused with this same error.
  failure_ = error;
  for (auto& [id, s] : streams_) {
    std::lock_guard lk(s->mu);
    // A response that has fully arrived stays readable, and an earlier, more specific error is not
    // overwritten.
    if (!s->ended && !s->error) s->error = error;
    notify(*s);
  }
  streams_.clear();
}

void Connection::submit(const std::shared_ptr<Stream>& stream, const H2Request& req) {
  auto refuse = [&](base::Error e) {
    std::lock_guard lk(stream->mu);
    stream->error = std::move(e);
    notify(*stream);
  };
  if (failure_ || ended_) return refuse(failure_ ? *failure_ : base::Error("HTTP/2 connection closed"));
  if (stream->abandoned) return;
  const std::string length = std::to_string(stream->request_body.size());
  std::vector<nghttp2_nv> nva;
  auto add = [&](const std::string& name, const std::string& value) {
    // nghttp2 copies names and values when no no-copy flag is given, so these pointers only have
    // to last until nghttp2_submit_request returns.
    nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                   reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                   NGHTTP2_NV_FLAG_NONE});
  };
  static const std::string kMethod = ":method", kScheme = ":scheme", kAuthority = ":authority", kPath = ":path",
                           kLength = "content-length";
  add(kMethod, req.method);
  add(kScheme, req.scheme);
  add(kAuthority, req.authority);
  add(kPath, req.path);
  for (const auto& [name, value] : req.headers) add(name, value);
  add(kLength, length);
  nghttp2_data_provider provider{};
  // Two raw pointers to the Stream go to nghttp2 here. The map entry added below is what keeps it
  // alive for them.
  provider.source.ptr = stream.get();
  provider.read_callback = &Connection::read_body;
  const std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, stream.get());
  if (id < 0) return refuse(h2_error(id));
  stream->id = id;
  streams_[id] = stream;
  wake_writer_.notify_one();
}

// Returns credit for `n` body bytes the caller has taken. A stream that has already closed has no
// window left, but its bytes still occupy the connection's, so then only the connection is
// credited. Without that, each response read after its stream closed would shrink the shared
// window for good.
void Connection::consumed(const std::shared_ptr<Stream>& stream, std::size_t n) {
  if (ended_ || n == 0) return;
  if (streams_.count(stream->id) == 0 || nghttp2_session_consume(session_, stream->id, n) != 0)
    nghttp2_session_consume_connection(session_, n);
  wake_writer_.notify_one();
}

// Runs when a body is dropped before its end. It discards unread bytes, asks the server to stop
// with CANCEL if the stream is still open, and credits the discarded bytes to the connection so
// other streams can use that window.
void Connection::abandon(const std::shared_ptr<Stream>& stream) {
  stream->abandoned = true;
  if (ended_ || stream->id < 0) return;
  std::size_t unread = 0;
  {
    std::lock_guard lk(stream->mu);
    unread = stream->data.size();
    stream->data.clear();
  }
  // The stream stays in the map (its request body may still be read by
  // nghttp2) until nghttp2 reports it closed.
  if (streams_.count(stream->id) != 0)
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_CANCEL);
  if (unread != 0) nghttp2_session_consume_connection(session_, unread);
  wake_writer_.notify_one();
}

// Queues GOAWAY and wakes the writer, which sends it and then calls finish. `closing_` is set
// first, so a read error caused by the server hanging up in reply counts as a normal end.
void Connection::shutdown() {
  if (closing_) return;
  closing_ = true;
  if (!ended_) nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
  wake_writer_.notify_one();
}

int Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                          std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                          void* self) {
  auto* c = static_cast<Connection*>(self);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_RESPONSE) return 0;
  auto s = c->find(frame->hd.stream_id);
  if (!s) return 0;
  if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
    int status = 0;
    // Builds the number digit by digit: "204" gives 2, then 20, then 204.
    for (std::size_t i = 0; i < valuelen; ++i) status = status * 10 + (value[i] - '0');
    std::lock_guard lk(s->mu);
    s->status = status;
  }
  return 0;
}

int Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto* c = static_cast<Connection*>(self);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto s = c->find(frame->hd.stream_id);
  if (!s) return 0;
  std::lock_guard lk(s->mu);
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
    if (s->status >= 200) s->head_done = true;  // 1xx heads are skipped
  }
  // nghttp2 delivers a DATA frame's chunks before it reports the frame itself, so by the time
  // `ended` is set the last bytes are already in `data`.
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) s->ended = true;
  notify(*s);
  return 0;
}

int Connection::on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                              std::size_t len, void* self) {
  auto* c = static_cast<Connection*>(self);
  auto s = c->find(id);
  if (!s || s->abandoned) {
    // Credits both the stream and the connection, since no later call from a reader will do it.
    nghttp2_session_consume(session, id, len);
    return 0;
  }
  std::lock_guard lk(s->mu);
  s->data.insert(s->data.end(), data, data + len);
  notify(*s);
  return 0;
}

int Connection::on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t error_code, void* self) {
  auto* c = static_cast<Connection*>(self);
  auto s = c->find(id);
  if (!s) return 0;
  {
    std::lock_guard lk(s->mu);
    // A close without END_STREAM is reported as a reset whatever its code, so a truncated body is
    // never taken for a complete one.
    if (!s->ended && !s->error)
      s->error = base::Error(fmt::format("HTTP/2 stream reset: {}", nghttp2_http2_strerror(error_code)));
    notify(*s);
  }
  // Dropping the map's reference is right only now, since nghttp2 stops using a stream's pointers
  // once it has reported it closed. The caller's body may still hold the Stream and read what is
  // buffered.
  c->streams_.erase(id);
  return 0;
}

// Copies as much of the request body as nghttp2 asks for. With 20,000 bytes and a `length` of
// 16,384, the first call gives 16,384 and the second 3,616 with the EOF flag. An empty body gives
// 0 bytes and EOF on the first call, which ends the request.
ssize_t Connection::read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                              std::uint32_t* flags, nghttp2_data_source* source, void*) {
  auto* s = static_cast<Stream*>(source->ptr);
  const std::size_t n = std::min(length, s->request_body.size() - s->request_sent);
  std::copy_n(s->request_body.data() + s->request_sent, n, buf);
  s->request_sent += n;
  if (s->request_sent == s->request_body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// The users of a connection: client copies and response bodies. The last
// one to go ends the connection.
struct Users {
  std::shared_ptr<Connection> conn;
  ~Users() {
    // The last release can happen on any thread, so the shutdown is posted to the strand. The
    // captured pointer keeps the connection alive until it has run.
    asio::post(conn->strand(), [c = conn] { c->shutdown(); });
  }
};

}  // namespace h2_detail

using h2_detail::Stream;

H2Body::H2Body(std::shared_ptr<h2_detail::Users> users, std::shared_ptr<Stream> stream)
    : users_(std::move(users)), stream_(std::move(stream)) {}
// Moving empties the source's pointers, so its destructor finds nothing to release and the stream
// is reset at most once.
H2Body::H2Body(H2Body&&) noexcept = default;
H2Body& H2Body::operator=(H2Body&& other) noexcept {
  if (this != &other) {
    // The body being replaced may still be unfinished, so it is given up before its pointers are
    // overwritten.
    release();
    users_ = std::move(other.users_);
    stream_ = std::move(other.stream_);
  }
  return *this;
}
H2Body::~H2Body() { release(); }

void H2Body::release() {
  if (!users_ || !stream_) return;
  bool done = false;
  {
    std::lock_guard lk(stream_->mu);
    // A body that has ended but still holds bytes is not done: abandon must still run to hand
    // their credit back to the connection.
    done = (stream_->ended && stream_->data.empty()) || stream_->error.has_value();
  }
  if (!done) {
    asio::post(users_->conn->strand(), [c = users_->conn, s = stream_] { c->abandon(s); });
  }
  stream_.reset();
  users_.reset();
}

Awaitable<base::Result<std::optional<std::vector<std::uint8_t>>>> H2Body::next() {
  using Out = base::Result<std::optional<std::vector<std::uint8_t>>>;
  // A default-constructed or moved-from body reads as an empty one.
  if (!stream_) co_return Out(std::nullopt);
  for (;;) {
    {
      std::lock_guard lk(stream_->mu);
      // Buffered bytes come before the error and end checks, so everything received ahead of a
      // failure is delivered first and the failure is reported by a later call.
      if (!stream_->data.empty()) {
        std::vector<std::uint8_t> out;
        // The swap takes all buffered bytes without copying and leaves an empty buffer for the
        // next chunks. No wait lies between here and the return, so a cancelled call cannot lose
        // them.
        out.swap(stream_->data);
        const std::size_t n = out.size();
        asio::post(users_->conn->strand(), [c = users_->conn, s = stream_, n] { c->consumed(s, n); });
        co_return Out(std::move(out));
      }
      if (stream_->error) co_return Out(*stream_->error);
      if (stream_->ended) co_return Out(std::nullopt);
    }
    co_await stream_->event.wait();
  }
}

Awaitable<base::Result<H2Client>> H2Client::handshake(asio::any_io_executor executor, std::unique_ptr<ByteStream> io,
                                                      H2Settings settings, std::function<void(base::Status)> on_end) {
  auto conn = std::make_shared<h2_detail::Connection>(executor, std::move(io), settings, std::move(on_end));
  // A failure here or in the first send is returned to the caller; the tasks have not started, so
  // finish does not run and `on_end` is not called.
  PEMVO_CO_CHECK(conn->create_session());
  PEMVO_CO_CHECK(co_await conn->send_pending());
  conn->start();
  auto users = std::make_shared<h2_detail::Users>();
  users->conn = std::move(conn);
  co_return H2Client(std::move(users));
}

Awaitable<base::Result<H2Response>> H2Client::request(H2Request req) const {
  auto stream = std::make_shared<Stream>();
  // Moved out so that the copy of the request posted to the strand carries only the head, while
  // the body lives in the Stream that nghttp2 reads from.
  stream->request_body = std::move(req.body);
  req.body.clear();
  // Owns the stream from here: abandoning this call resets it.
  H2Body body(users_, stream);
  asio::post(users_->conn->strand(),
             [c = users_->conn, stream, req = std::move(req)] { c->submit(stream, req); });
  int status = 0;
  for (;;) {
    {
      std::lock_guard lk(stream->mu);
      // Checked before the error: once the head has arrived the response is returned even if the
      // stream has failed since, and the caller learns of the failure from the body's next().
      if (stream->head_done) {
        status = stream->status;
        break;
      }
      if (stream->error) co_return *stream->error;
    }
    co_await stream->event.wait();
  }
  // Moving the body out passes on the duty to reset the stream, so the local object's destructor
  // does nothing.
  co_return H2Response{status, std::move(body)};
}

}  // namespace pemvo::ts2021
