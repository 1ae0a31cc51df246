# updater_add_test(<name> SOURCES ... [LIBS ...] [CONCURRENCY] [RESOURCE_LOCK <lock>])
# One gtest binary; each of its cases becomes a ctest test so ctest -j spreads them out.
# CONCURRENCY labels its cases "concurrency", the set the ThreadSanitizer build runs.
# (Test discovery flattens a list of labels into separate properties, so a case carries one.)
include(GoogleTest)
enable_testing()

function(updater_add_test name)
  cmake_parse_arguments(T "CONCURRENCY" "RESOURCE_LOCK" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  updater_warnings(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set(props TIMEOUT 120)
  if(T_CONCURRENCY)
    list(APPEND props LABELS concurrency)
  endif()
  if(T_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()

# The build's own check: reconfiguring a build directory rebuilds nothing.
add_test(NAME build_configure_is_stable
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${CMAKE_SOURCE_DIR} -DWORK=${CMAKE_BINARY_DIR}/configure-check
          -DAMORVELLAN2_ONLY=${AMORVELLAN2_ONLY} -P ${CMAKE_SOURCE_DIR}/cmake/CheckStableConfigure.cmake)
set_tests_properties(build_configure_is_stable PROPERTIES TIMEOUT 120)
