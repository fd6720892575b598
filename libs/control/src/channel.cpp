/*
 * Opens byte streams to the control server, over plain TCP or TLS, and builds the encrypted
 * control connection on them. Two connections are made in order: the first fetches the server's
 * key over HTTP/1.1 and is closed, the second carries the upgrade request with the first Noise
 * message inside. On that second stream the response head, the Noise response and then the HTTP/2
 * handshake must follow one another exactly, since they share its bytes. Replies to the HTTP
 * requests and the Noise response are read under limits from ControlTiming.
 */
#include "control/channel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/async.h"
#include "base/encoding.h"
#include "base/log.h"
#include "net/tls_config.h"
#include "net/tls_stream.h"
#include "ts2021/noise.h"
#include "ts2021/noise_conn.h"

namespace pemvo::control {

namespace asio = boost::asio;
using asio::ip::tcp;
using ts2021::ByteStream;

namespace {

// Makes an awaited operation return its error code beside the result instead of throwing, so the
// adapters below can turn it into a Result.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Owns the socket or TLS stream and hides which of the two it is, so the code above it works on a
// ByteStream alone.
template <typename Stream>
class AsioByteStream final : public ByteStream {
 public:
  explicit AsioByteStream(Stream s) : s_(std::move(s)) {}

  Awaitable<base::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
    // With a nonempty buffer a successful read brings at least one byte, which leaves 0 free to
    // mean end of stream for the loops below.
    if (!ec) co_return n;
    // A peer that just closes (with or without TLS close_notify) ends the stream.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return std::size_t{0};
    co_return base::Error::from_code(ec);
  }

  // May take just part of the buffer and returns how much; the HTTP requests below therefore go
  // through ts2021::write_all.
  Awaitable<base::Result<std::size_t>> write_some(std::span<const std::uint8_t> buf) override {
    auto [ec, n] = co_await s_.async_write_some(asio::buffer(buf.data(), buf.size()), kTuple);
    if (ec) co_return base::Error::from_code(ec);
    co_return n;
  }

  // Closes the TCP socket directly, without a TLS close_notify, so it needs no await and reports
  // no error.
  void close() override {
    boost::system::error_code ignored;
    socket().close(ignored);
  }

 private:
  tcp::socket& socket() {
    // Must be decided at compile time: a plain socket has no next_layer(), so the other branch
    // would not compile for it.
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      return s_;
    } else {
      return s_.next_layer();
    }
  }
  Stream s_;
};

// A named vector: g++ 12 cannot keep an initializer list alive across co_await.
std::vector<std::string> http11_alpn() { return {"http/1.1"}; }

bool is_timeout(const base::Error& e) { return e.code() == std::errc::timed_out; }

// Reads until the end of the stream, at most `cap` bytes.
Awaitable<base::Result<std::vector<std::uint8_t>>> read_to_end(ByteStream& s, std::size_t cap) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    PEMVO_CO_TRY(std::size_t n, co_await s.read_some(buf));
    if (n == 0) co_return out;
    // Checked before appending, so `out` never exceeds `cap`. A reply of exactly `cap` bytes still
    // passes, because the next read returns 0; one byte more fails.
    if (out.size() + n > cap) co_return base::Error("/key 回應過大");
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

// Reads exactly kResponseSize bytes, in as many pieces as they come. Asking for more could swallow
// the first encrypted bytes, which belong to NoiseConn.
Awaitable<base::Result<std::vector<std::uint8_t>>> read_noise_response(ByteStream& s) {
  std::vector<std::uint8_t> out(ts2021::kResponseSize);
  std::size_t have = 0;
  while (have < out.size()) {
    PEMVO_CO_TRY(std::size_t n, co_await s.read_some(std::span(out).subspan(have)));
    if (n == 0) co_return ts2021::stream_error(ts2021::StreamErrc::kUnexpectedEof, "early eof");
    have += n;
  }
  co_return out;
}

// Two failures are kept apart: an empty outer result means the limit ran out and becomes
// `timeout_text` with the timed_out code, while the operation's own error passes through
// unchanged.
template <typename T>
Awaitable<base::Result<T>> limited(Duration limit, Awaitable<base::Result<T>> op, std::string timeout_text) {
  auto r = co_await base::with_timeout(limit, std::move(op));
  if (!r) co_return base::Error(std::move(timeout_text), std::make_error_code(std::errc::timed_out));
  co_return std::move(*r);
}

// Just a view: the string must outlive the write, which is why callers hold the request in a named
// local across co_await.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Reads one byte at a time on purpose. The Noise response may follow the head directly, and bytes
// read past the head could not be put back for read_noise_response.
Awaitable<base::Result<std::vector<std::uint8_t>>> read_http_head(ByteStream& s) {
  HeadReader head;
  std::uint8_t byte = 0;
  for (;;) {
    PEMVO_CO_TRY(std::size_t n, co_await s.read_some({&byte, 1}));
    if (n == 0) co_return base::Error("連線在標頭讀完前就關了");
    PEMVO_CO_TRY(bool done, head.push(byte));
    if (done) co_return std::vector<std::uint8_t>(head.head().begin(), head.head().end());
  }
}

ts2021::H2Settings control_h2_settings() { return ts2021::H2Settings{}; }

Awaitable<base::Result<std::unique_ptr<ByteStream>>> open_control_stream(ControlServer server,
                                                                         bool insecure,
                                                                         std::vector<std::string> alpn,
                                                                         ControlTiming timing) {
  auto socket = co_await net::tcp_connect(server.host, server.port, timing.connect);
  if (!socket.ok()) {
    if (is_timeout(socket.error())) co_return connect_timeout_error(server);
    co_return std::move(socket).error();
  }
  boost::system::error_code ec;
  socket->set_option(tcp::no_delay(true), ec);
  if (ec) co_return base::Error::from_code(ec);
  PEMVO_CO_CHECK(net::set_tcp_keepalive(*socket, timing.keepalive));
  // Without TLS, `insecure` and `alpn` have no effect.
  if (!server.tls) co_return std::unique_ptr<ByteStream>(new AsioByteStream<tcp::socket>(std::move(*socket)));

  PEMVO_CO_TRY(auto name, net::ServerName::parse(server.host));
  PEMVO_CO_TRY(auto config, net::tls_client_config(insecure, std::move(alpn)));
  auto tls = co_await net::tls_handshake(std::move(*socket), *config, name, timing.tls_handshake);
  if (!tls.ok()) {
    if (is_timeout(tls.error()))
      co_return base::Error(fmt::format("和 {}:{} 的 TLS 握手逾時", server.host, server.port),
                            std::make_error_code(std::errc::timed_out));
    co_return std::move(tls).error();
  }
  co_return std::unique_ptr<ByteStream>(new AsioByteStream<net::TlsStream>(std::move(*tls)));
}

Awaitable<base::Result<MachinePublicKey>> fetch_server_key(ControlServer server, bool insecure,
                                                   ControlTiming timing) {
  PEMVO_CO_TRY(auto stream, co_await open_control_stream(server, insecure, http11_alpn(), timing));
  const std::string request = key_request(control_authority(server));
  PEMVO_CO_CHECK(co_await ts2021::write_all(*stream, bytes_of(request)));
  // The whole reply within the limit, even when the server sent it all but
  // keeps the connection open.
  PEMVO_CO_TRY(auto reply, co_await limited(timing.key_reply, read_to_end(*stream, kMaxKeyReply), "/key 逾時"));
  stream->close();
  co_return parse_key_reply(reply);
}

Awaitable<base::Result<ControlClient>> control_connect(ControlServer server,
                                                       ts2021::Key32 machine_private, bool insecure,
                                                       ControlTiming timing) {
  PEMVO_CO_TRY(MachinePublicKey server_key, co_await fetch_server_key(server, insecure, timing));
  PEMVO_CO_TRY(auto stream, co_await open_control_stream(server, insecure, http11_alpn(), timing));
  const std::string authority = control_authority(server);

  // `init.state` has to stay alive until noise_finish, which combines it with the server's answer
  // to get the session keys.
  auto init = ts2021::noise_initiate(machine_private, server_key.bytes, ts2021::kProtocolVersion);
  const std::string request =
      upgrade_request(authority, base::base64_encode(init.message.data(), init.message.size()));
  PEMVO_CO_CHECK(co_await ts2021::write_all(*stream, bytes_of(request)));
  PEMVO_CO_TRY(auto head, co_await limited(timing.upgrade_head, read_http_head(*stream), "/ts2021 升級回應逾時"));
  // Checked before more is read, so a refused upgrade is reported as such and not as a broken
  // Noise response.
  PEMVO_CO_CHECK(check_upgrade_head(head));
  PEMVO_CO_TRY(auto response,
               co_await limited(timing.noise_response, read_noise_response(*stream), "Noise 回應逾時"));
  PEMVO_CO_TRY(auto keys, ts2021::noise_finish(init.state, response));

  // From here on the raw stream belongs to NoiseConn, and HTTP/2 runs inside its encryption.
  auto noise = std::make_unique<ts2021::NoiseConn>(std::move(stream), keys);
  auto executor = co_await asio::this_coro::executor;
  PEMVO_CO_TRY(auto sender, co_await ts2021::H2Client::handshake(
                                executor, std::move(noise), control_h2_settings(), [](base::Status end) {
                                  if (!end.ok()) PEMVO_DEBUG("pemvo_control", "控制連線結束", {"error", end.error()});
                                }));
  co_return ControlClient{authority, std::move(sender)};
}

}  // namespace pemvo::control
