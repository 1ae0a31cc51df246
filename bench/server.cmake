# bench_server_roundtrip: a system-entity get through a client link and the sharing server
# against the same get on a direct USB link, both to the emulated device behind the fake
# libusb.
updater_add_bench(bench_server_roundtrip SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_server_roundtrip.cpp
  LIBS devicelink testkit)
