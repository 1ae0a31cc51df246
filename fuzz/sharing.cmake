# The sharing server and its client stream, from the network. The link library (instrumented
# by CMakeLists.txt) holds both; the harnesses speak ZeroMQ themselves, over loopback.
updater_add_fuzzer(fuzz_client_stream SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_client_stream.cpp
  LIBS devicelink PkgConfig::CZMQ PkgConfig::ZMQ PkgConfig::LIBUSB Threads::Threads)
updater_add_fuzzer(fuzz_sharing_server SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_sharing_server.cpp
  LIBS devicelink PkgConfig::CZMQ PkgConfig::ZMQ PkgConfig::LIBUSB Threads::Threads)
