# fuzz_firmware_payload: the update server's firmware line, Base64-decoded, checked as an
# image and loaded from the store. The coder, the BIRD loader and the reply parser are
# compiled in for their coverage.
add_executable(fuzz_firmware_payload ${CMAKE_CURRENT_LIST_DIR}/fuzz_firmware_payload.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../updater/Base64.cpp ${CMAKE_CURRENT_LIST_DIR}/../updater/BirdFile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../updater/UpdateServerRequest.cpp ${CMAKE_CURRENT_LIST_DIR}/../updater/HTTPRequest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../updater/ShownURL.cpp ${CMAKE_CURRENT_LIST_DIR}/../updater/Log.cpp)
target_include_directories(fuzz_firmware_payload PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../updater)
target_compile_options(fuzz_firmware_payload PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(fuzz_firmware_payload PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(fuzz_firmware_payload PRIVATE devicelink PkgConfig::ZLIB PkgConfig::CURL)
target_compile_features(fuzz_firmware_payload PRIVATE cxx_std_20)
set_target_properties(fuzz_firmware_payload PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
updater_warnings(fuzz_firmware_payload)
