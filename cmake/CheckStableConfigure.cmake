# Configures SOURCE twice in WORK and fails when the second configure changed any compile
# line of the first: a changed line makes the build tool rebuild the whole tree for nothing
# (every rerun of the demo or run script would wait for it).
# Run as: cmake -DSOURCE=... -DWORK=... [-DAMORVELLAN2_ONLY=ON] -P CheckStableConfigure.cmake
file(REMOVE_RECURSE "${WORK}")

function(configure_and_read_lines out)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${WORK}" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
            -DUPDATER_TESTS=OFF -DUPDATER_BENCH=OFF "-DAMORVELLAN2_ONLY=${AMORVELLAN2_ONLY}"
    RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "configure failed: ${errors}")
  endif()
  file(STRINGS "${WORK}/build.ninja" lines REGEX "^  (FLAGS|INCLUDES|DEFINES) = ")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

configure_and_read_lines(first)
configure_and_read_lines(second)
file(REMOVE_RECURSE "${WORK}")
list(LENGTH first count)
if(count EQUAL 0)
  message(FATAL_ERROR "no compile line found in ${WORK}/build.ninja")
endif()
if(NOT first STREQUAL second)
  list(LENGTH first count_first)
  list(LENGTH second count_second)
  if(NOT count_first EQUAL count_second OR count_first EQUAL 0)
    message(FATAL_ERROR "a second configure changed the compile lines (${count_first}, then ${count_second})")
  endif()
  math(EXPR last "${count_first} - 1")
  foreach(i RANGE 0 ${last})
    list(GET first ${i} a)
    list(GET second ${i} b)
    if(NOT a STREQUAL b)
      message(FATAL_ERROR "a second configure changed a compile line:\n  before: ${a}\n  after:  ${b}")
    endif()
  endforeach()
endif()
message(STATUS "both configures gave the same ${count} compile lines")
