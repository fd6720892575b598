// The SOCKS5 proxy against raw clients on loopback, with a scripted router.
#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "vpn_socks.h"

namespace pemvo::agent {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::string_literals;

// Private-network targets of the scripted router: 100.64.0.9 refuses;
// names under ".tail.example" are the own domain and none is known.
asio::awaitable<SocksRoad> scripted_router(SocksTarget target) {
  // Sets a reply code and an error without dialling, so the refusals need no private network. In
  // SOCKS5, 5 means connection refused and 4 host unreachable. Any other target is dialled for
  // real, which is how the echo server is reached.
  SocksRoad road;
  if (target.address && target.address->to_string() == "100.64.0.9") {
    road.rep = 5;
    road.error = base::Error("connection refused");
  } else if (target.name.ends_with(".tail.example")) {
    road.rep = 4;
    road.error = base::Error(target.name + " 不在看得到的節點裡");
  } else {
    road = co_await socks_dial_direct(target);
  }
  co_return road;
}

struct Exchange {
  std::string received;        // everything the client got until the end
  std::optional<std::string> server_error;
};

// Sends `bytes` to a fresh proxy and reads until it closes.
Exchange exchange(const std::string& bytes, SocksTiming timing = {}, std::string then_send = {}) {
  // The proxy and the client are two coroutines on one context run by this thread, so both may
  // write to out without a lock. run() returns when both have finished.
  asio::io_context io;
  // Port 0 lets the system choose a free port. The acceptor listens from here on, so the client
  // may connect before the proxy's coroutine has reached its accept.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Exchange out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
        auto st = co_await socks5_serve(std::move(s), scripted_router, timing);
        // server_error stays empty when the proxy ends well, and the tests tell success from
        // failure by that.
        if (!st.ok()) out.server_error = st.error().report();
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket c(io);
        co_await c.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        // Empty bytes give a client that connects and says nothing.
        if (!bytes.empty()) co_await asio::async_write(c, asio::buffer(bytes), asio::use_awaitable);
        if (!then_send.empty()) {
          // The proxy's replies (2 + 10 bytes) first, then the payload.
          char head[12];
          // Reads exactly 12 bytes: 2 for the chosen method and 10 for a reply with an IPv4
          // address. Once the payload is out, the sending side is shut, so the far end sees the
          // end of the data while the echo can still come back.
          co_await asio::async_read(c, asio::buffer(head), asio::use_awaitable);
          out.received.append(head, sizeof(head));
          co_await asio::async_write(c, asio::buffer(then_send), asio::use_awaitable);
          c.shutdown(tcp::socket::shutdown_send);
        }
        char buf[512];
        boost::system::error_code ec;
        for (;;) {
          // The end of the connection arrives as an error code and not as an exception. The bytes
          // are added before the code is checked, so nothing that came with it is lost.
          const size_t n = co_await c.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
          out.received.append(buf, n);
          if (ec) break;
        }
      },
      asio::detached);
  io.run();
  return out;
}

// The s suffix keeps the zero bytes, which would end a plain C string. The result is 10 bytes:
// version, code, a reserved zero, address type 1, four address bytes and two port bytes.
std::string reply(uint8_t rep) { return std::string("\x05") + char(rep) + "\x00\x01\x00\x00\x00\x00\x00\x00"s; }

TEST(VpnSocks, RefusalsTable) {
  const std::string hello = "\x05\x01\x00"s;
  const std::string name = "nobody.tail.example";
  struct Case {
    const char* what;
    std::string sent;
    std::string received;
    std::string error;
  };
  const Case cases[] = {
      {"version 4", "\x04\x01\x00"s, "", "不是 SOCKS5"},
      {"method 2 only", "\x05\x01\x02"s, "\x05\xff"s, "用戶端要求帳密驗證（不支援）"},
      {"BIND", hello + "\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50"s, "\x05\x00"s + reply(7), "只支援 CONNECT"},
      {"UDP ASSOCIATE", hello + "\x05\x03\x00\x01"s, "\x05\x00"s + reply(7), "只支援 CONNECT"},
      {"address type 2", hello + "\x05\x01\x00\x02"s, "\x05\x00"s + reply(8), "不認得的位址型別"},
      {"unknown own-domain name", hello + "\x05\x01\x00\x03"s + char(name.size()) + name + "\x00\x50"s,
       "\x05\x00"s + reply(4), name + " 不在看得到的節點裡"},
      {"refused VPN dial", hello + "\x05\x01\x00\x01\x64\x40\x00\x09\x00\x50"s, "\x05\x00"s + reply(5),
       "connection refused"},
  };
  for (const auto& c : cases) {
    const Exchange got = exchange(c.sent);
    EXPECT_EQ(got.received, c.received) << c.what;
    ASSERT_TRUE(got.server_error.has_value()) << c.what;
    EXPECT_NE(got.server_error->find(c.error), std::string::npos) << c.what << ": " << *got.server_error;
  }
}

TEST(VpnSocks, DirectRoadCopiesBothWays) {
  // An echo server on loopback, reached by address and by name.
  asio::io_context echo_io;
  tcp::acceptor echo(echo_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = echo.local_endpoint().port();
  std::thread echo_thread([&] {
    // Serves two connections, one for each request below. The join at the end waits for both, so
    // this count and the list of requests have to agree.
    for (int i = 0; i < 2; ++i) {
      tcp::socket s = echo.accept();
      boost::system::error_code ec;
      char buf[256];
      for (;;) {
        const size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec) break;
        asio::write(s, asio::buffer(buf, n), ec);
      }
      // Passes the client's end of data back, which lets the proxy finish and the client's read
      // loop end.
      s.shutdown(tcp::socket::shutdown_send, ec);
    }
  });
  // The port goes out with its high byte first: 8080 would be 1f 90.
  const std::string port_bytes = {char(port >> 8), char(port & 0xff)};
  const std::string by_address = "\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01"s + port_bytes;
  // 09 is the length of localhost. The greeting and the request leave in one write, so the proxy
  // must not drop bytes that arrive right behind the greeting.
  const std::string by_name = "\x05\x01\x00\x05\x01\x00\x03\x09localhost"s + port_bytes;
  for (const auto& request : {by_address, by_name}) {
    const Exchange got = exchange(request, {}, "ping through");
    EXPECT_EQ(got.received, "\x05\x00"s + reply(0) + "ping through");
    EXPECT_FALSE(got.server_error.has_value()) << *got.server_error;
  }
  echo_thread.join();
}

TEST(VpnSocks, SilentClientsAreDroppedAtTheLimit) {
  SocksTiming timing;
  timing.greeting = std::chrono::milliseconds(50);
  timing.request = std::chrono::milliseconds(50);
  // Silent from the start, and silent after the greeting.
  for (const auto& sent : {""s, "\x05\x01\x00"s}) {
    const Exchange got = exchange(sent, timing);
    ASSERT_TRUE(got.server_error.has_value());
    EXPECT_EQ(*got.server_error, "SOCKS5 用戶端逾時");
  }
}

}  // namespace
}  // namespace pemvo::agent
