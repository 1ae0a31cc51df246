# fuzz_bird: the BIRD loader and block scanner on arbitrary bytes, then the serial-number
# patch and the recovery descrambling on whatever loads. BirdFile's sources are compiled in
# so the fuzzer sees their coverage.
add_executable(fuzz_bird ${CMAKE_CURRENT_LIST_DIR}/fuzz_bird.cpp ${CMAKE_CURRENT_LIST_DIR}/../updater/BirdFile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../updater/Log.cpp)
target_include_directories(fuzz_bird PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../updater)
target_compile_options(fuzz_bird PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(fuzz_bird PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(fuzz_bird PRIVATE devicelink PkgConfig::ZLIB)
target_compile_features(fuzz_bird PRIVATE cxx_std_20)
set_target_properties(fuzz_bird PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
updater_warnings(fuzz_bird)
