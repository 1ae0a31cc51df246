# bench_entity_get: SystemClass::getSerialNumber round trips against a raw socket
# ping-pong of the same bytes with the same emulated device.
updater_add_bench(bench_entity_get SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_entity_get.cpp LIBS devicelink testkit)
