# bench_update_transfer: a loader and firmware transfer of a 256 KiB image through
# UpdaterEntity to the emulated device, against a raw blocking-socket ping-pong of the
# same request and reply exchanges with the same device.
updater_add_bench(bench_update_transfer SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_update_transfer.cpp
  LIBS updater_core testkit)
