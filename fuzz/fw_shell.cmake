# The framework's line editor (keys from the input) and the shell's command splitting (no
# fork). The runtime, stream and shell sources are compiled into each target, so the fuzzer
# sees their coverage and the sanitizers their faults; nothing of the link library but its
# one sleep file, as in the library itself.
set(fw_shell_root ${CMAKE_CURRENT_LIST_DIR}/../framework)
file(GLOB fw_shell_sources CONFIGURE_DEPENDS ${fw_shell_root}/runtime/*.cpp
  ${fw_shell_root}/streams/*.cpp ${fw_shell_root}/shell/*.cpp)
list(APPEND fw_shell_sources ${PROJECT_SOURCE_DIR}/devicelink/common/aTimeSleep.cpp)

foreach(target fuzz_fw_line_editor fuzz_fw_shell_split)
  add_executable(${target} ${CMAKE_CURRENT_LIST_DIR}/${target}.cpp ${fw_shell_sources})
  target_include_directories(${target} PRIVATE ${fw_shell_root}/include ${fw_shell_root}/runtime
    ${fw_shell_root}/streams ${fw_shell_root}/shell)
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${target} PRIVATE Threads::Threads)
  target_compile_features(${target} PRIVATE cxx_std_20)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  updater_warnings(${target})
endforeach()
