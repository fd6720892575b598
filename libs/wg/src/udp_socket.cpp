/*
 * Carries UDP datagrams over a Boost.Asio socket, translating between SocketAddress and Asio
 * endpoints at each crossing. udp_socket_bind opens, configures and binds the socket, then returns
 * it behind the DatagramSocket interface. udp_recv_loop awaits datagrams from the socket held by a
 * MeshSock and passes them to handle_udp_datagram until its token is cancelled.
 */
#include "wg/udp_socket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/cancel_async.h"

namespace pemvo::wg {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

udp::endpoint to_endpoint(const SocketAddress& a) {
  if (!a.ip.is_v6) {
    asio::ip::address_v4::bytes_type b{a.ip.octets[0], a.ip.octets[1], a.ip.octets[2], a.ip.octets[3]};
    return {asio::ip::address_v4(b), a.port};
  }
  asio::ip::address_v6::bytes_type b{};
  std::copy(a.ip.octets.begin(), a.ip.octets.end(), b.begin());
  // The zone goes in as the IPv6 scope id and from_endpoint reads it back, so a link-local peer
  // stays tied to its interface.
  return {asio::ip::address_v6(b, a.ip.zone), a.port};
}

SocketAddress from_endpoint(const udp::endpoint& e) {
  SocketAddress out;
  out.port = e.port();
  const auto ip = e.address();
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    out.ip = base::IpAddress::v4(b[0], b[1], b[2], b[3]);
  } else {
    const auto v6 = ip.to_v6();
    const auto b = v6.to_bytes();
    std::array<std::uint8_t, 16> octets{};
    std::copy(b.begin(), b.end(), octets.begin());
    out.ip = base::IpAddress::v6(octets, v6.scope_id());
  }
  return out;
}

class AsioUdpSocket final : public DatagramSocket {
 public:
  explicit AsioUdpSocket(udp::socket s) : s_(std::move(s)) {}

  bool try_send_to(const SocketAddress& to, std::span<const std::uint8_t> d) override {
    boost::system::error_code ec;
    // udp_socket_bind made the socket non-blocking, so a full send buffer gives would_block here
    // and the caller sees false instead of a stall.
    s_.send_to(asio::buffer(d.data(), d.size()), to_endpoint(to), 0, ec);
    return !ec;
  }

  base::Task<base::Result<std::pair<std::size_t, SocketAddress>>> receive_from(std::span<std::uint8_t> buf) override {
    udp::endpoint from;
    auto [ec, n] = co_await s_.async_receive_from(asio::buffer(buf.data(), buf.size()), from,
                                                  asio::as_tuple(asio::use_awaitable));
    if (ec) co_return base::Error::from_code(ec);
    co_return std::pair{n, from_endpoint(from)};
  }

  SocketAddress local_address() const override {
    boost::system::error_code ec;
    return from_endpoint(s_.local_endpoint(ec));
  }

 private:
  udp::socket s_;
};

}  // namespace

base::Result<std::shared_ptr<DatagramSocket>> udp_socket_bind(asio::any_io_executor executor,
                                                              const SocketAddress& local) {
  udp::socket s(executor);
  const udp::endpoint at = to_endpoint(local);
  boost::system::error_code ec;
  s.open(at.protocol(), ec);
  if (!ec) s.non_blocking(true, ec);
  if (!ec) s.bind(at, ec);
  if (ec) return base::Error::from_code(ec).context("UDP bind " + base::format_socket_address(local));
  return std::shared_ptr<DatagramSocket>(std::make_shared<AsioUdpSocket>(std::move(s)));
}

base::Task<void> udp_recv_loop(std::shared_ptr<MeshSock> ms, base::CancelToken token, const base::Clock& clock) {
  std::vector<std::uint8_t> buf(kUdpReceiveBuffer);
  for (;;) {
    // Index 0 means cancellation won. One buffer serves every receive, so handle_udp_datagram must
    // have finished with the bytes, or copied them, when it returns.
    auto next = co_await base::select(base::wait_cancelled(token), ms->socket->receive_from(buf));
    if (next.index() == 0) co_return;
    auto& got = std::get<1>(next);
    if (!got.ok()) continue;
    const auto [n, source] = got.value();
    handle_udp_datagram(*ms, std::span(buf).first(n), source, clock.steady_now());
  }
}

}  // namespace pemvo::wg
