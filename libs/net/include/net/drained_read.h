// Reads from a TCP socket that leave it to its next readiness event once a
// read has taken all there was.
//
//   net::enable_drained_reads(socket);  // once, on the connected socket
//   auto [ec, n] = co_await socket.async_read_some(net::DrainedRead{buffer}, token);
//
// Asio's reactor tries a read as soon as one is started and counts a socket
// as drained only when a read returns nothing, so a connection carrying one
// message at a time (a request, then its answer) pays a read that fails for
// want of bytes before every wait. A DrainedRead asks the system, with the
// read itself, what is left behind the bytes it took; when nothing is, not
// even the end of the stream, it marks the socket drained, and the next read
// waits for the socket's next edge without trying it first. Bytes that come
// after the read raise that edge, and an end that came with the bytes read
// leaves the socket unmarked, so nothing is missed. On a socket whose hint
// could not be enabled a DrainedRead is a plain read.
//
// The mark is the reactor's own (its receive operation, specialised below
// for this buffer type), which ties it to the Boost release it was written
// for; with another release, or another reactor, a DrainedRead is a plain
// read.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/config.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/version.hpp>

#include "platform/tcp_read_hint.h"

namespace pemvo::net {

// One buffer to read into, as a buffer sequence of one.
struct DrainedRead {
  boost::asio::mutable_buffer buffer;

  const boost::asio::mutable_buffer* begin() const noexcept { return &buffer; }
  const boost::asio::mutable_buffer* end() const noexcept { return &buffer + 1; }
};

// Lets DrainedReads on `socket` see what is left behind them; false when the
// system would not (they are plain reads then).
inline bool enable_drained_reads(boost::asio::ip::tcp::socket& socket) {
  return platform::enable_tcp_read_hint(socket.native_handle());
}

}  // namespace pemvo::net

#if BOOST_VERSION == 108100 && defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#include <cerrno>

#include <boost/asio/detail/reactive_socket_recv_op.hpp>
#include <boost/asio/error.hpp>

namespace boost::asio::detail {

// The reactor's receive operation for one DrainedRead: as the general one,
// but a read that leaves nothing behind reports the socket exhausted, which
// makes the reactor wait for the next event rather than try again.
template <>
class reactive_socket_recv_op_base<pemvo::net::DrainedRead> : public reactor_op {
 public:
  reactive_socket_recv_op_base(const boost::system::error_code& success_ec, socket_type socket,
                               socket_ops::state_type, const pemvo::net::DrainedRead& buffers,
                               socket_base::message_flags, func_type complete_func)
      : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
        socket_(socket),
        buffer_(buffers.buffer) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    const auto read = pemvo::platform::read_tcp_hinted(o->socket_, o->buffer_.data(), o->buffer_.size());
    if (read.count < 0) {
      if (read.error == EAGAIN || read.error == EWOULDBLOCK) return not_done;
      o->ec_ = boost::system::error_code(read.error, boost::asio::error::get_system_category());
      o->bytes_transferred_ = 0;
      return done;
    }
    o->bytes_transferred_ = static_cast<std::size_t>(read.count);
    if (read.count == 0) {
      o->ec_ = boost::asio::error::eof;
      return done_and_exhausted;
    }
    return read.drained ? done_and_exhausted : done;
  }

 private:
  socket_type socket_;
  boost::asio::mutable_buffer buffer_;
};

}  // namespace boost::asio::detail
#endif
