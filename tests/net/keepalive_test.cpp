/*
 * Turns on TCP keep-alive for a connected loopback socket, then reads the options back with
 * getsockopt, so the checks rest on what the kernel holds and not on the setter's word.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "net/tls_stream.h"

namespace pemvo::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

int read_option(tcp::socket& s, int level, int option) {
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(getsockopt(s.native_handle(), level, option, &v, &len), 0);
  return v;
}

TEST(TcpKeepAlive, SettingsReachTheSocket) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket s(io);
  s.connect(acceptor.local_endpoint());

  ASSERT_TRUE(set_tcp_keepalive(s, {.idle = 30s, .interval = 10s, .probes = 9, .user_timeout = 120s}).ok());
  EXPECT_EQ(read_option(s, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(read_option(s, IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(read_option(s, IPPROTO_TCP, TCP_KEEPINTVL), 10);
  EXPECT_EQ(read_option(s, IPPROTO_TCP, TCP_KEEPCNT), 9);
  // This option counts milliseconds and the others count seconds: 120s reads back as 120000, but
  // 30s as 30.
  EXPECT_EQ(read_option(s, IPPROTO_TCP, TCP_USER_TIMEOUT), 120000);

  // The kernel refuses an idle time of zero, which makes this the failing path.
  auto refused = set_tcp_keepalive(s, {.idle = 0s, .interval = 10s, .probes = 9, .user_timeout = 0s});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "設定 TCP_KEEPIDLE = 0 失敗");
}

}  // namespace
}  // namespace pemvo::net
