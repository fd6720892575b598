// The configuration and identity commands run through the agent's own entry
// point, in process, with a fixed environment.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/agent_main.h"
#include "config/agent_config.h"
#include "config/env.h"
#include "rd_host/identity.h"
#include "test_util.h"
#include "tunnel/tunnel_cmd.h"

namespace pemvo::agent {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Keeps the two streams apart, so a test can tell an error message on err from normal output on
// out.
struct Outcome {
  int status;
  std::string out, err;
};

// Passes args straight to agent_main, starting at the command word with no program name in front.
// Each call gets fresh string streams, so an Outcome holds the text of its own run only; with the
// default input the command finds its standard input already at the end.
Outcome run(const std::vector<std::string>& args, const Env& env, const std::string& input = "") {
  std::ostringstream out, err;
  std::istringstream in(input);
  int status = agent_main(args, env, out, err, in, AgentMainOptions{.install_logging = false});
  return {status, out.str(), err.str()};
}

TEST(TunnelInitCommand, PrintsHeaderAndConfigThatLoadsBack) {
  TempDir dir;
  Env env = Env::fixed({{"COMPUTERNAME", "desk-1"}});
  Outcome r = run({"tunnel", "init", "--server", "t.example.org:443", "--token", "secret-tok"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(std::string(kInitHeader) + "server = \"t.example.org:443\"\n"));
  EXPECT_NE(r.out.find("\nname = \"desk-1\"\n"), std::string::npos);
  write_file(dir / "agent.toml", r.out);
  // The second argument is a different name on purpose: the name written in the file has to win
  // over it, as the check for "desk-1" below shows.
  auto back = load_agent_config(dir / "agent.toml", "other");
  ASSERT_TRUE(back.ok()) << back.error().report();
  EXPECT_EQ(back->server, "t.example.org:443");
  EXPECT_EQ(back->token, "secret-tok");
  EXPECT_EQ(back->name, "desk-1");
  EXPECT_TRUE(back->auto_update);
  // The command prints the configuration and leaves saving it to the user. An unrelated agent.toml
  // may already lie in the working directory, so its mere existence is no failure; only one with
  // exactly this output is.
  EXPECT_FALSE(std::filesystem::exists("agent.toml") && read_file("agent.toml") == r.out);

  // A backslash starts an escape in a double-quoted TOML string but is plain text in a
  // single-quoted one, so this name is expected in single quotes and unchanged.
  Outcome named = run({"tunnel", "init", "--server", "s:1", "--token", "t", "--name", "C:\\x"}, env);
  ASSERT_EQ(named.status, 0);
  EXPECT_NE(named.out.find("\nname = 'C:\\x'\n"), std::string::npos);
}

TEST(TunnelRunCommand, ConfigurationRules) {
  TempDir dir;
  Env env = Env::fixed({{"COMPUTERNAME", "desk-1"}});
  auto file = dir / "agent.toml";
  write_file(file, "server = \"file:443\"\ntoken = \"ft\"\ninsecure = true\n");

  // The fields are the file, then server, token and name from the command line, then the insecure
  // flag.
  cmd::TunnelRun only_server{file, std::string("cli:1"), std::nullopt, std::nullopt, false};
  auto c = tunnel_run_config(only_server, env);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->server, "file:443");  // a server alone does not replace the file
  EXPECT_TRUE(c->insecure);          // the file's insecure = true stays without the flag

  // Server and token given together take the place of the file. Its path does not exist here and
  // the call still succeeds, so the file is not needed in this case.
  cmd::TunnelRun both{dir / "missing.toml", std::string("cli:1"), std::string("ct"), std::string("n"), true};
  c = tunnel_run_config(both, env);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->server, "cli:1");
  EXPECT_EQ(c->token, "ct");
  EXPECT_EQ(c->name, "n");
  EXPECT_TRUE(c->insecure);

  // The flag turns insecure on over the file's false, while above the file's true held without the
  // flag: either one is enough. The file gives no name, so COMPUTERNAME supplies it.
  write_file(file, "insecure = false\ntoken = \"x\"\n");
  cmd::TunnelRun flag{file, std::nullopt, std::nullopt, std::nullopt, true};
  c = tunnel_run_config(flag, env);
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c->insecure);
  EXPECT_EQ(c->name, "desk-1");

  // An empty file loads as the defaults; the empty token then stops the run.
  write_file(file, "");
  Outcome r = run({"tunnel", "run", "--config", file.string()}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: 需要 token（dashboard「金鑰 → tunnel agent」產生）\n");

  Outcome missing = run({"tunnel", "run", "--config", (dir / "nope.toml").string()}, env);
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.starts_with("Error: 讀取 " + (dir / "nope.toml").string() +
                                      "\n\nCaused by:\n    No such file"))
      << missing.err;

  write_file(file, "token = \"t\"\nServer = \"x\"\n");
  Outcome unknown = run({"tunnel", "run", "--config", file.string()}, env);
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err,
            "Error: 解析 " + file.string() +
                "\n\nCaused by:\n    TOML parse error at line 2, column 1\n      |\n    2 | Server = "
                "\"x\"\n      | ^^^^^^\n    unknown field `Server`, expected one of `server`, "
                "`token`, `name`, `sni`, `insecure`, `relay_host`, `allow_targets`, "
                "`auto_update`\n");
}

TEST(RdCommands, DefaultStateFileAndStdinPassword) {
  TempDir dir;
  // ProgramData decides where the default state file goes, so pointing it at the temporary folder
  // keeps the test away from a real identity.
  Env env = Env::fixed({{"ProgramData", dir.path().string()}, {"COMPUTERNAME", "pc"}});
  const auto state = dir / "pemvo" / "rd-identity.json";

  Outcome id = run({"rd", "id"}, env);
  ASSERT_EQ(id.status, 0) << id.err;
  ASSERT_TRUE(std::filesystem::exists(state));
  auto ident = rd_host::parse_identity(read_file(state));
  ASSERT_TRUE(ident.ok());
  EXPECT_TRUE(id.out.starts_with("ID：" + ident->id + "\n"));

  // The line ending is dropped, CR included, before the password is stored. The six characters
  // take 18 bytes in UTF-8.
  Outcome pw = run({"rd", "password", "--stdin"}, env, "六個中文字碼\r\n");
  ASSERT_EQ(pw.status, 0) << pw.err;
  EXPECT_EQ(rd_host::parse_identity(read_file(state))->password, "六個中文字碼");

  Outcome spaced = run({"rd", "password", "--stdin"}, env, " abcdef ");
  ASSERT_EQ(spaced.status, 0) << spaced.err;
  EXPECT_EQ(rd_host::parse_identity(read_file(state))->password, " abcdef ");

  // No input at all counts as an empty password and meets the same length rule, so it is no
  // separate read error.
  Outcome empty = run({"rd", "password", "--stdin"}, env, "");
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "Error: 密碼至少 6 個字\n");

  Outcome five = run({"rd", "password", "五個中文字"}, env);
  EXPECT_EQ(five.status, 1);
  EXPECT_EQ(five.err, "Error: 密碼至少 6 個字\n");

  // With --state the change lands in the named file, created on the spot, and the default file
  // keeps its empty approve. The word is trimmed and lower-cased before it is stored.
  auto other = dir / "elsewhere.json";
  Outcome approve = run({"rd", "approve", " Click ", "--state", other.string()}, env);
  ASSERT_EQ(approve.status, 0) << approve.err;
  EXPECT_EQ(rd_host::parse_identity(read_file(other))->approve, "click");
  EXPECT_EQ(rd_host::parse_identity(read_file(state))->approve, "");

  // Back on the default file: the ID is still the one the first command created, so the password
  // changes in between kept it.
  Outcome off = run({"rd", "2fa", "disable"}, env);
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.out, "已關閉 ID " + ident->id + " 的兩步驟驗證（只要密碼就能連）\n");
}

TEST(RdUpCommand, BadKeyTouchesNothing) {
  TempDir dir;
  Env env = Env::fixed({{"ProgramData", dir.path().string()}});
  // The last key has 43 characters, one short of the 44 the message asks for; the others are far
  // too short or blank.
  for (const std::string key : {"AAAA", "   ", "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWY"}) {
    Outcome r = run({"rd", "up", "--server", "id.example.net", "--key", key}, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Error: --key 不對：要是 ID 伺服器的公鑰（base64，44 個字；`pemvo-server init` "
              "印出來的那個）\n");
    EXPECT_TRUE(r.out.empty());
  }
  // The key is checked before the identity is loaded or created, so a mistyped key leaves no state
  // file behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "pemvo" / "rd-identity.json"));
}

}  // namespace
}  // namespace pemvo::agent
