// The whole node in this process against the mesh stand-in on loopback:
// joining, the data path between two nodes, the relay client's failures and
// back-off, the control outage, the approval wait and the end of a run.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/log.h"
#include "node_harness.h"
#include "test_support/test_pki.h"
#include "vpn_node/keys.h"

namespace pemvo::vpn_node {
namespace {

using namespace node_harness;

using namespace std::chrono_literals;
using test_support::FixtureProcess;
using Json = nlohmann::json;

class VpnNodeRun : public ::testing::Test {
 protected:
  void SetUp() override {
    mesh_ = start_mesh();
    ASSERT_TRUE(mesh_);
    port_ = mesh_->ready()["port"].get<int>();
  }
  bool mesh_saw(const std::string& ev, std::chrono::milliseconds patience = 10s) {
    return mesh_->wait_for(ev, patience).has_value();
  }

  test_support::TempDir dir_;
  std::unique_ptr<FixtureProcess> mesh_;
  int port_ = 0;
};

TEST_F(VpnNodeRun, TwoNodesJoinReportEndpointsAndAnswerPingsThroughTheMesh) {
  // Declared before the nodes, so it outlives their threads, which are joined in the nodes'
  // destructors.
  base::log::Capture logs("info");
  // The name is also the folder of the key file, so the two nodes have separate keys and do not
  // block each other.
  Node a(dir_.path(), "alpha", port_), b(dir_.path(), "beta", port_);
  a.start();
  b.start();
  ASSERT_TRUE(a.ready());
  ASSERT_TRUE(b.ready());
  // Both relay connections come up and both nodes report what they found.
  ASSERT_TRUE(eventually([&] { return a.relayed() && b.relayed(); }));
  ASSERT_TRUE(eventually([&] { return mesh_->all([](const Json& e) { return e["ev"] == "endpoints"; }).size() >= 2; }));
  for (const Json& report : mesh_->all([](const Json& e) { return e["ev"] == "endpoints"; })) {
    EXPECT_EQ(report["omit_peers"], true);
    EXPECT_EQ(report["stream"], false);
    EXPECT_EQ(report["keep_alive"], false);
  }
  // Each sees the other once the stand-in pushed the joined network.
  ASSERT_TRUE(eventually([&] {
    // The shared pointers last only for this call. One kept in the test would hold the node's
    // record, and the run could not end while it is held.
    const auto sa = a.state(), sb = b.state();
    return sa && sb && sa->view->network_map()->peers.size() == 1 && sb->view->network_map()->peers.size() == 1;
  }));
  // The temporaries from state() live until the end of the full expression, which keeps both
  // records valid during the whole ping. Each direction uses its own echo id.
  EXPECT_TRUE(ping_answered(*a.state(), *b.state(), 0x1234));
  EXPECT_TRUE(ping_answered(*b.state(), *a.state(), 0x4321));

  // Both runs end before the output is checked, so the text is complete by then.
  auto a_end = a.stop(), b_end = b.stop();
  // An empty optional means the run was still going when the patience ran out; a failed status
  // means it ended with an error. Both fail here.
  ASSERT_TRUE(a_end && a_end->ok());
  ASSERT_TRUE(b_end && b_end->ok());
  EXPECT_NE(a.out().find("已加入（owner@mesh.test）\n"), std::string::npos) << a.out();
  EXPECT_NE(a.out().find("（`pemvo-agent vpn ping <名稱>` 可以測試連線。免網卡模式：其他程式可經 --socks5 代理。Ctrl-C 結束）\n"),
            std::string::npos);
  EXPECT_TRUE(logs.contains("資料面：已連上 DERP 中繼"));
  EXPECT_TRUE(logs.contains("直連端點"));
}

TEST_F(VpnNodeRun, RelayFailuresAreRetriedWithTheBackOffWhichASuccessResets) {
  struct Script {
    const char* mode;
    const char* error;
  };
  // Each mode makes the relay fail at a different point of the connection, and the text is what
  // the node has to log for it. The silent mode is the one that has to run into a time limit.
  const Script scripts[] = {
      {"http10", "DERP 沒有升級：HTTP/1.0 101 Switching Protocols"},
      {"refuse", "DERP 沒有升級：HTTP/1.1 403 Forbidden"},
      {"bad_server_key", "DERP 伺服器金鑰格式不對"},
      {"no_server_info", "DERP 拒絕這把金鑰（節點沒註冊或已過期？）"},
      {"close", "early eof"},
      {"silent", "DERP 升級逾時"},
  };
  for (const Script& script : scripts) {
    SCOPED_TRACE(script.mode);
    ASSERT_TRUE(mesh_->command({{"cmd", "derp_mode"}, {"mode", script.mode}}));
    // Lets through only warnings of this one target, which is what makes counting lines and
    // indexing them further down meaningful.
    base::log::Capture logs("pemvo_agent::vpn=warn,off");
    VpnTiming timing = quick_timing();
    // The logged figures are steps of this unit rather than real seconds: 1 + 2 + 4 + 8 + 16 + 30
    // + 30 is 91 steps, about half a second here instead of a minute and a half.
    timing.backoff_unit = 5ms;
    // Only the silent relay is meant to reach the limits; the others answer,
    // though a loaded machine may take its time.
    const bool silent = std::string_view(script.mode) == "silent";
    timing.derp_upgrade = silent ? 150ms : 10s;
    timing.derp_key_exchange = silent ? 150ms : 10s;
    Node n(dir_.path(), std::string("n-") + script.mode, port_, timing);
    n.start();
    // The figure 30 is the cap, as 16 doubled would be 32. Waiting for two such lines shows that
    // the wait stays there instead of growing on.
    const std::string last = fmt::format("連不上 DERP 中繼，30 秒後重試 error={}", script.error);
    ASSERT_TRUE(eventually([&] {
      auto lines = logs.lines();
      return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(last) != std::string::npos; }) >= 2;
    }, 20s)) << logs.text();
    std::vector<int> seconds;
    for (const std::string& line : logs.lines()) {
      const auto at = line.find("連不上 DERP 中繼，");
      if (at == std::string::npos) continue;
      EXPECT_NE(line.find(script.error), std::string::npos) << line;
      // stoi stops at the first character that is not a digit, so "16 秒後重試" gives 16.
      seconds.push_back(std::stoi(line.substr(at + std::string_view("連不上 DERP 中繼，").size())));
    }
    // Must hold before the next line, which copies the first seven elements.
    ASSERT_GE(seconds.size(), 7u);
    EXPECT_EQ(std::vector<int>(seconds.begin(), seconds.begin() + 7), (std::vector<int>{1, 2, 4, 8, 16, 30, 30}));

    // A connection resets it: after losing it the next failure waits 2.
    const std::string key = base::hex_encode(node_public_key(*load_or_create_keys(n.args().key_file)).data(), 32);
    ASSERT_TRUE(mesh_->command({{"cmd", "derp_mode"}, {"mode", "normal"}}));
    ASSERT_TRUE(eventually([&] { return n.relayed(); }, 20s));
    // The node is relayed once it has the relay's answer; the relay holds the
    // connection under its key only after the node's next frame.
    ASSERT_TRUE(mesh_->wait([&](const Json& e) { return e["ev"] == "derp_client" && e["key"] == key; }, 20s));
    // The failing mode comes back before the connection is closed. The other way round, the node
    // could reconnect to a working relay and log no failure.
    ASSERT_TRUE(mesh_->command({{"cmd", "derp_mode"}, {"mode", script.mode}}));
    // Taken before the close, so this count is also the index of the first line logged after it:
    // with 8 lines so far, the new one is lines()[8].
    const std::size_t before = logs.lines().size();
    ASSERT_TRUE(mesh_->command({{"cmd", "derp_close"}, {"to", key}}));
    ASSERT_TRUE(eventually([&] { return logs.lines().size() > before; }));
    EXPECT_NE(logs.lines()[before].find("連不上 DERP 中繼，2 秒後重試"), std::string::npos) << logs.text();
    auto end = n.stop();
    ASSERT_TRUE(end && end->ok());
  }
}

TEST_F(VpnNodeRun, AControlOutageIsRetriedWithBackOffWhileTheDataPlaneRuns) {
  base::log::Capture logs("pemvo_agent::vpn=warn,off");
  Node n(dir_.path(), "gamma", port_);
  n.start();
  ASSERT_TRUE(n.ready());
  // Waiting for ready() first makes this a lost connection of a joined node rather than a failed
  // first join.
  ASSERT_TRUE(mesh_->command({{"cmd", "stop"}}));  // its map stream ends
  mesh_.reset();
  // The loss is logged first, then the waits 2, 4, 8 and 16, so once this line is there the five
  // warnings checked below are too.
  ASSERT_TRUE(eventually([&] { return logs.contains("重連控制伺服器失敗，16 秒後再試"); }, 20s)) << logs.text();
  // The same port again, because the node's server address was fixed when it was constructed.
  mesh_ = start_mesh({"--port", std::to_string(port_)});
  ASSERT_TRUE(mesh_);
  ASSERT_TRUE(eventually([&] { return n.out().find("— 重新連上控制伺服器 —\n") != std::string::npos; }, 20s))
      << n.out() << logs.text();
  // The harness holds the record weakly, so a pointer here means the run itself kept it through
  // the outage.
  EXPECT_TRUE(n.state() != nullptr);

  std::vector<std::string> warnings;
  for (const std::string& line : logs.lines()) {
    if (line.find("控制連線斷了") != std::string::npos || line.find("重連控制伺服器失敗") != std::string::npos) {
      // Cuts off everything up to and including the level and the space after it: "WARN" has four
      // characters, so the message begins five after its start.
      warnings.push_back(line.substr(line.find("WARN") + 5));
    }
  }
  ASSERT_GE(warnings.size(), 5u);
  EXPECT_EQ(warnings[0], "控制連線斷了，重連中（資料面照常） error=伺服器關閉了連線");
  // Entry 0 is the loss itself, so entry i carries a wait of 1 << i: 2 for i = 1 up to 16 for i =
  // 4. Only the beginning is compared, as the error text that follows depends on how the
  // connection failed.
  for (std::size_t i = 1; i < 5; ++i) {
    EXPECT_TRUE(warnings[i].starts_with(fmt::format("重連控制伺服器失敗，{} 秒後再試 error=", 1 << i))) << warnings[i];
  }
  auto end = n.stop();
  ASSERT_TRUE(end && end->ok());
}

TEST_F(VpnNodeRun, ApprovalWaitEndsOnCancellationOrGoesOnWhenApproved) {
  {
    Node n(dir_.path(), "waiting", port_);
    // Without a key the registration is held until someone approves it. Options have to be changed
    // before start(), since the run reads them on its own thread.
    n.args().auth_key.reset();
    n.start();
    ASSERT_TRUE(mesh_saw("held"));
    EXPECT_NE(n.out().find("這台還沒被核准。請管理者打開這個網址按「核准」（或到 dashboard「VPN → 等待核准」）：\n  "
                           "https://mesh.test/a/"),
              std::string::npos);
    EXPECT_NE(n.out().find("\n等待核准中…\n"), std::string::npos);
    const auto asked = std::chrono::steady_clock::now();
    // The stop has to get through while the registration is still held, so this covers cancelling
    // a request that has no answer yet.
    auto stopped = n.stop(1s);
    ASSERT_TRUE(stopped && stopped->ok());
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  }
  Node n(dir_.path(), "approved", port_);
  n.args().auth_key.reset();
  n.start();
  ASSERT_TRUE(mesh_saw("held"));
  ASSERT_TRUE(mesh_->command({{"cmd", "approve"}}));
  ASSERT_TRUE(n.ready());
  EXPECT_NE(n.out().find("等待核准中…\n已加入（owner@mesh.test）\n"), std::string::npos) << n.out();

  // A second node on the same key file stops before it registers.
  const std::size_t registrations = mesh_->all([](const Json& e) { return e["ev"] == "registered"; }).size();
  // The same name as the running node, and so the same key file.
  Node twin(dir_.path(), "approved", port_);
  twin.start();
  // Waits without cancelling: the run has to end by itself, with an error.
  auto refused = twin.wait();
  ASSERT_TRUE(refused && !refused->ok());
  EXPECT_TRUE(refused->error().message().starts_with("這台好像已經有一個 `vpn up` 在跑（")) << refused->error().message();
  // An unchanged count shows the twin gave up before it reached the server, not after a refusal
  // from there.
  EXPECT_EQ(mesh_->all([](const Json& e) { return e["ev"] == "registered"; }).size(), registrations);
  auto end = n.stop();
  ASSERT_TRUE(end && end->ok());
}

TEST_F(VpnNodeRun, CancellingARunningNodeEndsEveryTaskAndLeavesNoDescriptorOrThread) {
  const int before = open_descriptors();
  const int threads_before = running_threads();
  {
    Node n(dir_.path(), "delta", port_);
    // Port 0 lets the system pick a free one. Together with the two options below it gives the run
    // more to shut down than a plain node has.
    n.args().socks5 = "127.0.0.1:0";
    n.args().allow_incoming = true;
    n.args().filedrop_dir = dir_.path() / "delta-inbox";
    n.start();
    ASSERT_TRUE(n.ready());
    // The relay connection and the endpoint report have to be there first, or the cancellation
    // would only meet a node that is still starting.
    ASSERT_TRUE(eventually([&] { return n.relayed(); }));
    ASSERT_TRUE(mesh_saw("endpoints"));
    const auto asked = std::chrono::steady_clock::now();
    auto stopped = n.stop();
    ASSERT_TRUE(stopped && stopped->ok()) << (stopped ? stopped->error().message() : "still running");
    // Tighter than the 10 seconds stop() allows, so a slow end is told apart from one that never
    // comes.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  }
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(running_threads(), threads_before);
}

TEST_F(VpnNodeRun, AReceiveFolderThatCannotBeMadeEndsTheRunWithItsPath) {
  // A plain file where a parent folder is needed makes creating the folder fail for every account,
  // root included, which missing permissions would not.
  const auto blocker = dir_.path() / "not-a-folder";
  { std::ofstream(blocker) << "x"; }
  Node n(dir_.path(), "epsilon", port_);
  n.args().filedrop_dir = blocker / "inbox";
  n.start();
  auto end = n.wait();
  ASSERT_TRUE(end.has_value());
  ASSERT_FALSE(end->ok());
  EXPECT_TRUE(end->error().message().starts_with("Filedrop 收檔資料夾 " + (blocker / "inbox").string() + "："))
      << end->error().message();
  // The last line of the start-up text is absent, so the user is not told that the node runs
  // before the error appears.
  EXPECT_EQ(n.out().find("Ctrl-C 結束）"), std::string::npos) << n.out();
}

TEST_F(VpnNodeRun, ControlAndRelayOverTls) {
  auto pki = test_support::TestPki::create(dir_.path());
  ASSERT_TRUE(pki.ok()) << pki.error().report();
  auto cert = pki->issue("mesh", {"IP:127.0.0.1"});
  ASSERT_TRUE(cert.ok()) << cert.error().report();
  auto tls_mesh = start_mesh({"--cert", cert->cert.string(), "--key", cert->key.string()});
  ASSERT_TRUE(tls_mesh);
  Node n(dir_.path(), "sealed", tls_mesh->ready()["port"].get<int>());
  // The constructor wrote an http address, so the whole value is replaced, not just the port.
  n.args().server = "https://127.0.0.1:" + std::to_string(tls_mesh->ready()["port"].get<int>());
  // The node is not given the certificate of the test authority, so it has to connect without one
  // to check against.
  n.args().insecure = true;
  n.start();
  ASSERT_TRUE(n.ready());
  EXPECT_TRUE(eventually([&] { return n.relayed(); }));
  EXPECT_TRUE(tls_mesh->wait_for("derp_client", 10s).has_value());
  auto end = n.stop();
  ASSERT_TRUE(end && end->ok());
}

TEST_F(VpnNodeRun, TheProgramJoinsWaitsForApprovalStopsOnCtrlCAndRefusesASecondNode) {
  const std::string server = "http://127.0.0.1:" + std::to_string(port_);
  // Without the key the program has to wait for approval; with it the program joins at once. The
  // name also selects the key file, as in the harness.
  auto up_args = [&](const std::string& name, bool auth) {
    std::vector<std::string> a{"vpn", "up", "--server", server, "--hostname", name, "--state",
                               (dir_.path() / name / "vpn-keys.json").string(), "--no-filedrop"};
    if (auth) a.insert(a.end(), {"--auth-key", "key"});
    return a;
  };
  {
    AgentProcess joined(dir_.path(), up_args("prog", true));
    ASSERT_TRUE(joined.started());
    ASSERT_TRUE(eventually([&] { return joined.output().find("Ctrl-C 結束）") != std::string::npos; }))
        << joined.output();
    EXPECT_NE(joined.output().find("已加入（owner@mesh.test）\n這台：prog"), std::string::npos) << joined.output();
    joined.interrupt();
    // wait() gives an empty optional on a timeout, which is not equal to 0, so a program that
    // hangs fails here too.
    EXPECT_EQ(joined.wait(5s), 0) << joined.output();
  }

  AgentProcess waiting(dir_.path(), up_args("pending", false));
  ASSERT_TRUE(waiting.started());
  ASSERT_TRUE(mesh_saw("held"));
  ASSERT_TRUE(eventually([&] { return waiting.output().find("等待核准中…\n") != std::string::npos; }))
      << waiting.output();

  // The same key file again: refused before it registers.
  const std::size_t registrations = mesh_->all([](const Json& e) { return e["ev"] == "registered"; }).size();
  std::vector<std::string> twin{PEMVO_AGENT_EXE};
  // Has the auth key although the waiting program has none: if the key file did not stop it, it
  // would register at once and change the count.
  const auto twin_args = up_args("pending", true);
  twin.insert(twin.end(), twin_args.begin(), twin_args.end());
  auto second = test_support::run_command(twin);
  ASSERT_TRUE(second.ok());
  EXPECT_NE(second->exit_code, 0);
  EXPECT_NE((second->out + second->err).find("這台好像已經有一個 `vpn up` 在跑（"), std::string::npos)
      << second->out << second->err;
  EXPECT_EQ(mesh_->all([](const Json& e) { return e["ev"] == "registered"; }).size(), registrations);

  // Ctrl-C gives up the held registration within a second: timed from the
  // signal to the moment the stand-in saw the connection end (it stamps that
  // on the same monotonic clock), so neither the leak check a sanitizer build
  // runs at exit nor this test's own turn on a loaded machine counts.
  const double asked = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  waiting.interrupt();
  auto dropped = mesh_->wait(
      [&](const Json& e) {
        return (e["ev"] == "closed" || e["ev"] == "conn_error") && e["t"].get<double>() >= asked;
      },
      10s);
  ASSERT_TRUE(dropped) << waiting.output();
  EXPECT_LT((*dropped)["t"].get<double>() - asked, 1.0) << dropped->dump();
  // An interrupted wait for approval is a normal end with code 0, as it is for a joined node.
  EXPECT_EQ(waiting.wait(10s), 0) << waiting.output();
}

}  // namespace
}  // namespace pemvo::vpn_node
