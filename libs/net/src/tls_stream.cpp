/*
 * Opens outbound TLS connections as coroutines: resolve, connect, then handshake. The TCP
 * connection is started by the platform layer and handed to an Asio socket, which waits for it
 * only if it did not complete at once. Time limits wrap whole phases from outside, so the inner
 * coroutines know nothing of them. Failures come back as Results, with system and Asio errors
 * brought to one form on the way.
 */
#include "net/tls_stream.h"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/async.h"
#include "platform/tcp_connect.h"

namespace pemvo::net {

namespace asio = boost::asio;
using asio::ip::tcp;
using base::Error;
using base::Result;

namespace {

// Completions hand back their error code as a value instead of throwing, so it can be turned into
// a Result.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

Error from_asio(const boost::system::error_code& ec) { return Error(ec.message(), std::error_code(ec)); }

// A connection failure from the system, told as Asio tells its own.
template <class T>
Result<T> connect_result(Result<T> r) {
  // Only the number of the error is kept; its category becomes Boost's, so the message reads the
  // same as for a failure Asio reports.
  if (r.ok()) return r;
  return from_asio(boost::system::error_code(r.error().code().value(), boost::system::system_category()));
}

Error timed_out(std::string message) {
  return Error(std::move(message), std::make_error_code(std::errc::timed_out));
}

// The stream is held by reference and must stay in the caller's frame until this ends.
asio::awaitable<boost::system::error_code> handshake(TlsStream& stream) {
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, use_tuple);
  co_return ec;
}

// A connection under way on `socket`, once it has ended either way.
asio::awaitable<Result<tcp::socket>> finish_connect(tcp::socket socket) {
  for (;;) {
    // Writability alone does not prove a connection, so the system is asked each time. False means
    // still connecting and waits again; an error ends the loop, and the socket closes as it goes
    // out of scope.
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, use_tuple);
    if (ec) co_return from_asio(ec);
    PEMVO_CO_TRY(bool connected, connect_result(platform::connect_finished(socket.native_handle())));
    if (connected) co_return std::move(socket);
  }
}

// A socket connected to `endpoint`, or one still connecting (`connected`
// false) for finish_connect. A connection the system makes at once (a
// loopback or nearby peer) costs no trip through the event loop. The
// socket joins `ex`'s event loop only once its connection is started: a
// socket not yet connecting reports a hang-up, which would wake that loop
// (another thread's, when `ex` is another's) for nothing.
struct Started {
  tcp::socket socket;
  // While false, the socket must pass through finish_connect before use.
  bool connected = false;
};
Result<Started> start_connect_to(const asio::any_io_executor& ex, const tcp::endpoint& endpoint) {
  PEMVO_TRY(platform::StartedConnection started,
            connect_result(platform::start_connection(endpoint.data(), endpoint.size())));
  tcp::socket socket(ex);
  boost::system::error_code ec;
  socket.assign(endpoint.protocol(), started.socket, ec);
  if (ec) {
    // A failed assign has not taken the handle, so it must be closed here or it would leak.
    platform::close_socket(started.socket);
    return from_asio(ec);
  }
  return Started{std::move(socket), started.connected};
}

asio::awaitable<Result<tcp::socket>> connect_to(const asio::any_io_executor& home, tcp::endpoint endpoint) {
  PEMVO_CO_TRY(Started started, start_connect_to(home, endpoint));
  if (started.connected) co_return std::move(started.socket);
  co_return co_await finish_connect(std::move(started.socket));
}

asio::awaitable<Result<tcp::socket>> resolve_and_connect(asio::any_io_executor home, std::string host,
                                                         std::uint16_t port) {
  // Resolution completes where the caller runs; only the sockets are made on `home`.
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, results] = co_await resolver.async_resolve(
      std::string(without_brackets(host)), std::to_string(port), tcp::resolver::numeric_service, use_tuple);
  if (rec) co_return from_asio(rec);
  // Returned as it stands if the resolver gives an empty list.
  Error last = from_asio(asio::error::host_not_found);
  // Addresses are tried one after another, and each failure replaces the last. The attempts have
  // no limit of their own; the one set by tcp_connect covers them all together.
  for (const auto& entry : results) {
    auto socket = co_await connect_to(home, entry.endpoint());
    if (socket.ok()) co_return std::move(*socket);
    last = std::move(socket).error();
  }
  co_return last;
}

}  // namespace

// The result points into `host`, which must outlive it. What stands between the brackets is not
// checked.
std::string_view without_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// An Asio awaitable does not start until awaited, so `config` and `name`, held by reference, must
// live until then.
asio::awaitable<Result<TlsStream>> tls_handshake(tcp::socket socket, const TlsClientConfig& config,
                                                 const ServerName& name,
                                                 std::optional<Duration> limit) {
  PEMVO_CO_TRY(SslPtr ssl, config.new_connection(name));
  // The stream takes over the SSL object and frees it, hence the release.
  TlsStream stream(std::move(socket), ssl.release());
  boost::system::error_code ec;
  if (limit) {
    auto done = co_await base::with_timeout(*limit, handshake(stream));
    // An empty result means the time ran out. Returning destroys the stream, which closes the
    // socket.
    if (!done) co_return timed_out("TLS handshake timed out");
    ec = *done;
  } else {
    ec = co_await handshake(stream);
  }
  if (ec) {
    // A peer may close in order or just drop the TCP connection, which Asio reports as a truncated
    // stream; both count as closed.
    const bool peer_closed = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
    co_return handshake_error(stream.native_handle(), std::error_code(ec), peer_closed);
  }
  co_return std::move(stream);
}

asio::awaitable<Result<tcp::socket>> tcp_connect(std::string host, std::uint16_t port,
                                                 Duration limit) {
  return tcp_connect(asio::any_io_executor(), std::move(host), port, limit);
}

asio::awaitable<Result<tcp::socket>> tcp_connect(asio::any_io_executor home, std::string host,
                                                 std::uint16_t port, Duration limit) {
  // Done inside the coroutine, because only there can the caller's executor be asked for.
  if (!home) home = co_await asio::this_coro::executor;
  // An address needs no resolver (which would run on a helper thread), and
  // one connected at once needs no timer either.
  boost::system::error_code parse_error;
  const auto address = asio::ip::make_address(std::string(without_brackets(host)), parse_error);
  std::optional<Result<tcp::socket>> done;
  if (!parse_error) {
    // Starting does not wait for the peer, so it stands outside the limit, and an immediate
    // refusal is returned at once.
    PEMVO_CO_TRY(Started started, start_connect_to(home, tcp::endpoint(address, port)));
    if (started.connected) co_return std::move(started.socket);
    done = co_await base::with_timeout(limit, finish_connect(std::move(started.socket)));
  } else {
    // `host` is copied, not moved, because the timeout message below still needs it. It appears
    // there as given: "[::1]" and 443 give "connect [::1]:443 timed out".
    done = co_await base::with_timeout(limit, resolve_and_connect(home, host, port));
  }
  if (!done) co_return timed_out(fmt::format("connect {}:{} timed out", host, port));
  co_return std::move(*done);
}

// `name` and `config` are first used after the TCP connection is up, so the caller must keep both
// alive across the whole wait.
asio::awaitable<Result<TlsStream>> tls_connect(std::string host, std::uint16_t port,
                                               const ServerName& name,
                                               const TlsClientConfig& config,
                                               TlsConnectOptions options) {
  PEMVO_CO_TRY(tcp::socket socket, co_await tcp_connect(std::move(host), port, options.connect_limit));
  // Set before the handshake, so its small messages are not held back either.
  if (options.no_delay) {
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    if (ec) co_return from_asio(ec);
  }
  // The handshake has its own limit, counted from here; time left over from connecting is not
  // added.
  co_return co_await tls_handshake(std::move(socket), config, name, options.handshake_limit);
}

// The view points into the stream's SSL object and ends with it.
std::string_view selected_alpn(TlsStream& stream) {
  return selected_alpn(stream.native_handle());
}

base::Status set_tcp_keepalive(tcp::socket& socket, const platform::TcpKeepAlive& settings) {
  return platform::set_tcp_keepalive(socket.native_handle(), settings);
}

}  // namespace pemvo::net
