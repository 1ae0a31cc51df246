# The command line and the build texts. The parsers' sources are compiled into each target
# for their coverage; the rest of the program comes from updater_core.
set(cli_updater ${CMAKE_CURRENT_LIST_DIR}/../updater)

# fuzz_command_line: _get_params over arbitrary argument words.
add_executable(fuzz_command_line ${CMAKE_CURRENT_LIST_DIR}/fuzz_command_line.cpp ${cli_updater}/Parameters.cpp
  ${cli_updater}/ShownURL.cpp)
target_include_directories(fuzz_command_line PRIVATE ${cli_updater} ${CMAKE_CURRENT_LIST_DIR}/../testkit)
target_compile_options(fuzz_command_line PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(fuzz_command_line PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(fuzz_command_line PRIVATE updater_core PkgConfig::HIDAPI PkgConfig::LIBUSB)
target_compile_features(fuzz_command_line PRIVATE cxx_std_20)
set_target_properties(fuzz_command_line PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
updater_warnings(fuzz_command_line)

# fuzz_build_text: build numbers from -b and from the update server's replies, the latter
# through a real download against a scripted HTTP server of the test kit.
add_executable(fuzz_build_text ${CMAKE_CURRENT_LIST_DIR}/fuzz_build_text.cpp ${cli_updater}/Parameters.cpp
  ${cli_updater}/Updater.cpp ${cli_updater}/UpdateServerRequest.cpp ${cli_updater}/HTTPRequest.cpp
  ${cli_updater}/ShownURL.cpp ${CMAKE_CURRENT_LIST_DIR}/../testkit/base/HttpFixture.cpp)
target_include_directories(fuzz_build_text PRIVATE ${cli_updater} ${CMAKE_CURRENT_LIST_DIR}/../testkit
  ${CMAKE_CURRENT_LIST_DIR}/../testkit/base)
target_compile_options(fuzz_build_text PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(fuzz_build_text PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(fuzz_build_text PRIVATE updater_core PkgConfig::HIDAPI PkgConfig::LIBUSB Threads::Threads)
target_compile_features(fuzz_build_text PRIVATE cxx_std_20)
set_target_properties(fuzz_build_text PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
updater_warnings(fuzz_build_text)
