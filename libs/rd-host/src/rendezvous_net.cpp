/*
 * Wraps the Asio calls of the rendezvous code so that failures come back as base::Error values
 * instead of exceptions. Addresses pass between SocketAddr and Asio endpoints here, and the
 * connecting functions build on those conversions. The coroutines take addresses and texts by
 * value, since their frames must own them across a suspension; the frame functions borrow the
 * socket and the payload, which have to outlive the await.
 */
#include "rendezvous_net.h"

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/async.h"
#include "rd_core/frame_io.h"

namespace pemvo::rd_host::net {

using base::Error;
using base::Result;
using base::Status;
using rd_core::SocketAddr;

// Keeps Boost's text and carries the number over into a standard category, so callers can compare
// system errors with std::errc.
Error error_from(const boost::system::error_code& ec) {
  return Error(ec.message(), std::error_code(ec.value(), ec.category() == asio::error::get_system_category()
                                                             ? std::system_category()
                                                             : std::generic_category()));
}

Error timeout_error() {
  const auto code = std::make_error_code(std::errc::timed_out);
  return Error(code.message(), code);
}

tcp::endpoint tcp_endpoint(const SocketAddr& a) {
  if (a.is_v6) return {asio::ip::address_v6(a.octets), a.port};
  return {asio::ip::address_v4(a.v4_octets()), a.port};
}

asio::ip::udp::endpoint udp_endpoint(const SocketAddr& a) {
  if (a.is_v6) return {asio::ip::address_v6(a.octets), a.port};
  return {asio::ip::address_v4(a.v4_octets()), a.port};
}

SocketAddr socket_addr(const asio::ip::address& ip, uint16_t port) {
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    return SocketAddr::v4(b[0], b[1], b[2], b[3], port);
  }
  return SocketAddr::v6(ip.to_v6().to_bytes(), port);
}

SocketAddr any_address(const SocketAddr& a) {
  return a.is_v6 ? SocketAddr::v6({}, 0) : SocketAddr::v4(0, 0, 0, 0, 0);
}

// A numeric address returns at once and keeps its own family; the IPv4 filter applies to looked-up
// names only.
asio::awaitable<Result<SocketAddr>> resolve_v4(std::string text, std::string shown) {
  if (auto numeric = SocketAddr::parse(text)) {
    co_return *numeric;
  }
  // The last colon divides name and port: "host:80" looks up "host" with service "80".
  const size_t colon = text.rfind(':');
  std::string name = colon == std::string::npos ? text : text.substr(0, colon);
  std::string port = colon == std::string::npos ? "" : text.substr(colon + 1);
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(name, port, use_tuple);
  if (ec) co_return error_from(ec);
  for (const auto& entry : results) {
    const auto ep = entry.endpoint();
    // Results of the other family are skipped, so a name with IPv6 addresses alone ends in the
    // error below.
    if (ep.address().is_v4()) co_return socket_addr(ep);
  }
  co_return Error(fmt::format("解析不了 {}", shown));
}

Result<tcp::socket> reuse_socket(const asio::any_io_executor& ex, const SocketAddr& bind) {
  tcp::socket s(ex);
  boost::system::error_code ec;
  const auto ep = tcp_endpoint(bind);
  s.open(ep.protocol(), ec);
  if (ec) return error_from(ec);
  // Has to precede bind, which is where address reuse is decided. The bind is skipped if this
  // fails, and one check covers both steps.
  s.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s.bind(ep, ec);
  if (ec) {
    boost::system::error_code ignored;
    s.close(ignored);
    return error_from(ec);
  }
  return s;
}

asio::awaitable<Result<tcp::socket>> punch_connect(std::chrono::milliseconds limit, SocketAddr bind,
                                                   SocketAddr target) {
  auto ex = co_await asio::this_coro::executor;
  auto made = reuse_socket(ex, bind);
  if (!made.ok()) co_return std::move(made).error();
  tcp::socket s = std::move(*made);
  const tcp::endpoint to = tcp_endpoint(target);
  // An empty outer value means that the deadline passed; otherwise it holds the tuple with the
  // connect's own error code. On either failure the local socket is destroyed, which closes it and
  // gives up the bound port.
  auto connected = co_await base::with_timeout(limit, s.async_connect(to, use_tuple));
  if (!connected) co_return timeout_error();
  if (auto [ec] = *connected; ec) co_return error_from(ec);
  co_return std::move(s);
}

asio::awaitable<Result<tcp::socket>> connect_to(SocketAddr target) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect(tcp_endpoint(target), use_tuple);
  if (ec) co_return error_from(ec);
  co_return std::move(s);
}

asio::awaitable<Status> send_frame(tcp::socket& s, std::span<const uint8_t> payload) {
  co_return co_await rd_core::write_frame(s, payload);
}

asio::awaitable<Result<std::optional<std::vector<uint8_t>>>> receive_frame(tcp::socket& s,
                                                                           std::chrono::milliseconds limit) {
  auto got = co_await base::with_timeout(limit, rd_core::read_frame(s));
  // Two layers of absence: no value here is the deadline, while a nullopt inside the Result is a
  // clean end of the stream and is passed on.
  if (!got) co_return timeout_error();
  co_return std::move(*got);
}

}  // namespace pemvo::rd_host::net
