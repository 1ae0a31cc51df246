# The framework library's formatter and parsers. Their sources are compiled into each target,
# so the fuzzer sees their coverage and the sanitizers their faults; nothing of the link
# library is linked.
set(fw_root ${CMAKE_CURRENT_LIST_DIR}/../framework)
set(fw_runtime_core ${fw_root}/runtime/acpString.cpp ${fw_root}/runtime/acpException.cpp
  ${fw_root}/runtime/aMemoryInternal.cpp)

foreach(target fuzz_fw_format fuzz_fw_parsers)
  add_executable(${target} ${CMAKE_CURRENT_LIST_DIR}/${target}.cpp ${fw_runtime_core} ${fw_root}/runtime/aUtil.cpp)
  target_include_directories(${target} PRIVATE ${fw_root}/include ${fw_root}/runtime)
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_compile_features(${target} PRIVATE cxx_std_20)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  updater_warnings(${target})
endforeach()
