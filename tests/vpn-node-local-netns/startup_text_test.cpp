// What `vpn up` prints on its way up, for every set of options, compared
// line by line with the whole text it prints: the program and the mesh
// stand-in run in a network namespace of the test's own (the adapter rows
// make a real device there).
#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>

#include "base/fs.h"
#include "node_harness.h"

namespace pemvo::vpn_node {
namespace {

using namespace node_harness;
namespace fs = std::filesystem;

// A final newline adds no empty last element, and a last line without a newline is still kept.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class VpnStartupText : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0) {
      GTEST_SKIP() << "needs root and /dev/net/tun";
    }
    // The process id keeps apart the namespaces of test programs running at the same time.
    ns_ = "vpn-startup-" + std::to_string(::getpid());
    auto added = test_support::run_command({"ip", "netns", "add", ns_});
    ASSERT_TRUE(added.ok() && added->exit_code == 0);
    auto up = test_support::run_command({"ip", "netns", "exec", ns_, "ip", "link", "set", "lo", "up"});
    ASSERT_TRUE(up.ok() && up->exit_code == 0);
  }
  void TearDown() override {
    // TearDown also runs after a skip; the name is then still empty and there is nothing to
    // delete.
    if (!ns_.empty()) (void)test_support::run_command({"ip", "netns", "del", ns_});
  }

  test_support::TempDir dir_;
  std::string ns_;
};

TEST_F(VpnStartupText, EveryOptionSetPrintsItsWholeLinesInOrder) {
  const std::string filedrop_line =
      "Filedrop：收檔中，存在 {dir}（`pemvo-agent vpn file get <資料夾>` 取出；只收同一個使用者自己的裝置傳來的）";
  const std::string socks_line =
      "SOCKS5 代理：{addr}（例：curl --socks5-hostname {addr} http://<節點名稱>:<埠>/）";
  const std::string allow_line =
      "允許連進來：別的節點連這台 VPN 位址的埠 → 轉到本機 127.0.0.1 同一個埠（存取政策仍然有效）";
  const std::string no_adapter =
      "（`pemvo-agent vpn ping <名稱>` 可以測試連線。免網卡模式：其他程式可經 --socks5 代理。Ctrl-C 結束）";
  const std::string adapter =
      "（`pemvo-agent vpn ping <名稱>` 可以測試連線。虛擬網卡已啟用，其他程式可直接連 VPN IP。Ctrl-C 結束）";
  struct Row {
    const char* label;
    std::vector<std::string> options;
    std::vector<std::string> after_map;  // {dir}: the receive folder; {addr}: the proxy's text
  };
  // Receiving files is on by default, so most rows turn it off to keep their lines few. The lines
  // come in a fixed order whatever the options: filedrop, proxy, incoming, then the closing hint.
  // --insecure and --accept-routes add no line here.
  const Row rows[] = {
      {"defaults", {}, {filedrop_line, no_adapter}},
      {"no filedrop", {"--no-filedrop"}, {no_adapter}},
      {"socks5", {"--no-filedrop", "--socks5", "127.0.0.1:1080"}, {socks_line, no_adapter}},
      {"socks5 by name", {"--no-filedrop", "--socks5", "localhost:1081"}, {socks_line, no_adapter}},
      {"allow incoming", {"--no-filedrop", "--allow-incoming"}, {allow_line, no_adapter}},
      {"everything without adapter",
       {"--socks5", "127.0.0.1:1082", "--allow-incoming", "--insecure"},
       {filedrop_line, socks_line, allow_line, no_adapter}},
      {"adapter", {"--tun", "--tun-name", "pmst0", "--no-filedrop"}, {adapter}},
      {"adapter with routes and filedrop", {"--tun", "--tun-name", "pmst1", "--accept-routes"},
       {filedrop_line, adapter}},
  };
  int n = 0;
  for (const Row& row : rows) {
    auto mesh = start_mesh({}, ns_);
    ASSERT_TRUE(mesh) << row.label;
    const std::string server = "http://127.0.0.1:" + std::to_string(mesh->ready()["port"].get<int>());
    const std::string name = "r" + std::to_string(n++);
    const fs::path key = dir_ / name / "vpn-keys.json";
    std::vector<std::string> args = {"vpn", "up", "--server", server, "--auth-key", "key", "--hostname", name,
                                     "--state", key.string()};
    args.insert(args.end(), row.options.begin(), row.options.end());
    std::string addr;
    // Takes the argument after --socks5 as typed, so the "localhost:1081" row expects the name and
    // not a resolved address. The bound i + 1 keeps the read of the value inside the list.
    for (size_t i = 0; i + 1 < row.options.size(); ++i) {
      if (row.options[i] == "--socks5") addr = row.options[i + 1];
    }
    std::vector<std::string> expected = {"已加入（owner@mesh.test）", "這台：" + name + ".mesh.test（100.64.0.1/32）",
                                         "看得到的節點：沒有（存取政策沒有允許任何往來，或 tailnet 裡只有這台）"};
    for (std::string line : row.after_map) {
      for (auto [from, to] : {std::pair<std::string, std::string>{"{dir}", (key.parent_path() / "filedrop").string()},
                              {"{addr}", addr}}) {
        // Repeats until the placeholder is gone, since the proxy line holds {addr} twice. It ends
        // only because the inserted text never contains the placeholder itself.
        for (size_t at; (at = line.find(from)) != std::string::npos;) line.replace(at, from.size(), to);
      }
      expected.push_back(line);
    }

    // The printed text alone: the log is off and errors go to a file.
    const fs::path err = dir_ / (name + ".err");
    // The shell receives the agent's path as $0 and its arguments as $@. With exec the agent takes
    // the shell's place, so the interrupt below reaches the agent itself.
    AgentProcess agent(dir_.path(), args, ns_,
                       {"env", "PEMVO_LOG=off", "/bin/sh", "-c", "exec \"$0\" \"$@\" 2>>\"" + err.string() + "\""});
    ASSERT_TRUE(agent.started());
    // The result is kept and asserted later, so that the agent is stopped and its error file read
    // before a failure is reported with both texts.
    const bool up = eventually([&] { return agent.output().find("Ctrl-C 結束）\n") != std::string::npos; }, 20s);
    agent.interrupt();
    const auto code = agent.wait(10s);
    const auto errors = base::read_file(err);
    ASSERT_TRUE(up) << row.label << "\n" << agent.output() << (errors.ok() ? *errors : "");
    // An agent that did not end within the 10 seconds has no code, which fails this comparison
    // too.
    EXPECT_EQ(code, 0) << row.label;
    const std::string printed = agent.output();
    const auto got = lines_of(printed);
    // Guards the iterator arithmetic below, which would run past the end if fewer lines were
    // printed.
    ASSERT_GE(got.size(), expected.size()) << row.label << "\n" << printed;
    // Only the leading lines are compared, as the agent may print more while it shuts down.
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + static_cast<long>(expected.size())), expected)
        << row.label;
  }
}

}  // namespace
}  // namespace pemvo::vpn_node
