// TLS client connections over Asio, for the async clients (tunnel, mesh
// control, DERP, self-update). This header brings in Asio's SSL stream; only
// code that drives such a stream should include it.
//
//   PEMVO_CO_TRY(auto config, net::tls_client_config(insecure, {"http/1.1"}));
//   PEMVO_CO_TRY(auto name, net::ServerName::parse(host));
//   PEMVO_CO_TRY(auto stream, co_await net::tls_connect(host, port, name, *config,
//                                                      {.connect_limit = 10s}));
//   co_await boost::asio::async_write(stream, ...);
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "base/result.h"
#include "net/tls_config.h"
#include "platform/tcp_keepalive.h"

namespace pemvo::net {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
using Duration = std::chrono::steady_clock::duration;

// Runs the client handshake on a connected socket. With a `limit`, a
// handshake not done in time fails with "TLS handshake timed out" (code
// std::errc::timed_out). Other failures: see handshake_error().
boost::asio::awaitable<base::Result<TlsStream>> tls_handshake(
    boost::asio::ip::tcp::socket socket, const TlsClientConfig& config, const ServerName& name,
    std::optional<Duration> limit = std::nullopt);

// `host` without the brackets of an IPv6 literal ("[::1]" gives "::1").
std::string_view without_brackets(std::string_view host);

// Resolves `host` (a name or an address literal, IPv6 with or without
// brackets) and connects to `port` at the resolved addresses in order,
// keeping the first that accepts. `limit` covers resolution and every
// attempt; when it passes: "connect {host}:{port} timed out" (code
// std::errc::timed_out). Otherwise the resolution error or the last
// connection error.
boost::asio::awaitable<base::Result<boost::asio::ip::tcp::socket>> tcp_connect(
    std::string host, std::uint16_t port, Duration limit);
// The same with the socket made on `home` (its I/O completes there), the
// caller waiting where it runs; an empty `home` is where the caller runs.
boost::asio::awaitable<base::Result<boost::asio::ip::tcp::socket>> tcp_connect(
    boost::asio::any_io_executor home, std::string host, std::uint16_t port, Duration limit);

struct TlsConnectOptions {
  Duration connect_limit = std::chrono::seconds(10);
  std::optional<Duration> handshake_limit;  // none: no limit
  bool no_delay = true;                     // TCP_NODELAY on the socket
};

// tcp_connect, TCP_NODELAY when asked, then tls_handshake with `name`.
boost::asio::awaitable<base::Result<TlsStream>> tls_connect(std::string host, std::uint16_t port,
                                                            const ServerName& name,
                                                            const TlsClientConfig& config,
                                                            TlsConnectOptions options = {});

// The protocol the server chose by ALPN; empty when none.
std::string_view selected_alpn(TlsStream& stream);

// platform::set_tcp_keepalive on an Asio socket.
base::Status set_tcp_keepalive(boost::asio::ip::tcp::socket& socket,
                               const platform::TcpKeepAlive& settings);

}  // namespace pemvo::net
