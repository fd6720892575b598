// The "h1" ingress against a Python origin (tests/fixtures/tunnel/origin.py)
// that describes every request it gets, with a Beast client as the visitor.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/thread.h"
#include "tunnel/ingress.h"
#include "tunnel/orders.h"
#include "tunnel/origin.h"
#include "tunnel/session.h"
#include "tunnel/worker_context.h"
#include "test_support/process.h"
#include "tunnel_harness.h"

namespace pemvo::tunnel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::FixtureProcess;

// The pool's idle watch notices an origin's close by itself; waits for
// `key` to have `want` live idle connections.
bool idle_becomes(const OriginPool& pool, const OriginKey& key, size_t want) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (pool.idle_count(key) != want) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::unique_ptr<FixtureProcess> start_origin(std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   std::string(PEMVO_SOURCE_DIR) + "/tests/fixtures/tunnel/origin.py"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto origin = FixtureProcess::start(argv);
  EXPECT_TRUE(origin.ok()) << origin.error().report();
  return origin.ok() ? std::move(*origin) : nullptr;
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, IngressContext ctx,
                                  std::optional<Attribution> fixed) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto strand = asio::make_strand(acceptor->get_executor());
    if (fixed) {
      asio::co_spawn(strand, serve_h1(std::move(socket), ctx, *fixed), asio::detached);
    } else {
      asio::co_spawn(strand, serve_h2(std::move(socket), ctx), asio::detached);
    }
  }
}

// The ingress serving every connection to `port` as one "h1" relay
// connection of route 3 from visitor 203.0.113.7.
class IngressH1 : public ::testing::Test {
 protected:
  void SetUp() override {
    acceptor_ = std::make_shared<tcp::acceptor>(pool_.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor_->local_endpoint().port();
  }
  void TearDown() override {
    asio::post(acceptor_->get_executor(), [a = acceptor_] { a->close(); });
  }
  // "h1" with route 3 from 203.0.113.7, or "h2" (h1 = false).
  void serve(TunnelTiming timing = testing::fast_timing(), bool h1 = true) {
    timing.origin_connect = 2s;
    timing.origin_tls_handshake = 500ms;
    asio::co_spawn(pool_.executor(),
                   accept_loop(acceptor_, IngressContext{tables_, timing, {}},
                               h1 ? std::optional<Attribution>(Attribution{3, "203.0.113.7"}) : std::nullopt),
                   asio::detached);
  }
  void set_rule(std::string service, RouteOptions origin = {}, std::vector<std::string> allow = {}) {
    tables_->replace({HttpRule{.id = 3, .name = "blog", .path = "/", .service = std::move(service),
                               .origin = std::move(origin)}},
                     allow);
  }

  testing::Pool pool_;
  std::shared_ptr<RuleTables> tables_ = new_rule_tables(nullptr);
  std::shared_ptr<tcp::acceptor> acceptor_;
  int port_ = 0;
};

struct Visitor {
  explicit Visitor(int port) {
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
  }
  // The far end of a connection that `listener` accepts (a relay's view).
  Visitor(int, tcp::acceptor& listener) { listener.accept(socket); }
  http::response<http::string_body> get(const std::string& target, http::fields extra = {}) {
    http::request<http::string_body> req(http::verb::get, target, 11);
    req.set(http::field::host, "a.example");
    for (const auto& f : extra) req.insert(f.name_string(), f.value());
    return send(req);
  }
  http::response<http::string_body> send(http::request<http::string_body>& req) {
    req.prepare_payload();
    http::write(socket, req);
    return read();
  }
  http::response<http::string_body> read() {
    http::response_parser<http::string_body> p;
    p.body_limit(boost::none);
    http::read(socket, buffer, p);
    return p.release();
  }
  asio::io_context io;
  tcp::socket socket{io};
  beast::flat_buffer buffer;
};

json described(const http::response<http::string_body>& res) { return json::parse(res.body()); }

std::optional<std::string> seen(const json& desc, std::string_view name) {
  for (const auto& h : desc["headers"]) {
    std::string n = h[0];
    std::transform(n.begin(), n.end(), n.begin(), ::tolower);
    if (n == name) return h[1].get<std::string>();
  }
  return std::nullopt;
}

TEST_F(IngressH1, ForwardsWithRewrittenHeadersAndReusesTheOriginConnection) {
  auto origin = start_origin();
  ASSERT_TRUE(origin);
  set_rule("127.0.0.1:" + std::to_string(int(origin->ready()["port"])));
  serve();
  Visitor v(port_);

  http::fields extra;
  extra.insert("Connection", "keep-alive, X-Trace");
  extra.insert("X-Trace", "1");
  extra.insert("X-Pemvo-Route", "5");
  extra.insert("X-Forwarded-For", "198.51.100.1");
  auto res = v.get("/app/page?x=1", extra);
  ASSERT_EQ(res.result_int(), 200u);
  json d = described(res);
  EXPECT_EQ(d["target"], "/app/page?x=1");
  EXPECT_EQ(d["version"], "HTTP/1.1");
  EXPECT_EQ(seen(d, "x-trace"), std::nullopt);
  EXPECT_EQ(seen(d, "connection"), std::nullopt);
  EXPECT_EQ(seen(d, "x-pemvo-route"), std::nullopt);
  EXPECT_EQ(seen(d, "x-forwarded-for"), "198.51.100.1, 203.0.113.7");
  EXPECT_EQ(seen(d, "x-real-ip"), "203.0.113.7");
  EXPECT_EQ(seen(d, "x-forwarded-proto"), "https");
  EXPECT_EQ(seen(d, "x-forwarded-host"), "a.example");
  const int first_conn = d["conn"];

  // The next request on another visitor connection takes the idle one.
  Visitor w(port_);
  EXPECT_EQ(described(w.get("/again"))["conn"], first_conn);

  // The origin closes its idle connection: the next request goes out on a
  // new one, with no 502.
  ASSERT_TRUE(origin->command({{"cmd", "close_idle"}}));
  const OriginKey key = origin_key(*tables_->allowed_rule(3));
  ASSERT_TRUE(idle_becomes(tables_->origin_pool(), key, 0));
  auto third = v.get("/third");
  ASSERT_EQ(third.result_int(), 200u) << third.body();
  EXPECT_NE(described(third)["conn"], first_conn);

  // An answer that ends keep-alive leaves its connection out of the pool.
  EXPECT_EQ(v.get("/close").result_int(), 200u);
  EXPECT_EQ(tables_->origin_pool().idle_count(key), 0u);
}

// A kept-alive connection meets every replacement of the rules at its next
// request.
TEST_F(IngressH1, EachRequestOfAConnectionFollowsTheRulesAsTheyStand) {
  auto origin = start_origin();
  ASSERT_TRUE(origin);
  const std::string service = "127.0.0.1:" + std::to_string(int(origin->ready()["port"]));
  set_rule(service);
  serve();
  Visitor v(port_);
  auto first = v.get("/one");
  ASSERT_EQ(first.result_int(), 200u);
  EXPECT_EQ(seen(described(first), "host"), "a.example");

  tables_->replace({}, {});
  auto none = v.get("/two");
  EXPECT_EQ(none.result_int(), 502u);
  EXPECT_EQ(none.body(), "pemvo：agent 還沒收到這條規則，請稍候再試\n");

  set_rule(service, RouteOptions{.origin_https = false, .no_tls_verify = false, .host_header = "origin.local",
                                 .origin_server_name = ""});
  auto again = v.get("/three");
  ASSERT_EQ(again.result_int(), 200u);
  EXPECT_EQ(seen(described(again), "host"), "origin.local");
}

TEST_F(IngressH1, AbsoluteTargetGivesHostAndHeadIsAnsweredWithoutBody) {
  auto origin = start_origin();
  ASSERT_TRUE(origin);
  set_rule("127.0.0.1:" + std::to_string(int(origin->ready()["port"])),
           RouteOptions{.origin_https = false, .no_tls_verify = false, .host_header = "origin.local",
                        .origin_server_name = ""});
  serve();
  Visitor v(port_);
  http::request<http::string_body> req(http::verb::get, "http://192.0.2.10/x", 11);
  json d = described(v.send(req));
  EXPECT_EQ(d["target"], "/x");
  EXPECT_EQ(seen(d, "host"), "origin.local");
  EXPECT_EQ(seen(d, "x-forwarded-host"), "192.0.2.10");

  http::request<http::string_body> head(http::verb::head, "/h", 11);
  head.set(http::field::host, "a");
  http::write(v.socket, head);
  http::response_parser<http::empty_body> p;
  p.skip(true);
  http::read(v.socket, v.buffer, p);
  EXPECT_EQ(p.get().result_int(), 200u);
  EXPECT_EQ(described(v.get("/after-head"))["method"], "GET");  // the stream stayed in step
}

TEST_F(IngressH1, AgentAnswers502) {
  base::log::Capture capture("warn");
  serve();
  {
    Visitor v(port_);
    auto res = v.get("/");
    EXPECT_EQ(res.result_int(), 502u);
    EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(res.body(), "pemvo：agent 還沒收到這條規則，請稍候再試\n");
  }
  set_rule("127.0.0.1:22", {}, {"127.0.0.1:80"});
  EXPECT_EQ(Visitor(port_).get("/").body(), "pemvo：這台 agent 不允許連到 127.0.0.1:22（allow_targets）\n");

  set_rule("127.0.0.1:" + std::to_string(testing::closed_tcp_port()));
  base::log::Capture warnings("warn");
  Visitor v(port_);
  auto res = v.get("/");
  EXPECT_EQ(res.result_int(), 502u);
  EXPECT_EQ(res.body(), "pemvo：暫時連不到「blog」的服務（502）\n");
  // The connection stays usable after the agent's own answer.
  EXPECT_EQ(v.get("/").result_int(), 502u);
  ASSERT_EQ(warnings.lines().size(), 2u);
  EXPECT_TRUE(warnings.contains("連不到服務 rule=blog service=127.0.0.1:"));
}

TEST_F(IngressH1, HeaderLimitAndAmbiguousFraming) {
  auto origin = start_origin();
  ASSERT_TRUE(origin);
  set_rule("127.0.0.1:" + std::to_string(int(origin->ready()["port"])));
  serve();
  const auto request_of = [](size_t total) {
    std::string head = "GET / HTTP/1.1\r\nHost: a\r\nX-Pad: ";
    const size_t tail = 4;  // "\r\n\r\n"
    head += std::string(total - head.size() - tail, 'p');
    head += "\r\n\r\n";
    return head;
  };
  for (const auto& [size, status] : {std::pair{kHeaderLimit, 200u}, std::pair{kHeaderLimit + 1, 431u}}) {
    Visitor v(port_);
    asio::write(v.socket, asio::buffer(request_of(size)));
    EXPECT_EQ(v.read().result_int(), status) << size;
  }
  // Refused by the HTTP parser or by the agent's own check: the same
  // answer, and the connection ends.
  for (const std::string framing :
       {"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n",
        "Content-Length: 3\r\nContent-Length: 4\r\n", "Content-Length: 3\r\nContent-Length: 3\r\n",
        "Transfer-Encoding: chunked, identity\r\n", "Transfer-Encoding: gzip\r\n"}) {
    Visitor v(port_);
    asio::write(v.socket, asio::buffer("POST / HTTP/1.1\r\nHost: a\r\n" + framing + "\r\nabc"));
    boost::system::error_code ec;
    http::response<http::string_body> res;
    http::read(v.socket, v.buffer, res, ec);
    ASSERT_FALSE(ec) << framing << ec.message();
    EXPECT_EQ(res.result_int(), 400u) << framing;
    EXPECT_EQ(res.body(), "pemvo：請求的長度不明確\n") << framing;
    EXPECT_FALSE(res.keep_alive()) << framing;
  }
}

TEST_F(IngressH1, RequestHeadLimitRunsFromEachWaitForAHead) {
  auto origin = start_origin();
  ASSERT_TRUE(origin);
  set_rule("127.0.0.1:" + std::to_string(int(origin->ready()["port"])));
  TunnelTiming timing = testing::fast_timing();
  timing.request_header = 1500ms;
  serve(timing);
  // A head left unfinished, and a connection left idle after an answer,
  // are closed once the limit has passed (watched at the end).
  Visitor unfinished(port_);
  asio::write(unfinished.socket, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: a\r\n")));
  Visitor idle(port_);
  EXPECT_EQ(idle.get("/").result_int(), 200u);
  // Requests each well within the limit, together well past it.
  {
    Visitor v(port_);
    for (int i = 0; i < 5; ++i) {
      if (i != 0) std::this_thread::sleep_for(550ms);
      EXPECT_EQ(v.get("/" + std::to_string(i)).result_int(), 200u) << i;
    }
  }
  for (Visitor* v : {&unfinished, &idle}) {
    char byte;
    boost::system::error_code ec;
    v->socket.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof) << (v == &idle ? "idle" : "unfinished");
  }
}

TEST_F(IngressH1, Http10VisitorsGetTheirOwnFraming) {
  auto origin = start_origin();
  ASSERT_TRUE(origin);
  set_rule("127.0.0.1:" + std::to_string(int(origin->ready()["port"])));
  serve();
  // Asked to keep the connection: told so, and it carries a second request.
  {
    Visitor v(port_);
    for (int i = 0; i < 2; ++i) {
      asio::write(v.socket, asio::buffer(std::string(
          "GET /length?n=10 HTTP/1.0\r\nHost: a\r\nConnection: keep-alive\r\n\r\n")));
      auto res = v.read();
      EXPECT_EQ(res.version(), 10u);
      EXPECT_EQ(res[http::field::connection], "keep-alive") << i;
      EXPECT_EQ(res.body(), std::string(10, 'x')) << i;
    }
  }
  // A body of unknown length cannot be chunked for an HTTP/1.0 visitor: it
  // ends with the connection.
  Visitor v(port_);
  asio::write(v.socket, asio::buffer(std::string(
      "GET /bytes?n=100000 HTTP/1.0\r\nHost: a\r\nConnection: keep-alive\r\n\r\n")));
  std::string raw;
  boost::system::error_code ec;
  asio::read(v.socket, asio::dynamic_buffer(raw), ec);
  EXPECT_EQ(ec, asio::error::eof);
  const size_t body_at = raw.find("\r\n\r\n");
  ASSERT_NE(body_at, std::string::npos);
  const std::string head = raw.substr(0, body_at);
  EXPECT_TRUE(head.starts_with("HTTP/1.0 200 ")) << head;
  EXPECT_EQ(head.find("ransfer-"), std::string::npos) << head;
  EXPECT_EQ(head.find("keep-alive"), std::string::npos) << head;
  EXPECT_EQ(raw.substr(body_at + 4), std::string(100000, 'x'));
}

TEST_F(IngressH1, BodiesStreamBothWays) {
  auto origin = start_origin();
  ASSERT_TRUE(origin);
  set_rule("127.0.0.1:" + std::to_string(int(origin->ready()["port"])));
  serve();
  Visitor v(port_);
  constexpr size_t kSize = 2 * 1024 * 1024 + 5;  // past a stream window
  for (const char* path : {"/bytes", "/length"}) {  // chunked, and of a told length
    auto down = v.get(std::string(path) + "?n=" + std::to_string(kSize));
    EXPECT_EQ(down.body().size(), kSize) << path;
  }
  {
    // An answer that ends short of its length ends the visitor's connection
    // before its announced end.
    Visitor cut(port_);
    http::request<http::empty_body> req(http::verb::get, "/cut?n=" + std::to_string(kSize), 11);
    req.set(http::field::host, "a");
    http::write(cut.socket, req);
    http::response_parser<http::string_body> p;
    p.body_limit(boost::none);
    boost::system::error_code ec;
    http::read(cut.socket, cut.buffer, p, ec);
    EXPECT_EQ(ec, http::error::partial_message);
    EXPECT_EQ(p.get().body().size(), kSize / 2);
  }

  http::request<http::string_body> up(http::verb::post, "/up", 11);
  up.set(http::field::host, "a");
  up.body() = std::string(kSize, 'u');
  EXPECT_EQ(described(v.send(up))["body"], kSize);

  // A visitor that waits for "100 Continue" gets it from the agent; the
  // origin's own interim answer goes no further.
  asio::write(v.socket, asio::buffer(std::string(
      "POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n")));
  {
    http::response_parser<http::empty_body> interim;
    http::read_header(v.socket, v.buffer, interim);
    EXPECT_EQ(interim.get().result_int(), 100u);
  }
  asio::write(v.socket, asio::buffer(std::string("hello")));
  auto continued = v.read();
  EXPECT_EQ(continued.result_int(), 200u);
  EXPECT_EQ(described(continued)["body"], 5);

  // A body of unknown length is chunked again towards the origin.
  http::request<http::string_body> chunked(http::verb::post, "/up", 11);
  chunked.set(http::field::host, "a");
  chunked.chunked(true);
  chunked.body() = std::string(100000, 'c');
  http::write(v.socket, chunked);
  json d = described(v.read());
  EXPECT_EQ(d["body"], 100000);
  EXPECT_EQ(d["chunked"], true);
}

TEST_F(IngressH1, UpgradeJoinsVisitorAndOrigin) {
  base::log::Capture capture("debug");
  const auto& certs = testing::certs();
  serve();
  // Over TLS the half-close goes to the origin as close_notify, and the
  // origin's answer still comes back after it.
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    auto origin = tls ? start_origin({"--tls", certs.self.cert, certs.self.key}) : start_origin();
    ASSERT_TRUE(origin);
    set_rule("127.0.0.1:" + std::to_string(int(origin->ready()["port"])),
             RouteOptions{.origin_https = tls, .no_tls_verify = true, .host_header = "",
                          .origin_server_name = ""});
    Visitor v(port_);
    http::request<http::string_body> req(http::verb::get, "/ws", 11);
    req.set(http::field::host, "a");
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::upgrade, "websocket");
    http::write(v.socket, req);
    http::response_parser<http::empty_body> p;
    p.skip(true);
    http::read_header(v.socket, v.buffer, p);
    ASSERT_EQ(p.get().result_int(), 101u);
    EXPECT_EQ(p.get()[http::field::upgrade], "websocket");
    EXPECT_EQ(p.get()[http::field::connection], "upgrade");

    // Bytes the origin sent with its 101 come first.
    std::string got(beast::buffers_to_string(v.buffer.data()));
    v.buffer.consume(v.buffer.size());
    while (got.size() < 5) {
      char c[64];
      got.append(c, v.socket.read_some(asio::buffer(c)));
    }
    EXPECT_EQ(got, "early");
    asio::write(v.socket, asio::buffer(std::string("ping")));
    std::string echo(4, '\0');
    asio::read(v.socket, asio::buffer(echo));
    EXPECT_EQ(echo, "ping");

    // A half-close passes; the origin answers and closes its side.
    v.socket.shutdown(tcp::socket::shutdown_send);
    std::string rest;
    boost::system::error_code ec;
    asio::read(v.socket, asio::dynamic_buffer(rest), ec);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(rest, "bye");
  }
}

TEST_F(IngressH1, TlsOrigins) {
  const auto& certs = testing::certs();
  auto origin = start_origin({"--tls", certs.self.cert, certs.self.key});
  ASSERT_TRUE(origin);
  const std::string service = "127.0.0.1:" + std::to_string(int(origin->ready()["port"]));
  serve();
  set_rule(service, RouteOptions{.origin_https = true, .no_tls_verify = true, .host_header = "",
                                 .origin_server_name = ""});
  Visitor v(port_);
  const auto first = v.get("/");
  ASSERT_EQ(first.result_int(), 200u);
  // The pooled TLS connection takes the next requests, its reads queued
  // behind the idle watch's wait that stays outstanding once it is taken.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(described(v.get("/"))["conn"], described(first)["conn"]) << i;

  base::log::Capture warnings("warn");
  set_rule(service, RouteOptions{.origin_https = true, .no_tls_verify = false, .host_header = "",
                                 .origin_server_name = ""});
  EXPECT_EQ(Visitor(port_).get("/").result_int(), 502u);
  EXPECT_TRUE(warnings.contains("certificate verify failed")) << warnings.text();
}

TEST_F(IngressH1, TlsHandshakeNeverAnsweredOrCutShort) {
  // A listener that accepts and says nothing, and one that closes at once.
  asio::io_context io;
  tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::acceptor closing(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  serve();
  const RouteOptions tls{.origin_https = true, .no_tls_verify = true, .host_header = "",
                         .origin_server_name = ""};
  const struct {
    tcp::acceptor* listener;
    std::string error;
  } cases[] = {
      {&silent, "和 127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + " 的 TLS 握手逾時"},
      {&closing, "tls handshake eof"},
  };
  for (const auto& c : cases) {
    base::log::Capture warnings("warn");
    set_rule("127.0.0.1:" + std::to_string(c.listener->local_endpoint().port()), tls);
    Visitor v(port_);
    http::request<http::string_body> req(http::verb::get, "/", 11);
    req.set(http::field::host, "a");
    req.prepare_payload();
    http::write(v.socket, req);
    tcp::socket accepted(io);
    c.listener->accept(accepted);
    if (c.listener == &closing) {
      // The whole ClientHello read, so that the close is an orderly one.
      uint8_t head[5];
      asio::read(accepted, asio::buffer(head));
      std::vector<uint8_t> hello((size_t{head[3]} << 8) | head[4]);
      asio::read(accepted, asio::buffer(hello));
      accepted.close();
    }
    EXPECT_EQ(v.read().result_int(), 502u);
    EXPECT_TRUE(warnings.contains("error=" + c.error)) << warnings.text();
  }
}

TEST_F(IngressH1, DeadPooledConnectionAndARefusingOriginGiveOne502) {
  auto origin = start_origin();
  ASSERT_TRUE(origin);
  set_rule("127.0.0.1:" + std::to_string(int(origin->ready()["port"])));
  serve();
  Visitor v(port_);
  EXPECT_EQ(v.get("/").result_int(), 200u);
  const OriginKey key = origin_key(*tables_->allowed_rule(3));
  EXPECT_EQ(tables_->origin_pool().idle_count(key), 1u);

  // The origin goes away: its idle connection ends and nothing listens.
  origin.reset();
  ASSERT_TRUE(idle_becomes(tables_->origin_pool(), key, 0));
  base::log::Capture warnings("warn");
  auto res = v.get("/");
  EXPECT_EQ(res.result_int(), 502u);
  EXPECT_EQ(res.body(), "pemvo：暫時連不到「blog」的服務（502）\n");
  EXPECT_EQ(warnings.lines().size(), 1u) << warnings.text();
  EXPECT_TRUE(warnings.contains("Connection refused")) << warnings.text();
  EXPECT_EQ(tables_->origin_pool().idle_count(key), 0u);
}

TEST_F(IngressH1, H1OrderServesTheRelayWithTheOrdersAttribution) {
  auto origin = start_origin();
  ASSERT_TRUE(origin);
  tables_->replace({HttpRule{.id = 9, .name = "web", .path = "", .service = "127.0.0.1:" +
                             std::to_string(int(origin->ready()["port"])), .origin = {}}}, {});
  asio::io_context io;
  tcp::acceptor relay(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto [tx, rx] = base::channel<AgentMsg>(64);
  auto endpoint = std::make_shared<RelayEndpoint>(
      RelayEndpoint{"127.0.0.1", relay.local_endpoint().port(), "k"});
  OrderContext ctx{std::move(tx), endpoint, tables_, testing::fast_timing(), {}, {}};
  Open order{.uuid = "u1", .proxy = "p", .visitor = "198.51.100.4:55000", .local = "", .mode = "h1",
             .route = 9};
  auto done = asio::co_spawn(asio::make_strand(pool_.executor()), run_open_order(order, ctx),
                             asio::use_future);

  Visitor v(0, relay);
  std::vector<uint8_t> announcement(relay_announcement("u1", "k").size());
  asio::read(v.socket, asio::buffer(announcement));
  EXPECT_EQ(announcement, relay_announcement("u1", "k"));
  http::fields extra;
  extra.insert("x-pemvo-route", "5");  // the order's route counts, not the header
  json d = described(v.get("/", extra));
  EXPECT_EQ(seen(d, "x-real-ip"), "198.51.100.4");
  EXPECT_EQ(seen(d, "x-pemvo-route"), std::nullopt);

  // The visitor leaving between requests ends the order quietly.
  v.socket.shutdown(tcp::socket::shutdown_send);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(rx.try_receive());
}

// Two io_contexts made for one thread each, as the agent runs its orders:
// connections alternate between them and share one pool.
class OneThreadContexts {
 public:
  OneThreadContexts() {
    for (auto* ctx : {&a, &b}) {
      mark_one_thread(*ctx);
      guards_.emplace_back(asio::make_work_guard(*ctx));
      threads_.emplace_back([ctx](const base::CancelToken&) { ctx->run(); });
    }
  }
  ~OneThreadContexts() {
    guards_.clear();
    for (auto& t : threads_) t.stop_and_join();
    a.drop_tasks();
    b.drop_tasks();
  }

  WorkerContext a{1}, b{1};

 private:
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<base::OwnedThread> threads_;
};

TEST_F(IngressH1, OneThreadContextsServeAndShareTheOriginConnection) {
  auto origin = start_origin();
  ASSERT_TRUE(origin);
  set_rule("127.0.0.1:" + std::to_string(int(origin->ready()["port"])));
  const OriginKey key = origin_key(*tables_->allowed_rule(3));
  {
    OneThreadContexts contexts;
    tcp::acceptor relays(contexts.a, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const int port = relays.local_endpoint().port();
    // Each order's relay socket on its own strand of one of them, in turn.
    auto serve_one = [&](asio::io_context& ctx) {
      const asio::any_io_executor strand = asio::make_strand(ctx.get_executor());
      tcp::socket relay(strand);
      relays.accept(relay);
      asio::co_spawn(strand, serve_h1(std::move(relay), IngressContext{tables_, testing::fast_timing(), {}},
                                      Attribution{3, "203.0.113.7"}),
                     asio::detached);
    };
    Visitor v(port);
    serve_one(contexts.a);
    Visitor w(port);
    serve_one(contexts.b);

    const int first_conn = described(v.get("/one"))["conn"];
    // The other context takes the same origin connection, and gives it back.
    EXPECT_EQ(described(w.get("/two"))["conn"], first_conn);
    http::request<http::string_body> post(http::verb::post, "/three", 11);
    post.set(http::field::host, "a.example");
    post.body() = std::string(100000, 'p');
    json d = described(v.send(post));
    EXPECT_EQ(d["conn"], first_conn);
    EXPECT_EQ(d["body"], 100000);
    EXPECT_EQ(tables_->origin_pool().idle_count(key), 1u);

    // The idle watch sees the origin's close wherever the connection is.
    ASSERT_TRUE(origin->command({{"cmd", "close_idle"}}));
    ASSERT_TRUE(idle_becomes(tables_->origin_pool(), key, 0));
    auto fresh = w.get("/four");
    ASSERT_EQ(fresh.result_int(), 200u) << fresh.body();
    EXPECT_NE(described(fresh)["conn"], first_conn);
    EXPECT_EQ(described(v.get("/five"))["conn"], described(fresh)["conn"]);
    // Pooled sockets of these contexts go before the contexts do.
    tables_->replace({}, {});
  }
}

// ---- "h2" ------------------------------------------------------------------------

test_support::CommandOutput run(std::vector<std::string> argv) {
  auto out = test_support::run_command(argv);
  EXPECT_TRUE(out.ok()) << out.error().message();
  return out.ok() ? *out : test_support::CommandOutput{};
}

TEST_F(IngressH1, H2StreamsCarryTheirOwnAttribution) {
  auto origin = start_origin();
  ASSERT_TRUE(origin);
  set_rule("127.0.0.1:" + std::to_string(int(origin->ready()["port"])));
  serve(testing::fast_timing(), false);
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/a/b?c=1";
  const auto curl = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv = {"curl", "-s", "--http2-prior-knowledge", url};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run(argv).out;
  };
  json d = json::parse(curl({"-H", "x-pemvo-route: +3", "-H", "x-pemvo-visitor: [2001:db8::1]:443",
                             "-H", "cookie: a=1", "-H", "cookie: b=2"}));
  EXPECT_EQ(d["target"], "/a/b?c=1");
  EXPECT_EQ(d["version"], "HTTP/1.1");
  EXPECT_EQ(seen(d, "host"), "127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(seen(d, "x-forwarded-for"), "2001:db8::1");
  EXPECT_EQ(seen(d, "cookie"), "a=1; b=2");
  EXPECT_EQ(seen(d, "x-pemvo-route"), std::nullopt);
  d = json::parse(curl({"-H", "x-pemvo-route: 3", "-H", "x-pemvo-visitor: 198.51.100.4:1"}));
  EXPECT_EQ(seen(d, "x-real-ip"), "198.51.100.4");
  for (const char* route : {"42abc", "+", "0x3"}) {
    EXPECT_EQ(curl({"-H", std::string("x-pemvo-route: ") + route}),
              "pemvo：agent 還沒收到這條規則，請稍候再試\n")
        << route;
  }
}

TEST_F(IngressH1, H2SettingsAndBodies) {
  if (!test_support::have_program("nghttp")) GTEST_SKIP() << "nghttp is not installed";
  auto origin = start_origin();
  ASSERT_TRUE(origin);
  set_rule("127.0.0.1:" + std::to_string(int(origin->ready()["port"])));
  serve(testing::fast_timing(), false);
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  const std::string verbose = run({"nghttp", "-v", "-H", "x-pemvo-route: 3", base + "/"}).out;
  testing::expect_agent_h2_settings(verbose);

  constexpr size_t kSize = 2 * 1024 * 1024 + 5;  // past a stream window
  // Chunked, of a told length, and one ending short of it (the stream is
  // reset; bytes still queued for it go with the reset).
  for (const char* path : {"/bytes", "/length", "/cut"}) {
    const auto size = run({"curl", "-s", "--http2-prior-knowledge", "-o", "/dev/null", "-w",
                           "%{size_download}", "-H", "x-pemvo-route: 3",
                           base + path + "?n=" + std::to_string(kSize)});
    if (std::string_view(path) == "/cut") {
      EXPECT_NE(size.exit_code, 0);
      EXPECT_LE(std::stoul(size.out), kSize / 2);
    } else {
      EXPECT_EQ(size.out, std::to_string(kSize)) << path;
    }
  }

  test_support::TempDir dir;
  const std::string file = dir.path().string() + "/up";
  {
    std::ofstream f(file, std::ios::binary);
    f << std::string(kSize, 'u');
  }
  for (const char* framing : {"content-length", "chunked"}) {
    std::vector<std::string> argv = {"curl", "-s", "--http2-prior-knowledge", "-H", "x-pemvo-route: 3",
                                     "--data-binary", "@" + file, base + "/up"};
    // Without a length the body reaches the origin chunked.
    if (std::string_view(framing) == "chunked") argv.insert(argv.end(), {"-H", "content-length:"});
    json d = json::parse(run(argv).out);
    EXPECT_EQ(d["body"], kSize) << framing;
  }
}

TEST_F(IngressH1, H2HeaderListLimitAndUnansweredPing) {
  auto origin = start_origin();
  ASSERT_TRUE(origin);
  set_rule("127.0.0.1:" + std::to_string(int(origin->ready()["port"])));
  TunnelTiming timing = testing::fast_timing();
  timing.h2_ping_idle = 200ms;
  timing.h2_ping_ack = 300ms;
  serve(timing, false);
  const std::string script = std::string(PEMVO_SOURCE_DIR) + "/tests/fixtures/tunnel/h2_client.py";
  const std::string port = std::to_string(port_);

  // Only the stream over the limit is reset.
  json streams = json::parse(run({"/usr/bin/python3", script, "big-headers", port}).out);
  EXPECT_EQ(streams, (json{{"1", "reset"}, {"3", "200"}}));

  json closed = json::parse(run({"/usr/bin/python3", script, "no-ping-ack", port}).out);
  EXPECT_GE(closed["pings"].get<int>(), 1);
  EXPECT_GE(closed["closed_after"].get<double>(), 0.45);
}

// Loopback connections standing in for origin connections; the far ends
// stay here so that the pool's side stays open until the pool closes it.
struct LoopbackOrigins {
  explicit LoopbackOrigins(const asio::any_io_executor& executor)
      : acceptor(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  std::shared_ptr<OriginConnection> connect(const asio::any_io_executor& home) {
    // Connected before `home`'s reactor watches it: a socket registered
    // unconnected reads as hung up, and a reactor on another thread may
    // deliver that after the idle watch has started.
    asio::io_context dialing;
    tcp::socket dialed(dialing);
    dialed.connect(acceptor.local_endpoint());
    far_ends.push_back(acceptor.accept());
    tcp::socket s(home);
    s.assign(tcp::v4(), dialed.release());
    return std::make_shared<OriginConnection>(std::move(s));
  }
  tcp::acceptor acceptor;
  std::vector<tcp::socket> far_ends;
};

TEST(OriginPool, KeepsAtMostThirtyTwoPerOriginAndDropsReplacedOrigins) {
  testing::Pool pool;
  auto tables = new_rule_tables(nullptr);
  LoopbackOrigins origins(pool.executor());
  const auto connection = [&] { return origins.connect(pool.executor()); };
  auto& far_ends = origins.far_ends;
  const HttpRule rule{.id = 1, .name = "a", .path = "", .service = "127.0.0.1:1", .origin = {}};
  tables->replace({rule}, {});
  const OriginKey key = origin_key(rule);
  auto& p = tables->origin_pool();
  std::vector<std::shared_ptr<OriginConnection>> taken;
  for (int i = 0; i < 33; ++i) {
    EXPECT_EQ(p.give_back(key, connection()), i < 32) << i;
  }
  EXPECT_EQ(p.idle_count(key), 32u);

  // Last in, first out; one found closed is dropped on the way.
  auto last = p.take(key);
  p.give_back(key, last);
  far_ends[31].close();
  ASSERT_TRUE(idle_becomes(p, key, 31));
  auto next = p.take(key);
  EXPECT_NE(next, last);
  EXPECT_EQ(p.idle_count(key), 30u);
  next.reset();

  // Another service under the same id is another origin: the old one's
  // idle connections go with the replacement.
  HttpRule moved = rule;
  moved.service = "127.0.0.1:2";
  tables->replace({moved}, {});
  EXPECT_EQ(p.idle_count(key), 0u);
  EXPECT_EQ(p.take(origin_key(moved)), nullptr);
  moved.origin.origin_https = true;
  EXPECT_NE(origin_key(moved), origin_key(rule));
}

TEST(OriginPool, TakesTheNewestConnectionOfTheTakersOwnIoContextFirst) {
  asio::io_context first, second;
  OriginPool p;
  LoopbackOrigins origins(first.get_executor());
  const auto connection = [&](asio::io_context& home) { return origins.connect(home.get_executor()); };
  auto& far_ends = origins.far_ends;
  OriginKey key;
  key.id = 1;
  const auto a1 = connection(first), b1 = connection(second), a2 = connection(first);
  const auto b2 = connection(second);
  for (const auto& c : {a1, b1, a2, b2}) ASSERT_TRUE(p.give_back(key, c));

  const void* first_home = io_home(first.get_executor());
  EXPECT_EQ(p.take(key, first_home), a2);
  EXPECT_EQ(p.take(key, first_home), a1);
  // None left at home: the newest of the others rather than a new one,
  // moved to the taker's context and still the same connection.
  EXPECT_EQ(p.take(key, first_home), b2);
  ASSERT_TRUE(b2->move_to(first.get_executor()));
  EXPECT_EQ(b2->home(), first_home);
  asio::write(far_ends[3], asio::buffer(std::string("ping")));
  std::string got(4, '\0');
  asio::read(b2->socket(), asio::buffer(got));
  EXPECT_EQ(got, "ping");
  EXPECT_EQ(p.take(key), b1);
  EXPECT_EQ(p.take(key, first_home), nullptr);
}

}  // namespace
}  // namespace pemvo::tunnel
