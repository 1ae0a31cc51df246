# The framework library's pool and formatter against the C library doing the same work.
# They link the framework's static library and nothing of the link library.
updater_add_bench(bench_fw_mempool SOURCES ${CMAKE_CURRENT_LIST_DIR}/fw_mempool.cpp LIBS aMorvellan2_static)
updater_add_bench(bench_fw_format SOURCES ${CMAKE_CURRENT_LIST_DIR}/fw_format.cpp LIBS aMorvellan2_static)
updater_add_bench(bench_fw_stream_core SOURCES ${CMAKE_CURRENT_LIST_DIR}/fw_stream_core.cpp LIBS aMorvellan2_static)
# File streams against read and write on the same files; the zlib filter against zlib's own
# one-call functions; reading a large settings file against getline into a map.
updater_add_bench(bench_fw_stream_copy SOURCES ${CMAKE_CURRENT_LIST_DIR}/fw_stream_copy.cpp LIBS aMorvellan2_static)
updater_add_bench(bench_fw_zlib SOURCES ${CMAKE_CURRENT_LIST_DIR}/fw_zlib.cpp LIBS aMorvellan2_static PkgConfig::ZLIB)
updater_add_bench(bench_fw_settings_load SOURCES ${CMAKE_CURRENT_LIST_DIR}/fw_settings_load.cpp LIBS aMorvellan2_static)
# Reading an XML document with aXML against libxml2 building its tree from the same bytes.
updater_add_bench(bench_fw_xml SOURCES ${CMAKE_CURRENT_LIST_DIR}/fw_xml.cpp LIBS aMorvellan2_static testkit_fw)
# The tokenizer over 16 MiB of C-like text against classing each byte by its table.
updater_add_bench(bench_fw_tokenizer SOURCES ${CMAKE_CURRENT_LIST_DIR}/fw_tokenizer.cpp LIBS aMorvellan2_static)
# The device connection's VAL_GET round trip against a raw socket to the same module peer,
# and the link thread's idle cost.
updater_add_bench(bench_vosk_roundtrip SOURCES ${CMAKE_CURRENT_LIST_DIR}/fw_vosk.cpp LIBS aMorvellan2_static testkit_fw)
# How soon a notification reaches its callback, idle, just after a caller's wait and beside a
# caller in a loop (median, p90, p99), against a raw socket's reader woken by the same packet.
updater_add_bench(bench_vosk_notify SOURCES ${CMAKE_CURRENT_LIST_DIR}/fw_vosk_notify.cpp LIBS aMorvellan2_static testkit_fw)
# An entity get through the link facade and a module against a raw socket to the same peer.
updater_add_bench(bench_vosk_entity_get SOURCES ${CMAKE_CURRENT_LIST_DIR}/fw_vosk_entity.cpp LIBS aMorvellan2_static testkit_fw)
# TEA slot copies: unloadSlot against a raw socket doing the same exchange with the same peer,
# loadSlot against the 5 ms pacing of its data packets.
updater_add_bench(bench_vosk_tea SOURCES ${CMAKE_CURRENT_LIST_DIR}/fw_vosk_tea.cpp LIBS aMorvellan2_static testkit_fw)
# The HTTP server answering a 1 KiB file to wrk, against nginx serving it.
updater_add_bench(bench_http_server SOURCES ${CMAKE_CURRENT_LIST_DIR}/fw_http_server.cpp LIBS aMorvellan2_static testkit_fw)
# The HTTP client downloading a large file from nginx into acpTypedData, against curl to /dev/null.
updater_add_bench(bench_http_download SOURCES ${CMAKE_CURRENT_LIST_DIR}/fw_http_download.cpp LIBS aMorvellan2_static testkit_fw)
