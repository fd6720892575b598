/*
 * Implements the datagram socket on Asio and runs the loop that feeds received datagrams to the
 * MeshSock. Binding opens the socket in non-blocking mode, which both the sends and the draining
 * reads rely on. The loop waits for one datagram, drains what else is queued, then waits again.
 * Cancelling the token sets a flag and posts a signal to the socket's executor, so the loop has to
 * run on that executor.
 */
#include "meshsock/udp_socket.h"

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pemvo::meshsock {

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
  // The zone is kept in both directions, because a link-local IPv6 address cannot be reached
  // without its interface.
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

class AsioUdpSocket final : public DatagramSocket, public std::enable_shared_from_this<AsioUdpSocket> {
 public:
  explicit AsioUdpSocket(udp::socket s) : s_(std::move(s)) {}

  void cancel_receive() override {
    // The flag covers a receive not yet started; the signal, emitted on the
    // socket's executor like the receive itself, one that is waiting.
    receive_cancelled_ = true;
    // Posted rather than emitted here, since cancel_receive may be called from another thread and
    // a cancellation signal is not thread-safe. The captured pointer keeps the socket alive until
    // the handler has run.
    asio::post(s_.get_executor(),
               [self = shared_from_this()] { self->cancel_signal_.emit(asio::cancellation_type::all); });
  }

  bool try_send_to(const SocketAddress& to, std::span<const std::uint8_t> d) override {
    return platform::send_datagram(s_.native_handle(), {to, d});
  }

  std::size_t try_send_batch(std::span<const platform::OutgoingDatagram> datagrams) override {
    // Sends come from one task at a time: the state needs no lock.
    return platform::send_datagrams(s_.native_handle(), datagrams, send_state_);
  }

  base::Task<base::Result<std::pair<std::size_t, SocketAddress>>> receive_from(std::span<std::uint8_t> buf) override {
    if (receive_cancelled_) co_return base::Error::from_code(std::make_error_code(std::errc::operation_canceled));
    udp::endpoint from;
    // as_tuple returns the error as a value instead of throwing it. `from` lives in the coroutine
    // frame, so it stays valid during the wait.
    auto [ec, n] = co_await s_.async_receive_from(
        asio::buffer(buf.data(), buf.size()), from,
        asio::bind_cancellation_slot(cancel_signal_.slot(), asio::as_tuple(asio::use_awaitable)));
    if (ec) co_return base::Error::from_code(ec);
    co_return std::pair{n, from_endpoint(from)};
  }

  std::optional<std::pair<std::size_t, SocketAddress>> try_receive_from(std::span<std::uint8_t> buf) override {
    udp::endpoint from;
    boost::system::error_code ec;
    const std::size_t n = s_.receive_from(asio::buffer(buf.data(), buf.size()), from, 0, ec);
    // An empty queue shows up as a would-block error. Other errors give the same empty result and
    // simply end the caller's drain.
    if (ec) return std::nullopt;
    return std::pair{n, from_endpoint(from)};
  }

  SocketAddress local_address() const override {
    boost::system::error_code ec;
    return from_endpoint(s_.local_endpoint(ec));
  }

 private:
  udp::socket s_;
  platform::DatagramSendState send_state_;
  std::atomic<bool> receive_cancelled_{false};
  asio::cancellation_signal cancel_signal_;
};

}  // namespace

base::Result<std::shared_ptr<DatagramSocket>> udp_socket_bind(asio::any_io_executor executor,
                                                              const SocketAddress& local) {
  udp::socket s(executor);
  const udp::endpoint at = to_endpoint(local);
  boost::system::error_code ec;
  s.open(at.protocol(), ec);
  // Without this, the synchronous receive in try_receive_from would block the executor's thread as
  // soon as the queue was empty.
  if (!ec) s.non_blocking(true, ec);
  if (!ec) s.bind(at, ec);
  // Each step runs only if the one before it succeeded, so `ec` holds the first failure.
  if (ec) return base::Error::from_code(ec).context("UDP bind " + base::format_socket_address(local));
  return std::shared_ptr<DatagramSocket>(std::make_shared<AsioUdpSocket>(std::move(s)));
}

base::Task<void> udp_recv_loop(std::shared_ptr<MeshSock> ms, base::CancelToken token, const base::Clock& clock) {
  // After each wait, what else is already queued is taken without waiting:
  // one wait per burst instead of one per datagram. At most kDrain at a
  // time, so that the loop still yields under a flood.
  constexpr int kDrain = 64;
  // A UDP payload is always shorter than 65536 bytes, so nothing is truncated. The buffer is
  // reused, so the span given to the handler is overwritten by the next receive.
  std::vector<std::uint8_t> buf(kUdpReceiveBuffer);
  const std::shared_ptr<DatagramSocket> socket = ms->socket;
  const auto stop_receiving = token.on_cancel([socket] { socket->cancel_receive(); });
  for (;;) {
    if (token.is_cancelled()) co_return;
    auto got = co_await socket->receive_from(buf);
    // Checked again because cancellation ends the wait with an error, which the next line would
    // otherwise treat as one to skip. A datagram that arrives together with the cancellation is
    // dropped.
    if (token.is_cancelled()) co_return;
    if (!got.ok()) continue;
    // One reading of the clock for the datagrams that were queued together.
    const wg::TimePoint now = clock.steady_now();
    handle_udp_datagram(*ms, std::span(buf).first(got.value().first), got.value().second, now);
    // With the datagram that ended the wait, one round handles up to 65. The token is tested
    // before each read, so cancellation does not have to wait for the queue to empty.
    for (int i = 0; i < kDrain && !token.is_cancelled(); ++i) {
      auto more = socket->try_receive_from(buf);
      if (!more) break;
      handle_udp_datagram(*ms, std::span(buf).first(more->first), more->second, now);
    }
  }
}

}  // namespace pemvo::meshsock
