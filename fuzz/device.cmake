# fuzz_entity_replies: a device's replies through the entity layer and the upgrade entity.
# The upgrade entity's sources are compiled in for their coverage. The link library's reply
# wait is wrapped (by its C++ name) with the harness's own, which never waits: the harness
# is the device and has answered before the host waits.
updater_add_fuzzer(fuzz_entity_replies SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_entity_replies.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../updater/UpdaterEntity.cpp ${CMAKE_CURRENT_LIST_DIR}/../updater/Log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../updater/UpdaterSleep.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../updater/UpdaterDisplayInterface.cpp
  LIBS devicelink PkgConfig::LIBUSB Threads::Threads)
target_include_directories(fuzz_entity_replies PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../updater)
target_link_options(fuzz_entity_replies PRIVATE "LINKER:--wrap=_Z16aLink_AwaitFirstiPFbPK7aPacketPvES2_m")
