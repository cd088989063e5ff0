# How long a case may run before ctest stops it. It only stops a hung case: every wait of a case
# is bounded by what it waits for. A case that waits out the service's 10 s slow-client limit
# three times over 5,000-group rules files takes over a minute in a sanitizer build, and twice that
# under ThreadSanitizer on a loaded two-core machine.
set(PIVANE_TEST_TIMEOUT 300)

# pivane_test(NAME SOURCES... LIBS ... [CONCURRENT SOURCE...]): one GoogleTest program, its
# cases registered with ctest. One program per test folder: each program is a large link with
# the sanitizers. The cases are listed when ctest runs, not at every link. The suites of the
# sources named after CONCURRENT drive threads or processes of ours and carry the label
# `concurrent`; the ThreadSanitizer build compiles only those sources and runs only them.
function(pivane_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;CONCURRENT" ${ARGN})
  set(sources ${T_SOURCES})
  if(PIVANE_SANITIZE_THREAD AND T_CONCURRENT)
    set(sources ${T_CONCURRENT})
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  # Test code is compiled for debugging (-Og): most of its cost is code generation for the
  # templates it instantiates, which -O1 doubles, while its running time is mostly spent in the
  # code under test.
  target_compile_options(${name} PRIVATE -Og)
  # Batches parse the headers their sources share once. No precompiled header: GCC's differ
  # byte for byte from one build to the next and the compiler cache hashes the one a source
  # includes, so one clone's tests would never be served what another clone compiled.
  set_property(TARGET ${name} PROPERTY PIVANE_BATCH_SIZE ${PIVANE_TEST_BATCH_SIZE})
  if(NOT T_CONCURRENT)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${PIVANE_TEST_TIMEOUT})
    return()
  endif()
  # The suites those sources define, with the cases a parameterised one is instantiated to
  # (Prefix/Suite.Case/0).
  set(patterns "")
  foreach(source IN LISTS T_CONCURRENT)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${source})
    file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/${source} heads REGEX "^(TEST|TEST_F|TEST_P)\\(")
    foreach(head IN LISTS heads)
      string(REGEX REPLACE "^[A-Z_]+\\(([A-Za-z0-9_]+),.*" "\\1" suite "${head}")
      list(APPEND patterns "${suite}.*" "*/${suite}.*")
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES patterns)
  list(JOIN patterns ":" filter)
  if(NOT PIVANE_SANITIZE_THREAD)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "-${filter}"
      PROPERTIES TIMEOUT ${PIVANE_TEST_TIMEOUT})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "${filter}"
    PROPERTIES TIMEOUT ${PIVANE_TEST_TIMEOUT} LABELS concurrent)
endfunction()
