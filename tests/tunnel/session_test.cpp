// The control session against the stand-in tunnel server: set-up failures,
// the hello it sends, the orders it carries out, keep-alive and its limits.
#include "tunnel/session.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>

#include "base/log.h"
#include "net/tls_config.h"
#include "tunnel_harness.h"

namespace pemvo::tunnel {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

class SessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs(); }
  Pool pool;
};

std::string ping_line(int64_t ts) { return R"({"t":"ping","ts":)" + std::to_string(ts) + "}"; }

// The agent's pong for `ts`, as the server saw it.
bool agent_ponged(FixtureProcess& server, int64_t ts) {
  return server
      .wait([ts](const Json& e) {
        return e["ev"] == "agent_msg" && e["msg"]["t"] == "pong" && e["msg"]["ts"] == ts;
      }, 10s)
      .has_value();
}

TEST(ServerHost, Derivation) {
  EXPECT_EQ(server_host("[::1]:7000"), "::1");
  EXPECT_EQ(server_host("10.0.0.1:443"), "10.0.0.1");
  EXPECT_EQ(server_host("tunnel.example"), "tunnel.example");
  EXPECT_EQ(server_host("[[h]]:1"), "h");
}

TEST_F(SessionTest, SetUpFailures) {
  struct Case {
    const char* label;
    Json script;  // the server's answer to hello (null: default hello_ok)
    std::vector<std::string> server_args;
    std::string expected;
    std::function<void(SessionConfig&)> edit = nullptr;
  };
  const std::vector<Case> cases = {
      {"empty token", nullptr, {}, "token 不可為空", [](SessionConfig& c) { c.token.clear(); }},
      {"server without port", nullptr, {}, "invalid socket address",
       [](SessionConfig& c) { c.server = "localhost"; }},
      {"bad port", nullptr, {}, "invalid port value",
       [](SessionConfig& c) { c.server = "127.0.0.1:99999"; }},
      {"no alpn", nullptr, {"--no-alpn"}, "伺服器不接受 pemvo-ctl/1（443 是不是 pemvo？）"},
      {"certificate for another name", nullptr, {}, "certificate verify failed: hostname mismatch",
       [](SessionConfig& c) { c.sni = "other.test"; }},
      {"reject", {{"first", {R"({"t":"reject","reason":"token 錯"})"}}}, {}, "伺服器拒絕：token 錯"},
      {"ping first", {{"first", {ping_line(5)}}}, {}, "預期 hello_ok，收到 Some(Ping { ts: 5 })"},
      {"end of stream first", {{"first", Json::array()}, {"after", "close"}}, {},
       "預期 hello_ok，收到 None"},
      {"no first message", {{"first", Json::array()}}, {}, "deadline has elapsed"},
      {"first line unreadable", {{"first", {R"({"t":"hello_ok"})"}}}, {},
       "missing field `agent_id`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto server = start_tunnel_server(c.server_args);
    ASSERT_TRUE(server);
    if (!c.script.is_null()) {
      Json cmd = c.script;
      cmd["cmd"] = "script";
      ASSERT_TRUE(server->command(cmd));
    }
    SessionConfig config = session_config(server->ready()["port"]);
    if (c.edit) c.edit(config);
    TunnelTiming timing = fast_timing();
    timing.first_message = 1500ms;  // waited out in full by one case only
    auto result = start_session(pool, config, base::CancelToken(), timing).get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), c.expected);
  }
}

TEST_F(SessionTest, HelloPublishResultsAndOrders) {
  base::log::Capture capture("info");
  auto server = start_tunnel_server();
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->command(
      {{"cmd", "script"},
       {"first",
        {R"({"t":"hello_ok","agent_id":-12,"relay_host":"","relay_port":1,"relay_key":"k",)"
         R"("results":[{"name":"web","ok":true,"public":"https://w.example"},)"
         R"({"name":"db","ok":false,"error":"名稱重複"},{"name":"x","ok":true}]})"}}}));
  std::atomic<int> update_checks{0};
  SessionConfig config = session_config(server->ready()["port"]);
  config.auto_update = true;
  config.allow_targets = {"127.0.0.1:*"};
  config.request_update_check = [&] { ++update_checks; };
  base::CancelToken token;
  // Silence is tested on its own; a stand-in that stalls on a loaded machine must not end this one.
  TunnelTiming timing = fast_timing();
  timing.silence = 1h;
  auto session = start_session(pool, config, token, timing);

  auto hello = server->wait_for("hello", 10s);
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["raw"],
            R"({"t":"hello","version":1,"token":"tk","name":"pc","agent_version":"0.1.0",)"
            R"("connector":"0123456789abcdef","caps":["update"]})"
            "\n");

  // Keep-alive both ways; a negative ts keeps its sign.
  ASSERT_TRUE(server->command({{"cmd", "send"}, {"line", ping_line(-42)}}));
  EXPECT_TRUE(agent_ponged(*server, -42));
  EXPECT_TRUE(server->wait([](const Json& e) {
    return e["ev"] == "agent_msg" && e["msg"]["t"] == "ping" && e["msg"]["ts"] > 1700000000;
  }, 10s));

  // A line that arrives in pieces across several ticks is read whole.
  ASSERT_TRUE(server->command({{"cmd", "send_raw"}, {"data", R"({"t":"ping",)"}}));
  std::this_thread::sleep_for(350ms);  // lets ticks win passes while half a line waits
  ASSERT_TRUE(server->command({{"cmd", "send_raw"}, {"data", "\"ts\":77}\n"}}));
  EXPECT_TRUE(agent_ponged(*server, 77));

  // A line of exactly 65,536 bytes with its line feed is read.
  std::string padded = ping_line(65536);
  padded += std::string(65535 - padded.size(), ' ');
  ASSERT_TRUE(server->command({{"cmd", "send"}, {"line", padded}}));
  EXPECT_TRUE(agent_ponged(*server, 65536));

  // Routes: 3 rules, one outside the allow-list.
  ASSERT_TRUE(server->command(
      {{"cmd", "send"},
       {"line", R"({"t":"routes","http":[{"id":1,"name":"a","service":"127.0.0.1:80"},)"
                R"({"id":2,"name":"b","service":"127.0.0.1:81"},{"id":3,"name":"c","service":"db:5432"}]})"}}));
  // Two update orders: two wake-ups (the signal keeps one permit).
  ASSERT_TRUE(server->command({{"cmd", "send"}, {"line", R"({"t":"update"})"}, {"count", 2}}));
  // An order outside the allow-list is answered by the session itself.
  ASSERT_TRUE(server->command(
      {{"cmd", "send"},
       {"line", R"({"t":"open","uuid":"u1","proxy":"p","visitor":"v","local":"db:53","mode":"udp"})"}}));
  auto refused = server->wait([](const Json& e) {
    return e["ev"] == "agent_msg" && e["msg"]["t"] == "open_failed";
  }, 10s);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["raw"],
            R"({"t":"open_failed","uuid":"u1","reason":"db:53 不在 agent 的允許清單"})" "\n");
  // Orders that pass the session's check and fail in their own task come
  // back the same way: "h1" is not checked here and fails at the relay,
  // which this test does not run; a TCP order fails at its local service.
  const std::string tcp_local = "127.0.0.1:" + std::to_string(closed_tcp_port());
  struct Order {
    std::string uuid, mode, local;
  };
  for (const Order& o : std::vector<Order>{{"u2", "h1", "db:53"}, {"u3", "", tcp_local}}) {
    SCOPED_TRACE(o.uuid);
    const Json open = {{"t", "open"}, {"uuid", o.uuid}, {"proxy", "p"}, {"visitor", "v"},
                       {"local", o.local}, {"mode", o.mode}};
    ASSERT_TRUE(server->command({{"cmd", "send"}, {"line", open.dump()}}));
    auto failed = server->wait([&](const Json& e) {
      return e["ev"] == "agent_msg" && e["msg"]["t"] == "open_failed" && e["msg"]["uuid"] == o.uuid;
    }, 10s);
    ASSERT_TRUE(failed);
    EXPECT_EQ((*failed)["msg"]["reason"], "Connection refused");
  }

  token.cancel();
  auto result = session.get();
  EXPECT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(update_checks.load(), 2);
  const std::string log = capture.text();
  for (const char* line : {
           "已發布 proxy=web public=https://w.example",
           "發布被拒 proxy=db error=名稱重複",
           "已發布 proxy=x public=\n",
           "已連上 pemvo 伺服器 agent_id=-12 host=127.0.0.1",
           "收到 http 規則表 rules=3 accepted=2",
           "伺服器要求現在檢查新版",
           "伺服器要求連的目標不在本機允許清單（allow_targets），拒絕 target=db:53",
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

TEST_F(SessionTest, HelloWithoutAutoUpdateHasNoCaps) {
  auto server = start_tunnel_server();
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->command({{"cmd", "script"}, {"first", Json::array()}, {"after", "close"}}));
  auto result = start_session(pool, session_config(server->ready()["port"]), base::CancelToken()).get();
  auto hello = server->wait_for("hello", 10s);
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["msg"].count("caps"), 0u) << hello->dump();
}

TEST_F(SessionTest, OverLongLineEndsTheSession) {
  auto server = start_tunnel_server();
  ASSERT_TRUE(server);
  auto session = start_session(pool, session_config(server->ready()["port"]), base::CancelToken());
  ASSERT_TRUE(server->wait_for("hello", 10s));
  std::string padded = ping_line(1);
  padded += std::string(65536 - padded.size(), ' ');  // 65,537 bytes with the line feed
  ASSERT_TRUE(server->command({{"cmd", "send"}, {"line", padded}}));
  auto result = session.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "控制訊息超過 65536 bytes");
}

TEST_F(SessionTest, SilentServerEndsTheSessionAtATick) {
  auto server = start_tunnel_server();
  ASSERT_TRUE(server);
  TunnelTiming timing = fast_timing();
  timing.ping_period = 50ms;
  timing.silence = 300ms;
  const auto started = Clock::now();
  auto result = start_session(pool, session_config(server->ready()["port"]), base::CancelToken(),
                              timing).get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "伺服器 90 s 沒回應");
  EXPECT_GE(Clock::now() - started, 300ms);
}

TEST_F(SessionTest, ServerThatStopsReadingEndsTheSessionAtTheWriteStallLimit) {
  auto server = start_tunnel_server();
  ASSERT_TRUE(server);
  SessionConfig config = session_config(server->ready()["port"]);
  config.allow_targets = {"127.0.0.1:1"};
  TunnelTiming timing = fast_timing();
  timing.silence = 1h;
  timing.write_stall = 300ms;
  auto session = start_session(pool, config, base::CancelToken(), timing);
  ASSERT_TRUE(server->wait_for("hello", 10s));
  ASSERT_TRUE(server->command({{"cmd", "stop_reading"}}));
  // Refused orders whose answers (about 60 KB each, naming the target) add
  // up to far more than the socket buffers hold. The agent may end the
  // session before the server has sent them all.
  const std::string open = R"({"t":"open","uuid":"u","proxy":"p","visitor":"v","local":")" +
                           std::string(60000, 'x') + R"(:1"})";
  server->send({{"cmd", "send"}, {"line", open}, {"count", 200}});
  ASSERT_EQ(session.wait_for(20s), std::future_status::ready);
  // The writer gave up and stopped the connection under both halves; the
  // reading side then meets the end too, between lines (success) or inside
  // one (its parse error). Without the stall limit it would wait for ever.
  (void)session.get();
}

// Orders belong to no session: a TCP order goes on piping after the control
// connection that started it has dropped.
TEST_F(SessionTest, TcpOrderOutlivesItsSession) {
  auto relay = start_relay();
  ASSERT_TRUE(relay);
  auto server = start_tunnel_server(
      {"--relay-port", std::to_string(relay->ready()["port"].get<int>())});
  ASSERT_TRUE(server);
  const int echo = start_tcp_echo(pool);
  auto session = start_session(pool, session_config(server->ready()["port"]), base::CancelToken());
  ASSERT_TRUE(server->wait_for("hello", 10s));
  server->send({{"cmd", "publish"},
                {"proto", "tcp"},
                {"proxy", "echo"},
                {"local", "127.0.0.1:" + std::to_string(echo)}});
  auto published =
      server->wait([](const Json& e) { return e["ev"] == "ok" && e.contains("port"); }, 10s);
  ASSERT_TRUE(published);

  boost::asio::io_context io;
  boost::asio::ip::tcp::socket visitor(io);
  visitor.connect({boost::asio::ip::make_address("127.0.0.1"),
                   static_cast<unsigned short>((*published)["port"].get<int>())});
  const auto round_trip = [&](const std::string& text) {
    boost::asio::write(visitor, boost::asio::buffer(text));
    std::string back(text.size(), '\0');
    boost::asio::read(visitor, boost::asio::buffer(back));
    return back;
  };
  EXPECT_EQ(round_trip("before"), "before");
  ASSERT_TRUE(server->command({{"cmd", "close"}}));
  EXPECT_EQ(session.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(round_trip("after the session"), "after the session");
}

TEST_F(SessionTest, CancelDuringAHandshakeThatNeverCompletes) {
  auto server = start_tunnel_server({"--stall-tls"});
  ASSERT_TRUE(server);
  base::CancelToken token;
  auto session = start_session(pool, session_config(server->ready()["port"]), token, TunnelTiming{});
  ASSERT_TRUE(server->wait_for("connected", 10s));
  const auto cancelled = Clock::now();
  token.cancel();
  ASSERT_EQ(session.wait_for(1s), std::future_status::ready);
  EXPECT_TRUE(session.get().ok());
  EXPECT_LT(Clock::now() - cancelled, 1s);
}

}  // namespace
}  // namespace pemvo::tunnel

namespace pemvo::tunnel {
namespace {

// The control connection's TLS configuration has no version below 1.2.
TEST(ControlTls, NothingOlderThanTls12) {
  auto config = net::tls_client_config(false, {std::string(kAlpn)});
  ASSERT_TRUE(config.ok());
  auto name = net::ServerName::parse("localhost");
  auto ssl = (*config)->new_connection(*name);
  ASSERT_TRUE(ssl.ok());
  EXPECT_EQ(SSL_get_min_proto_version(ssl->get()), TLS1_2_VERSION);
}

// `openssl s_server` on the other end (tests/fixtures/net/tls_server.py, which
// also decodes the ClientHello it receives). A handshake the session
// accepts is followed by `hello` and a wait for an answer s_server never
// gives, so it ends with the first-message limit.
TEST_F(SessionTest, AgainstOpensslSServer) {
  struct Case {
    const char* label;
    const CertFiles* cert;
    bool alpn;
    bool insecure;
    const char* server;  // the session's `server`, with the port appended
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"trusted", &certs().good, true, false, "127.0.0.1", "deadline has elapsed"},
      {"self-signed", &certs().self, true, false, "127.0.0.1",
       "certificate verify failed: self-signed certificate"},
      {"self-signed, insecure", &certs().self, true, true, "127.0.0.1", "deadline has elapsed"},
      {"another name", &certs().other, true, false, "localhost",
       "certificate verify failed: hostname mismatch"},
      {"no alpn", &certs().good, false, false, "127.0.0.1",
       "伺服器不接受 pemvo-ctl/1（443 是不是 pemvo？）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(PEMVO_SOURCE_DIR) + "/tests/fixtures/net/tls_server.py",
                                     "--cert", c.cert->cert, "--key", c.cert->key,
                                     "--host", "127.0.0.1", "--"};
    if (c.alpn) argv.insert(argv.end(), {"-alpn", "pemvo-ctl/1"});
    auto server = FixtureProcess::start(argv);
    ASSERT_TRUE(server.ok()) << server.error().report();
    SessionConfig config = session_config(0);
    config.server = std::string(c.server) + ":" + std::to_string((*server)->ready()["port"].get<int>());
    config.insecure = c.insecure;
    TunnelTiming timing = fast_timing();
    timing.first_message = 300ms;
    auto result = start_session(pool, config, base::CancelToken(), timing).get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), c.expected);
    auto hello = (*server)->wait_for("client_hello", 10s);
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["supported_versions"], (std::vector<int>{0x0304, 0x0303}));
    EXPECT_EQ((*hello)["alpn"], std::vector<std::string>{"pemvo-ctl/1"});
    if (std::string(c.server) == "localhost") {
      EXPECT_EQ((*hello)["sni"], "localhost");
    } else {
      EXPECT_TRUE((*hello)["sni"].is_null());  // an address is checked, never sent
    }
  }
}

}  // namespace
}  // namespace pemvo::tunnel
