// The real pemvo-agent binary, driven through its standard streams.
#include <gtest/gtest.h>

#include "child_process.h"
#include "rd_host/identity.h"
#include "test_util.h"

namespace pemvo::agent {
namespace {

using namespace std::chrono_literals;

// An authenticator (oathtool) reads the key the command prints and its code
// enables the second factor.
TEST(AgentBinary, TwoFactorEnrolmentWithOathtool) {
  testing::TempDir dir;
  auto state = dir / "id.json";
  for (bool right : {false, true}) {
    testing::Child child({testing::agent_binary(), "rd", "2fa", "enable", "--state", state.string()},
                         {{"PATH", "/usr/bin:/bin"}, {"NO_COLOR", "1"}});
    ASSERT_TRUE(child.read_until("驗證碼確認：", 10s)) << child.output();
    const std::string& out = child.output();
    const std::string mark = "手動輸入金鑰：";
    size_t at = out.find(mark);
    ASSERT_NE(at, std::string::npos);
    std::string secret = out.substr(at + mark.size(), 32);
    int status = -1;
    std::string code = testing::run_capture("oathtool --totp -b " + secret, &status);
    ASSERT_EQ(status, 0);
    if (!right) code = code[0] == '9' ? "0" + code.substr(1) : std::to_string(code[0] - '0' + 1) + code.substr(1);
    child.write_input(code);
    child.close_input();
    int exit = child.wait_exit(10s);
    auto id = rd_host::parse_identity(testing::read_file(state));
    ASSERT_TRUE(id.ok());
    if (right) {
      EXPECT_EQ(exit, 0) << child.output();
      EXPECT_EQ(id->totp, secret);
    } else {
      EXPECT_EQ(exit, 1) << child.output();
      EXPECT_NE(child.output().find("Error: 驗證碼不對（手機的時間要準）：兩步驟驗證沒有開啟，再執行一次"),
                std::string::npos);
      EXPECT_EQ(id->totp, "");
    }
  }
}

size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// Ctrl-C while the reconnect loop backs off from failing sessions ends the
// command through its normal result: logged once, exit status 0.
TEST(AgentBinary, CtrlCDuringTunnelRun) {
  testing::TempDir dir;
  testing::Child child({testing::agent_binary(), "tunnel", "run", "--server", "127.0.0.1:9",
                        "--token", "t", "--name", "e2e"},
                       {{"PATH", "/usr/bin:/bin"}, {"NO_COLOR", "1"},
                        {"ProgramData", dir.path().string()}});
  // Wait for the second failed session, which comes after the first back-off,
  // so the Ctrl-C thread is surely waiting by then.
  ASSERT_TRUE(child.read_until("控制連線失敗，重連", 10s)) << child.output();
  auto second = [&] { return count_of(child.output(), "控制連線失敗，重連") >= 2; };
  for (int i = 0; i < 100 && !second(); ++i) child.read_until("\n\n-never-", 50ms);
  ASSERT_TRUE(second()) << child.output();
  ASSERT_EQ(::kill(child.pid(), SIGINT), 0);
  EXPECT_EQ(child.wait_exit(10s), 0) << child.output();
  EXPECT_EQ(count_of(child.output(), "收到 Ctrl-C，結束"), 1u) << child.output();
  EXPECT_EQ(child.output().find("Error"), std::string::npos) << child.output();
}

}  // namespace
}  // namespace pemvo::agent
