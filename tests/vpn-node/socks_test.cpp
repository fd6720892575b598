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

#include "fake_node.h"
#include "test_support/process.h"
#include "vpn_node/ipc_node.h"
#include "vpn_node/socks.h"

namespace pemvo::vpn_node {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::string_literals;

// Private-network targets of the scripted router: 100.64.0.9 refuses;
// names under ".tail.example" are the own domain and none is known.
asio::awaitable<SocksRoad> scripted_router(SocksTarget target) {
  SocksRoad road;
  // Only a target given as an address can match here. One given by name goes on to the suffix
  // test.
  if (target.address && target.address->to_string() == "100.64.0.9") {
    road.rep = 5;
    road.error = base::Error("connection refused");
  } else if (target.name.ends_with(".tail.example")) {
    road.rep = 4;
    road.error = base::Error(target.name + " 不在看得到的節點裡");
  } else {
    // Everything else is really dialled, which is how the echo test gets to its server on
    // loopback.
    road = co_await socks_dial_direct(target);
  }
  co_return road;
}

struct Exchange {
  std::string received;        // everything the client got until the end
  // Stays empty when serving the client ended without an error.
  std::optional<std::string> server_error;
};

// Sends `bytes` to a fresh proxy and reads until it closes.
Exchange exchange(const std::string& bytes, SocksTiming timing = {}, std::string then_send = {}) {
  // Both ends run as coroutines on this one thread, so `out` needs no lock. The references they
  // capture stay valid because run() returns only when both are done.
  asio::io_context io;
  // Already listening before the client coroutine starts, so its connect cannot come too early.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Exchange out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
        auto st = co_await socks5_serve(std::move(s), scripted_router, timing);
        if (!st.ok()) out.server_error = st.error().report();
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket c(io);
        co_await c.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        // Nothing to send stands for a client that connects and stays silent.
        if (!bytes.empty()) co_await asio::async_write(c, asio::buffer(bytes), asio::use_awaitable);
        if (!then_send.empty()) {
          // The proxy's replies (2 + 10 bytes) first, then the payload.
          char head[12];
          co_await asio::async_read(c, asio::buffer(head), asio::use_awaitable);
          out.received.append(head, sizeof(head));
          co_await asio::async_write(c, asio::buffer(then_send), asio::use_awaitable);
          // Closes only the sending side: the far end sees the end of the data, while its answer
          // can still come back and be read below.
          c.shutdown(tcp::socket::shutdown_send);
        }
        char buf[512];
        boost::system::error_code ec;
        for (;;) {
          // The error goes into `ec` instead of being thrown, so the proxy closing the connection
          // just ends the loop and what was received is kept.
          const size_t n = co_await c.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
          out.received.append(buf, n);
          if (ec) break;
        }
      },
      asio::detached);
  io.run();
  return out;
}

// Ten bytes: version, result, a reserved zero, address type 1, then four zero bytes of address and
// two of port. The s suffix matters, as a plain literal would end at its first zero byte.
std::string reply(uint8_t rep) { return std::string("\x05") + char(rep) + "\x00\x01\x00\x00\x00\x00\x00\x00"s; }

TEST(VpnSocks, RefusalsTable) {
  // Version 5 offering one method, number 0, which means no authentication.
  const std::string hello = "\x05\x01\x00"s;
  const std::string name = "nobody.tail.example";
  struct Case {
    const char* what;
    std::string sent;
    std::string received;
    std::string error;
  };
  // A wrong version gets no reply at all, and an unusable method gets the two bytes 05 ff. From
  // there on the greeting has been accepted, so 05 00 comes before the ten-byte refusal. The UDP
  // and address type rows send only the four header bytes, so the proxy has to refuse without
  // waiting for an address.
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
    // Only searched for, since the report may carry more text around it.
    EXPECT_NE(got.server_error->find(c.error), std::string::npos) << c.what << ": " << *got.server_error;
  }
}

TEST(VpnSocks, DirectRoadCopiesBothWays) {
  // An echo server on loopback, reached by address and by name.
  asio::io_context echo_io;
  tcp::acceptor echo(echo_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = echo.local_endpoint().port();
  // Runs on its own thread with blocking calls, because exchange() keeps this thread busy until
  // the proxy is done.
  std::thread echo_thread([&] {
    // One connection for each request below. The two numbers have to match, or the join at the end
    // waits for a client that never comes.
    for (int i = 0; i < 2; ++i) {
      tcp::socket s = echo.accept();
      boost::system::error_code ec;
      char buf[256];
      for (;;) {
        const size_t n = s.read_some(asio::buffer(buf), ec);
        // The end of the client's data, passed on by the proxy, arrives here as an error and ends
        // the echo.
        if (ec) break;
        asio::write(s, asio::buffer(buf, n), ec);
      }
      s.shutdown(tcp::socket::shutdown_send, ec);
    }
  });
  // High byte first, as the protocol wants it: port 8080 would become 1f 90.
  const std::string port_bytes = {char(port >> 8), char(port & 0xff)};
  // Greeting and request go out in one write, so the proxy must not lose bytes that arrive right
  // behind the greeting.
  const std::string by_address = "\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01"s + port_bytes;
  // The name follows its length, 9 for "localhost". The escape ends there because "l" is not a hex
  // digit; a name starting with a to f would be drawn into it.
  const std::string by_name = "\x05\x01\x00\x05\x01\x00\x03\x09localhost"s + port_bytes;
  for (const auto& request : {by_address, by_name}) {
    const Exchange got = exchange(request, {}, "ping through");
    // Twelve bytes of replies, then the payload as it came back from the echo server.
    EXPECT_EQ(got.received, "\x05\x00"s + reply(0) + "ping through");
    EXPECT_FALSE(got.server_error.has_value()) << *got.server_error;
  }
  echo_thread.join();
}

TEST(VpnSocks, SilentClientsAreDroppedAtTheLimit) {
  // Two separate limits: the empty input runs into the first, the input that stops after the
  // greeting into the second. Both end with the same message.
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

TEST(VpnSocks, ListenerServesEachClientAndStopsWhenCancelled) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Read now, since the acceptor is moved into the listener task and cannot be asked afterwards.
  const auto where = acceptor.local_endpoint();
  base::CancelToken stop;
  bool listener_ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await socks5_listen_task(std::move(acceptor), scripted_router, stop);
        // Reached only when the task returns, so it shows that the cancellation ended the accept
        // loop.
        listener_ended = true;
      },
      asio::detached);
  std::string replies;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Two clients at once: both are answered.
        tcp::socket a(io), b(io);
        co_await a.async_connect(where, asio::use_awaitable);
        co_await b.async_connect(where, asio::use_awaitable);
        // The client that connected last speaks first. A listener that served one client at a time
        // would still be waiting for `a`, and `b` would never be answered.
        for (tcp::socket* s : {&b, &a}) {
          static const std::string bind_request = "\x05\x01\x00\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50"s;
          co_await asio::async_write(*s, asio::buffer(bind_request), asio::use_awaitable);
          char r[12];
          co_await asio::async_read(*s, asio::buffer(r), asio::use_awaitable);
          replies.append(r, sizeof(r));
        }
        // With the listener gone nothing is left to do and run() returns. Without this it would
        // wait for clients forever.
        stop.cancel();
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(listener_ended);
  EXPECT_EQ(replies, "\x05\x00"s + reply(7) + "\x05\x00"s + reply(7));
}

std::shared_ptr<control::MapResponse> tail_map() {
  auto map = std::make_shared<control::MapResponse>();
  // Mixed case and the closing dot are deliberate: lookups have to ignore both. The own domain,
  // tail.example, comes from this node's own name.
  map->node = testing::peer_node("me.Tail.Example.", {"100.64.0.1/32"});
  // The second list adds a subnet behind this peer, so 192.168.7.x belongs to it without being one
  // of its addresses.
  map->peers = {testing::peer_node("NAS.tail.example.", {"100.64.0.2/32", "fd7a::2/128"},
                                   {"100.64.0.2/32", "fd7a::2/128", "192.168.7.0/24"}),
                testing::peer_node("v6.tail.example.", {"fd7a::3/128"})};
  return map;
}

TEST(VpnSocksNode, NameTargets) {
  const auto map = tail_map();
  testing::FakeNode node;
  node.map = map;
  const auto has_peer = [&node](const wg::IpAddr& a) { return node.has_peer_for(a); };
  const std::pair<const char*, const char*> resolved[] = {
      {"nas", "100.64.0.2"}, {"NAS.", "100.64.0.2"}, {"nas.tail.example", "100.64.0.2"},
      {"100.64.0.2", "100.64.0.2"}, {"192.168.7.9", "192.168.7.9"}, {"fd7a::2", "fd7a::2"},
      {"10.1.1.1", ""}, {"v6", ""}, {"example.com", ""},
  };
  for (const auto& [name, want] : resolved) {
    const auto got = resolve_socks_target(*map, has_peer, name);
    EXPECT_EQ(got ? wg::to_string(*got) : "", want) << name;
  }
  // A name has to end in the domain with something in front of it. The bare domain does not count,
  // nor does a name that merely contains it, such as ghost.tail.example.com.
  const std::pair<const char*, bool> own_domain[] = {
      {"ghost.tail.example", true}, {"GHOST.TAIL.EXAMPLE.", true}, {"tail.example", false},
      {"ghost.tail.example.com", false}, {"example", false},
  };
  for (const auto& [name, want] : own_domain) EXPECT_EQ(is_tailnet_name(*map, name), want) << name;
  // Without an own node there is no domain to compare with, so no name belongs to it.
  control::MapResponse no_self;
  EXPECT_FALSE(is_tailnet_name(no_self, "ghost.tail.example"));
}

TEST(VpnSocksNode, RoadsOfANode) {
  struct Case {
    const char* what;
    SocksTarget target;
    std::function<void(testing::FakeNode&)> setup;
    uint8_t rep;
    std::string dialled_or_error;
  };
  const auto v4 = [](const char* a) { return std::optional(asio::ip::make_address(a)); };
  // Each successful row has its own port, so a port mixed up on the way would show. An unknown
  // name of the own domain is refused with 4 instead of being tried on the direct road. A refused
  // dial gives 5 through the mesh but 4 on the direct road.
  const Case cases[] = {
      {"short name", {std::nullopt, "nas", 80}, {}, 0, "100.64.0.2:80"},
      {"upper case with dot", {std::nullopt, "NAS.TAIL.EXAMPLE.", 81}, {}, 0, "100.64.0.2:81"},
      {"VPN address", {v4("100.64.0.2"), "", 82}, {}, 0, "100.64.0.2:82"},
      {"subnet route", {v4("192.168.7.5"), "", 83}, {}, 0, "192.168.7.5:83"},
      {"unknown own-domain name", {std::nullopt, "ghost.tail.example", 80}, {}, 4,
       "ghost.tail.example 不在看得到的節點裡"},
      {"refused VPN dial", {v4("100.64.0.2"), "", 80},
       [](testing::FakeNode& n) { n.dial_error = base::Error("connection refused"); }, 5, "connection refused"},
      {"no user-space stack", {std::nullopt, "nas", 80}, [](testing::FakeNode& n) { n.stack = false; }, 1,
       "netstack 沒開"},
      {"direct, nothing listening", {v4("127.0.0.1"), "", 1}, {}, 4, "refused"},
  };
  for (const auto& c : cases) {
    // A new node for each row, because setup changes it.
    auto node = std::make_shared<testing::FakeNode>();
    node->map = tail_map();
    // Most rows have no setup, and calling an empty std::function throws.
    if (c.setup) c.setup(*node);
    auto router = node_socks_router(node);
    asio::io_context io;
    SocksRoad road;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { road = co_await router(c.target); }, asio::detached);
    io.run();
    EXPECT_EQ(road.rep, c.rep) << c.what;
    if (c.rep == 0) {
      // Result 0 has to come with the function that carries the data, or the client would be told
      // of a connection nobody serves.
      EXPECT_TRUE(road.pump) << c.what;
      // The fake node hands out the other end of the dialled stream, whose remote address shows
      // what the router asked for.
      auto far = node->take_far_end();
      ASSERT_TRUE(far) << c.what;
      EXPECT_EQ(base::format_socket_address(far->remote), c.dialled_or_error) << c.what;
    } else {
      ASSERT_TRUE(road.error) << c.what;
      EXPECT_NE(road.error->report().find(c.dialled_or_error), std::string::npos) << c.what << ": " << road.error->report();
    }
  }
}

// curl through the proxy of a node whose peer answers HTTP at the far end
// of the user-space stack, and to a server on loopback by the direct road.
TEST(VpnSocksNode, CurlReachesPeersByNameAndAddress) {
  if (!test_support::have_program("curl")) GTEST_SKIP() << "needs curl";
  auto node = std::make_shared<testing::FakeNode>();
  node->map = tail_map();
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Taken before the acceptor moves into the listener task.
  const std::string proxy = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  tcp::acceptor web(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string web_port = std::to_string(web.local_endpoint().port());
  base::CancelToken stop;
  asio::co_spawn(io, socks5_listen_task(std::move(acceptor), node_socks_router(node), stop), asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Never ends by itself, which is why the test has to stop the io_context and not only
        // cancel the proxy.
        for (;;) {
          tcp::socket s = co_await web.async_accept(asio::use_awaitable);
          std::string req;
          char buf[1024];
          while (req.find("\r\n\r\n") == std::string::npos) {
            req.append(buf, co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable));
          }
          static const std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nlocal";
          co_await asio::async_write(s, asio::buffer(answer), asio::use_awaitable);
        }
      },
      asio::detached);
  // The proxy and the web server need a thread of their own, since run_command blocks this one
  // until curl ends.
  std::thread proxy_thread([&] { io.run(); });

  // An empty second value marks the direct road: no peer is played and the web server on loopback
  // answers.
  const std::pair<std::string, std::string> cases[] = {
      {"http://nas:8080/", "100.64.0.2:8080"},
      {"http://NAS.TAIL.EXAMPLE.:8080/", "100.64.0.2:8080"},
      {"http://100.64.0.2:8080/", "100.64.0.2:8080"},
      {"http://127.0.0.1:" + web_port + "/", ""},
  };
  for (const auto& [url, dialled] : cases) {
    std::thread peer;
    if (!dialled.empty()) {
      // The peer: reads the request, answers, closes.
      peer = std::thread([&node, want = dialled] {
        std::optional<testing::FarEnd> far;
        // 4000 tries of 5 ms are 20 seconds, the same limit curl gets below.
        for (int i = 0; i < 4000 && !far; ++i) {
          far = node->take_far_end();
          if (!far) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // On a thread of its own this leaves only the lambda, but the failure is still recorded
        // for the test.
        ASSERT_TRUE(far);
        EXPECT_EQ(base::format_socket_address(far->remote), want);
        std::string req;
        // The request may arrive in several pieces, so reading goes on until the blank line that
        // ends the headers.
        while (req.find("\r\n\r\n") == std::string::npos) {
          auto chunk = far->written.receive_for(std::chrono::seconds(20));
          if (!chunk) break;
          req.append(chunk->begin(), chunk->end());
        }
        const std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\npeer";
        EXPECT_EQ(far->reply.try_send(netstack::StreamChunk(answer.begin(), answer.end())), base::TrySend::Sent);
      });
    }
    // --socks5-hostname passes the name to the proxy unresolved. If curl looked it up itself,
    // "nas" would fail before reaching the proxy.
    auto out = test_support::run_command({"curl", "-s", "--max-time", "20", "--socks5-hostname", proxy, url});
    // Joined before the checks: leaving the test with a thread still joinable would terminate the
    // whole program.
    if (peer.joinable()) peer.join();
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->exit_code, 0) << url << " " << out->err;
    EXPECT_EQ(out->out, dialled.empty() ? "local" : "peer") << url;
  }
  // The listener is cancelled first, then stop() ends run() in spite of the endless web loop, and
  // only then can the thread be joined.
  stop.cancel();
  io.stop();
  proxy_thread.join();
}

TEST(VpnSocksNode, BindsTheOptionsAddress) {
  asio::io_context io;
  std::vector<std::pair<std::string, std::string>> got;  // address, error or bound port
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // An address, a name and an IPv6 address in brackets. Each socket is closed at the end of
        // its round.
        for (std::string address : {"127.0.0.1:0"s, "localhost:0"s, "[::1]:0"s}) {
          auto a = co_await socks5_bind(address);
          got.emplace_back(address, a.ok() ? "bound" : a.error().report());
        }
        // Stays open until the coroutine ends, so its port is in use when the loop below tries it.
        auto held = co_await socks5_bind("127.0.0.1:0");
        const std::string taken = "127.0.0.1:" + std::to_string(held.ok() ? (*held).local_endpoint().port() : 0);
        // Port 99999 is above the highest possible one, 65535.
        for (std::string address : {taken, "nonsense"s, "127.0.0.1:99999"s}) {
          auto a = co_await socks5_bind(address);
          got.emplace_back(address, a.ok() ? "bound" : a.error().report());
        }
      },
      asio::detached);
  io.run();
  // Three addresses that work and three that do not; the checks below index up to 5.
  ASSERT_EQ(got.size(), 6u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(got[i].second, "bound") << got[i].first;
  EXPECT_EQ(got[3].second, "SOCKS5 代理綁不了 " + got[3].first + "：Address already in use");
  for (size_t i = 4; i < 6; ++i) {
    // rfind with position 0 can only match at the start, so this compares the beginning and leaves
    // the reason open.
    EXPECT_EQ(got[i].second.rfind("SOCKS5 代理綁不了 " + got[i].first + "：", 0), 0u) << got[i].second;
  }
  EXPECT_EQ(socks5_start_line("127.0.0.1:1080"),
            "SOCKS5 代理：127.0.0.1:1080（例：curl --socks5-hostname 127.0.0.1:1080 http://<節點名稱>:<埠>/）\n");
}

}  // namespace
}  // namespace pemvo::vpn_node
