/*
 * Builds the surroundings in which a tunnel session is tested. A test makes a Pool, starts the
 * echo services and helper processes it needs, and passes the server's port through
 * session_config() to start_session(), whose future yields the session's Status. Session and echo
 * coroutines run on the Pool's contexts, so the Pool has to outlive those futures. The first
 * certs() call also changes the environment of the whole process; start_tunnel_server() makes that
 * call when it is given no certificate.
 */
#include "tunnel_harness.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <cstdlib>

namespace pemvo::tunnel::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;

const Certs& certs() {
  // A static object rather than a leaked one, so its folder of keys is
  // removed when the test program ends.
  static Certs made;
  // Initialized once even when several threads call at the same time. If the lambda throws, the
  // next call runs it again.
  static const bool filled = [] {
    auto pki = test_support::TestPki::create(made.dir.path());
    if (!pki.ok()) throw std::runtime_error(pki.error().report());
    made.good = *pki->issue("good", {"DNS:localhost", "IP:127.0.0.1", "IP:::1"});
    made.other = *pki->issue("other", {"DNS:other.test"});
    made.self = *pki->self_signed("self", {"DNS:localhost", "IP:127.0.0.1", "IP:::1"});
    // OpenSSL looks at both variables when it loads its default verify paths, so certs() has to
    // run before a client does that. Setting the folder too keeps the system's own store out of
    // the tests.
    setenv("SSL_CERT_FILE", pki->ca_file().c_str(), 1);
    setenv("SSL_CERT_DIR", made.dir.path().c_str(), 1);
    return true;
  }();
  (void)filled;
  return made;
}

// The guards keep run() from returning while a context has no work yet.
Pool::Pool() : guard_(asio::make_work_guard(ctx_)), second_guard_(asio::make_work_guard(second_)) {
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this](const base::CancelToken&) { ctx_.run(); });
  mark_one_thread(second_);
  threads_.emplace_back([this](const base::CancelToken&) { second_.run(); });
}

// The thread bodies ignore their CancelToken, so only stop() makes run() return while accepts and
// receives are still pending; it must come before the joins. Tasks are dropped after the last
// join, when no thread can still be running them.
Pool::~Pool() {
  guard_.reset();
  second_guard_.reset();
  ctx_.stop();
  second_.stop();
  for (auto& t : threads_) t.stop_and_join();
  ctx_.drop_tasks();
  second_.drop_tasks();
}

std::unique_ptr<FixtureProcess> start_tunnel_server(std::vector<std::string> extra,
                                                   const CertFiles* cert) {
  const CertFiles& c = cert ? *cert : certs().good;
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   std::string(PEMVO_SOURCE_DIR) + "/tests/fixtures/tunnel/server.py",
                                   "--cert", c.cert, "--key", c.key};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // A failed start is recorded as a test failure and gives nullptr, so callers check the pointer
  // before use.
  auto server = FixtureProcess::start(argv);
  EXPECT_TRUE(server.ok()) << server.error().report();
  return server.ok() ? std::move(*server) : nullptr;
}

std::unique_ptr<FixtureProcess> start_relay() {
  auto relay = FixtureProcess::start_rd("relay.py");
  EXPECT_TRUE(relay.ok()) << relay.error().report();
  return relay.ok() ? std::move(*relay) : nullptr;
}

TunnelTiming fast_timing() {
  TunnelTiming t;
  t.connect = 5s;
  t.tls_handshake = 5s;
  t.hello_write = 5s;
  t.first_message = 5s;
  // Twenty ping periods fit into `silence`, so a few late pings on a busy machine do not reach
  // that limit.
  t.ping_period = 100ms;
  t.silence = 2s;
  t.write_stall = 2s;
  t.relay_connect = 5s;
  t.local_connect = 5s;
  return t;
}

SessionConfig session_config(int server_port) {
  SessionConfig c;
  c.server = "127.0.0.1:" + std::to_string(server_port);
  c.token = "tk";
  c.name = "pc";
  return c;
}

std::future<base::Status> start_session(Pool& pool, SessionConfig config, base::CancelToken token,
                                        TunnelTiming timing) {
  // A future from std::async waits in its destructor, so a test must cancel `token` or otherwise
  // end the session before letting the future go.
  return std::async(std::launch::async, [&pool, config = std::move(config), token, timing] {
    return run_tunnel_session(OrderExecutors{pool.executor(), pool.second_executor()}, config, token,
                              "0123456789abcdef", timing);
  });
}

namespace {

asio::awaitable<void> echo_connection(tcp::socket s) {
  char buf[65536];
  for (;;) {
    // as_tuple hands errors back as values, so a dropped connection ends the loop instead of
    // throwing.
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) break;
    auto [wec, m] = co_await asio::async_write(s, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
    if (wec) break;
  }
  boost::system::error_code ignored;
  // Sends the end of the stream after the last echoed byte. The error is ignored because the peer
  // may be gone already.
  s.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor) {
  for (;;) {
    auto [ec, s] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Each connection gets its own coroutine, so a slow one does not hold up the next accept.
    asio::co_spawn(acceptor->get_executor(), echo_connection(std::move(s)), asio::detached);
  }
}

asio::awaitable<void> udp_echo(std::shared_ptr<udp::socket> s) {
  // Larger than the biggest UDP payload, so no datagram is cut.
  std::vector<char> buf(70000);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await s->async_receive_from(asio::buffer(buf), from,
                                                  asio::as_tuple(asio::use_awaitable));
    // Only the cancelled receive ends the service; after another error it goes on receiving.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    co_await s->async_send_to(asio::buffer(buf.data(), n), from, asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

int start_tcp_echo(Pool& pool) {
  // Port 0 lets the kernel choose. The constructor already listens, so a client may connect before
  // accept_loop() first runs.
  auto acceptor = std::make_shared<tcp::acceptor>(
      pool.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const int port = acceptor->local_endpoint().port();
  asio::co_spawn(pool.context(), accept_loop(acceptor), asio::detached);
  return port;
}

int start_udp_echo(Pool& pool) {
  auto s = std::make_shared<udp::socket>(pool.context(),
                                         udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const int port = s->local_endpoint().port();
  asio::co_spawn(pool.context(), udp_echo(s), asio::detached);
  return port;
}

// The increment is what lifts HTTP/2's initial connection window to 4 MiB: 65535 + 4128769 =
// 4194304.
void expect_agent_h2_settings(const std::string& verbose) {
  for (const char* line : {"[SETTINGS_MAX_CONCURRENT_STREAMS(0x03):1024]",
                           "[SETTINGS_INITIAL_WINDOW_SIZE(0x04):1048576]",
                           "[SETTINGS_MAX_FRAME_SIZE(0x05):16384]",
                           "[SETTINGS_MAX_HEADER_LIST_SIZE(0x06):16384]",
                           "(window_size_increment=4128769)"}) {
    EXPECT_NE(verbose.find(line), std::string::npos) << line << "\n" << verbose;
  }
}

int closed_tcp_port() {
  asio::io_context ctx;
  // Bound only to learn a free port; the acceptor closes on return, so later connects are refused.
  tcp::acceptor a(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

}  // namespace pemvo::tunnel::testing
