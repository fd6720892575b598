#include "net/tls_stream.h"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/async.h"

namespace pemvo::net {

namespace asio = boost::asio;
using asio::ip::tcp;
using base::Error;
using base::Result;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

Error from_asio(const boost::system::error_code& ec) { return Error(ec.message(), std::error_code(ec)); }

Error timed_out(std::string message) {
  return Error(std::move(message), std::make_error_code(std::errc::timed_out));
}

asio::awaitable<boost::system::error_code> handshake(TlsStream& stream) {
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, use_tuple);
  co_return ec;
}

asio::awaitable<Result<tcp::socket>> connect_in_order(std::string host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  std::string_view bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  // An address needs no resolver (which would run on a helper thread).
  boost::system::error_code parse_error;
  const auto address = asio::ip::make_address(std::string(bare), parse_error);
  if (!parse_error) {
    tcp::socket socket(ex);
    auto [ec] = co_await socket.async_connect(tcp::endpoint(address, port), use_tuple);
    if (ec) co_return from_asio(ec);
    co_return std::move(socket);
  }
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(
      std::string(bare), std::to_string(port), tcp::resolver::numeric_service, use_tuple);
  if (rec) co_return from_asio(rec);
  boost::system::error_code last = asio::error::host_not_found;
  for (const auto& entry : results) {
    tcp::socket socket(ex);
    auto [ec] = co_await socket.async_connect(entry.endpoint(), use_tuple);
    if (!ec) co_return std::move(socket);
    last = ec;
  }
  co_return from_asio(last);
}

}  // namespace

asio::awaitable<Result<TlsStream>> tls_handshake(tcp::socket socket, const TlsClientConfig& config,
                                                 const ServerName& name,
                                                 std::optional<Duration> limit) {
  PEMVO_CO_TRY(SslPtr ssl, config.new_connection(name));
  TlsStream stream(std::move(socket), ssl.release());
  boost::system::error_code ec;
  if (limit) {
    auto done = co_await base::with_timeout(*limit, handshake(stream));
    if (!done) co_return timed_out("TLS handshake timed out");
    ec = *done;
  } else {
    ec = co_await handshake(stream);
  }
  if (ec) {
    const bool peer_closed = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
    co_return handshake_error(stream.native_handle(), std::error_code(ec), peer_closed);
  }
  co_return std::move(stream);
}

asio::awaitable<Result<tcp::socket>> tcp_connect(std::string host, std::uint16_t port,
                                                 Duration limit) {
  auto shown = fmt::format("{}:{}", host, port);
  auto done = co_await base::with_timeout(limit, connect_in_order(std::move(host), port));
  if (!done) co_return timed_out(fmt::format("connect {} timed out", shown));
  co_return std::move(*done);
}

asio::awaitable<Result<TlsStream>> tls_connect(std::string host, std::uint16_t port,
                                               const ServerName& name,
                                               const TlsClientConfig& config,
                                               TlsConnectOptions options) {
  PEMVO_CO_TRY(tcp::socket socket, co_await tcp_connect(std::move(host), port, options.connect_limit));
  if (options.no_delay) {
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    if (ec) co_return from_asio(ec);
  }
  co_return co_await tls_handshake(std::move(socket), config, name, options.handshake_limit);
}

std::string_view selected_alpn(TlsStream& stream) {
  return selected_alpn(stream.native_handle());
}

base::Status set_tcp_keepalive(tcp::socket& socket, const platform::TcpKeepAlive& settings) {
  return platform::set_tcp_keepalive(socket.native_handle(), settings);
}

}  // namespace pemvo::net
