// An HTTP/2 client over any ByteStream (the control channel runs it over
// NoiseConn), on nghttp2's memory API. One strand drives the connection: a
// reader task feeds received bytes to nghttp2, a writer task sends what
// nghttp2 produces. Requests and response bodies are reached from any
// executor; waits are cancel-safe (nothing is taken from a stream until the
// call that returns it).
//
// Flow control follows consumption: window credit goes back to the server
// only as the caller takes body bytes, so an unread body holds at most one
// stream window in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ts2021/byte_stream.h"

namespace pemvo::ts2021 {

struct H2Settings {
  std::uint32_t initial_stream_window = 2097152;
  std::uint32_t connection_window = 5242880;
  std::uint32_t max_frame_size = 16384;
  std::uint32_t max_header_list_size = 16384;
  std::uint32_t initial_max_concurrent_streams = 100;  // until the server's SETTINGS
  // Request bodies are pulled frame by frame from the caller's buffer as
  // flow control allows, so the HTTP/2 layer buffers no body bytes itself.
};

struct H2Request {
  std::string method;
  std::string scheme;
  std::string authority;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};

namespace h2_detail {
struct Stream;
struct Users;
}  // namespace h2_detail

// The body of one response. Destroying it before the end resets the stream.
class H2Body {
 public:
  H2Body() = default;
  H2Body(std::shared_ptr<h2_detail::Users> users, std::shared_ptr<h2_detail::Stream> stream);
  H2Body(H2Body&&) noexcept;
  H2Body& operator=(H2Body&&) noexcept;
  ~H2Body();

  // Every body byte received so far (at least one), nullopt at the end of
  // the body, or the connection's or stream's error. Trailers are skipped.
  Awaitable<base::Result<std::optional<std::vector<std::uint8_t>>>> next();

 private:
  void release();
  std::shared_ptr<h2_detail::Users> users_;
  std::shared_ptr<h2_detail::Stream> stream_;
};

struct H2Response {
  int status = 0;
  H2Body body;
};

// The request-sending side. Copies share the connection; once every copy
// and every body is gone the connection ends (GOAWAY, then close). Copies
// and bodies must go before the executor's io_context does: their last
// release posts to the connection's strand.
class H2Client {
 public:
  // Sends the preface, our SETTINGS and the connection window update, then
  // starts the driver on `executor` (its own strand). `on_end` runs once
  // when the connection is over: ok after a normal close, else the error.
  static Awaitable<base::Result<H2Client>> handshake(boost::asio::any_io_executor executor,
                                                     std::unique_ptr<ByteStream> io, H2Settings settings,
                                                     std::function<void(base::Status)> on_end = {});

  // Sends the request and waits for the response head.
  Awaitable<base::Result<H2Response>> request(H2Request request) const;

 private:
  explicit H2Client(std::shared_ptr<h2_detail::Users> users) : users_(std::move(users)) {}
  std::shared_ptr<h2_detail::Users> users_;
};

}  // namespace pemvo::ts2021
