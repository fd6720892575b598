// `pemvo-agent tunnel run` against the stand-in tunnel server and relay,
// publishing local services on loopback: visitors reach them through the
// server's public ports, and orders the agent must refuse cost no relay
// connection.
#include <signal.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fstream>

#include "child_process.h"
#include "test_support/fixture_process.h"
#include "test_support/process.h"
#include "test_support/sanitizers.h"
#include "test_support/test_pki.h"
#include "tunnel/timing.h"

namespace pemvo::agent {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using test_support::FixtureProcess;
namespace asio = boost::asio;

// A visitor that connects to a public port and leaves at once.
void knock(int port) {
  asio::io_context ctx;
  asio::ip::tcp::socket s(ctx);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
}

// A visitor through a public port: `socat` sends `input`, ends its side and
// prints what comes back.
std::string visit(const std::string& address, const std::string& input, const char* wait = "5") {
  testing::Child client({"/usr/bin/socat", "-t", wait, "-", address}, {{"PATH", "/usr/bin:/bin"}});
  client.write_input(input);
  client.close_input();
  client.wait_exit(10s);
  return client.output();
}

TEST(AgentTunnelRun, PublishesLocalServicesThroughTheStandIn) {
  for (const char* tool : {"socat", "curl"}) {
    if (!test_support::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  test_support::TempDir dir;
  auto pki = test_support::TestPki::create(dir.path());
  ASSERT_TRUE(pki.ok()) << pki.error().report();
  auto cert = pki->issue("server", {"DNS:localhost", "IP:127.0.0.1"});
  ASSERT_TRUE(cert.ok()) << cert.error().report();

  auto relay = FixtureProcess::start_rd("relay.py");
  ASSERT_TRUE(relay.ok()) << relay.error().report();
  auto server = FixtureProcess::start(
      {"/usr/bin/python3", std::string(PEMVO_SOURCE_DIR) + "/tests/fixtures/tunnel/server.py",
       "--cert", cert->cert, "--key", cert->key, "--relay-port",
       std::to_string((*relay)->ready()["port"].get<int>()), "--relay-key", "rk"});
  ASSERT_TRUE(server.ok()) << server.error().report();

  // The local services: a TCP echo, a web server, a UDP echo and a port
  // that refuses connections.
  test_support::TempDir site;
  std::ofstream(site / "index.txt") << "hello";
  auto services = FixtureProcess::start(
      {"/usr/bin/python3", std::string(PEMVO_SOURCE_DIR) + "/tests/fixtures/tunnel/local_services.py",
       "--directory", site.path().string()});
  ASSERT_TRUE(services.ok()) << services.error().report();
  const Json& ports = (*services)->ready();
  const int echo_tcp = ports["tcp_echo"].get<int>(), http = ports["http"].get<int>(),
            echo_udp = ports["udp_echo"].get<int>(), closed = ports["closed"].get<int>();

  const auto config = dir.path() / "agent.toml";
  std::ofstream(config) << "server = \"127.0.0.1:" << (*server)->ready()["port"].get<int>()
                        << "\"\ntoken = \"tk\"\nname = \"e2e\"\nauto_update = false\n"
                        << "allow_targets = [\"127.0.0.1:*\"]\n";
  testing::Child agent({testing::agent_binary(), "tunnel", "run", "--config", config.string()},
                       {{"PATH", "/usr/bin:/bin"},
                        {"NO_COLOR", "1"},
                        {"PEMVO_LOG", "debug"},
                        {"SSL_CERT_FILE", pki->ca_file().string()},
                        {"ProgramData", dir.path().string()}});
  ASSERT_TRUE((*server)->wait_for("hello", 20s));
  ASSERT_TRUE(agent.read_until("已連上 pemvo 伺服器", 10s)) << agent.output();

  auto publish = [&](Json spec) {
    spec["cmd"] = "publish";
    (*server)->send(spec);
    auto ok = (*server)->wait(
        [](const Json& e) { return e["ev"] == "ok" && e["cmd"] == "publish"; }, 10s);
    EXPECT_TRUE(ok);
    return ok ? (*ok)["port"].get<int>() : 0;
  };
  const auto local = [](int port) { return "127.0.0.1:" + std::to_string(port); };
  const int pub_echo = publish({{"proto", "tcp"}, {"proxy", "echo"}, {"local", local(echo_tcp)}});
  const int pub_http = publish({{"proto", "tcp"}, {"proxy", "web"}, {"local", local(http)}});
  const int pub_udp = publish({{"proto", "udp"}, {"proxy", "dns"}, {"local", local(echo_udp)}});
  const int pub_db = publish({{"proto", "tcp"}, {"proxy", "db"}, {"local", "db:53"}});
  const int pub_closed = publish({{"proto", "tcp"}, {"proxy", "off"}, {"local", local(closed)}});

  EXPECT_EQ(visit("TCP:127.0.0.1:" + std::to_string(pub_echo), "through the tunnel\n"),
            "through the tunnel\n");
  auto curl = test_support::run_command(
      {"curl", "-s", "--max-time", "10", "http://127.0.0.1:" + std::to_string(pub_http) + "/index.txt"});
  ASSERT_TRUE(curl.ok());
  EXPECT_EQ(curl->out, "hello") << curl->exit_code << curl->err << agent.output();
  // socat waits the whole -t for more datagrams.
  EXPECT_EQ(visit("UDP:127.0.0.1:" + std::to_string(pub_udp), "datagram", "2"), "datagram")
      << agent.output();
  // The relay also sees the stand-in's own side of each pair, without a key.
  const auto agent_requests = [&] {
    return (*relay)->all([](const Json& e) { return e["ev"] == "request" && e["licence_key"] == "rk"; });
  };
  EXPECT_EQ(agent_requests().size(), 3u);

  // Refused by the allow-list, and a local service that is down: an
  // `open_failed` each, and no relay request.
  auto failed_for = [&](const std::string& proxy) -> std::string {
    auto sent = (*server)->wait(
        [&](const Json& e) { return e["ev"] == "open_sent" && e["proxy"] == proxy; }, 10s);
    if (!sent) return "no order";
    auto failed = (*server)->wait(
        [&](const Json& e) {
          return e["ev"] == "agent_msg" && e["msg"]["t"] == "open_failed" &&
                 e["msg"]["uuid"] == (*sent)["uuid"];
        },
        10s);
    return failed ? (*failed)["msg"]["reason"].get<std::string>() : "no answer";
  };
  knock(pub_db);
  EXPECT_EQ(failed_for("db"), "db:53 不在 agent 的允許清單");
  EXPECT_TRUE(agent.read_until(
      "伺服器要求連的目標不在本機允許清單（allow_targets），拒絕 target=db:53", 5s))
      << agent.output();
  knock(pub_closed);
  EXPECT_EQ(failed_for("off").rfind("Connection refused", 0), 0u) << agent.output();
  EXPECT_EQ(agent_requests().size(), 3u);

  ASSERT_EQ(::kill(agent.pid(), SIGINT), 0);
  EXPECT_EQ(agent.wait_exit(10s), 0) << agent.output();
}

// Ctrl-C while the TLS handshake hangs ends the command within a second, as
// a success, not when the handshake's limit runs out. The exit is timed from
// outside; a sanitizer build's exit on a loaded machine alone can take most
// of a second, so there the bound is a quarter of the handshake's limit,
// which still tells an exit at once from one that waits the limit out.
TEST(AgentTunnelRun, CtrlCDuringAHandshakeThatNeverCompletes) {
  const std::chrono::steady_clock::duration at_once =
      test_support::kAddressSanitizer ? tunnel::TunnelTiming{}.tls_handshake / 4 : 1s;
  test_support::TempDir dir;
  auto pki = test_support::TestPki::create(dir.path());
  ASSERT_TRUE(pki.ok()) << pki.error().report();
  auto cert = pki->issue("server", {"IP:127.0.0.1"});
  ASSERT_TRUE(cert.ok()) << cert.error().report();
  auto server = FixtureProcess::start(
      {"/usr/bin/python3", std::string(PEMVO_SOURCE_DIR) + "/tests/fixtures/tunnel/server.py",
       "--cert", cert->cert, "--key", cert->key, "--stall-tls"});
  ASSERT_TRUE(server.ok()) << server.error().report();
  testing::Child agent({testing::agent_binary(), "tunnel", "run", "--server",
                        "127.0.0.1:" + std::to_string((*server)->ready()["port"].get<int>()),
                        "--token", "t"},
                       {{"PATH", "/usr/bin:/bin"}, {"NO_COLOR", "1"},
                        {"ProgramData", dir.path().string()}});
  ASSERT_TRUE((*server)->wait_for("connected", 20s));
  const auto interrupted = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(agent.pid(), SIGINT), 0);
  EXPECT_EQ(agent.wait_exit(5s), 0) << agent.output();
  EXPECT_LT(std::chrono::steady_clock::now() - interrupted, at_once);
  EXPECT_EQ(agent.output().find("重連"), std::string::npos) << agent.output();
}

}  // namespace
}  // namespace pemvo::agent
