// A TCP connection that owns its socket, as the file drop's byte stream.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "rd_relay/tcp.h"

namespace pemvo::filedrop::testing {

class OwnedTcpStream final : public rd_relay::PipeStream {
 public:
  explicit OwnedTcpStream(boost::asio::ip::tcp::socket s) : socket_(std::move(s)), io_(socket_) {}
  boost::asio::awaitable<base::Result<size_t>> read_some(std::span<uint8_t> buf) override {
    return io_.read_some(buf);
  }
  boost::asio::awaitable<base::Result<size_t>> write_some(std::span<const uint8_t> buf) override {
    return io_.write_some(buf);
  }
  boost::asio::awaitable<base::Status> shutdown_write() override { return io_.shutdown_write(); }

 private:
  boost::asio::ip::tcp::socket socket_;
  rd_relay::TcpPipeStream io_;
};

}  // namespace pemvo::filedrop::testing
