#!/usr/bin/env bash
# Builds everything and runs every test: the main build (g++), a clang build
# with ThreadSanitizer for the tests labelled "tsan" (threads handing work to
# coroutines), then a clang build with AddressSanitizer +
# UndefinedBehaviorSanitizer that reruns the unit tests and runs each
# libFuzzer target for a bounded time.
#
# What keeps the run short:
# - ccache, when installed and not in CI (see below): compile results are
#   kept across runs. Its base directory is this checkout, so paths inside it
#   are hashed relative to it and a fresh clone in another folder hits the
#   cache; the working directory is left out of the hash for the same reason
#   (debug info of a hit may then name the other clone's build folder). Test
#   units are the exception: their compile definitions hold the checkout's
#   and the programs' absolute paths, so in a clone at a new path they
#   compile again.
# - mold links (chosen in CMakeLists.txt when installed).
# - The sanitizer build leaves out the tests marked DEVICE_OR_E2E (X server,
#   sound server, encoders, network namespaces, whole programs): the main
#   build runs every test; the sanitizer build runs the tests of the code that
#   reads outside input, and the fuzz targets.
# - The thread-sanitizer build compiles only the libraries and tests that the
#   tests labelled "tsan" need (target tsan_tests), unoptimised.
# - The benchmarks compile unoptimised, only as a check that they build.
# - No unit takes minutes: large generated or table-driven test code is
#   compiled in shares (see tests/rd-proto).
# - Precompiled headers (PEMVO_PCH): the standard, Asio and fmt headers are
#   parsed once per build instead of once per unit (a third of an -O0
#   sanitizer unit's time, a tenth of an -O2 one's); the test units' also
#   hold GoogleTest, the JSON library and base's result and async headers.
# - The AddressSanitizer build leaves out the code for stack use after
#   return, which its runtime would check only when asked (CMakeLists.txt),
#   and makes its checks calls in the test programs' own units.
# - Test programs, and the libraries, programs, benches and fuzz targets,
#   compile in unity batches (PEMVO_UNITY_TESTS, PEMVO_UNITY_CODE, see
#   cmake/pemvo.cmake): what a target's files share is compiled once per
#   batch of files.
# - The sanitizer builds and the benchmarks compile beside the tests at the
#   lowest priority (see below): the tests leave half the cores' time unused.
# - Test programs' own units compile at -O0 and, in the fuzzing build,
#   without the fuzzers' coverage instrumentation (PEMVO_TEST_COMPILE_OPTIONS,
#   cmake/pemvo.cmake); the code under test keeps the build type's flags.
# - In the main build those units, and the benches' compile check, are
#   clang's (PEMVO_TEST_CXX, cmake/pemvo.cmake): unoptimised, it compiles
#   them in about 70 % of GCC's time. The libraries and programs they test
#   are GCC's.
# - The thread-sanitizer tests run two per core (they mostly wait); the main
#   tests one per core, where a test that runs a browser, a web view or a
#   desktop beside it claims the cores it keeps busy (CTest's PROCESSORS).
# - The clang builds' compilers get huge pages for their memory (see
#   clang_memory below); the AddressSanitizer build's programs are
#   position-dependent, so that a test's start does not apply a million
#   relocations (CMakeLists.txt).
# - Line tables only for debug information: backtraces and sanitizer reports
#   still name file and line, and generating the full type and variable
#   information was a fifth of the compile time.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each stage's wall time is printed at its end, and all of them again when
# the script ends (also on a failure), so every log shows where the time went.
stage_times=()
stage_started=$SECONDS
run_started=$SECONDS
minutes() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }
stage_done() {
  local took=$((SECONDS - stage_started))
  stage_times+=("$(printf '%-32s %7s' "$1" "$(minutes "$took")")")
  echo "== $1: $(minutes "$took") wall"
  stage_started=$SECONDS
}
print_stage_times() {
  local status=${1:-$?}
  echo "== wall time per stage (min:s), $(nproc) cores"
  printf '   %s\n' "${stage_times[@]}"
  if [ "$status" != 0 ]; then
    printf '   %-32s %7s\n' "(failed in the stage after)" "$(minutes $((SECONDS - stage_started)))"
  fi
  printf '   %-32s %7s\n' "whole run" "$(minutes $((SECONDS - run_started)))"
}
trap print_stage_times EXIT

bash scripts/install-deps.sh
stage_done "install-deps"

jobs=$(nproc)
# The thread-sanitizer tests wait (for timers, threads, peers) far more than
# they compute: they run two per core. The main tests stay at one per core:
# at two per core the page and dialog tests of the desktop and the tunnel's
# end-to-end run missed their deadlines on two cores.
test_jobs=$((jobs * 2))
export CTEST_OUTPUT_ON_FAILURE=1

# Not in CI (CI=true), whose machines start with an empty cache: there every
# unit is a miss, and looking it up first costs a g++ unit 7 % more time
# (preprocessing it once more). PEMVO_CCACHE=1 uses it all the same (a CI
# that keeps its cache between runs), PEMVO_CCACHE=0 never.
use_ccache=${PEMVO_CCACHE:-$([ "${CI:-}" = true ] && echo 0 || echo 1)}
launcher=(-DCMAKE_C_COMPILER_LAUNCHER= -DCMAKE_CXX_COMPILER_LAUNCHER=)
if [ "$use_ccache" = 1 ] && command -v ccache >/dev/null; then
  # A unit built on a precompiled header is cached only with this sloppiness.
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 \
    CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

optimised_line_tables=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
debug_line_tables=(-DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only)

echo "== main build (g++)"
# Which library may include which: fails before a minute is spent compiling.
python3 scripts/check-layering.py
# The benchmarks (built last, beside the tests) only as a check that they
# compile: nothing here runs them (PEMVO_BENCH_CHECK_ONLY, cmake/pemvo.cmake).
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPEMVO_BUILD_TESTS=ON -DPEMVO_BUILD_BENCH=ON \
  -DPEMVO_BENCH_CHECK_ONLY=ON -DPEMVO_PCH=ON -DPEMVO_TEST_CXX=clang++-14 \
  "${optimised_line_tables[@]}" "${launcher[@]}"
cmake --build build -j "$jobs"
stage_done "main build (g++)"

# The sanitizer builds, then the benchmarks (which no test needs). They run
# beside the tests at the lowest priority (nice 19): the tests leave half of
# the cores' time unused (they wait for peers, timers, browsers and X
# servers), and the builds take that time while taking next to nothing from a
# test that wants its core, so the tests' deadlines are not spent on
# compiling. (Not the idle scheduling class: a process of that class can
# wait seconds for a core while it holds a lock in the kernel that a test
# wants.) Each build's output goes to its log, shown once it is over; each
# writes its exit status to a file when done. A stage "(rest)" is the wait
# for what was left of a build once the stages before it had ended.
run_tsan=$([ "${PEMVO_SKIP_TSAN:-0}" != 1 ] && echo 1 || echo 0)
run_asan=$([ "${PEMVO_SKIP_SANITIZE:-0}" != 1 ] && echo 1 || echo 0)
status_dir=$(mktemp -d)
sanitizer_builds=
# A run that stops early stops the builds beside it too.
trap 'rc=$?; if [ -n "$sanitizer_builds" ]; then kill -- -"$sanitizer_builds" 2>/dev/null || true; fi
  rm -rf "$status_dir"; print_stage_times $rc' EXIT
# clang's memory comes from malloc, which this asks to back with huge pages
# where the kernel gives them on request (transparent huge pages in
# "madvise" mode, Debian's default): fewer page faults and missed address
# translations. A sanitizer unit took 15 % less time, the ThreadSanitizer
# build 12-20 % less. GCC maps most of its memory outside malloc: no gain.
clang_memory() { GLIBC_TUNABLES=glibc.malloc.hugetlb=1 "$@"; }
build_tsan() {
  # Only the tests labelled "tsan" (threads handing work to coroutines) are
  # built and run here. Unoptimised: they mostly wait, so they take as long
  # as optimised ones, and the build takes two thirds of the time.
  CC=clang-14 CXX=clang++-14 cmake -S . -B build-tsan -G Ninja \
    -DCMAKE_BUILD_TYPE=Debug -DPEMVO_SANITIZE=thread -DPEMVO_BUILD_BENCH=OFF \
    -DPEMVO_PCH=ON "${debug_line_tables[@]}" "${launcher[@]}" &&
    clang_memory cmake --build build-tsan -j "$jobs" --target tsan_tests
}
build_asan() {
  CC=clang-14 CXX=clang++-14 cmake -S . -B build-asan -G Ninja \
    -DCMAKE_BUILD_TYPE=Debug -DPEMVO_SANITIZE=address,undefined -DPEMVO_FUZZ=ON \
    -DPEMVO_BUILD_BENCH=OFF -DPEMVO_FUZZ_SECONDS="${PEMVO_FUZZ_SECONDS:-20}" \
    -DPEMVO_SKIP_DEVICE_AND_E2E_TESTS=ON -DPEMVO_PCH=ON "${debug_line_tables[@]}" "${launcher[@]}" &&
    clang_memory cmake --build build-asan -j "$jobs"
}
build_benches() {
  cmake --build build -j "$jobs" --target benches
}
build_one() {
  local status=0
  "build_$1" >"$status_dir/$1.log" 2>&1 || status=$?
  echo "$status" >"$status_dir/$1.status"
}
set -m  # the builds get a process group of their own
(
  renice -n 19 -p "$BASHPID" >/dev/null
  # The compilers' temporary files go to a folder of their own: a compiler
  # that has to wait for a core must not hold up a test in /tmp.
  export TMPDIR="$status_dir/tmp"
  mkdir -p "$TMPDIR"
  if [ "$run_tsan" = 1 ]; then build_one tsan; fi
  if [ "$run_asan" = 1 ]; then build_one asan; fi
  build_one benches
) &
sanitizer_builds=$!
set +m
# Waits for one of those builds to end and shows its output; fails with it.
wait_build() {
  while [ ! -s "$status_dir/$1.status" ]; do
    kill -0 "$sanitizer_builds" 2>/dev/null || break
    sleep 1
  done
  cat "$status_dir/$1.log"
  if [ "$(cat "$status_dir/$1.status" 2>/dev/null)" != 0 ]; then
    echo "== the $1 build failed"
    return 1
  fi
}

ctest --test-dir build -j "$jobs" --timeout 600
stage_done "main tests"

if [ "$run_tsan" = 1 ]; then
  echo "== thread sanitizer build (clang-14)"
  wait_build tsan
  stage_done "tsan build (rest)"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir build-tsan -j "$test_jobs" --timeout 900 -L tsan
  stage_done "tsan tests"
fi

if [ "$run_asan" = 1 ]; then
  echo "== sanitizer and fuzz build (clang-14, address+undefined)"
  wait_build asan
  stage_done "asan build (rest)"
  export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
  ctest --test-dir build-asan -j "$jobs" --timeout 900 -LE 'heavy|fuzz'
  stage_done "asan tests"
  # The fuzzers keep every core busy for their whole run, so they go last and
  # do not starve the timing-sensitive device tests above.
  ctest --test-dir build-asan -j "$jobs" --timeout 900 -L fuzz
  stage_done "fuzz"
fi

echo "== benchmarks (g++)"
wait_build benches
stage_done "benches (rest)"
