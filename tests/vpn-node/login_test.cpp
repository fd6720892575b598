// Start-up up to the first network map against the mesh stand-in.
#include "vpn_node/login.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "base/encoding.h"
#include "test_support/fixture_process.h"
#include "test_support/process.h"

namespace pemvo::vpn_node {
namespace {

using namespace std::chrono_literals;
using test_support::FixtureProcess;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// One reply for a map request: a single frame with the first message, after which the stream stays
// open. Json::array is spelled out because nlohmann may turn bare nested braces into an object.
Json first_map() {
  return Json::array({{{"status", 200},
                       {"frames", {{{{"json", {{"Domain", "first.example"}}}}}}},
                       {"end", false}}});
}

// The body travels as dumped text inside the command. With hold set, the server reports the
// request as held and keeps the reply back until it gets a release command.
Json register_reply(Json body, bool hold = false) {
  return {{"status", 200}, {"body", body.dump()}, {"hold", hold}};
}

// Gives each test its own control server process and an empty folder for the key file. A test
// queues replies with registers and maps, runs login, and then reads back through request what the
// node sent. Replies have to be queued before login starts.
class NodeLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = FixtureProcess::start(
        {"/usr/bin/python3", PEMVO_SOURCE_DIR "/tests/fixtures/mesh/control_server.py"});
    ASSERT_TRUE(p.ok()) << p.error().report();
    server_ = std::move(*p);
    // The port comes from the server's ready message, so no fixed port can clash. The http scheme
    // makes the node connect without TLS.
    args_.server = "http://127.0.0.1:" + std::to_string(server_->ready()["port"].get<int>());
    args_.hostname = "box";
    args_.key_file = dir_.path() / "vpn-keys.json";
    timing_.control.connect = 2s;
  }

  void registers(Json replies) { ASSERT_TRUE(server_->command({{"cmd", "register"}, {"replies", replies}})); }
  void maps(Json replies) { ASSERT_TRUE(server_->command({{"cmd", "map"}, {"replies", replies}})); }

  // Runs the whole start-up to the first map; the result as its map's
  // Domain, "<cancelled>" or "!" + error.
  std::string login(base::CancelToken token = {}) {
    // The identity is loaded before the runtime exists, so a bad address or key file is reported
    // without any connection.
    auto identity = load_node_identity(args_);
    if (!identity.ok()) return "!" + identity.error().message();
    base::Runtime rt;
    // block_on holds the calling thread until start-up ends. Tests that act during the wait
    // therefore run login on a thread of their own.
    return rt.block_on([&]() -> base::Task<std::string> {
      auto r = co_await node_login(identity->server, identity->keys, args_, out_, token, timing_);
      if (!r.ok()) co_return "!" + r.error().message();
      // A successful result without a value means cancelled, which is kept apart from an error.
      if (!*r) co_return std::string("<cancelled>");
      co_return (*r)->netmap.domain;
    }());
  }

  // The body of the nth request to `path`, once the stand-in reported it.
  std::optional<Json> request(const std::string& path, size_t nth = 0,
                              std::chrono::milliseconds patience = 5s) {
    // The server's reports arrive from another process, so they are polled for. The list is looked
    // at before the deadline, which means a patience of zero still makes one pass. nth counts from
    // zero, so 1 is the second request to that path.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
      auto seen = server_->all([&](const Json& e) { return e["ev"] == "request" && e["path"] == path; });
      if (nth < seen.size()) return seen[nth]["body"];
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }

  test_support::TempDir dir_;
  std::unique_ptr<FixtureProcess> server_;
  NodeConfig args_;
  VpnTiming timing_;
  // Collects what the node prints for the user. It grows over several logins unless a test empties
  // it.
  std::ostringstream out_;
};

TEST_F(NodeLoginTest, JoinsWithAnAuthKeyAndKeepsTheStreamingMapRequest) {
  args_.auth_key = "tskey-abc";
  registers(Json::array({register_reply({{"MachineAuthorized", true}, {"Login", {{"LoginName", "ann@example"}}}})}));
  maps(first_map());
  EXPECT_EQ(login(), "first.example");
  EXPECT_EQ(out_.str(), "已加入（ann@example）\n");

  // login created the key file, so loading it again gives the same keys, from which the expected
  // public keys in both requests are worked out.
  auto keys = load_or_create_keys(args_.key_file);
  ASSERT_TRUE(keys.ok());
  auto reg = request("/machine/register");
  ASSERT_TRUE(reg);
  EXPECT_EQ((*reg)["Version"], 148);
  EXPECT_EQ((*reg)["NodeKey"], "nodekey:" + base::hex_encode(node_public_key(*keys).data(), 32));
  EXPECT_EQ((*reg)["Auth"]["AuthKey"], "tskey-abc");
  // Empty because the auth key was accepted at once and no approval address had to be followed up.
  EXPECT_EQ((*reg)["Followup"], "");
  auto map = request("/machine/map");
  ASSERT_TRUE(map);
  EXPECT_EQ((*map)["Stream"], true);
  EXPECT_EQ((*map)["Compress"], "zstd");
  EXPECT_EQ((*map)["KeepAlive"], true);
  EXPECT_EQ((*map)["DiscoKey"], "discokey:" + base::hex_encode(disco_public_key(*keys).data(), 32));
  EXPECT_EQ((*map)["Hostinfo"]["Hostname"], "box");
  EXPECT_EQ((*map)["Hostinfo"]["IPNVersion"], "pemvo-agent-0.1.0");
}

// An Error in the reply wins even when MachineAuthorized is true. With status_only the approval
// address is printed but not waited on, so the waiting line is missing there, while the follow-up
// row prints it and then reports the refusal from its second reply.
TEST_F(NodeLoginTest, RefusalsEndStartUpWithTheirTexts) {
  struct Case {
    const char* name;
    Json replies;
    bool status_only;
    std::string result;
    std::string printed;
  } cases[] = {
      {"server error", Json::array({register_reply({{"Error", "key expired"}, {"MachineAuthorized", true}})}), false,
       "!伺服器拒絕：key expired", ""},
      {"no approval address", Json::array({register_reply({{"MachineAuthorized", false}})}), false,
       "!還沒被核准加入", ""},
      {"status-only needs approval", Json::array({register_reply({{"AuthURL", "http://a/1"}})}), true,
       "!這台還沒加入 VPN（先執行 `pemvo-agent vpn up`）",
       "這台還沒被核准。請管理者打開這個網址按「核准」（或到 dashboard「VPN → 等待核准」）：\n  http://a/1\n"},
      {"follow-up refused",
       Json::array({register_reply({{"AuthURL", "http://a/2"}}), register_reply({{"Error", "denied"}})}), false,
       "!還沒被核准加入：denied",
       "這台還沒被核准。請管理者打開這個網址按「核准」（或到 dashboard「VPN → 等待核准」）：\n  http://a/2\n"
       "等待核准中…\n"},
      {"registration status", Json::array({{{"status", 403}, {"body", "no"}}}), false, "!註冊失敗（HTTP 403 Forbidden）：no",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one fixture, so old output would otherwise be compared again.
    out_.str("");
    args_.status_only = c.status_only;
    registers(c.replies);
    EXPECT_EQ(login(), c.result);
    EXPECT_EQ(out_.str(), c.printed);
  }
  // A map stream that ends before its first message.
  args_.status_only = false;
  // With end set the server closes the stream, unlike first_map, and the node must report an error
  // instead of waiting for a message.
  maps(Json::array({{{"status", 200}, {"frames", Json::array()}, {"end", true}}}));
  EXPECT_EQ(login(), "!伺服器沒有回 netmap");
}

TEST_F(NodeLoginTest, StatusOnlyNeedsAnExistingKeyFileAndCreatesNone) {
  args_.status_only = true;
  EXPECT_EQ(login(), "!這台還沒加入 VPN（找不到 " + args_.key_file.string() + "）：先執行 `pemvo-agent vpn up`");
  EXPECT_FALSE(fs::exists(args_.key_file));
  // Zero patience takes one look at the requests reported so far instead of waiting out the usual
  // five seconds.
  EXPECT_FALSE(request("/machine/register", 0, 0ms));

  // An adapter name rules out both socks5 and allow_incoming. Each is tried alone with the
  // adapter, and the adapter by itself is accepted.
  args_.status_only = false;
  args_.adapter_name = "pemvo";
  args_.socks5 = "127.0.0.1:1055";
  EXPECT_EQ(check_vpn_options(args_).error().message(), "--tun 與 --socks5／--allow-incoming 請擇一使用");
  args_.socks5.reset();
  args_.allow_incoming = true;
  EXPECT_FALSE(check_vpn_options(args_).ok());
  args_.allow_incoming = false;
  EXPECT_TRUE(check_vpn_options(args_).ok());
}

// The first reply asks for approval and the second is held back, which keeps the node in its wait
// while the test inspects the follow-up. Only the release lets it go on to the map.
TEST_F(NodeLoginTest, ApprovalWaitSendsOneFollowUpAndGoesOnWhenApproved) {
  registers(Json::array({register_reply({{"AuthURL", "http://approve/x"}}),
                         register_reply({{"MachineAuthorized", true}, {"Login", {{"LoginName", "bo"}}}}, true)}));
  maps(first_map());
  std::string result;
  std::thread node([&] { result = login(); });
  // The held event shows that the follow-up has reached the server, so request number 1 can be
  // read.
  auto held = server_->wait_for("held", 10s);
  ASSERT_TRUE(held);
  auto followup = request("/machine/register", 1);
  ASSERT_TRUE(followup);
  EXPECT_EQ((*followup)["Followup"], "http://approve/x");
  // operator[] on a non-const Json yields null for a missing member, so a request without Auth
  // passes as well as one whose Auth has no key.
  EXPECT_TRUE((*followup)["Auth"].is_null() || !(*followup)["Auth"].contains("AuthKey"));
  ASSERT_TRUE(server_->command({{"cmd", "release"}}));
  // result and out_ are written by the other thread and may only be read after this join.
  node.join();
  EXPECT_EQ(result, "first.example");
  EXPECT_NE(out_.str().find("等待核准中…\n已加入（bo）\n"), std::string::npos) << out_.str();
}

TEST_F(NodeLoginTest, CancellingDuringTheApprovalWaitEndsAtOnce) {
  // The second reply is held and never released, so the token alone can end the wait.
  registers(Json::array({register_reply({{"AuthURL", "http://approve/y"}}), register_reply({}, true)}));
  base::CancelToken token;
  std::string result;
  // login takes the token by value, so cancelling the test's copy has to reach the node's copy
  // through shared state.
  std::thread node([&] { result = login(token); });
  ASSERT_TRUE(server_->wait_for("held", 10s));
  // Taken just before the cancel and compared after the join, so the one-second limit covers the
  // whole shutdown of the login.
  const auto cancelled_at = std::chrono::steady_clock::now();
  token.cancel();
  node.join();
  EXPECT_EQ(result, "<cancelled>");
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 1s);
}

}  // namespace
}  // namespace pemvo::vpn_node

namespace pemvo::vpn_node {
namespace {

// The port is computed from the keys, so a copy of the same keys must give the same port again.
// The 200 random key sets sample the range from 32768 to 60767, which holds 28000 ports.
TEST(PeerApiPort, FromTheNodeKeyOnlyWithAFiledropFolder) {
  NodeConfig args;
  args.filedrop_dir = "/tmp/filedrop";
  base::OsRandom& random = base::OsRandom::instance();
  for (int i = 0; i < 200; ++i) {
    const NodeKeys keys = generate_node_keys(random);
    const auto port = peerapi_port(args, keys);
    ASSERT_TRUE(port.has_value());
    EXPECT_GE(*port, 32768);
    EXPECT_LE(*port, 60767);
    EXPECT_EQ(peerapi_port(args, NodeKeys(keys)), port);
  }
  // Without a folder there is no port, whatever the keys are.
  args.filedrop_dir.reset();
  EXPECT_FALSE(peerapi_port(args, generate_node_keys(random)).has_value());

  // Without a port the Services member is left out entirely, not written as an empty list. With
  // one, the same port is listed twice, once for each protocol name.
  EXPECT_EQ(build_hostinfo("box", std::nullopt).extra.count("Services"), 0u);
  const auto info = build_hostinfo("box", 40000);
  EXPECT_EQ(info.extra.at("Services"),
            Json::parse(R"([{"Port":40000,"Proto":"peerapi4"},{"Port":40000,"Proto":"peerapi6"}])"));
}

}  // namespace
}  // namespace pemvo::vpn_node
