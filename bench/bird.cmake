# bench_bird_load: loading a BIRD firmware file against zlib's own uncompress of its body.
updater_add_bench(bench_bird_load SOURCES ${CMAKE_CURRENT_LIST_DIR}/bird_load.cpp LIBS updater_core testkit)
