# pivane_test(NAME SOURCES... LIBS ...): one GoogleTest program, its cases registered with
# ctest. One program per test folder: each program is a large link with the sanitizers.
# The cases are listed when ctest runs, not at every link.
function(pivane_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    PIVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    PIVANE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()
