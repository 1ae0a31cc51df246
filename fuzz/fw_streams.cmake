# The framework's line readers over scripted input, and its file-area names. The runtime,
# stream and shell sources are compiled into each target, so the fuzzer sees their coverage
# and the sanitizers their faults. The line readers' target brings its own sleep (see the
# target), so the library's sleep file and the link library's sleep stay out of it.
set(fw_streams_root ${CMAKE_CURRENT_LIST_DIR}/../framework)
file(GLOB fw_streams_sources CONFIGURE_DEPENDS ${fw_streams_root}/runtime/*.cpp
  ${fw_streams_root}/streams/*.cpp ${fw_streams_root}/shell/*.cpp)
list(REMOVE_ITEM fw_streams_sources ${fw_streams_root}/runtime/aOSSleep.cpp)

foreach(target fuzz_fw_line_readers fuzz_fw_file_names)
  add_executable(${target} ${CMAKE_CURRENT_LIST_DIR}/${target}.cpp ${fw_streams_sources})
  if(target STREQUAL "fuzz_fw_file_names")
    target_sources(${target} PRIVATE ${fw_streams_root}/runtime/aOSSleep.cpp
      ${PROJECT_SOURCE_DIR}/devicelink/common/aTimeSleep.cpp)
  endif()
  target_include_directories(${target} PRIVATE ${fw_streams_root}/include ${fw_streams_root}/runtime
    ${fw_streams_root}/streams)
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${target} PRIVATE Threads::Threads)
  target_compile_features(${target} PRIVATE cxx_std_20)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  updater_warnings(${target})
endforeach()
