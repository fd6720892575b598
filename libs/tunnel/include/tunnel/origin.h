// Connections from the HTTP ingress to local web origins: plain TCP or TLS
// (ALPN "http/1.1"), each carrying HTTP/1.1, with the bytes its parser has
// read ahead.
#pragma once

#include <memory>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "base/result.h"
#include "net/tls_stream.h"
#include "tunnel/messages.h"
#include "tunnel/origin_pool.h"
#include "tunnel/timing.h"

namespace pemvo::tunnel {

class OriginConnection {
 public:
  using Stream = std::variant<boost::asio::ip::tcp::socket, net::TlsStream>;
  explicit OriginConnection(Stream stream) : stream_(std::move(stream)) {}

  Stream& stream() { return stream_; }
  boost::beast::flat_buffer& buffer() { return buffer_; }
  boost::asio::ip::tcp::socket& socket();
  // The io_context its I/O completes on (compared with a taker's).
  const void* home();
  // Moves a plain TCP connection taken from another io_context's order to
  // `executor`, so that its I/O completes on the taker's thread instead of
  // waking the other one for every read and write. A TLS stream stays where
  // it was made. False when the socket could not be moved (it is closed).
  // Called after claim(), which has left nothing outstanding on a plain one.
  bool move_to(const boost::asio::any_io_executor& executor);

  // While the connection is idle, one operation stays outstanding on it:
  // bytes nobody asked for or the end of the stream there mark it ended.
  // Started when the connection goes into the pool. On a plain connection
  // it reads a byte into the watch's own memory; on a TLS one it waits for
  // readiness, taking nothing from the stream.
  void watch_idle();
  // Ends the idle watch before the connection takes a request: false when
  // the watch has seen it end (it cannot take one). Waits for nothing. A
  // plain connection's watch is cancelled; a TLS one's wait stays
  // outstanding until the socket next has something.
  bool claim();
  // Whether the idle watch has seen the connection end.
  bool ended() const;

 private:
  struct IdleWatch;
  Stream stream_;
  boost::beast::flat_buffer buffer_;
  std::shared_ptr<IdleWatch> watch_;
};

// The io_context behind `executor`, as OriginPool::take compares it.
const void* io_home(const boost::asio::any_io_executor& executor);

// Gives `socket`'s descriptor to a socket of `executor` (a no-op when it
// has that executor's context and kind already), with no operation
// outstanding on it. False when it is closed or could not be moved.
bool move_socket(boost::asio::ip::tcp::socket& socket, const boost::asio::any_io_executor& executor);

// The shared verifying (false) or non-verifying (true) configuration with
// ALPN "http/1.1", built on first use.
std::shared_ptr<const net::TlsClientConfig> origin_tls_config(bool no_verify);

// A new connection to the rule's origin, its socket made on `home` (empty:
// where the caller runs). Errors: "連 {service} 逾時",
// "和 {service} 的 TLS 握手逾時", "tls handshake eof", the TLS library's
// invalid-name error, or the system's error unchanged.
boost::asio::awaitable<base::Result<std::shared_ptr<OriginConnection>>> connect_origin(
    HttpRule rule, TunnelTiming timing, boost::asio::any_io_executor home = {});

}  // namespace pemvo::tunnel
