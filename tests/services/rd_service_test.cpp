// The remote-desktop service: the supervisor in this process with stand-in
// workers and a session file, the real `rd service run` with its worker
// under Xvfb, the worker's refusals, and install/uninstall/status against
// the stand-in `systemctl`.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/thread.h"
#include "config/rd_service_config.h"
#include "platform/stop_event.h"
#include "rd/rd_supervisor.h"
#include "rd_host/identity.h"
#include "service_test_support.h"
#include "test_support/fixture_process.h"
#include "test_support/x_server.h"

namespace pemvo::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The state letter is the field after the command name, which stands in parentheses and may itself
// contain ")", so the last one is searched for. In "42 (a) b) Z 1" it is the one after b, and two
// characters on is "Z", which counts as not alive. A missing stat file counts the same.
bool alive(pid_t pid) {
  // Gone, or a zombie nobody here will reap.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The process is looked at before the clock, so one that has already gone gives true even with a
// timeout of zero. It works on processes that are not children of this test, where waitpid would
// fail.
bool gone_within(pid_t pid, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  while (alive(pid)) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Waits until the process runs `program` (its environment is the one it was
// started with only from then on).
bool runs(pid_t pid, const std::string& program, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    // comm holds the name of the executed file, so a worker started through /bin/sh reads "sh"
    // until its exec and "head" afterwards. The file is opened anew on each pass to get the
    // current name.
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == program) return true;
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// A process gets its new name during exec a moment before its environment
// is in place, so an empty read is tried again for a while.
std::vector<std::string> environ_of(pid_t pid) {
  const auto until = Clock::now() + 5s;
  for (;;) {
    // The entries are separated by NUL bytes, hence the binary read and the '\0' delimiter below.
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::vector<std::string> out;
    // The shell of the stand-in workers adds PWD itself.
    for (std::string e; std::getline(in, e, '\0');) {
      if (e.rfind("PWD=", 0) != 0) out.push_back(e);
    }
    // After five seconds the empty list is returned as it is, and the caller's comparison then
    // fails instead of the test hanging.
    if (!out.empty() || Clock::now() > until) return out;
    std::this_thread::sleep_for(5ms);
  }
}

// The supervisor on a thread of this test, its workers started by `launch`.
class Supervisor : public ::testing::Test {
 protected:
  struct Started {
    pid_t pid;
    std::string session;
    Clock::time_point at;
  };

  // The launcher, timing and hooks are copied into the thread because the arguments are gone once
  // this returns. The hook records each start under mu_ and wakes next_start, which is how the
  // test thread learns of pids and times.
  void start(WorkerLauncher launch, SupervisorTiming timing = {}) {
    SupervisorHooks hooks;
    hooks.started = [this](pid_t pid, const platform::ConsoleSession& s) {
      std::lock_guard lock(mu_);
      started_.push_back({pid, s.id, Clock::now()});
      cv_.notify_all();
    };
    thread_ = base::OwnedThread([this, launch, timing, hooks](const base::CancelToken& stop) {
      // The session source is made on the supervising thread and lives exactly as long as the
      // supervise call that refers to it.
      auto source = platform::file_session_source(dir_ / "session");
      supervise(stop, *source, launch, dir_ / "run", timing, hooks);
    });
  }
  // The thread uses mu_, started_ and dir_, so it has to be joined before the fixture's members
  // are destroyed.
  void TearDown() override { thread_.stop_and_join(); }

  // Hands out starts in the order they happened, each one once. The predicate looks at the queue
  // first, so a start that came before this call is not missed; nullopt means none came in time.
  std::optional<Started> next_start(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [this] { return !started_.empty(); })) return std::nullopt;
    Started s = started_.front();
    started_.pop_front();
    return s;
  }
  // The text goes to a second file that is renamed over the real one, so the supervisor reads
  // either the old session or the new one and never half of it. The unnamed stream is closed at
  // the end of its statement, before the rename.
  void session(const std::string& text) {
    std::ofstream(dir_ / "session.tmp") << text;
    fs::rename(dir_ / "session.tmp", dir_ / "session");
  }

  // A worker that waits for its event ("head" reads the one byte), or one
  // that never looks at it.
  WorkerLauncher shell_worker(bool obeys) {
    // The folder is copied out because the launcher runs later on the other thread and should not
    // depend on the fixture.
    const fs::path run = dir_ / "run";
    return [run, obeys](const platform::ConsoleSession& s, const std::string& event) {
      // Stands for the service's own environment. DISPLAY=:99 must not reach a worker, while PATH
      // and KEEP must; the first test checks both.
      const std::vector<std::string> service_env = {"PATH=/usr/bin:/bin", "DISPLAY=:99", "KEEP=1"};
      // After -c the shell takes the next two arguments as $0 and $1, so "$0/$1" is the event's
      // path inside the run folder. With exec the program replaces the shell and keeps its pid, so
      // the recorded pid is that of head or sleep itself.
      std::vector<std::string> args = {"/bin/sh", "-c",
                                       obeys ? "exec head -c1 \"$0/$1\" >/dev/null" : "exec sleep 60",
                                       run.string(), event};
      return platform::TiedChild::start(args, worker_environment(service_env, s));
    };
  }

  test_support::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Started> started_;
  base::OwnedThread thread_;
};

// Walks one supervisor through four sessions: a first worker, a change, a session that cannot have
// a worker, and a worker that dies while its session stays. The steps build on each other, since
// each expects the worker left by the one before.
TEST_F(Supervisor, ASessionChangeReplacesTheWorkerWhichGetsTheSessionsVariables) {
  session("id=1\nDISPLAY=:5\nXAUTHORITY=/a/Xauthority\nPULSE_SERVER=unix:/a/pulse\n");
  start(shell_worker(true));
  auto first = next_start(5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->session, "1");
  // Before the exec the environment in /proc is not yet the one given to the worker, so the name
  // has to be seen first.
  ASSERT_TRUE(runs(first->pid, "head", 5s));
  auto env = environ_of(first->pid);
  std::sort(env.begin(), env.end());
  // The session's :5 has taken the place of the service's :99, and KEEP and PATH have come
  // through. Both sides are sorted so that the order of the variables does not matter.
  EXPECT_EQ(env, (std::vector<std::string>{"DISPLAY=:5", "KEEP=1", "PATH=/usr/bin:/bin",
                                           "PULSE_SERVER=unix:/a/pulse", "XAUTHORITY=/a/Xauthority"}));

  // Taken before the file changes, so the time measured below covers noticing the change, stopping
  // the old worker and starting the new one.
  const auto changed = Clock::now();
  session("id=2\nDISPLAY=:6\n");
  auto second = next_start(5s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->session, "2");
  // A worker that obeys its event must be replaced well before the grace for a stubborn one runs
  // out; the next test expects at least 4500 ms there.
  EXPECT_LT(second->at - changed, 2500ms);
  EXPECT_TRUE(gone_within(first->pid, 1s));
  ASSERT_TRUE(runs(second->pid, "head", 5s));
  env = environ_of(second->pid);
  std::sort(env.begin(), env.end());
  // XAUTHORITY and PULSE_SERVER belonged to session 1 and must not linger in a worker of session
  // 2, which names neither.
  EXPECT_EQ(env, (std::vector<std::string>{"DISPLAY=:6", "KEEP=1", "PATH=/usr/bin:/bin"}));

  // A session without an X display is none: the worker stops, none starts.
  session("id=3\nXAUTHORITY=/b\n");
  EXPECT_TRUE(gone_within(second->pid, 3s));
  // Waits for the whole 1.5 seconds, because only the passing of time can show that no worker is
  // started.
  EXPECT_FALSE(next_start(1500ms));

  // A worker that ends by itself is replaced on the next pass.
  session("id=4\nDISPLAY=:7\n");
  auto fourth = next_start(5s);
  ASSERT_TRUE(fourth);
  ASSERT_TRUE(runs(fourth->pid, "head", 5s));
  ::kill(fourth->pid, SIGTERM);
  auto fifth = next_start(5s);
  ASSERT_TRUE(fifth);
  // The session is still 4, so this start came from the worker's end and not from a change of
  // session.
  EXPECT_EQ(fifth->session, "4");
}

// Covers the other half of a replacement: a worker that sleeps for 60 seconds and never opens its
// event can only make way in time by being killed.
TEST_F(Supervisor, AWorkerIgnoringItsEventIsKilledAfterTheGrace) {
  session("id=1\nDISPLAY=:5\n");
  start(shell_worker(false));
  auto first = next_start(5s);
  ASSERT_TRUE(first);
  const auto changed = Clock::now();
  session("id=2\nDISPLAY=:6\n");
  // The wait is longer than the 9 second limit below, so a replacement that is merely late fails
  // on the time and not as a missing start.
  auto second = next_start(15s);
  ASSERT_TRUE(second);
  // Checked once, without waiting: the old worker must already be gone when the new one starts, so
  // two never serve at the same time.
  EXPECT_FALSE(alive(first->pid));
  // The lower limit shows that the worker was given its grace and not killed at once; the upper
  // one shows that the grace ends. Both depend on the default SupervisorTiming, which start passes
  // on here.
  EXPECT_GE(second->at - changed, 4500ms);
  EXPECT_LT(second->at - changed, 9s);
}

TEST(StopEvent, NamesAndEarlySets) {
  struct Case {
    const char* name;
    bool valid;
  };
  // The accepted endings are 1 to 16 lowercase hex digits without a leading zero, with "0" itself
  // allowed. "01" fails for its zero, "1" followed by sixteen f for its 17 digits, and "A1" for
  // the capital. Path separators and a "Global\" prefix are refused as well, since the name
  // becomes a file name in the run folder.
  const Case cases[] = {
      {"pemvo-rd-stop-1", true},           {"pemvo-rd-stop-ffffffffffffffff", true},
      {"pemvo-rd-stop-0", true},           {"pemvo-rd-stop-", false},
      {"pemvo-rd-stop-01", false},         {"pemvo-rd-stop-1ffffffffffffffff", false},
      {"pemvo-rd-stop-A1", false},         {"pemvo-rd-stop-1/../x", false},
      {"Global\\pemvo-rd-stop-1", false},  {"pemvo-rd-stop-g", false},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::stop_event_name_valid(c.name), c.valid) << c.name;

  test_support::TempDir dir;
  base::FakeRandom random(7);
  auto event = platform::StopEvent::create(dir.path() / "run", random);
  ASSERT_TRUE(event.ok()) << event.error().report();
  EXPECT_TRUE(platform::stop_event_name_valid((*event)->name()));
  // The run folder did not exist in the fresh temporary directory, so create has made it, open to
  // its owner alone.
  EXPECT_EQ(mode_of(dir.path() / "run"), 0700u);
  // 010600 is a FIFO with mode 0600. The mask drops the file type, which mode_of does not report
  // either, so 0600 is compared with 0600.
  EXPECT_EQ(mode_of(dir.path() / "run" / (*event)->name()), 010600u & 0777u);
  // Set before the worker looks, and again: neither blocks, and the watch
  // still sees it.
  (*event)->set();
  (*event)->set();
  // The watch reports through this token: a stop that was set before the watch opened must still
  // cancel it.
  base::CancelToken token;
  auto watch = platform::StopEventWatch::open(dir.path() / "run", (*event)->name(), token);
  ASSERT_TRUE(watch.ok()) << watch.error().report();
  EXPECT_TRUE(token.wait_for(5s));

  base::CancelToken other;
  // The name is well formed, but no event was created under it, so opening has to fail instead of
  // making one.
  EXPECT_FALSE(platform::StopEventWatch::open(dir.path() / "run", "pemvo-rd-stop-abc", other).ok());
  // "../run" leads back to a folder that does exist, so this refusal cannot come from a missing
  // path.
  EXPECT_FALSE(platform::StopEventWatch::open(dir.path() / "run", "../run", other).ok());
}

class RdServiceCommands : public ServiceSandbox {
 protected:
  // 32 bytes of base64 as an ID-server key.
  static constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  // The place where the commands put their files, because base_env sets ProgramData to the "pd"
  // folder of the sandbox.
  fs::path folder() const { return dir_ / "pd/pemvo"; }
};

// Follows one installation through its whole life, from files, unit and systemctl calls to status
// and removal. The later steps need what the install left behind.
TEST_F(RdServiceCommands, InstallProtectsTheFolderWritesTheConfigurationAndStarts) {
  auto r = run_agent(PEMVO_AGENT_EXE, {"rd", "service", "install", "--server", "id.test:21116", "--key",
                                       std::string(" ") + kKey + " ", "--hostname", "pc"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto identity = rd_host::read_identity(folder() / "rd-identity.json");
  ASSERT_TRUE(identity.ok()) << identity.error().report();
  // The ID is made during the install, so the expected text is built from the identity file it
  // wrote.
  EXPECT_EQ(r.out, "已安裝 pemvo-rd，ID " + identity->id + "。密碼請用 rd id 查看；教學見管理網頁「下載與教學」。\n");
  auto config = parse_rd_service_config(read_all(folder() / "rd-service.toml"));
  ASSERT_TRUE(config.ok()) << config.error().report();
  EXPECT_EQ(config->server, "id.test:21116");
  EXPECT_EQ(config->key, std::string(" ") + kKey + " ");  // as received
  // The configuration holds the resolved path, so the folder is resolved here too; otherwise a
  // temporary directory reached through a link would not compare equal.
  EXPECT_EQ(config->state, fs::canonical(folder()) / "rd-identity.json");
  EXPECT_EQ(config->hostname, "pc");
  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(mode_of(folder() / "rd-service.toml"), 0600u);
  EXPECT_EQ(mode_of(folder() / "rd-identity.json"), 0600u);
  EXPECT_EQ(owner_of(folder() / "rd-identity.json"), 0u);
  // The remote-desktop service has its own copy in an "rd" subfolder, apart from the tunnel
  // agent's pf/pemvo/pemvo-agent.
  EXPECT_EQ(file_digest(dir_ / "pf/pemvo/rd/pemvo-agent"), file_digest(PEMVO_AGENT_EXE));

  const fs::path unit = dir_ / "units/pemvo-rd.service";
  const std::string text = read_all(unit);
  EXPECT_NE(text.find("ExecStart=\"" + (dir_ / "pf/pemvo/rd/pemvo-agent").string() + "\" \"rd\" \"service\" \"run\"\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Description=pemvo 遠端桌面\n"), std::string::npos) << text;
  auto verified = test_support::run_command({"systemd-analyze", "verify", unit.string()});
  ASSERT_TRUE(verified.ok());
  EXPECT_EQ(verified->exit_code, 0) << verified->err;
  const auto calls = systemctl_calls();
  // Calls are counted from the end, so the test does not fix how many queries come before. Of the
  // last three, the reload must be first, as systemd needs it to see a new unit, and the start
  // last.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[calls.size() - 3], (std::vector<std::string>{"daemon-reload"}));
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"start", "pemvo-rd.service"}));

  // Status, then removal keeping the identity.
  set_state("loaded", "active");
  EXPECT_EQ(run_agent(PEMVO_AGENT_EXE, {"rd", "service", "status"}).out, "pemvo-rd: Running\n");
  set_state("loaded", "inactive");
  auto removed = run_agent(PEMVO_AGENT_EXE, {"rd", "service", "uninstall", "--purge"});
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(removed.out, "已移除 pemvo-rd（身分檔保留）\n");
  EXPECT_FALSE(fs::exists(folder() / "rd-service.toml"));
  // Even --purge leaves the identity, so a later install can find the same ID; only the
  // configuration goes.
  EXPECT_TRUE(fs::exists(folder() / "rd-identity.json"));
  fs::remove(dir_ / "systemctl.state");
  EXPECT_EQ(run_agent(PEMVO_AGENT_EXE, {"rd", "service", "status"}).out, "pemvo-rd 尚未安裝\n");
}

// Each case must fail with its exact message and leave no configuration file. The cases run in
// order in one folder, and what a prepare step creates stays there for the following ones.
TEST_F(RdServiceCommands, InstallRefusals) {
  fs::create_directories(folder());
  fs::create_directories(dir_ / "other");
  rd_host::Identity click = rd_host::new_identity();
  click.approve = "click";
  // Saved outside the service folder, so the file is ready for its case but cannot influence the
  // earlier ones.
  ASSERT_TRUE(rd_host::save_identity(click, dir_ / "other/click.json").ok());
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::string err;
    std::function<void()> prepare;
  };
  const std::vector<Case> cases = {
      {"key of 31 bytes", {"--server", "s:1", "--key", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg=="},
       "Error: ID 伺服器的 Key 無效\n", nullptr},
      {"empty server", {"--server", " ", "--key", kKey}, "Error: 需要 ID 伺服器位址\n", nullptr},
      {"identity elsewhere", {"--server", "s:1", "--key", kKey, "--state", (dir_ / "other/id.json").string()},
       "Error: 服務身分檔必須放在 " + folder().string() + " 內\n", nullptr},
      {"click only", {"--server", "s:1", "--key", kKey, "--state", (folder() / "click.json").string()},
       "Error: 服務模式需要密碼登入；先執行 rd approve password\n",
       [&] { fs::copy_file(dir_ / "other/click.json", folder() / "click.json"); }},
      {"linked configuration", {"--server", "s:1", "--key", kKey},
       "Error: 服務設定不接受 junction／symlink：" + (folder() / "rd-service.toml").string() + "\n",
       [&] { fs::create_symlink(dir_ / "other/x.toml", folder() / "rd-service.toml"); }},
  };
  for (const Case& c : cases) {
    if (c.prepare) c.prepare();
    std::vector<std::string> args = {"rd", "service", "install"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_agent(PEMVO_AGENT_EXE, args);
    EXPECT_EQ(r.exit_code, 1) << c.label;
    EXPECT_EQ(r.err, c.err) << c.label;
    // Only a real file counts as a written configuration. The last case puts a dangling link there
    // itself, so the link is looked at without being followed and is tolerated.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder() / "rd-service.toml")) &&
                 !fs::is_symlink(folder() / "rd-service.toml"))
        << c.label;
  }
  // One look at the end is enough, since a unit written by one of the refused installs would still
  // be there.
  EXPECT_FALSE(fs::exists(dir_ / "units/pemvo-rd.service"));
}

class RdServiceProcess : public ServiceSandbox {};

TEST_F(RdServiceProcess, WorkerRefusals) {
  // The folder for the events exists, so the refusals below are about the account, the name or the
  // event and not about a missing folder.
  fs::create_directories(dir_ / "pd/pemvo/run");
  struct Case {
    std::vector<std::string> argv;
    const char* err_prefix;
  };
  // The first row gives up root through setpriv and is refused for its account. The other two keep
  // the test's account: "01" is not a valid name, while "1" is valid but has no event behind it.
  const Case cases[] = {
      {{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", PEMVO_AGENT_EXE, "rd", "service",
        "worker", "--stop-event", "pemvo-rd-stop-1"},
       "Error: worker 只允許 SYSTEM 服務啟動\n"},
      {{PEMVO_AGENT_EXE, "rd", "service", "worker", "--stop-event", "pemvo-rd-stop-01"},
       "Error: 無法開啟服務停止事件"},
      {{PEMVO_AGENT_EXE, "rd", "service", "worker", "--stop-event", "pemvo-rd-stop-1"},
       "Error: 無法開啟服務停止事件"},
  };
  for (const Case& c : cases) {
    // run_agent puts the agent first on the command line, but here setpriv may have to come before
    // it, so the command is put together by hand.
    std::vector<std::string> argv = {"env", "-i", "ProgramData=" + (dir_ / "pd").string(), "NO_COLOR=1"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    auto r = test_support::run_command(argv);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->exit_code, 1) << c.argv[0];
    EXPECT_EQ(r->err.rfind(c.err_prefix, 0), 0u) << r->err;
  }
  // run_agent clears the environment and adds neither NOTIFY_SOCKET nor INVOCATION_ID, which is
  // what starting it by hand looks like to the service.
  auto by_hand = run_agent(PEMVO_AGENT_EXE, {"rd", "service", "run"});
  EXPECT_EQ(by_hand.exit_code, 1);
  EXPECT_EQ(by_hand.err.rfind("Error: 此指令由 Windows 服務管理員執行\n\nCaused by:\n    not started by the service manager", 0),
            0u)
      << by_hand.err;
}

// Runs the real chain from service to worker to ID server on a virtual display, then kills the
// service so abruptly that it cannot stop its worker itself.
TEST_F(RdServiceProcess, TheServiceRunsAWorkerThatRegistersAndDiesWithIt) {
  auto x = test_support::XServer::start_xvfb();
  ASSERT_TRUE(x) << x.error().report();
  auto id_server = test_support::FixtureProcess::start_rd("id_server.py");
  ASSERT_TRUE(id_server) << id_server.error().report();
  const fs::path folder = dir_ / "pd/pemvo";
  fs::create_directories(folder);
  // The port and key are known only once the ID server is running, so the fixture must be started
  // before the configuration is written.
  Config config{"127.0.0.1:" + std::to_string((*id_server)->ready()["port"].get<int>()),
                (*id_server)->ready()["key"].get<std::string>(), folder / "rd-identity.json", "svc-test"};
  std::ofstream(folder / "rd-service.toml") << *rd_service_config_to_toml(config);
  // The PulseAudio address names a socket that does not exist, which keeps the worker away from
  // any sound server of the machine.
  std::ofstream(dir_ / "session") << "id=1\nDISPLAY=" << (*x)->display() << "\nPULSE_SERVER=unix:"
                                  << (dir_ / "no-sound").string() << "\n";

  // Bound before the service starts, because a message sent to a socket that is not there yet
  // would be lost.
  NotifySocket notify(dir_ / "notify");
  ASSERT_TRUE(notify.bound());
  Child service = start_agent(PEMVO_AGENT_EXE, {"rd", "service", "run"},
                              {{"NOTIFY_SOCKET", notify.path()}, {"PEMVO_SESSION_FILE", (dir_ / "session").string()}});
  EXPECT_EQ(notify.next(10s), "READY=1");
  // READY=1 speaks only for the service; a registration at the server shows that the worker is up
  // and has read its configuration.
  ASSERT_TRUE((*id_server)->wait([](const nlohmann::json& e) { return e.value("kind", "") == "RegisterPeer"; }, 20s));
  EXPECT_NE(read_all(folder / "rd-service.log").find("系統服務被控端啟動 id="), std::string::npos);

  // The worker is the service's child; it dies with it.
  pid_t worker = -1;
  // The worker's pid is not reported anywhere, so it is looked up in /proc. Entries that are not
  // processes, or that end during the scan, read as empty and are skipped.
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string cmdline = read_all(e.path() / "cmdline");
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    // The arguments in cmdline are separated by NUL bytes, so "service worker" with a space would
    // never match and the words are searched for one by one.
    if (close == std::string::npos || cmdline.find("rd") == std::string::npos ||
        cmdline.find("worker") == std::string::npos) {
      continue;
    }
    // After the name come the state and the parent's pid: "812 (pemvo-agent) S 790" gives 'S' and
    // 790.
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    // Comparing the parent picks out this service's worker, even if another agent runs on the
    // machine.
    if (ppid == service.pid) worker = std::stoi(e.path().filename().string());
  }
  ASSERT_GT(worker, 0);
  ::kill(service.pid, SIGKILL);
  // A death by signal is reported as -1. The call also reaps the service, which is a child of this
  // test; the worker is not, so its end is polled below.
  EXPECT_EQ(service.wait(5s), -1);
  EXPECT_TRUE(gone_within(worker, 5s));
}

}  // namespace
}  // namespace pemvo::agent
