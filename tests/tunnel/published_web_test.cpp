// Web origins published through a whole tunnel: the stand-in tunnel server
// and relay in front, a control session of the agent, and behind it Debian
// nginx, the Python describing origin or a WebSocket echo; visitors are curl,
// nghttp, wrk, h2load and Python clients on the stand-in's public ports.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "test_support/process.h"
#include "tunnel/origin_pool.h"
#include "tunnel_harness.h"

namespace pemvo::tunnel {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using namespace testing;

const std::string kFixtures = std::string(PEMVO_SOURCE_DIR) + "/tests/fixtures/tunnel/";

// A failed start is recorded with EXPECT and gives a null pointer, since ASSERT cannot return from
// a function with a result; each caller therefore asserts on the pointer before using it.
std::unique_ptr<FixtureProcess> start_fixture(std::vector<std::string> argv) {
  auto p = FixtureProcess::start(argv);
  EXPECT_TRUE(p.ok()) << p.error().report();
  return p.ok() ? std::move(*p) : nullptr;
}

// The extra arguments go after the certificate pair, so a test can add options such as --big
// without repeating the common ones.
std::unique_ptr<FixtureProcess> start_nginx(std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {"/usr/bin/python3", kFixtures + "nginx_origin.py", "--cert",
                                   certs().good.cert, "--key", certs().good.key};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return start_fixture(argv);
}

// Gives back what the command wrote to standard output. A non-zero exit fails the test but still
// returns the output, so the caller's own check can show it; a command that could not be run gives
// an empty string.
std::string run(std::vector<std::string> argv) {
  auto out = test_support::run_command(argv);
  EXPECT_TRUE(out.ok()) << out.error().message();
  if (!out.ok()) return "";
  EXPECT_EQ(out->exit_code, 0) << argv[0] << ": " << out->err;
  return out->out;
}

std::string service(const FixtureProcess& p, const char* port = "port") {
  return "127.0.0.1:" + std::to_string(p.ready()[port].get<int>());
}

class PublishedWeb : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_ = start_relay();
    ASSERT_TRUE(relay_);
    // The relay has to be up first, because its port is known only once it is ready and the server
    // takes it as an argument.
    server_ = start_tunnel_server({"--relay-port", std::to_string(relay_->ready()["port"].get<int>())});
    ASSERT_TRUE(server_);
    SessionConfig config = session_config(server_->ready()["port"]);
    // Fixture ports are known only at run time, so any port on the loopback address is allowed.
    config.allow_targets = {"127.0.0.1:*"};
    TunnelTiming timing = fast_timing();
    timing.silence = 1h;  // a stand-in stalled on a loaded machine must not end the session
    timing.request_header = 1s;
    session_ = start_session(pool_, config, token_, timing);
    // Tests send orders and rules as soon as SetUp returns, so the agent must have said hello by
    // then.
    ASSERT_TRUE(server_->wait_for("hello", 10s));
  }
  void TearDown() override {
    // The cancel comes before get(), which blocks until the session has ended. TearDown also runs
    // when SetUp stopped early; the future is then not valid and get() must not be called.
    token_.cancel();
    if (session_.valid()) {
      EXPECT_TRUE(session_.get().ok());
    }
  }

  // A public port whose every visitor connection becomes one order.
  std::string publish(const std::string& mode, int64_t route = 0) {
    server_->send({{"cmd", "publish"}, {"proto", "tcp"}, {"proxy", "web-" + mode},
                   {"mode", mode}, {"route", route}});
    // The predicate asks for a port as well, so an "ok" that carries none is not taken for the
    // answer to this publish.
    auto ok = server_->wait([](const json& e) { return e["ev"] == "ok" && e.contains("port"); }, 10s);
    EXPECT_TRUE(ok);
    return ok ? "127.0.0.1:" + std::to_string((*ok)["port"].get<int>()) : "";
  }

  // Sends a `routes` message; the session has applied it once it answers
  // the ping sent after it.
  void routes(json rules) {
    const json msg = {{"t", "routes"}, {"http", std::move(rules)}};
    ASSERT_TRUE(server_->command({{"cmd", "send"}, {"line", msg.dump()}}));
    // A fresh number for each call, so the pong to an earlier call cannot satisfy this wait: the
    // first call waits for ts 1, the second for ts 2.
    const int64_t ts = ++pings_;
    ASSERT_TRUE(server_->command({{"cmd", "send"}, {"line", json{{"t", "ping"}, {"ts", ts}}.dump()}}));
    ASSERT_TRUE(server_->wait([ts](const json& e) {
      return e["ev"] == "agent_msg" && e["msg"]["t"] == "pong" && e["msg"]["ts"] == ts;
    }, 10s));
  }

  // Declared first and so destroyed last, after the session's future and both processes.
  Pool pool_;
  base::CancelToken token_;
  std::unique_ptr<FixtureProcess> relay_;
  std::unique_ptr<FixtureProcess> server_;
  std::future<base::Status> session_;
  int64_t pings_ = 0;
};

TEST_F(PublishedWeb, CurlNghttpWrkAndH2loadReachNginx) {
  auto nginx = start_nginx();
  ASSERT_TRUE(nginx);
  // The plain rule has no id (0), which every "h2" request without
  // x-pemvo-route selects; rule 5 reaches nginx over verified TLS.
  routes({{{"name", "web"}, {"service", service(*nginx)}},
          {{"id", 5}, {"name", "secure"}, {"service", service(*nginx, "tls_port")},
           {"origin", {{"origin_https", true}}}}});
  const std::string h1 = publish("h1");
  // An "h1" port has its rule fixed when published, here 5; on the "h2" port each request names
  // its own rule in a header.
  const std::string h1_tls = publish("h1", 5);
  const std::string h2 = publish("h2");

  EXPECT_EQ(run({"curl", "-sS", "http://" + h1 + "/"}), "hello from nginx\n");
  EXPECT_EQ(run({"curl", "-sS", "http://" + h1_tls + "/"}), "hello from nginx\n");
  // The URL is plain http, so there is no ALPN to choose HTTP/2; curl has to speak it from the
  // first byte.
  EXPECT_EQ(run({"curl", "-sS", "--http2-prior-knowledge", "http://" + h2 + "/"}), "hello from nginx\n");
  EXPECT_EQ(run({"curl", "-sS", "--http2-prior-knowledge", "-H", "x-pemvo-route: 5", "http://" + h2 + "/"}),
            "hello from nginx\n");

  const std::string verbose = run({"nghttp", "-v", "http://" + h2 + "/"});
  expect_agent_h2_settings(verbose);

  // Each wrk connection is an "h1" order of its own; h2load multiplexes on one "h2" order each.
  const std::string wrk = run({"wrk", "-t1", "-c4", "-d1s", "http://" + h1 + "/k1"});
  // wrk prints the "Non-2xx" and "Socket errors" lines only when there were some, so their absence
  // means success. This line shows that a report was printed at all; without it, empty output
  // would pass the next two checks.
  EXPECT_NE(wrk.find("Requests/sec"), std::string::npos) << wrk;
  EXPECT_EQ(wrk.find("Non-2xx"), std::string::npos) << wrk;
  EXPECT_EQ(wrk.find("Socket errors"), std::string::npos) << wrk;
  const std::string h2load = run({"h2load", "-n400", "-c2", "-m20", "http://" + h2 + "/k1"});
  EXPECT_NE(h2load.find("400 succeeded, 0 failed, 0 errored"), std::string::npos) << h2load;
  EXPECT_NE(h2load.find("status codes: 400 2xx"), std::string::npos) << h2load;
}

// The established TCP connections on this machine to 127.0.0.1:`port`.
size_t connections_to(int port) {
  // -H drops the heading, leaving one line per connection. Both ends of a loopback connection are
  // on this machine, but only the dialling end has `port` as its destination, so each connection
  // counts once.
  const std::string out = run({"ss", "-Htn", "state", "established", "dst", "127.0.0.1:" + std::to_string(port)});
  return static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
}

// A hundred streams at once on one connection: most dial the origin (the
// connection's other thread dials them), and once the answers are in, the
// pool keeps what it may and the rest are closed.
TEST_F(PublishedWeb, H2BurstBeyondThePoolLeavesOnlyThePoolsConnections) {
  auto nginx = start_nginx();
  ASSERT_TRUE(nginx);
  routes({{{"name", "web"}, {"service", service(*nginx)}}});
  const std::string h2 = publish("h2");
  const std::string h2load = run({"h2load", "-n3000", "-c1", "-m100", "http://" + h2 + "/k1"});
  EXPECT_NE(h2load.find("3000 succeeded, 0 failed, 0 errored"), std::string::npos) << h2load;
  EXPECT_NE(h2load.find("status codes: 3000 2xx"), std::string::npos) << h2load;
  const int port = nginx->ready()["port"].get<int>();
  // Surplus connections may still be closing when h2load exits, so the count is taken again until
  // it fits the pool or ten seconds pass; the check after the loop then judges the last count.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  size_t open = connections_to(port);
  while (open > OriginPool::kMaxIdlePerOrigin && std::chrono::steady_clock::now() < deadline) {
    open = connections_to(port);
  }
  EXPECT_LE(open, OriginPool::kMaxIdlePerOrigin);
}

TEST_F(PublishedWeb, HundredMebibytesEachWayOverH1AndH2) {
  constexpr uint64_t kSize = 100ull << 20;
  auto nginx = start_nginx({"--big", std::to_string(kSize)});
  ASSERT_TRUE(nginx);
  routes({{{"name", "web"}, {"service", service(*nginx)}}});
  test_support::TempDir dir;
  const std::string upload = dir.path().string() + "/upload";
  std::ofstream(upload).close();
  // Extending the empty file gives 104,857,600 zero bytes without writing them out.
  std::filesystem::resize_file(upload, kSize);
  const std::string root = nginx->ready()["root"];

  for (const std::string mode : {"h1", "h2"}) {
    SCOPED_TRACE(mode);
    const std::string base = "http://" + publish(mode);
    std::vector<std::string> curl = {"curl", "-sS"};
    if (mode == "h2") curl.push_back("--http2-prior-knowledge");
    auto down = curl;
    down.insert(down.end(), {"-o", "/dev/null", "-w", "%{http_code} %{size_download}", base + "/big"});
    // The body goes to /dev/null, so standard output holds only the -w text, "200 104857600" for a
    // complete download.
    EXPECT_EQ(run(down), "200 " + std::to_string(kSize));
    auto up = curl;
    up.insert(up.end(), {"-T", upload, "-o", "/dev/null", "-w", "%{http_code}", base + "/up/" + mode});
    // nginx answers 201 only when the PUT creates the file. Each mode uploads under its own name,
    // so the second is also a creation and its size check cannot be met by the first one's file.
    EXPECT_EQ(run(up), "201");
    EXPECT_EQ(std::filesystem::file_size(root + "/up/" + mode), kSize);
  }
}

TEST_F(PublishedWeb, H2RequestsCarryTheirOwnRuleAndVisitor) {
  auto origin = start_fixture({"/usr/bin/python3", kFixtures + "origin.py"});
  ASSERT_TRUE(origin);
  routes({{{"id", 42}, {"name", "blog"}, {"service", service(*origin)}}});
  const std::string port = publish("h2").substr(std::string("127.0.0.1:").size());
  // Each pair is a route value and a visitor value. The first four select rule 42, "+42" included;
  // the last three select no rule in the table.
  const json cases = json::array({
      {"+42", "203.0.113.7:40000"},
      {"42", "[2001:db8::1]:443"},
      {"42", "proxy-7"},
      {"42", nullptr},
      {"42abc", "203.0.113.7:1"},
      {"+", "203.0.113.7:1"},
      {nullptr, "203.0.113.7:1"},
  });
  const json answers = json::parse(run({"/usr/bin/python3", kFixtures + "h2_client.py", "attribution",
                                        port, cases.dump()}));
  // Finds the X-Real-IP the origin received, whatever its letter case. A missing header gives
  // null, which differs from the empty string expected for case 3.
  const auto real_ip = [&](size_t i) -> json {
    EXPECT_EQ(answers[i]["status"], 200) << i;
    const json description = json::parse(answers[i]["body"].get<std::string>());
    for (const auto& h : description["headers"]) {
      std::string name = h[0];
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      if (name == "x-real-ip") return h[1];
    }
    return nullptr;
  };
  // An address loses its port and an IPv6 one its brackets too; text that is not an address, such
  // as "proxy-7", arrives whole.
  EXPECT_EQ(real_ip(0), "203.0.113.7");
  EXPECT_EQ(real_ip(1), "2001:db8::1");
  EXPECT_EQ(real_ip(2), "proxy-7");
  EXPECT_EQ(real_ip(3), "");
  for (size_t i : {4, 5, 6}) {
    EXPECT_EQ(answers[i]["status"], 502) << i;
    EXPECT_EQ(answers[i]["body"], "pemvo：agent 還沒收到這條規則，請稍候再試\n") << i;
  }
}

TEST_F(PublishedWeb, RoutesChangeMovesRequestsAndClosesTheOldOriginsConnections) {
  auto first = start_fixture({"/usr/bin/python3", kFixtures + "origin.py"});
  auto second = start_fixture({"/usr/bin/python3", kFixtures + "origin.py"});
  ASSERT_TRUE(first && second);
  routes({{{"id", 7}, {"name", "app"}, {"service", service(*first)}}});
  const std::string url = "http://" + publish("h1", 7) + "/";
  // Two visitor connections, one after the other, share one origin connection.
  for (int i = 0; i < 2; ++i) {
    // Every curl run is a new process and so a new visitor connection; `conn` staying at 1 shows
    // the second request reused the origin connection.
    EXPECT_EQ(json::parse(run({"curl", "-sS", url}))["conn"], 1);
  }
  EXPECT_EQ(first->all([](const json& e) { return e["ev"] == "conn"; }).size(), 1u);

  // The id stays 7 and only the service changes, so the port published above remains in use.
  routes({{{"id", 7}, {"name", "app"}, {"service", service(*second)}}});
  // Waiting before the next request shows that the new table alone closes the idle connection,
  // with no traffic needed to trigger it.
  EXPECT_TRUE(first->wait_for("closed", 10s)) << "the old origin's idle connection stays open";
  run({"curl", "-sS", url});
  EXPECT_TRUE(second->wait_for("conn", 10s));
  EXPECT_EQ(first->all([](const json& e) { return e["ev"] == "conn"; }).size(), 1u);
}

TEST_F(PublishedWeb, WebSocketEchoThroughAnH1UpgradeStaysOpenWhileIdle) {
  auto origin = start_fixture({"/usr/bin/python3", kFixtures + "ws_echo.py", "serve"});
  ASSERT_TRUE(origin);
  routes({{{"id", 8}, {"name", "ws"}, {"service", service(*origin)}}});
  const std::string url = "ws://" + publish("h1", 8) + "/chat";
  // Silent for three times the request-header limit and many keep-alive
  // periods: nothing times the pipe out.
  const json result = json::parse(run({"/usr/bin/python3", kFixtures + "ws_echo.py", "client", url, "3"}));
  EXPECT_EQ(result["first"], "hello");
  EXPECT_EQ(result["echoes"], json::array({"one", "two"}));
  EXPECT_EQ(result["close_code"], 1000);
  // The origin's own record of the close: code 1000, a normal closure, shows that the client's
  // close frame crossed the tunnel and the connection was not merely dropped.
  auto closed = origin->wait_for("closed", 10s);
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["code"], 1000);
}

}  // namespace
}  // namespace pemvo::tunnel
