# The outside headers most tests parse (Asio, nlohmann, fmt, GoogleTest), compiled once
# and reused by every test program instead of parsed again for each test source.
if(PIVANE_BUILD_TESTS)
  file(WRITE ${PROJECT_BINARY_DIR}/pch_anchor.cpp "// Only carries the tests' precompiled headers.\n")
  add_library(pivane_test_pch OBJECT ${PROJECT_BINARY_DIR}/pch_anchor.cpp)
  target_link_libraries(pivane_test_pch PRIVATE pivane_ports nlohmann_json::nlohmann_json pivane_fmt
                                                GTest::gtest GTest::gmock)
  target_precompile_headers(pivane_test_pch PRIVATE
    <algorithm> <chrono> <expected> <filesystem> <functional> <map> <memory> <optional>
    <string> <string_view> <vector>
    <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
    <boost/asio/experimental/awaitable_operators.hpp> <boost/asio/io_context.hpp>
    <boost/asio/local/stream_protocol.hpp> <boost/asio/steady_timer.hpp>
    <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>
    <fmt/format.h> <nlohmann/json.hpp> <gmock/gmock.h> <gtest/gtest.h>)
endif()

# pivane_test(NAME SOURCES... LIBS ... [CONCURRENT SUITE...]): one GoogleTest program, its
# cases registered with ctest. One program per test folder: each program is a large link with
# the sanitizers. The cases are listed when ctest runs, not at every link. The suites named
# after CONCURRENT drive threads or processes of ours and carry the label `concurrent`, which
# the ThreadSanitizer build runs.
function(pivane_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;CONCURRENT" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    PIVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    PIVANE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_precompile_headers(${name} REUSE_FROM pivane_test_pch)
  if(NOT T_CONCURRENT)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
    return()
  endif()
  # A suite's cases, plain or instantiated from a parameterised suite (Prefix/Suite.Case/0).
  set(patterns "")
  foreach(suite IN LISTS T_CONCURRENT)
    list(APPEND patterns "${suite}.*" "*/${suite}.*")
  endforeach()
  list(JOIN patterns ":" filter)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "-${filter}"
    PROPERTIES TIMEOUT 120)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "${filter}"
    PROPERTIES TIMEOUT 120 LABELS concurrent)
endfunction()
