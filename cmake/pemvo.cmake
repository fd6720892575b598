# Shared helpers for the per-folder CMakeLists.txt files.

# Precompiled headers (PEMVO_PCH). The standard, Asio and fmt headers in
# cmake/precompiled/pemvo_pch/ are parsed once per kind of target instead of
# once per unit: "shared" for libraries, programs' cores, fuzz targets and
# benches, "tests" (shared plus GoogleTest) for test executables. Each kind
# has one host target whose compile flags match its users', so the users
# reuse the host's header (REUSE_FROM) rather than building their own. Off
# by default: CI turns it on; a build without it checks that every unit
# includes what it uses.
#
# With ccache: the header is named through an include path (<pemvo_pch/...>)
# so that what CMake generates around it is the same in every checkout, and
# GCC's precompiled header (which holds no absolute path then) is cached and
# reused across clones. clang's records the absolute paths of the headers it
# was made from and refuses to load once they are gone, so clang builds make
# theirs afresh in every build folder, never from the cache.
option(PEMVO_PCH "Precompile the headers most units share" OFF)
if(PEMVO_PCH)
  # Some packages' pkg-config flags define _REENTRANT (libpulse's), which
  # glibc and Boost no longer need, but which Boost's headers look at: GCC
  # then refuses the header in those units. Defined in every unit, it is the
  # same in the header's host and in all its users.
  add_compile_definitions(_REENTRANT)
endif()
if(PEMVO_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC cannot use the header in a unit whose macros differ from the host's
  # where the header looks at them (-D_REENTRANT from some packages' flags):
  # such a unit parses the headers itself, which is slower but not wrong.
  add_compile_options(-Wno-error=invalid-pch)
  # GCC 12 loses track of the precompiled library headers being system
  # headers when it warns about code inlined from them, and reports its
  # known false positives on std::string and friends. The middle end's flow
  # warnings stay warnings here; a build without PEMVO_PCH still fails on
  # them in our own code.
  add_compile_options(-Wno-error=array-bounds -Wno-error=stringop-overflow
    -Wno-error=stringop-overread -Wno-error=restrict -Wno-error=maybe-uninitialized
    -Wno-error=dangling-pointer -Wno-error=use-after-free -Wno-error=free-nonheap-object)
endif()

# What a test program's own units (mostly GoogleTest's macros, fixtures and
# stand-ins) compile with beside the build's flags. The code under test is
# the libraries', built as the build type says:
# - unoptimised in every build: a unit compiles in about half the time it
#   takes at -O1 with clang, two thirds with GCC;
# - without the fuzzers' coverage instrumentation, which serves the code the
#   fuzzers run and in a test unit only cost a third of its compile time;
# - without debug information in the g++ build: no sanitizer there names a
#   line of a test's own code (the sanitizer builds keep their line tables),
#   and it is 8 % of such a unit's compile time;
# - in the AddressSanitizer build, with its checks as calls rather than
#   inline code: the same checks, in a smaller unit that compiles in 7 %
#   less time (a test's own code is not where a test's time goes).
set(PEMVO_TEST_COMPILE_OPTIONS -O0)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND PEMVO_TEST_COMPILE_OPTIONS -g0)
endif()
if(PEMVO_FUZZ)
  list(APPEND PEMVO_TEST_COMPILE_OPTIONS -fno-sanitize=fuzzer-no-link)
endif()
if(PEMVO_SANITIZE MATCHES "address")
  list(APPEND PEMVO_TEST_COMPILE_OPTIONS -fsanitize-address-outline-instrumentation)
endif()

# PEMVO_TEST_CXX, in a GCC build: another compiler (clang++-14) for the units
# that compile unoptimised and only serve a check, the test programs' own
# and, with PEMVO_BENCH_CHECK_ONLY, the benches'. At -O0 GCC spends most of
# such a unit generating code for the templates it instantiates, and clang
# compiles the same unit in about 70 % of the time. The code under test, the
# libraries and programs, stays GCC's. Both compilers keep to the platform's
# C++ ABI and use the same standard library headers, so their objects link
# into one program. Off by default; CI's main build sets it.
set(PEMVO_TEST_CXX "" CACHE STRING "Compiler for the test programs' own units in a GCC build (e.g. clang++-14)")
# pemvo_check_compiler(TARGET): TARGET's units compile with PEMVO_TEST_CXX.
# Without the compiler cache: the other compiler's precompiled header holds
# absolute paths (see PEMVO_PCH).
function(pemvo_check_compiler target)
  if(PEMVO_TEST_CXX AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER
      "${PROJECT_SOURCE_DIR}/cmake/test-compiler.sh;${PEMVO_TEST_CXX}")
  endif()
endfunction()

# pemvo_pch_host(KIND [HEADER name] [CHECK_COMPILER] [OPTIONS ...]): the
# target that makes KIND's precompiled header from
# cmake/precompiled/pemvo_pch/<name>.h (name defaults to KIND), compiled with
# OPTIONS beside the build's flags; its users must be compiled with the same
# OPTIONS (GCC takes a precompiled header only into units of the same
# optimisation level). CHECK_COMPILER: its users compile with PEMVO_TEST_CXX
# (pemvo_check_compiler), so the header is made by that compiler too.
function(pemvo_pch_host kind)
  cmake_parse_arguments(A "CHECK_COMPILER" "HEADER" "OPTIONS" ${ARGN})
  if(NOT PEMVO_PCH OR TARGET pemvo_pch_${kind})
    return()
  endif()
  if(NOT A_HEADER)
    set(A_HEADER ${kind})
  endif()
  set(host pemvo_pch_${kind})
  add_library(${host} STATIC EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/cmake/precompiled/host.cpp)
  target_include_directories(${host} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/precompiled)
  target_precompile_headers(${host} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:<pemvo_pch/${A_HEADER}.h$<ANGLE-R>>")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set_target_properties(${host} PROPERTIES CXX_COMPILER_LAUNCHER "")
  endif()
  # The flags that every library linking the base library gets from it.
  target_compile_options(${host} PRIVATE $<TARGET_PROPERTY:pemvo_base,INTERFACE_COMPILE_OPTIONS>
    ${A_OPTIONS})
  target_link_libraries(${host} PRIVATE fmt::fmt Boost::headers)
  if(kind STREQUAL "tests")
    target_link_libraries(${host} PRIVATE GTest::gtest)
    pemvo_test_definitions(${host})
    # The header takes base's most used headers by their folder only:
    # linking the library would hold the header back until it is built.
    target_include_directories(${host} PRIVATE $<TARGET_PROPERTY:pemvo_base,INTERFACE_INCLUDE_DIRECTORIES>)
  endif()
  if(A_CHECK_COMPILER)
    pemvo_check_compiler(${host})
  endif()
endfunction()

# pemvo_use_pch(TARGET KIND): TARGET's C++ units start from KIND's
# precompiled headers.
function(pemvo_use_pch target kind)
  if(PEMVO_PCH)
    target_precompile_headers(${target} REUSE_FROM pemvo_pch_${kind})
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/precompiled)
  endif()
endfunction()

# Where a test finds the checkout and the build tree.
function(pemvo_test_definitions target)
  target_compile_definitions(${target} PRIVATE
    PEMVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    PEMVO_BINARY_DIR="${PROJECT_BINARY_DIR}")
endfunction()

# pemvo_library(NAME SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# One static library per folder; public headers under include/.
function(pemvo_library name)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_LIBS} PRIVATE ${A_PRIVATE_LIBS})
  pemvo_use_pch(${name} shared)
endfunction()

# Test programs compile in unity batches (PEMVO_UNITY_TESTS): up to
# PEMVO_UNITY_BATCH of one program's files are included into one generated
# unit, so the headers and templates they share are compiled once per batch
# rather than once per file. Batches never mix programs.
#
# How a new test file joins: list it in its program's SOURCES (or let the
# folder's glob find it), nothing more. It then shares a unit with other files
# of the same program, so it must not define at file scope (an anonymous
# namespace counts) a name that another file of that program defines too, nor
# leave a macro or `using namespace` behind that changes the next file: a
# helper that two files need lives in a header of the folder they share.
option(PEMVO_UNITY_TESTS "Compile each test program's files in unity batches" ON)
# 16 rather than 8: the libraries of more than 8 files then compile in a
# sixth less CPU time, as what their batches shared (Asio's and the standard
# library's templates) is instantiated in fewer units.
set(PEMVO_UNITY_BATCH 16 CACHE STRING "Files per unity unit")

# The libraries, programs, benches and fuzz targets compile in unity batches
# too (PEMVO_UNITY_CODE): on a machine of two cores the whole compile's CPU
# time is the build's wall time. The rules for a new file are those above;
# a file that cannot follow them is named in its folder with
# set_source_files_properties(file PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON).
# The top CMakeLists.txt turns this on for every target of those folders.
option(PEMVO_UNITY_CODE "Compile the libraries' and programs' files in unity batches" ON)
macro(pemvo_unity_code)
  if(PEMVO_UNITY_CODE)
    set(CMAKE_UNITY_BUILD ON)
    set(CMAKE_UNITY_BUILD_MODE BATCH)
    set(CMAKE_UNITY_BUILD_BATCH_SIZE ${PEMVO_UNITY_BATCH})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
    endif()
  endif()
endmacro()

# pemvo_test(NAME SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s] [DEVICE_OR_E2E]
#            [PROCESSORS n] [RUN_SERIAL])
# LABELS tsan: the test also runs in the ThreadSanitizer pass.
# PROCESSORS: the cores each case keeps busy (a web view, X servers, a host
# program beside the test), so that CTest starts that many fewer tests beside
# it and the case's own deadlines are not spent waiting for a core.
# RUN_SERIAL: CTest runs each case with no other test beside it (cases that
# time answers against a bound which other tests' load alone can break).
# A GoogleTest executable whose cases are discovered when CTest runs.
# DEVICE_OR_E2E marks tests that drive real devices (X server, sound server,
# encoders) or whole programs end to end; a build configured with
# PEMVO_SKIP_DEVICE_AND_E2E_TESTS (the address-sanitizer pass, which is about
# code that reads outside input) neither builds nor runs them.
option(PEMVO_SKIP_DEVICE_AND_E2E_TESTS "Leave out the tests marked DEVICE_OR_E2E" OFF)
function(pemvo_test name)
  cmake_parse_arguments(A "DEVICE_OR_E2E;RUN_SERIAL" "TIMEOUT;PROCESSORS" "SOURCES;LIBS;LABELS" ${ARGN})
  if(A_DEVICE_OR_E2E AND PEMVO_SKIP_DEVICE_AND_E2E_TESTS)
    # Still defined, so that the folder's own settings for it keep working.
    add_executable(${name} EXCLUDE_FROM_ALL ${A_SOURCES})
    target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(TARGET pemvo_tsan_defaults)
    target_sources(${name} PRIVATE $<TARGET_OBJECTS:pemvo_tsan_defaults>)
  endif()
  pemvo_test_definitions(${name})
  target_compile_options(${name} PRIVATE ${PEMVO_TEST_COMPILE_OPTIONS})
  pemvo_use_pch(${name} tests)
  pemvo_check_compiler(${name})
  if(PEMVO_UNITY_TESTS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
      UNITY_BUILD_BATCH_SIZE ${PEMVO_UNITY_BATCH})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # GCC takes an included file for a header and warns when a template
      # from another header is instantiated there with a local type.
      target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
    endif()
  else()
    set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${A_TIMEOUT})
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  if(A_PROCESSORS)
    list(APPEND props PROCESSORS ${A_PROCESSORS})
  endif()
  if(A_RUN_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  # A fresh checkout has no test timings, so ctest would start the long
  # tests in name order and one of minutes could end up last: start them first.
  if("heavy" IN_LIST A_LABELS)
    list(APPEND props COST 1000)
  endif()
  # Tests that mix threads and coroutines carry the label "tsan"; the
  # ThreadSanitizer pass builds them through this one target.
  if("tsan" IN_LIST A_LABELS)
    if(NOT TARGET tsan_tests)
      add_custom_target(tsan_tests)
    endif()
    add_dependencies(tsan_tests ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()

# PEMVO_BENCH_CHECK_ONLY: the benches' own units compile unoptimised and
# without debug information, only to show that they still compile and link
# (CI, where nothing runs them: half of their compile time saved). Their
# figures would mean nothing, so such a program says so and stops
# (bench/support/check_only.cpp). The libraries under them keep the build
# type's flags.
option(PEMVO_BENCH_CHECK_ONLY "Compile the benches unoptimised, as a check that they build" OFF)
set(PEMVO_BENCH_CHECK_OPTIONS -O0 -g0)

# pemvo_bench(NAME SOURCES ... LIBS ... [OWN_UNIT files...])
# OWN_UNIT: files of SOURCES kept out of the unity batches (PEMVO_UNITY_CODE).
function(pemvo_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;OWN_UNIT" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark)
  if(PEMVO_BENCH_CHECK_ONLY)
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/bench/support/check_only.cpp)
    target_compile_options(${name} PRIVATE ${PEMVO_BENCH_CHECK_OPTIONS})
    pemvo_use_pch(${name} unoptimised)
    pemvo_check_compiler(${name})
  else()
    pemvo_use_pch(${name} shared)
  endif()
  if(A_OWN_UNIT)
    set_source_files_properties(${A_OWN_UNIT} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()

# pemvo_fuzz(NAME SOURCES ... LIBS ... [DICT file] [SEEDS dir]): a libFuzzer
# target, registered with CTest as a bounded run (PEMVO_FUZZ_SECONDS, default
# 20) labelled "fuzz". SEEDS is read only; what the run finds goes to a corpus
# folder in the build tree.
set(PEMVO_FUZZ_SECONDS 20 CACHE STRING "Seconds each fuzz target runs under CTest")
function(pemvo_fuzz name)
  cmake_parse_arguments(A "" "DICT;SEEDS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  pemvo_use_pch(${name} shared)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(extra)
  if(A_DICT)
    list(APPEND extra -dict=${CMAKE_CURRENT_SOURCE_DIR}/${A_DICT})
  endif()
  if(A_SEEDS)
    set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
    file(MAKE_DIRECTORY ${corpus})
    list(APPEND extra ${corpus} ${CMAKE_CURRENT_SOURCE_DIR}/${A_SEEDS})
  endif()
  add_test(NAME fuzz.${name}
    COMMAND ${name} -max_total_time=${PEMVO_FUZZ_SECONDS} -rss_limit_mb=2048 ${extra})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()
