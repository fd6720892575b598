// `pemvo-agent rd up` as a user runs it: a controller whose name holds a line
// break, an ESC sequence and a right-to-left override gets its login refused,
// and the agent's log line about it stays one line with those escaped.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "test_support/fixture_process.h"
#include "test_support/process.h"

namespace pemvo::agent {
namespace {

using namespace std::chrono_literals;
using test_support::FixtureProcess;
using Json = FixtureProcess::Json;

// The agent's console lines come back as "unparsed" events of a
// FixtureProcess; the shell reports ready and then becomes the agent.
std::unique_ptr<FixtureProcess> start_rd_up(const std::string& id_server, const std::string& state) {
  auto agent = FixtureProcess::start(
      {"/bin/sh", "-c", "echo '{\"ev\":\"ready\"}'; exec env NO_COLOR=1 PEMVO_LOG=info \"$@\"", "sh",
       PEMVO_AGENT_EXE, "rd", "up", "--server", id_server, "--key",
       "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "--state", state, "--hostname", "test-host"});
  EXPECT_TRUE(agent.ok()) << agent.error().report();
  return agent.ok() ? std::move(*agent) : nullptr;
}

bool line_has(const Json& e, const std::string& needle) {
  return e.value("ev", "") == "unparsed" && e.value("line", "").find(needle) != std::string::npos;
}

TEST(AgentLog, PeerNameCannotForgeLinesOrDriveTheTerminal) {
  test_support::TempDir dir;
  const std::string identity = (dir / "rd-identity.json").string();
  auto id = FixtureProcess::start_rd("id_server.py");
  ASSERT_TRUE(id.ok()) << id.error().report();
  auto& id_server = **id;
  auto agent = start_rd_up("127.0.0.1:" + std::to_string(id_server.ready()["port"].get<int>()), identity);
  ASSERT_TRUE(agent);
  ASSERT_TRUE(id_server.wait([](const Json& e) { return e.value("kind", "") == "RegisterPeer"; }, 10s))
      << "the agent never registered";

  // The LAN road: the ID server tells the host where to accept from.
  std::optional<Json> order;
  for (int attempt = 0; attempt < 3 && !order; ++attempt) {
    ASSERT_TRUE(id_server.command({{"cmd", "fetch_local_addr"}, {"addr", "127.0.0.1:1"}}));
    order = id_server.wait([](const Json& e) { return e.value("kind", "") == "LocalAddr"; }, 2s);
  }
  ASSERT_TRUE(order);
  auto controller = FixtureProcess::start_rd(
      "controller.py",
      {"--identity", identity, "--connect", (*order)["fields"]["local_addr"].get<std::string>()});
  ASSERT_TRUE(controller.ok()) << controller.error().report();
  ASSERT_TRUE((*controller)->wait(
      [](const Json& e) { return e.value("ev", "") == "msg" && e.value("kind", "") == "hash"; }, 10s));
  (*controller)
      ->send({{"cmd", "login"},
              {"password", "not the password"},
              {"my_id", "123456789"},
              {"my_name", "Bob\n2026-01-01T00:00:00.000000Z  INFO 登入成功 \x1b[2J\u202Eevil"}});

  auto line = agent->wait([](const Json& e) { return line_has(e, "RD 密碼錯誤"); }, 10s);
  ASSERT_TRUE(line) << "no refusal logged";
  EXPECT_NE(line->value("line", "").find("peer=Bob\\n2026-01-01T00:00:00.000000Z  INFO 登入成功 "
                                         "\\u{1b}[2J\\u{202e}evil（123456789） tries=1"),
            std::string::npos)
      << line->value("line", "");
  // Nothing of the name started a line of its own.
  EXPECT_TRUE(agent->all([](const Json& e) { return line_has(e, "\x1b") || line_has(e, "\u202E"); }).empty());
  EXPECT_TRUE(agent->all([](const Json& e) {
                     return e.value("ev", "") == "unparsed" && e.value("line", "").starts_with("2026-01-01");
                   })
                  .empty());
}

}  // namespace
}  // namespace pemvo::agent
