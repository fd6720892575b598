// Start-up cost of `pemvo-agent --version` against `/bin/true`, the floor of
// starting any program: spawn, wait, repeat. The ratio of the two is what
// matters; run both in one go so they see the same machine load.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

extern char** environ;

namespace {

void spawn_and_wait(benchmark::State& state, const char* exe, const char* arg) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(exe), const_cast<char*>(arg), nullptr};
  if (arg == nullptr) argv[1] = nullptr;
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, exe, &actions, nullptr, argv, environ) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("child failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}

void BM_BinTrue(benchmark::State& state) { spawn_and_wait(state, "/bin/true", nullptr); }
void BM_AgentVersion(benchmark::State& state) { spawn_and_wait(state, PEMVO_AGENT_EXE, "--version"); }

BENCHMARK(BM_BinTrue)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_AgentVersion)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
