# Discovery's parsers of what the network sends: the UDP discovery reply of an Ethernet
# device and a sharing server's linkSpec answer, each on arbitrary bytes. The link library
# (instrumented by CMakeLists.txt) holds them; its USB walk needs libusb itself here.
updater_add_fuzzer(fuzz_discovery_reply SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_discovery_reply.cpp
  LIBS devicelink PkgConfig::LIBUSB Threads::Threads)
updater_add_fuzzer(fuzz_linkspec SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_linkspec.cpp
  LIBS devicelink PkgConfig::LIBUSB Threads::Threads)
