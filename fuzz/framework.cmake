# The framework library's targets. The library is compiled once from its sources with the
# fuzzer's coverage and the sanitizers (fuzz_fw_lib), so the fuzzer sees into it and its
# faults are reported; nothing of the link library is linked but its one sleep file, which
# the library's own sleep wraps. A target marked OWN_SLEEP brings a sleep that returns at
# once, so the waits of the code under test (a socket's close, a port's drain) cost no time.
set(fw_root ${CMAKE_CURRENT_LIST_DIR}/../framework)
file(GLOB fw_fuzz_sources CONFIGURE_DEPENDS ${fw_root}/runtime/*.cpp ${fw_root}/streams/*.cpp
  ${fw_root}/parse/*.cpp ${fw_root}/shell/*.cpp ${fw_root}/device/*.cpp ${fw_root}/http/*.cpp)
list(REMOVE_ITEM fw_fuzz_sources ${fw_root}/runtime/aOSSleep.cpp)
add_library(fuzz_fw_lib STATIC ${fw_fuzz_sources})
target_include_directories(fuzz_fw_lib PUBLIC ${fw_root}/include ${fw_root}/runtime ${fw_root}/streams
  ${fw_root}/parse ${fw_root}/shell ${fw_root}/device ${fw_root}/http)
target_compile_options(fuzz_fw_lib PRIVATE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
target_link_libraries(fuzz_fw_lib PUBLIC Threads::Threads PkgConfig::ZLIB)
target_compile_features(fuzz_fw_lib PUBLIC cxx_std_20)
updater_warnings(fuzz_fw_lib)

set(fw_kit ${CMAKE_CURRENT_LIST_DIR}/../testkit)

# The library's sleep file names the link library's header by its layer folder.
set_source_files_properties(${fw_root}/runtime/aOSSleep.cpp PROPERTIES
  INCLUDE_DIRECTORIES ${PROJECT_SOURCE_DIR}/devicelink)

# updater_add_fw_fuzzer(<name> [OWN_SLEEP] [SOURCES ...]): fuzz_<name>.cpp and the sources.
function(updater_add_fw_fuzzer name)
  cmake_parse_arguments(F "OWN_SLEEP" "" "SOURCES" ${ARGN})
  if(NOT F_OWN_SLEEP)
    list(APPEND F_SOURCES ${fw_root}/runtime/aOSSleep.cpp ${PROJECT_SOURCE_DIR}/devicelink/base/aTimeSleep.cpp)
  endif()
  updater_add_fuzzer(${name} SOURCES ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${name}.cpp ${F_SOURCES} LIBS fuzz_fw_lib)
  target_include_directories(${name} PRIVATE ${fw_kit}/base ${fw_kit}/framework)
endfunction()

# The formatter and the text parsers.
updater_add_fw_fuzzer(fuzz_fw_format)
updater_add_fw_fuzzer(fuzz_fw_parsers)
# The line editor (keys from the input) and the shell's command splitting (no fork).
updater_add_fw_fuzzer(fuzz_fw_line_editor)
updater_add_fw_fuzzer(fuzz_fw_shell_split)
# The line readers over scripted input, and file-area names.
updater_add_fw_fuzzer(fuzz_fw_line_readers OWN_SLEEP)
updater_add_fw_fuzzer(fuzz_fw_file_names)
# Bytes from a pty serial port, from loopback TCP peers (client and listener) and UDP
# datagrams longer than the buffer.
updater_add_fw_fuzzer(fuzz_fw_serial OWN_SLEEP SOURCES ${fw_kit}/base/RawPty.cpp)
updater_add_fw_fuzzer(fuzz_fw_socket OWN_SLEEP SOURCES ${fw_kit}/framework/TcpPeer.cpp)
updater_add_fw_fuzzer(fuzz_fw_udp SOURCES ${fw_kit}/framework/UdpPeer.cpp)
# Settings files with every getter, and argument lists with and without "-config".
updater_add_fw_fuzzer(fuzz_fw_settings)
updater_add_fw_fuzzer(fuzz_fw_arguments)
# The zlib, base64 and URL filters over input cut by aErrNotReady, and round trips.
updater_add_fw_fuzzer(fuzz_fw_filters)
# The XML reader: documents, walks that report errors, look-ups and attributes.
updater_add_fw_fuzzer(fuzz_fw_xml)
# The tokenizer and its preprocessor on arbitrary text, with include files in an area tree.
updater_add_fw_fuzzer(fuzz_fw_tokenizer SOURCES ${fw_kit}/framework/AreaTree.cpp ${fw_kit}/base/TempDir.cpp)
# The device link's drain over a scripted stream in chosen splits (every sync phase, the relay
# pump); packet and message texts into fenced buffers, and wire bytes through assembly.
updater_add_fw_fuzzer(fuzz_fw_drain SOURCES ${fw_kit}/framework/ScriptedFwStream.cpp)
updater_add_fw_fuzzer(fuzz_fw_packet_text SOURCES ${fw_kit}/framework/ScriptedFwStream.cpp)
# Arbitrary packets as replies to every device command's filters and decoders, caller buffers
# fenced by guard bytes.
updater_add_fw_fuzzer(fuzz_fw_command_replies)
# Arbitrary replies to entity, module, store-slot, enable/disable and port-configuration
# requests, queued in a connection without a link thread.
updater_add_fw_fuzzer(fuzz_vosk_replies)
# discovery: node directory entry names and the network search's reply datagrams.
updater_add_fw_fuzzer(fuzz_vosk_discovery)
# TEA file streams: arbitrary module bytes as the answers to reads, writes and both closes.
updater_add_fw_fuzzer(fuzz_vosk_tea OWN_SLEEP SOURCES ${fw_kit}/framework/ScriptedFwStream.cpp)
# Form data: both encodings of fields and files from the input, checked by decoding them back.
updater_add_fw_fuzzer(fuzz_http_form)
# HTTP client: URL splitting with a resolver that never asks the network, and replies read
# from a memory stream (status, headers, the three kinds of body, trailers).
updater_add_fw_fuzzer(fuzz_http_url)
updater_add_fw_fuzzer(fuzz_http_reply)
# The HTTP server's request parser: the same request whole and in chosen pieces; URL-encoded
# form bodies posted through it give back their fields.
updater_add_fw_fuzzer(fuzz_http_request)
updater_add_fw_fuzzer(fuzz_http_form_roundtrip)
