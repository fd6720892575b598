// Whole runs of agent_main in process, and a few of the real executable.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/agent_main.h"
#include "cli/cli_tree.h"
#include "cli/run_time.h"
#include "rd/rd_service.h"
#include "service/service.h"
#include "vpn/vpn.h"

namespace pemvo::agent {
namespace {

// One finished run, in process or as a child. For a child, status is -1 when it did not exit by
// itself, a value that no real exit status (0 to 255) can equal.
struct Outcome {
  int status;
  std::string out, err;
};

// Calls agent_main directly with string streams for the three standard streams and a fixed
// environment made from vars, so a test states each variable it depends on. install_logging is
// off, as many of these runs share one test process.
Outcome run(const std::vector<std::string>& args, std::map<std::string, std::string> vars = {},
        const std::string& input = "") {
  std::ostringstream out, err;
  std::istringstream in(input);
  Env env = Env::fixed(std::move(vars));
  int status = agent_main(args, env, out, err, in, AgentMainOptions{.install_logging = false});
  return {status, out.str(), err.str()};
}

// Linux keeps one entry in /proc/self/task for each live thread of the process, so the result
// includes the calling thread and any thread the test framework has running.
size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The long-lived commands' run time adds two worker threads beside the
// calling thread, which waits in it; the others add none.
TEST(RunTimes, WorkerThreadsBesideTheCallingThread) {
  for (const auto& [workers, expected] : {std::pair{kMultiThreaded, 2u}, std::pair{kSingleThreaded, 0u}}) {
    SCOPED_TRACE(workers);
    const size_t added = expected;  // a lambda cannot capture a structured binding in clang 14
    auto runtime = build_runtime(workers);
    ASSERT_TRUE(runtime.ok());
    // Read after build_runtime and before block_on, so the check passes only if the workers start
    // inside block_on. Were they started while building, they would already be in this figure and
    // the expected sum would be two too high.
    const size_t before = thread_count();
    // Polls every 5 ms, for at most 10 s, until the expected workers have appeared. With added at
    // 0 the loop condition is false at once, so the single-threaded case counts without waiting.
    auto count = [&]() -> base::Task<size_t> {
      // The calling thread starts the workers one after another.
      for (const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
           thread_count() < before + added && std::chrono::steady_clock::now() < limit;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      // Counts again instead of returning the expected figure, so a timeout or a surplus thread
      // shows up as a mismatch.
      co_return thread_count();
    };
    EXPECT_EQ((*runtime)->block_on(count()), before + added);
  }
}

TEST(AgentMain, WorkerRefusesAnEventNameOfAnotherForm) {
  Outcome r = run({"rd", "service", "worker", "--stop-event", "e"});
  EXPECT_EQ(r.status, 1);
  // rfind with position 0 can match only at the very start, which makes this a prefix test; the
  // rest of the message is left open.
  EXPECT_EQ(r.err.rfind("Error: 無法開啟服務停止事件", 0), 0u) << r.err;
}

TEST(AgentMain, VpnPingWithoutARunningNodeSaysSo) {
  // The process id keeps this state path apart from that of a node or of another test run on the
  // same machine.
  const std::string key = "/tmp/pemvo-no-node-" + std::to_string(::getpid()) + ".json";
  Outcome r = run({"vpn", "ping", "peer", "--state", key});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: 這台沒有在跑 `pemvo-agent vpn up`：先啟動它（資料面在那個程序裡）\n");
}

TEST(AgentMain, ServiceStatusShowsTheConfigurationFile) {
  auto dir = std::filesystem::temp_directory_path() / ("pemvo-cli-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "pemvo");
  Outcome missing = run({"service", "status"}, {{"ProgramData", dir.string()}});
  // Compares only the first line, newline included. Had the output no newline, npos + 1 would wrap
  // to 0 and the empty substring would fail the comparison.
  EXPECT_EQ(missing.out.substr(0, missing.out.find('\n') + 1),
            "設定檔：" + (dir / "pemvo" / "agent.toml").string() + "（不存在）\n");
  // The temporary stream is closed at the end of this statement, so the content is on disk before
  // the next run looks for it.
  std::ofstream(dir / "pemvo" / "agent.toml") << "server = \"x:1\"\n";
  Outcome present = run({"service", "status"}, {{"ProgramData", dir.string()}});
  EXPECT_EQ(present.out.substr(0, present.out.find('\n') + 1),
            "設定檔：" + (dir / "pemvo" / "agent.toml").string() + "\n");
  std::filesystem::remove_all(dir);
}

TEST(AgentMain, UpdateReadsTheServiceConfigurationByDefault) {
  auto dir = std::filesystem::temp_directory_path() / ("pemvo-cli-upd-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  Outcome r = run({"update"}, {{"ProgramData", dir.string()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find((dir / "pemvo" / "agent.toml").string()), std::string::npos) << r.err;
  // Also rules out a message that names agent.toml in the working directory.
  EXPECT_EQ(r.err.find("./agent.toml"), std::string::npos) << r.err;

  // A readable file gets as far as the update check itself.
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "a.toml") << "server = \"127.0.0.1:9\"\ntoken = \"t\"\n";
  Outcome found = run({"update", "-c", (dir / "a.toml").string(), "--check"});
  // The version line comes out before the connection is tried, so it is present although the
  // command then fails.
  EXPECT_EQ(found.out, "目前版本 0.1.0（linux-amd64）\n");
  // Relies on nothing listening on port 9 of the loopback address, where a connect is refused at
  // once instead of timing out.
  EXPECT_EQ(found.err, "Error: Connection refused\n");
  std::filesystem::remove_all(dir);
}

TEST(AgentMain, ServiceRunByHandNamesTheServiceManager) {
  Outcome r = run({"service", "run"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: 這個指令只給 Windows 服務管理員用（", 0), 0u) << r.err;
  // Only the start and the end of the message are checked; the text between the full-width
  // brackets is free to vary.
  EXPECT_NE(r.err.find("）；手動執行請用 `tunnel run`"), std::string::npos) << r.err;
}

TEST(ServiceArms, InstallConfigurations) {
  Env env = Env::fixed({{"ProgramData", "/pd"}, {"COMPUTERNAME", "pc"}});
  // The server has a space and a tab around it, and the token has U+3000, the ideographic space,
  // and a newline. Both must come out bare, so trimming has to know more than ASCII blanks. The
  // missing name falls back to COMPUTERNAME.
  cmd::ServiceInstall install{" \ts.example:443 ", "\u3000tok\n", std::nullopt, {"b:1", "a:*"}, true};
  AgentConfig c = service_install_config(install, env);
  EXPECT_EQ(c.server, "s.example:443");
  EXPECT_EQ(c.token, "tok");
  EXPECT_EQ(c.name, "pc");
  // The targets keep the order they were given in: "b:1" stays before "a:*".
  EXPECT_EQ(c.allow_targets, (std::vector<std::string>{"b:1", "a:*"}));
  EXPECT_TRUE(c.insecure);
  EXPECT_EQ(c.sni, "");
  EXPECT_EQ(c.relay_host, "");
  EXPECT_TRUE(c.auto_update);
  install.name = "named";
  install.allow.clear();
  install.insecure = false;
  c = service_install_config(install, env);
  EXPECT_EQ(c.name, "named");
  EXPECT_TRUE(c.allow_targets.empty());
  EXPECT_FALSE(c.insecure);

  // With no state path or host name given, the path is built under ProgramData and the name comes
  // from COMPUTERNAME; the second call below shows that given values win over both.
  Config rd = rd_service_install_config(cmd::RdServiceInstall{" id.example ", " K= ", {}, {}}, env);
  EXPECT_EQ(rd.server, " id.example ");  // handed on as typed; the install checks them
  EXPECT_EQ(rd.key, " K= ");
  EXPECT_EQ(rd.state, Path("/pd/pemvo/rd-identity.json"));
  EXPECT_EQ(rd.hostname, "pc");
  rd = rd_service_install_config(cmd::RdServiceInstall{"s", "k", Path("/x/id.json"), "h"}, env);
  EXPECT_EQ(rd.state, Path("/x/id.json"));
  EXPECT_EQ(rd.hostname, "h");
}

TEST(AgentMain, LogFilterAndColourFromTheEnvironment) {
  using base::log::Level;
  struct Case {
    std::optional<std::string> filter;
    bool debug, info;
  };
  // An unset filter, one that does not parse and one that is not valid UTF-8 all act as info:
  // debug off, info on. A bad value therefore neither silences the log nor stops the program.
  const Case cases[] = {
      {std::nullopt, false, true},   {"not a filter!!", false, true}, {"bad\xff", false, true},
      {"debug", true, true},         {"warn", false, false},         {"pemvo_agent=debug", true, true},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.filter) vars["PEMVO_LOG"] = *c.filter;
    auto f = log_filter(Env::fixed(vars));
    SCOPED_TRACE(c.filter.value_or("(unset)"));
    EXPECT_EQ(f.enabled(Level::Debug, "pemvo_agent"), c.debug);
    EXPECT_EQ(f.enabled(Level::Info, "pemvo_agent"), c.info);
    EXPECT_TRUE(f.enabled(Level::Error, "pemvo_agent"));
  }
  EXPECT_TRUE(console_colour(Env::fixed({})));
  // An empty NO_COLOR counts as unset; it takes a value to turn colour off.
  EXPECT_TRUE(console_colour(Env::fixed({{"NO_COLOR", ""}})));
  EXPECT_FALSE(console_colour(Env::fixed({{"NO_COLOR", "1"}})));
}

TEST(AgentMain, LogDestinationPerCommand) {
  auto dest = [](std::vector<std::string> args) {
    std::ostringstream out, err;
    auto p = parse_command_line(args, Env::fixed({}), out, err);
    EXPECT_TRUE(p.cli) << err.str();
    return log_destination(p.cli->command);
  };
  EXPECT_EQ(dest({"service", "run"}), LogDestination::AgentLog);
  EXPECT_EQ(dest({"rd", "service", "run"}), LogDestination::RdServiceLog);
  // The worker shares its log with `rd service run`, while install and uninstall below report to
  // the console.
  EXPECT_EQ(dest({"rd", "service", "worker", "--stop-event", "e"}), LogDestination::RdServiceLog);
  EXPECT_EQ(dest({"rd", "service", "install", "--server", "s", "--key", "k"}), LogDestination::Console);
  EXPECT_EQ(dest({"rd", "service", "uninstall"}), LogDestination::Console);
  EXPECT_EQ(dest({"tunnel", "run"}), LogDestination::Console);
}

TEST(VpnArms, UpArguments) {
  Env env = Env::fixed({{"ProgramData", "/pd"}, {"COMPUTERNAME", "pc"}});
  cmd::VpnUp up;
  up.server = "https://c.example";
  VpnUpArgs a = vpn_up_args(up, env);
  EXPECT_EQ(a.hostname, "pc");
  EXPECT_EQ(a.key_file, Path("/pd/pemvo/vpn-keys.json"));
  EXPECT_EQ(a.filedrop_dir, Path("/pd/pemvo/filedrop"));
  EXPECT_EQ(a.adapter_name, std::nullopt);
  EXPECT_FALSE(a.status_only);

  // Moving the key file moves the default drop folder too, since it sits beside the key file:
  // /k/keys.json gives /k/filedrop.
  up.state = Path("/k/keys.json");
  up.tun_name = "wg9";  // ignored without --tun
  a = vpn_up_args(up, env);
  EXPECT_EQ(a.filedrop_dir, Path("/k/filedrop"));
  EXPECT_EQ(a.adapter_name, std::nullopt);

  up.tun = true;
  up.tun_name.reset();
  EXPECT_EQ(vpn_up_args(up, env).adapter_name, "pemvo");

  // no_filedrop wins even when a folder is named as well.
  up.no_filedrop = true;
  up.filedrop_dir = Path("/elsewhere");
  EXPECT_EQ(vpn_up_args(up, env).filedrop_dir, std::nullopt);

  // The status fallback reuses the arguments of `vpn up` with status_only set, and asks for
  // neither a drop folder nor an adapter.
  VpnUpArgs s = vpn_status_fallback_args(cmd::VpnStatus{"srv", std::nullopt, true}, env);
  EXPECT_TRUE(s.status_only);
  EXPECT_TRUE(s.insecure);
  EXPECT_EQ(s.hostname, "pc");
  EXPECT_EQ(s.key_file, Path("/pd/pemvo/vpn-keys.json"));
  EXPECT_EQ(s.filedrop_dir, std::nullopt);
  EXPECT_EQ(s.adapter_name, std::nullopt);
}

TEST(VpnArms, PingStatusNeverReadsAsSuccess) {
  // A shell sees only the low 8 bits of an exit status, so 256, 512 and -256 would all read as 0,
  // which is success. Values from 1 to 255 pass through, and the others here become 1.
  const std::pair<int, int> cases[] = {{1, 1}, {3, 3}, {255, 255}, {256, 1}, {512, 1}, {-1, 1}, {-256, 1}};
  for (auto [node, exit_status] : cases) EXPECT_EQ(ping_exit_status(node), exit_status) << node;
}

// The real executable: streams and statuses as a shell sees them.
Outcome exec_agent(const std::vector<std::string>& args,
                   const std::vector<std::pair<std::string, std::string>>& vars = {}) {
  int out_pipe[2], err_pipe[2];
  EXPECT_EQ(::pipe(out_pipe), 0);
  EXPECT_EQ(::pipe(err_pipe), 0);
  pid_t pid = ::fork();
  // The child puts its pipe ends on descriptors 1 and 2 and sets the variables in its own
  // environment only. If execv fails, _exit(127) leaves without running the exit handlers or
  // flushing the stdio buffers copied from the test process.
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv;
    // execv takes non-const pointers but does not write through them, so the casts are harmless.
    // The strings belong to args, which outlives the call.
    argv.push_back(const_cast<char*>(PEMVO_AGENT_EXE));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(PEMVO_AGENT_EXE, argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // Reads until end of file, which comes only when every write end is closed. That is why the
  // parent closes its own copies first; otherwise this read would never finish.
  auto slurp = [](int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return s;
  };
  Outcome r;
  r.out = slurp(out_pipe[0]);
  r.err = slurp(err_pipe[0]);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return r;
}

// `rd up` as a user runs it: the two lines with the ID and the password of
// the identity it created, the same ID that `rd id` shows, and Ctrl-C ends
// it with status 0 while it keeps trying an ID server that never answers.
TEST(Executable, RdUpShowsWhoItIsAndEndsOnCtrlC) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("pemvo-rd-up-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const std::string state = (dir / "rd-identity.json").string();
  const std::string key(43, 'A');
  int out_pipe[2];
  ASSERT_EQ(::pipe(out_pipe), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    // Sends the child's stderr to /dev/null, so whatever it reports while retrying stays out of
    // the test's output.
    std::FILE* null_err = std::freopen("/dev/null", "w", stderr);
    (void)null_err;
    const std::string full_key = key + "=";
    std::vector<std::string> args = {PEMVO_AGENT_EXE, "rd", "up", "--server", "127.0.0.1:9", "--key",
                                     full_key, "--state", state, "--hostname", "box"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(PEMVO_AGENT_EXE, argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  std::string out;
  char buf[512];
  // Pipe reads can split or join lines, so this gathers data until two newlines are in. Each wait
  // is limited to 20 s, and a timeout, an error or an early end of the child leaves the loop with
  // a short text that fails the comparison below.
  while (std::count(out.begin(), out.end(), '\n') < 2) {
    pollfd p{out_pipe[0], POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::kill(pid, SIGINT);
  int ws = 0;
  pid_t ended = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs. A thousand rounds of 10 ms give
  // the 10 s named in the failure message.
  for (int i = 0; i < 1000 && ended == 0; ++i) {
    ended = ::waitpid(pid, &ws, WNOHANG);
    if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Kills and reaps a child that ignored the signal, so none is left behind. ended stays 0, so the
  // check below still fails.
  if (ended == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &ws, 0);
  }
  ::close(out_pipe[0]);
  EXPECT_NE(ended, 0) << "rd up did not end within 10 s of Ctrl-C";
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;

  // A second process reads the same state file, so a match proves that the identity was saved and
  // not just printed.
  Outcome id = exec_agent({"rd", "id", "--state", state});
  ASSERT_EQ(id.status, 0) << id.err;
  // Returns the text between a label and the end of its line, or an empty string if the label is
  // absent. The full-width colon takes three bytes in UTF-8, hence the measured length: for
  // "ID：123" at offset 0 the value starts at 2 + 3 = 5.
  const auto field = [&](const std::string& name) {
    const auto at = id.out.find(name + "：");
    if (at == std::string::npos) return std::string();
    const auto from = at + name.size() + std::string("：").size();
    return id.out.substr(from, id.out.find('\n', from) - from);
  };
  ASSERT_FALSE(field("ID").empty()) << id.out;
  EXPECT_EQ(out, "這台是遠端桌面主機：ID " + field("ID") + "，固定密碼 " + field("固定密碼") +
                     "（ID 伺服器 127.0.0.1:9）\n（畫面、鍵盤滑鼠、剪貼簿、傳檔。Ctrl-C 結束）\n");
  fs::remove_all(dir);
}

TEST(Executable, StatusesAndStreams) {
  Outcome version = exec_agent({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "pemvo-agent 0.1.0\n");
  EXPECT_EQ(version.err, "");

  Outcome alone = exec_agent({});
  EXPECT_EQ(alone.status, 2);
  EXPECT_EQ(alone.out, "");
  EXPECT_NE(alone.err.find("Usage: pemvo-agent"), std::string::npos);

  // Status 2 marks a command line that could not be parsed, here a hexadecimal count; a command
  // that parses and then fails, as below, gives 1.
  Outcome bad = exec_agent({"vpn", "ping", "p", "-c", "0x10"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");

  Outcome failed = exec_agent({"vpn", "ping", "p"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err.rfind("Error: ", 0), 0u) << failed.err;
}

TEST(Executable, ServiceProcessesLogToRotatedFilesBesideTheConfiguration) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("pemvo-cli-log-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "pemvo");
  const fs::path log = dir / "pemvo" / "rd-service.log";
  const fs::path old = dir / "pemvo" / "rd-service.log.old";
  const std::vector<std::pair<std::string, std::string>> vars = {{"ProgramData", dir.string()}};

  // Exactly at the limit: appended to, not moved.
  std::ofstream(log).close();
  // Grows the empty file to 10 × 1024 × 1024 bytes without writing them out, which keeps the test
  // quick.
  fs::resize_file(log, 10485760);
  exec_agent({"rd", "service", "worker", "--stop-event", "e"}, vars);
  EXPECT_FALSE(fs::exists(old));
  // An unchanged size shows that the file was neither emptied on opening nor added to by this run.
  EXPECT_EQ(fs::file_size(log), 10485760u);

  // One byte over: moved aside (replacing an older one) and a new file started.
  fs::resize_file(log, 10485761);
  std::ofstream(old) << "older";
  exec_agent({"rd", "service", "run"}, vars);
  EXPECT_EQ(fs::file_size(old), 10485761u);
  EXPECT_EQ(fs::file_size(log), 0u);

  // `service run` writes agent.log; other commands leave the folder alone.
  exec_agent({"service", "run"}, vars);
  EXPECT_TRUE(fs::exists(dir / "pemvo" / "agent.log"));
  // Removed so that the next check can tell whether the install command creates it again.
  fs::remove(log);
  exec_agent({"rd", "service", "install", "--server", "s", "--key", "k"}, vars);
  EXPECT_FALSE(fs::exists(log));

  // A missing folder means the console, and the folder is not created.
  const fs::path none = dir / "missing";
  Outcome r = exec_agent({"service", "run"}, {{"ProgramData", none.string()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(fs::exists(none));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace pemvo::agent
