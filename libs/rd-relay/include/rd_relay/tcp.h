// PipeStream over an Asio TCP or local (Unix) stream socket, and the pipe
// for two TCP sockets.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "rd_relay/pipe.h"

namespace pemvo::rd_relay {

class TcpPipeStream final : public PipeStream {
 public:
  explicit TcpPipeStream(boost::asio::ip::tcp::socket& socket) : socket_(socket) {}
  boost::asio::awaitable<base::Result<size_t>> read_some(std::span<uint8_t> buf) override;
  boost::asio::awaitable<base::Result<size_t>> write_some(std::span<const uint8_t> buf) override;
  boost::asio::awaitable<base::Status> shutdown_write() override;

 private:
  boost::asio::ip::tcp::socket& socket_;
};

class LocalPipeStream final : public PipeStream {
 public:
  explicit LocalPipeStream(boost::asio::local::stream_protocol::socket& socket) : socket_(socket) {}
  boost::asio::awaitable<base::Result<size_t>> read_some(std::span<uint8_t> buf) override;
  boost::asio::awaitable<base::Result<size_t>> write_some(std::span<const uint8_t> buf) override;
  boost::asio::awaitable<base::Status> shutdown_write() override;

 private:
  boost::asio::local::stream_protocol::socket& socket_;
};

// relay_pipe over two connected TCP sockets; the caller keeps and closes them.
boost::asio::awaitable<base::Result<PipeTotals>> relay_pipe_tcp(boost::asio::ip::tcp::socket& first,
                                                                boost::asio::ip::tcp::socket& second,
                                                                PipeCounters* counters = nullptr);

}  // namespace pemvo::rd_relay
