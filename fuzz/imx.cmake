# fuzz_imx_sdp: an i.MX boot ROM's answers through both transports of the serial download
# protocol. hidapi is the target's own (no library linked); the serial transport runs on
# a pseudo-terminal, with nanosleep wrapped so that its waits deliver the ROM's answers.
# The loader sources (and the BIRD file, which the recovery loader transfer reads) are
# compiled in for their coverage.
add_executable(fuzz_imx_sdp ${CMAKE_CURRENT_LIST_DIR}/fuzz_imx_sdp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../updater/SDPLoader.cpp ${CMAKE_CURRENT_LIST_DIR}/../updater/HID_SDPLoader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../updater/Serial_SDPLoader.cpp ${CMAKE_CURRENT_LIST_DIR}/../updater/BirdFile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../updater/Log.cpp)
target_include_directories(fuzz_imx_sdp PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../updater
  $<TARGET_PROPERTY:PkgConfig::HIDAPI,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_options(fuzz_imx_sdp PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(fuzz_imx_sdp PRIVATE -fsanitize=fuzzer,address,undefined "LINKER:--wrap=nanosleep")
target_link_libraries(fuzz_imx_sdp PRIVATE devicelink PkgConfig::ZLIB)
target_compile_features(fuzz_imx_sdp PRIVATE cxx_std_20)
set_target_properties(fuzz_imx_sdp PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
updater_warnings(fuzz_imx_sdp)
