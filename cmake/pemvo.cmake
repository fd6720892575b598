# Shared helpers for the per-folder CMakeLists.txt files.

# pemvo_library(NAME SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# One static library per folder; public headers under include/.
function(pemvo_library name)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_LIBS} PRIVATE ${A_PRIVATE_LIBS})
endfunction()

# pemvo_test(NAME SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s] [DEVICE_OR_E2E])
# LABELS tsan: the test also runs in the ThreadSanitizer pass.
# A GoogleTest executable whose cases are discovered when CTest runs.
# DEVICE_OR_E2E marks tests that drive real devices (X server, sound server,
# encoders) or whole programs end to end; a build configured with
# PEMVO_SKIP_DEVICE_AND_E2E_TESTS (the address-sanitizer pass, which is about
# code that reads outside input) neither builds nor runs them.
option(PEMVO_SKIP_DEVICE_AND_E2E_TESTS "Leave out the tests marked DEVICE_OR_E2E" OFF)
function(pemvo_test name)
  cmake_parse_arguments(A "DEVICE_OR_E2E" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(A_DEVICE_OR_E2E AND PEMVO_SKIP_DEVICE_AND_E2E_TESTS)
    # Still defined, so that the folder's own settings for it keep working.
    add_executable(${name} EXCLUDE_FROM_ALL ${A_SOURCES})
    target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    PEMVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    PEMVO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${A_TIMEOUT})
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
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

# pemvo_bench(NAME SOURCES ... LIBS ...)
function(pemvo_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark)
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
