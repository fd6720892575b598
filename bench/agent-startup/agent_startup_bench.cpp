// Start-up cost of `pemvo-agent --version` against an empty C++ program
// linked with the same C++ runtime (the anchor; goal: at most 2x), with
// `/bin/true` as the floor of starting any program, and the empty program
// linked with the shared libraries the agent maps at start (what its link
// line costs before any of its own code): spawn, wait, repeat.
// The anchor is built in this folder with the agent's compiler, flags and
// linker: a PIE that links libstdc++ and libgcc_s as shared libraries, as the
// agent does (`ldd` on both shows the runtime).
// The ratio is what matters; both run in one go so they see the same load:
//
//   agent_startup_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "../support/ratio_reporter.h"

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
void BM_EmptyCpp(benchmark::State& state) { spawn_and_wait(state, PEMVO_EMPTY_EXE, nullptr); }
void BM_LinkedCpp(benchmark::State& state) { spawn_and_wait(state, PEMVO_LINKED_EXE, nullptr); }
void BM_AgentVersion(benchmark::State& state) { spawn_and_wait(state, PEMVO_AGENT_EXE, "--version"); }

BENCHMARK(BM_BinTrue)->Unit(benchmark::kMicrosecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_EmptyCpp)->Unit(benchmark::kMicrosecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_LinkedCpp)->Unit(benchmark::kMicrosecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_AgentVersion)->Unit(benchmark::kMicrosecond)->MinTime(0.5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  pemvo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Time over the anchor's time: the inverse of the speed ratio.
  auto s = reporter.speed_ratio("BM_EmptyCpp", "BM_AgentVersion");
  std::printf("pemvo-agent --version takes %s the time of an empty C++ program linked with the same "
              "shared C++ runtime (goal: at most 2x)\n",
              pemvo::bench::RatioReporter::text(s).c_str());
  std::printf("the empty program linked with the agent's start-up libraries takes %s of it\n",
              pemvo::bench::RatioReporter::text(reporter.speed_ratio("BM_EmptyCpp", "BM_LinkedCpp")).c_str());
  benchmark::Shutdown();
  return 0;
}
