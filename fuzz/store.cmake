# The settings-file reader on arbitrary bytes. The reader's own sources are compiled in
# here as well, so they carry the coverage instrumentation that updater_core lacks; the
# linker takes these objects and never pulls the library's copies.
add_executable(fuzz_settings ${CMAKE_CURRENT_LIST_DIR}/fuzz_settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../updater/KeyValueStore.cpp ${CMAKE_CURRENT_LIST_DIR}/../updater/FileReplacer.cpp)
target_compile_options(fuzz_settings PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(fuzz_settings PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(fuzz_settings PRIVATE updater_core)
target_compile_features(fuzz_settings PRIVATE cxx_std_20)
updater_warnings(fuzz_settings)
set_target_properties(fuzz_settings PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
