#include "rd_relay/tcp.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pipe_core.h"
#include "platform/kernel_pipe.h"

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

namespace {

// A direction whose input holds a whole chunk at once is a bulk transfer:
// its pipe grows to this, so each pair of splices moves sixteen times as
// much (on loopback the per-call work of the sending side, not the bytes,
// is what limits a relay). A pipe only references the pages in flight, so
// the size costs memory only while the output lags.
constexpr size_t kBulkSpliceBytes = 1 << 20;

// One direction from socket to socket through a kernel pipe, in the rhythm
// of the copying pipe: at most a chunk taken in, all of it passed on, then
// the next; the end of input shuts `out`'s send side down. A chunk starts
// at the copying pipe's buffer size and grows once for a bulk transfer. The
// kernel pipe is made once the input first has something to move (bytes or
// its end): a pipe that stays silent holds none, and a pipe starting right
// after a write its peer waits for does no set-up work before that peer
// runs. With no descriptor left for a kernel pipe, the bytes are copied.
asio::awaitable<Status> splice_one_way(asio::ip::tcp::socket& in, asio::ip::tcp::socket& out,
                                       std::atomic<uint64_t>& counter) {
  auto [first_wait] = co_await in.async_wait(asio::socket_base::wait_read, use_tuple);
  if (first_wait) co_return from_ec(first_wait);
  Result<platform::KernelPipe> made = platform::KernelPipe::create(kPipeBufferBytes);
  if (!made.ok()) {
    TcpPipeStream reader(in), writer(out);
    co_return co_await detail::copy_one_way(reader, writer, counter, kPipeBufferBytes);
  }
  platform::KernelPipe& pipe = *made;
  boost::system::error_code ec;
  in.non_blocking(true, ec);
  if (!ec) out.non_blocking(true, ec);
  if (ec) co_return from_ec(ec);
  const auto would_block = std::make_error_code(std::errc::operation_would_block);
  size_t chunk = kPipeBufferBytes;
  bool may_grow = true;
  for (;;) {
    Result<size_t> n = pipe.fill_from(in.native_handle(), chunk);
    if (!n.ok() && n.error().code() == would_block) {
      auto [wec] = co_await in.async_wait(asio::socket_base::wait_read, use_tuple);
      if (wec) co_return from_ec(wec);
      continue;
    }
    if (!n.ok()) co_return std::move(n).error();
    if (*n == 0) break;
    // Counted when taken in, as the copying pipe counts when read.
    counter.fetch_add(*n, std::memory_order_relaxed);
    // With more input already waiting, the next chunk follows at once: the
    // part-filled last segment of this one waits for it rather than going
    // out as a packet of its own (two packets per chunk, on loopback).
    boost::system::error_code ignored;
    const size_t waiting = in.available(ignored);
    const bool more_follows = waiting > 0;
    if (may_grow && *n + waiting >= chunk) {
      // Refused (a user over the pages allowed to pipes): the chunk stays.
      may_grow = false;
      if (Result<size_t> grown = pipe.grow(kBulkSpliceBytes); grown.ok()) chunk = std::min(*grown, kBulkSpliceBytes);
    }
    size_t left = *n;
    while (left > 0) {
      Result<size_t> m = pipe.drain_to(out.native_handle(), left, more_follows);
      if (!m.ok() && m.error().code() == would_block) {
        auto [wec] = co_await out.async_wait(asio::socket_base::wait_write, use_tuple);
        if (wec) co_return from_ec(wec);
        continue;
      }
      if (!m.ok()) co_return std::move(m).error();
      left -= *m;
    }
  }
  Status s = shutdown_send_of(out);
  // The peer is already gone: nothing is left to tell it.
  if (!s.ok() && s.error().code() != std::errc::not_connected) co_return s;
  co_return Status{};
}

}  // namespace

asio::awaitable<Result<PipeTotals>> relay_pipe_tcp(asio::ip::tcp::socket& first,
                                                   asio::ip::tcp::socket& second,
                                                   PipeCounters* counters) {
  detail::OneWay forth = [&first, &second](std::atomic<uint64_t>& counter) {
    return splice_one_way(first, second, counter);
  };
  detail::OneWay back = [&first, &second](std::atomic<uint64_t>& counter) {
    return splice_one_way(second, first, counter);
  };
  co_return co_await detail::relay_directions(std::move(forth), std::move(back), counters);
}

}  // namespace pemvo::rd_relay
