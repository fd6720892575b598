// The tunnel-agent service through the real program: install, status and
// uninstall against a stand-in `systemctl` on PATH, units checked by
// `systemd-analyze verify`, and `service run` talking to a notify socket
// bound here.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "config/agent_config.h"
#include "service_test_support.h"
#include "test_support/private_network.h"
#include "test_support/process.h"

namespace pemvo::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class AgentServiceCommands : public ServiceSandbox {};

// Checks everything a first install leaves behind, then installs again over it. The second part
// relies on the files and the call log of the first.
TEST_F(AgentServiceCommands, InstallCopiesProtectsWritesAndStarts) {
  auto r = run_agent(PEMVO_AGENT_EXE, {"service", "install", "--server", "tunnel.test:443", "--token", " tok "});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const fs::path binary = dir_ / "pf/pemvo/pemvo-agent";
  const fs::path config = dir_ / "pd/pemvo/agent.toml";
  EXPECT_EQ(r.out, "已安裝並啟動 pemvo-agent\n  執行檔：" + binary.string() + "\n  設定檔：" + config.string() +
                       "\n  看日誌：" + (dir_ / "pd/pemvo/agent.log").string() +
                       "（或「服務」管理員裡的 pemvo-agent）\n"
                       "接著到 dashboard「反向代理」看這台是否上線，並新增要發布的服務。\n");
  EXPECT_EQ(file_digest(binary), file_digest(PEMVO_AGENT_EXE));
  // The program may be read and run by everyone, while the configuration holds the token and is
  // kept to root, both by its folder and by its own mode.
  EXPECT_EQ(mode_of(binary), 0755u);
  EXPECT_EQ(mode_of(binary.parent_path()), 0755u);
  EXPECT_EQ(owner_of(binary.parent_path()), 0u);
  EXPECT_EQ(mode_of(config.parent_path()), 0700u);
  EXPECT_EQ(mode_of(config), 0600u);
  EXPECT_EQ(owner_of(config.parent_path()), 0u);
  EXPECT_EQ(owner_of(config), 0u);
  const std::string toml = read_all(config);
  EXPECT_EQ(toml.rfind(kServiceHeader, 0), 0u) << toml;
  // The header is cut off and the rest goes through the agent's own parser, so the file is proven
  // readable by the program that will use it. The view points into toml, which outlives the call.
  auto parsed = parse_agent_config(std::string_view(toml).substr(kServiceHeader.size()));
  ASSERT_TRUE(parsed.ok()) << parsed.error().report();
  // The surrounding spaces of " tok " are gone, unlike the remote-desktop key, which is stored as
  // received.
  EXPECT_EQ(parsed->token, "tok");
  EXPECT_EQ(parsed->server, "tunnel.test:443");

  const fs::path unit = dir_ / "units/pemvo-agent.service";
  const std::string text = read_all(unit);
  EXPECT_NE(text.find("ExecStart=\"" + binary.string() + "\" \"service\" \"run\"\n"), std::string::npos) << text;
  // READY=1 only has a meaning under Type=notify, and a StartLimitIntervalSec of 0 turns off
  // systemd's limit on repeated starts, so the restarts every 5 seconds do not come to an end.
  for (const char* line : {"Type=notify\n", "Restart=on-failure\n", "RestartSec=5\n", "StartLimitIntervalSec=0\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  auto verified = test_support::run_command({"systemd-analyze", "verify", unit.string()});
  ASSERT_TRUE(verified.ok());
  EXPECT_EQ(verified->exit_code, 0) << verified->err;

  // The whole list is compared, so an extra call fails too. The reload has to come before enable
  // and start, or systemd would not know the new unit.
  EXPECT_EQ(systemctl_calls(), (std::vector<std::vector<std::string>>{
                                   {"show", "-p", "LoadState", "-p", "ActiveState", "pemvo-agent.service"},
                                   {"daemon-reload"},
                                   {"enable", "pemvo-agent.service"},
                                   {"start", "pemvo-agent.service"}}));

  // Again from the installed copy: nothing copied, the record replaced, and
  // a running service stopped first.
  set_state("loaded", "active");
  auto again = run_agent(binary, {"service", "install", "--server", "other.test:443", "--token", "t2"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  auto calls = systemctl_calls();
  ASSERT_GE(calls.size(), 6u);
  // The log keeps growing across runs: the first install left entries 0 to 3, so entry 5 is the
  // second call of this one.
  EXPECT_EQ(calls[5], (std::vector<std::string>{"stop", "pemvo-agent.service"}));
  EXPECT_NE(read_all(config).find("other.test:443"), std::string::npos);
}

TEST_F(AgentServiceCommands, NoTokenIsWrittenWhereTheFolderCannotBeProtected) {
  // The configuration folder is a link to a folder others may read.
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directories(dir_ / "pd");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "pd/pemvo");
  auto r = run_agent(PEMVO_AGENT_EXE, {"service", "install", "--server", "tunnel.test:443", "--token", "tok"});
  EXPECT_EQ(r.exit_code, 1);
  // Only the beginning is compared, as the cause that follows is not fixed here.
  EXPECT_EQ(r.err.rfind("Error: icacls 設定 " + (dir_ / "pd/pemvo").string() + " 的權限失敗", 0), 0u) << r.err;
  // Looked for in the link's target, where a write through the link would have ended up.
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere/agent.toml"));
  EXPECT_FALSE(fs::exists(dir_ / "units/pemvo-agent.service"));

  struct Refusal {
    std::vector<std::string> args;
    const char* err;
  };
  const Refusal refusals[] = {
      {{"--server", "tunnel.test:443", "--token", " "}, "Error: 需要 token（dashboard「金鑰 → tunnel agent」產生）\n"},
      {{"--server", "tunnel.test", "--token", "t"}, "Error: 伺服器要寫成 host:port（例 tunnel.example.com:443）\n"},
  };
  // The linked folder is still in place, yet the message is about the argument, so the arguments
  // are checked before the folder is touched. " " counts as no token, and "tunnel.test" lacks its
  // port.
  for (const Refusal& f : refusals) {
    std::vector<std::string> args = {"service", "install"};
    args.insert(args.end(), f.args.begin(), f.args.end());
    auto refused = run_agent(PEMVO_AGENT_EXE, args);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, f.err);
  }
}

// Another account makes the install folder first (program files lying in
// a folder everybody may write), or root's folder is open to writing: the
// executable is not put there. In a mount and network namespace of the
// test's own, whose /run is a fresh tmpfs.
TEST_F(AgentServiceCommands, AnInstallFolderThatIsNotRootsAloneIsRefused) {
  // Only root can change its user and group ids and give the folder to another owner.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  // An ASSERT that fails in the lambda leaves only the lambda, which is enough here because
  // nothing follows it.
  test_support::in_private_mounts_and_network([this] {
    const fs::path pf = "/run/pf";
    const fs::path folder = pf / "pemvo";
    fs::create_directories(pf);
    // Open to all with the sticky bit, like /tmp, so the other account can create its folder. The
    // mode is set separately because the umask would narrow it at creation.
    ASSERT_EQ(::chmod(pf.c_str(), 01777), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The group ids go first, since after giving up the user id the process may no longer change
      // them. The exit codes 90 and 91 tell which step failed.
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(90);
      if (::mkdir(folder.c_str(), 0755) != 0) ::_exit(91);
      // The unnamed stream is closed at the end of this statement, so the text is in the file
      // before _exit, which flushes nothing.
      std::ofstream(folder / "pemvo-agent") << "planted";
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    struct Case {
      const char* label;
      unsigned owner;
      unsigned mode;
      const char* why;
    };
    const Case cases[] = {
        {"another account's", 65534, 0755, "owned by uid 65534"},
        {"root's, open to others", 0, 0777, "writable by group or others"},
        {"root's, open to the group", 0, 0775, "writable by group or others"},
    };
    const std::vector<std::string> install = {"service", "install", "--server", "tunnel.test:443", "--token", "tok"};
    for (const Case& c : cases) {
      // Owner and mode are both set for every case, so nothing carries over from the one before.
      // The first case differs from an accepted folder only in its owner, the other two only in
      // their mode.
      ASSERT_EQ(::chown(folder.c_str(), c.owner, c.owner), 0);
      ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
      auto r = run_agent(PEMVO_AGENT_EXE, install, {{"ProgramFiles", pf.string()}});
      EXPECT_EQ(r.exit_code, 1) << c.label;
      EXPECT_EQ(r.err, "Error: 安裝資料夾 " + folder.string() + " 不是 root 專用的（" + c.why + "）：拒絕安裝\n")
          << c.label;
      // The planted text must survive, which shows that the refusal comes before anything is
      // copied.
      EXPECT_EQ(read_all(folder / "pemvo-agent"), "planted") << c.label;
      EXPECT_FALSE(fs::exists(dir_ / "units/pemvo-agent.service")) << c.label;
    }
    // Root's alone: installed.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    // The last case already gave the folder to root, so the mode was all that stood in the way.
    // The planted file is now replaced by the agent.
    auto r = run_agent(PEMVO_AGENT_EXE, install, {{"ProgramFiles", pf.string()}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(file_digest(folder / "pemvo-agent"), file_digest(PEMVO_AGENT_EXE));
  });
}

TEST_F(AgentServiceCommands, StatusFollowsTheUnitStates) {
  // No case creates a configuration, so this line stays the same and only the state line varies.
  const std::string config_line = "設定檔：" + (dir_ / "pd/pemvo/agent.toml").string() + "（不存在）\n";
  struct Case {
    const char* load;
    const char* active;
    const char* line;
  };
  const Case cases[] = {
      {nullptr, nullptr, "服務沒有安裝\n"},
      {"not-found", "inactive", "服務沒有安裝\n"},
      {"loaded", "active", "服務狀態：Running\n"},
      {"loaded", "reloading", "服務狀態：Running\n"},
      {"loaded", "activating", "服務狀態：StartPending\n"},
      {"loaded", "deactivating", "服務狀態：StopPending\n"},
      {"loaded", "inactive", "服務狀態：Stopped\n"},
      {"loaded", "failed", "服務狀態：Stopped\n"},
  };
  for (const Case& c : cases) {
    // The first row writes no state file and so stands for a systemctl without an answer. It has
    // to stay first, because nothing removes the file once a later row has written it.
    if (c.load) set_state(c.load, c.active);
    auto r = run_agent(PEMVO_AGENT_EXE, {"service", "status"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // A null pointer must not be streamed as text, so the first row is labelled "none".
    EXPECT_EQ(r.out, config_line + c.line) << (c.active ? c.active : "none");
  }
}

// Three removals in a row: with nothing installed, with the configuration kept, and with --purge.
TEST_F(AgentServiceCommands, UninstallRemovesTheUnitAndWithPurgeTheConfiguration) {
  auto none = run_agent(PEMVO_AGENT_EXE, {"service", "uninstall"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err.rfind("Error: 沒有安裝過或沒有權限（", 0), 0u) << none.err;

  ASSERT_EQ(run_agent(PEMVO_AGENT_EXE, {"service", "install", "--server", "s.test:443", "--token", "t"}).exit_code, 0);
  auto kept = run_agent(PEMVO_AGENT_EXE, {"service", "uninstall"});
  EXPECT_EQ(kept.exit_code, 0) << kept.err;
  EXPECT_EQ(kept.out, "已移除服務 pemvo-agent（設定檔保留；要一起刪加 --purge）\n");
  EXPECT_FALSE(fs::exists(dir_ / "units/pemvo-agent.service"));
  EXPECT_TRUE(fs::exists(dir_ / "pd/pemvo/agent.toml"));

  // The unit is gone after the first removal, so a new install is needed; it also has to cope with
  // the configuration that was kept.
  ASSERT_EQ(run_agent(PEMVO_AGENT_EXE, {"service", "install", "--server", "s.test:443", "--token", "t"}).exit_code, 0);
  auto purged = run_agent(PEMVO_AGENT_EXE, {"service", "uninstall", "--purge"});
  EXPECT_EQ(purged.exit_code, 0) << purged.err;
  EXPECT_EQ(purged.out, "已刪除設定檔 " + (dir_ / "pd/pemvo/agent.toml").string() + "\n已移除服務 pemvo-agent\n");
  EXPECT_FALSE(fs::exists(dir_ / "pd/pemvo/agent.toml"));
}

TEST_F(AgentServiceCommands, ServiceRunTalksToTheManager) {
  NotifySocket notify(dir_ / "notify");
  ASSERT_TRUE(notify.bound());
  fs::create_directories(dir_ / "pd/pemvo");
  // The test starts no tunnel server, so READY=1 must not wait for a connection. Switching updates
  // off gives the log line that is looked for below.
  std::ofstream(dir_ / "pd/pemvo/agent.toml") << "server = \"127.0.0.1:9\"\ntoken = \"t\"\nauto_update = false\n";

  Child running = start_agent(PEMVO_AGENT_EXE, {"service", "run"}, {{"NOTIFY_SOCKET", notify.path()}});
  EXPECT_EQ(notify.next(10s), "READY=1");
  ::kill(running.pid, SIGTERM);
  // SIGTERM is how systemd stops a service by default. The stop must be announced before the
  // process ends, and the end must count as a success.
  EXPECT_EQ(notify.next(10s), "STOPPING=1");
  EXPECT_EQ(running.wait(10s), 0);
  EXPECT_NE(read_all(dir_ / "pd/pemvo/agent.log").find("自動更新：關閉"), std::string::npos);

  // Without its configuration the service fails once it has said it runs.
  fs::remove(dir_ / "pd/pemvo/agent.toml");
  Child failing = start_agent(PEMVO_AGENT_EXE, {"service", "run"}, {{"NOTIFY_SOCKET", notify.path()}});
  EXPECT_EQ(notify.next(10s), "READY=1");
  // A failure code matters here, because Restart=on-failure in the unit does not act on an exit
  // code of 0.
  EXPECT_EQ(failing.wait(10s), 1);
  EXPECT_NE(read_all(dir_ / "pd/pemvo/agent.log").find("agent 結束"), std::string::npos);

  // Started by hand.
  auto by_hand = run_agent(PEMVO_AGENT_EXE, {"service", "run"});
  EXPECT_EQ(by_hand.exit_code, 1);
  EXPECT_EQ(by_hand.err,
            "Error: 這個指令只給 Windows 服務管理員用（not started by the service manager (neither "
            "INVOCATION_ID nor NOTIFY_SOCKET is set)）；手動執行請用 `tunnel run`\n");
}

}  // namespace
}  // namespace pemvo::agent
