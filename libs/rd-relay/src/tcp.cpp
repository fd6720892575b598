#include "rd_relay/tcp.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pemvo::rd_relay {

namespace asio = boost::asio;
using base::Error;
using base::Result;
using base::Status;

namespace {
Error from_ec(const boost::system::error_code& ec) {
  return Error(ec.message(), std::error_code(ec.value(), std::system_category()));
}
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

template <class Socket>
asio::awaitable<Result<size_t>> read_some_on(Socket& socket, std::span<uint8_t> buf) {
  auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf.data(), buf.size()), use_tuple);
  if (ec == asio::error::eof) co_return size_t{0};
  if (ec) co_return from_ec(ec);
  co_return n;
}

template <class Socket>
asio::awaitable<Result<size_t>> write_some_on(Socket& socket, std::span<const uint8_t> buf) {
  auto [ec, n] = co_await socket.async_write_some(asio::buffer(buf.data(), buf.size()), use_tuple);
  if (ec) co_return from_ec(ec);
  co_return n;
}

template <class Socket>
Status shutdown_send_of(Socket& socket) {
  boost::system::error_code ec;
  socket.shutdown(Socket::shutdown_send, ec);
  if (ec) return from_ec(ec);
  return Status{};
}

}  // namespace

asio::awaitable<Result<size_t>> TcpPipeStream::read_some(std::span<uint8_t> buf) {
  co_return co_await read_some_on(socket_, buf);
}
asio::awaitable<Result<size_t>> TcpPipeStream::write_some(std::span<const uint8_t> buf) {
  co_return co_await write_some_on(socket_, buf);
}
asio::awaitable<Status> TcpPipeStream::shutdown_write() { co_return shutdown_send_of(socket_); }

asio::awaitable<Result<size_t>> LocalPipeStream::read_some(std::span<uint8_t> buf) {
  co_return co_await read_some_on(socket_, buf);
}
asio::awaitable<Result<size_t>> LocalPipeStream::write_some(std::span<const uint8_t> buf) {
  co_return co_await write_some_on(socket_, buf);
}
asio::awaitable<Status> LocalPipeStream::shutdown_write() { co_return shutdown_send_of(socket_); }

asio::awaitable<Result<PipeTotals>> relay_pipe_tcp(asio::ip::tcp::socket& first,
                                                   asio::ip::tcp::socket& second,
                                                   PipeCounters* counters) {
  TcpPipeStream a(first), b(second);
  co_return co_await relay_pipe(a, b, counters);
}

}  // namespace pemvo::rd_relay
