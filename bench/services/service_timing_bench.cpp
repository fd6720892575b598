// How fast the services answer their manager, in one run:
//   - `pemvo-agent service run`: from the start of the process to READY=1
//     (goal: within 500 ms), and from SIGTERM to its exit (goal: within 2 s);
//   - the remote-desktop supervisor: from a change of the console session
//     to the new session's worker, when the old worker obeys its stop event
//     (goal: within 2 s).
// Each figure is shown with its ratio to the goal; the start of
// `pemvo-agent --version` is the floor of starting the program at all.
//
//   service_timing_bench [rounds, default 10]
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/thread.h"
#include "rd/rd_supervisor.h"
#include "test_support/notify_socket.h"
#include "test_support/process.h"

namespace {

using namespace pemvo;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "service_timing_bench: %s\n", what.c_str());
  std::exit(1);
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Figures {
  std::vector<double> ms;
  void add(double v) { ms.push_back(v); }
  double median() {
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
  }
  double worst() { return *std::max_element(ms.begin(), ms.end()); }
};

int wait_exit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void agent_service(const fs::path& dir, int rounds, Figures& ready, Figures& stop, Figures& version) {
  fs::create_directories(dir / "pd/pemvo");
  // A server nobody answers: the service keeps retrying until it is stopped.
  std::ofstream(dir / "pd/pemvo/agent.toml") << "server = \"127.0.0.1:9\"\ntoken = \"t\"\nauto_update = false\n";
  test_support::NotifySocket notify(dir / "notify");
  if (!notify.bound()) fail("cannot bind the notify socket");
  const std::vector<std::string> env = {"ProgramData=" + (dir / "pd").string(), "HOME=" + dir.string(),
                                        "NOTIFY_SOCKET=" + notify.path(), "NO_COLOR=1",
                                        "PATH=/usr/bin:/bin"};
  for (int i = 0; i < rounds; ++i) {
    auto begin = Clock::now();
    const pid_t floor = test_support::start_process_with_env({PEMVO_AGENT_EXE, "--version"}, env);
    if (wait_exit(floor) != 0) fail("pemvo-agent --version failed");
    version.add(ms_since(begin));

    begin = Clock::now();
    const pid_t pid = test_support::start_process_with_env({PEMVO_AGENT_EXE, "service", "run"}, env);
    if (notify.next(10s) != "READY=1") fail("no READY=1 from service run");
    ready.add(ms_since(begin));
    begin = Clock::now();
    ::kill(pid, SIGTERM);
    if (wait_exit(pid) != 0) fail("service run did not end with 0 after SIGTERM");
    stop.add(ms_since(begin));
    if (notify.next(10s) != "STOPPING=1") fail("no STOPPING=1 from service run");
  }
}

// The supervisor with its real timing, a session file, and workers that
// end as soon as their stop event is set.
void worker_replacement(const fs::path& dir, int rounds, Figures& replaced) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Clock::time_point>> started;
  agent::SupervisorHooks hooks;
  hooks.started = [&](pid_t, const platform::ConsoleSession& s) {
    std::lock_guard lock(mu);
    started.emplace_back(s.id, Clock::now());
    cv.notify_all();
  };
  const fs::path run = dir / "run";
  agent::WorkerLauncher launch = [run](const platform::ConsoleSession& s, const std::string& event) {
    std::vector<std::string> args = {"/bin/sh", "-c", "exec head -c1 \"$0/$1\" >/dev/null", run.string(), event};
    return platform::TiedChild::start(args, agent::worker_environment({"PATH=/usr/bin:/bin"}, s));
  };
  auto set_session = [&](int id) {
    std::ofstream(dir / "session.tmp") << "id=" << id << "\nDISPLAY=:" << id << "\n";
    fs::rename(dir / "session.tmp", dir / "session");
  };
  auto wait_start = [&](size_t count) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 10s, [&] { return started.size() >= count; })) fail("no worker started");
    return started[count - 1];
  };

  set_session(0);
  base::OwnedThread supervisor([&](const base::CancelToken& stop) {
    auto source = platform::file_session_source(dir / "session");
    agent::supervise(stop, *source, launch, run, agent::SupervisorTiming{}, hooks);
  });
  wait_start(1);
  for (int i = 1; i <= rounds; ++i) {
    const auto changed = Clock::now();
    set_session(i);
    const auto [id, at] = wait_start(static_cast<size_t>(i) + 1);
    if (id != std::to_string(i)) fail("a worker started for the wrong session");
    replaced.add(std::chrono::duration<double, std::milli>(at - changed).count());
  }
  supervisor.stop_and_join();
}

void report(const char* what, Figures& f, double goal_ms) {
  const double median = f.median(), worst = f.worst();
  std::printf("  %-40s median %7.1f ms  worst %7.1f ms  worst/goal %.2f (goal %.0f ms)\n", what, median, worst,
              worst / goal_ms, goal_ms);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  test_support::TempDir dir;
  Figures version, ready, stop, replaced;
  agent_service(dir / "agent", rounds, ready, stop, version);
  fs::create_directories(dir / "rd");
  worker_replacement(dir / "rd", rounds, replaced);

  std::printf("Service timings, %d rounds each:\n", rounds);
  std::printf("  %-40s median %7.1f ms  worst %7.1f ms  (floor)\n", "pemvo-agent --version, start to exit",
              version.median(), version.worst());
  report("service run: start to READY=1", ready, 500);
  report("service run: SIGTERM to exit", stop, 2000);
  report("rd supervisor: session change to worker", replaced, 2000);
  return 0;
}
