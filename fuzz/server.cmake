# fuzz_server_replies: the update-server reply parsers on arbitrary text. The parser sources are
# compiled into the target itself so the fuzzer sees their coverage.
add_executable(fuzz_server_replies
  ${CMAKE_CURRENT_LIST_DIR}/fuzz_server_replies.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../updater/UpdateServerRequest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../updater/HTTPRequest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../updater/ShownURL.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../updater/Log.cpp)
target_include_directories(fuzz_server_replies PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../updater)
target_compile_options(fuzz_server_replies PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(fuzz_server_replies PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(fuzz_server_replies PRIVATE PkgConfig::CURL)
set_target_properties(fuzz_server_replies PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
updater_warnings(fuzz_server_replies)
