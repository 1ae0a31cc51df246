# The benchmarks' own helpers (timing sides in turns, a run whose floor did not measure
# failing), tested like any other code.
updater_add_test(benchkit_Turns_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/Turns_test.cpp
  LIBS devicelink testkit benchmark::benchmark)
