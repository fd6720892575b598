// Linked into every benchmark of a build made only to check that the
// benchmarks compile (PEMVO_BENCH_CHECK_ONLY, unoptimised): such a program
// stops before it measures anything, since its figures would mean nothing.
#include <cstdio>
#include <cstdlib>

namespace {

const bool bench_refuses_unoptimised_build = [] {
  std::fputs(
      "this benchmark was built unoptimised, only to check that it compiles; build the benchmarks "
      "with -DPEMVO_BENCH_CHECK_ONLY=OFF to run them\n",
      stderr);
  std::exit(2);
  return true;
}();

}  // namespace
