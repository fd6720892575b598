// Asio helpers shared by the registration loop, the roads and the NAT test.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/cancel.h"
#include "base/result.h"
#include "rd_core/socket_addr.h"

namespace pemvo::rd_host::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Completion token: the operation's error code comes back with its result.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

base::Error error_from(const boost::system::error_code& ec);
// The text a passed deadline reports.
base::Error timeout_error();

tcp::endpoint tcp_endpoint(const rd_core::SocketAddr& a);
asio::ip::udp::endpoint udp_endpoint(const rd_core::SocketAddr& a);
rd_core::SocketAddr socket_addr(const asio::ip::address& ip, uint16_t port);
template <class Endpoint>
rd_core::SocketAddr socket_addr(const Endpoint& e) {
  return socket_addr(e.address(), e.port());
}

// "0.0.0.0:0" for an IPv4 address, "[::]:0" for IPv6.
rd_core::SocketAddr any_address(const rd_core::SocketAddr& a);

// Resolves "host:port" text (a numeric socket address is used directly,
// names go through the system resolver off the I/O threads) to its first
// IPv4 address, or "解析不了 {shown}".
asio::awaitable<base::Result<rd_core::SocketAddr>> resolve_v4(std::string text, std::string shown);

// A TCP socket with SO_REUSEADDR bound to `bind` (closed again on failure).
base::Result<tcp::socket> reuse_socket(const asio::any_io_executor& ex, const rd_core::SocketAddr& bind);
// reuse_socket, then a connect to `target` that must finish within `limit`.
asio::awaitable<base::Result<tcp::socket>> punch_connect(std::chrono::milliseconds limit,
                                                         rd_core::SocketAddr bind,
                                                         rd_core::SocketAddr target);
// A plain connect without a limit of its own.
asio::awaitable<base::Result<tcp::socket>> connect_to(rd_core::SocketAddr target);

// One frame holding `payload`, written completely.
asio::awaitable<base::Status> send_frame(tcp::socket& s, std::span<const uint8_t> payload);
// One frame within `limit`: its payload, nullopt at a clean end, or an error.
asio::awaitable<base::Result<std::optional<std::vector<uint8_t>>>> receive_frame(
    tcp::socket& s, std::chrono::milliseconds limit);

}  // namespace pemvo::rd_host::net
