# fuzz_nxp_lines: the LPC boot loader's data and return-code lines on arbitrary bytes. The
# class's sources are compiled in so the fuzzer sees their coverage.
add_executable(fuzz_nxp_lines ${CMAKE_CURRENT_LIST_DIR}/fuzz_nxp_lines.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../updater/NXPSerialClass.cpp ${CMAKE_CURRENT_LIST_DIR}/../updater/Log.cpp)
target_include_directories(fuzz_nxp_lines PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../updater)
target_compile_options(fuzz_nxp_lines PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(fuzz_nxp_lines PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(fuzz_nxp_lines PRIVATE devicelink)
target_compile_features(fuzz_nxp_lines PRIVATE cxx_std_20)
set_target_properties(fuzz_nxp_lines PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
updater_warnings(fuzz_nxp_lines)

# fuzz_lpc_isp: the LPC boot loader's side of whole commands (echoes, return codes, the
# handshake, number lines, data lines and checksums, silence). The serial port and the
# class's clock and sleeps are the harness's: the three are wrapped by their C++ names.
add_executable(fuzz_lpc_isp ${CMAKE_CURRENT_LIST_DIR}/fuzz_lpc_isp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../updater/NXPSerialClass.cpp ${CMAKE_CURRENT_LIST_DIR}/../updater/Log.cpp)
target_include_directories(fuzz_lpc_isp PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../updater)
target_compile_options(fuzz_lpc_isp PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(fuzz_lpc_isp PRIVATE -fsanitize=fuzzer,address,undefined
  "LINKER:--wrap=_Z20aStream_CreateSerialPKciiiiPP13aStreamRecord"
  "LINKER:--wrap=_Z13aTime_MSSleepm" "LINKER:--wrap=_Z25aTime_GetMonotonicMSTicksv")
target_link_libraries(fuzz_lpc_isp PRIVATE devicelink)
target_compile_features(fuzz_lpc_isp PRIVATE cxx_std_20)
set_target_properties(fuzz_lpc_isp PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
updater_warnings(fuzz_lpc_isp)
