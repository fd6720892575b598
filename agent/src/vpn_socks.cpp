/*
 * Takes one SOCKS5 client from greeting to the end of copying, and offers a dialler that connects
 * straight to a target. The handshake fills a target and awaits the router, whose answer is either
 * a refusal code or a pump. The client hears of success only once a road exists, and from then on
 * the pump owns the conversation. Failures before that come back as a status, after a SOCKS reply
 * where the protocol stage has one.
 */
#include "vpn_socks.h"

#include <array>
#include <memory>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/unicode.h"
#include "rd_relay/tcp.h"

namespace pemvo::agent {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr uint8_t kRepGeneralFailure = 1;
constexpr uint8_t kRepHostUnreachable = 4;
constexpr uint8_t kRepCommandNotSupported = 7;
constexpr uint8_t kRepAddressTypeNotSupported = 8;

base::Error io_error(const boost::system::error_code& ec) { return base::Error(ec.message(), ec); }

// Reads exactly buf.size() bytes before `deadline`; the end of the stream
// and the deadline are errors.
asio::awaitable<base::Status> read_exact(tcp::socket& s, asio::mutable_buffer buf,
                                         asio::steady_timer::time_point deadline) {
  asio::steady_timer timer(s.get_executor(), deadline);
  boost::system::error_code ec;
  // Whichever side finishes first cancels the other. Because redirect_error stores a read failure
  // in ec instead of throwing, a broken connection still counts as the read finishing: index 0
  // with ec set. Index 1 therefore means only the deadline.
  auto r = co_await (asio::async_read(s, buf, asio::redirect_error(asio::use_awaitable, ec)) ||
                     timer.async_wait(asio::use_awaitable));
  if (r.index() == 1) co_return base::Error("SOCKS5 用戶端逾時");
  if (ec) co_return io_error(ec);
  co_return base::ok_status();
}

asio::awaitable<base::Status> write_bytes(tcp::socket& s, const uint8_t* data, size_t n) {
  boost::system::error_code ec;
  co_await asio::async_write(s, asio::buffer(data, n), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return io_error(ec);
  co_return base::ok_status();
}

asio::awaitable<base::Status> reply(tcp::socket& s, uint8_t rep) {
  // Version, code, a reserved byte, address type 1 (IPv4), then four address and two port bytes,
  // all zero. The bound address is not reported, so the length stays fixed.
  const std::array<uint8_t, 10> r = {5, rep, 0, 1, 0, 0, 0, 0, 0, 0};
  co_return co_await write_bytes(s, r.data(), r.size());
}

// Sends the reply `rep`; a failed write replaces `why`.
asio::awaitable<base::Status> refuse(tcp::socket& s, uint8_t rep, base::Error why) {
  // On a successful write the caller still gets an error, so returning this result ends the
  // client's handling as failed.
  auto st = co_await reply(s, rep);
  if (!st.ok()) co_return st;
  co_return std::move(why);
}

}  // namespace

asio::awaitable<base::Status> socks5_serve(tcp::socket client, SocksRouter router, SocksTiming timing) {
  boost::system::error_code ignored;
  client.set_option(tcp::no_delay(true), ignored);
  const auto now = asio::steady_timer::clock_type::now;

  // Both the method count and the name length are single bytes, so at most 255 bytes are read into
  // this buffer at once.
  std::array<uint8_t, 256> buf{};
  // An absolute time shared by both greeting reads, so sending bytes slowly gains the client no
  // extra time.
  auto deadline = now() + timing.greeting;
  if (auto st = co_await read_exact(client, asio::buffer(buf.data(), 2), deadline); !st.ok()) co_return st;
  if (buf[0] != 5) co_return base::Error("不是 SOCKS5");
  const size_t methods = buf[1];
  if (auto st = co_await read_exact(client, asio::buffer(buf.data(), methods), deadline); !st.ok()) co_return st;
  bool no_auth = false;
  for (size_t i = 0; i < methods; ++i) no_auth = no_auth || buf[i] == 0;
  // 255 tells the client that none of its methods is acceptable. A count of zero ends here too,
  // since the loop then finds no method 0.
  const uint8_t choice[2] = {5, static_cast<uint8_t>(no_auth ? 0 : 255)};
  if (auto st = co_await write_bytes(client, choice, 2); !st.ok()) co_return st;
  if (!no_auth) co_return base::Error("用戶端要求帳密驗證（不支援）");

  deadline = now() + timing.request;
  if (auto st = co_await read_exact(client, asio::buffer(buf.data(), 4), deadline); !st.ok()) co_return st;
  // Command and type are copied out because the address reads below reuse the start of buf.
  const uint8_t command = buf[1];
  const uint8_t type = buf[3];
  if (command != 1) co_return co_await refuse(client, kRepCommandNotSupported, base::Error("只支援 CONNECT"));
  SocksTarget target;
  if (type == 1) {
    if (auto st = co_await read_exact(client, asio::buffer(buf.data(), 4), deadline); !st.ok()) co_return st;
    asio::ip::address_v4::bytes_type b;
    std::copy_n(buf.begin(), 4, b.begin());
    target.address = asio::ip::address_v4(b);
  } else if (type == 4) {
    if (auto st = co_await read_exact(client, asio::buffer(buf.data(), 16), deadline); !st.ok()) co_return st;
    asio::ip::address_v6::bytes_type b;
    std::copy_n(buf.begin(), 16, b.begin());
    target.address = asio::ip::address_v6(b);
  } else if (type == 3) {
    if (auto st = co_await read_exact(client, asio::buffer(buf.data(), 1), deadline); !st.ok()) co_return st;
    const size_t len = buf[0];
    if (auto st = co_await read_exact(client, asio::buffer(buf.data(), len), deadline); !st.ok()) co_return st;
    // The name is copied into the target before the port read overwrites buf.
    target.name = base::lossy_utf8(std::string_view(reinterpret_cast<const char*>(buf.data()), len));
  } else {
    co_return co_await refuse(client, kRepAddressTypeNotSupported, base::Error("不認得的位址型別"));
  }
  if (auto st = co_await read_exact(client, asio::buffer(buf.data(), 2), deadline); !st.ok()) co_return st;
  // The port arrives high byte first: 0x01 0xBB gives 1 * 256 + 187 = 443.
  target.port = static_cast<uint16_t>(buf[0] << 8 | buf[1]);

  SocksRoad road = co_await router(std::move(target));
  // A road that claims success but carries no pump cannot be served, so it is refused as a general
  // failure.
  if (road.rep != 0 || !road.pump) {
    co_return co_await refuse(client, road.rep == 0 ? kRepGeneralFailure : road.rep,
                              road.error.value_or(base::Error("SOCKS5 無法連線")));
  }
  // This must go out before the pump starts, as every byte after the reply belongs to the
  // tunnelled stream.
  if (auto st = co_await reply(client, 0); !st.ok()) co_return st;
  co_await road.pump(client);
  co_return base::ok_status();
}

asio::awaitable<SocksRoad> socks_dial_direct(SocksTarget target) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  if (target.address) {
    endpoints.emplace_back(*target.address, target.port);
  } else {
    tcp::resolver resolver(ex);
    // A failed lookup leaves endpoints empty, so the connect loop is skipped and the resolver's
    // error is returned.
    auto found = co_await resolver.async_resolve(target.name, std::to_string(target.port),
                                                 asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      for (const auto& e : found) endpoints.push_back(e.endpoint());
    }
  }
  SocksRoad road;
  // The road starts as a failure and is turned into a success only by a completed connect.
  road.rep = kRepHostUnreachable;
  road.error = ec ? io_error(ec) : base::Error("could not resolve to any address");
  for (const auto& endpoint : endpoints) {
    // Each attempt gets a fresh socket. It is shared because the pump outlives this coroutine and
    // std::function needs a copyable callable, which a socket captured by value would not be.
    auto upstream = std::make_shared<tcp::socket>(ex);
    co_await upstream->async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      road.error = io_error(ec);
      continue;
    }
    boost::system::error_code ignored;
    upstream->set_option(tcp::no_delay(true), ignored);
    road.rep = 0;
    road.error.reset();
    road.pump = [upstream](tcp::socket& client) -> asio::awaitable<void> {
      // The copy's end, clean or not, ends the client's handling.
      auto copied = co_await rd_relay::relay_pipe_tcp(client, *upstream);
      (void)copied;
    };
    break;
  }
  co_return road;
}

}  // namespace pemvo::agent
