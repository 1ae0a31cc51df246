# The libraries we call but never rewrite, found through pkg-config as imported targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
# The framework library alone needs zlib and nothing else of these.
set(UPDATER_PKG_PREFIXES ZLIB)
if(NOT AMORVELLAN2_ONLY)
  pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)
  pkg_check_modules(HIDAPI REQUIRED IMPORTED_TARGET hidapi-libusb)
  pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
  pkg_check_modules(CZMQ REQUIRED IMPORTED_TARGET libczmq)
  pkg_check_modules(ZMQ REQUIRED IMPORTED_TARGET libzmq)
  list(APPEND UPDATER_PKG_PREFIXES LIBUSB HIDAPI CURL CZMQ ZMQ)
endif()
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)

# Some .pc files hand include directories over as "-isystem DIR" compile options (libczmq's
# Kerberos headers). A first configure and a later one place those options apart, which
# changes every compile line and rebuilds the whole tree. Keep them as include directories
# of the imported target, whose place on the line is fixed; the other options stay as given.
function(updater_settle_pkg_flags prefix)
  set(options)
  set(directories)
  set(next_is_directory FALSE)
  foreach(flag IN LISTS ${prefix}_CFLAGS_OTHER)
    if(next_is_directory)
      list(APPEND directories "${flag}")
      set(next_is_directory FALSE)
    elseif(flag STREQUAL "-isystem")
      set(next_is_directory TRUE)
    elseif(flag MATCHES "^-isystem(.+)$")
      list(APPEND directories "${CMAKE_MATCH_1}")
    else()
      list(APPEND options "${flag}")
    endif()
  endforeach()
  set_property(TARGET PkgConfig::${prefix} PROPERTY INTERFACE_COMPILE_OPTIONS "${options}")
  if(directories)
    set_property(TARGET PkgConfig::${prefix} APPEND PROPERTY INTERFACE_INCLUDE_DIRECTORIES ${directories})
  endif()
endfunction()
foreach(prefix ${UPDATER_PKG_PREFIXES})
  updater_settle_pkg_flags(${prefix})
endforeach()

if(UPDATER_TESTS)
  find_package(GTest REQUIRED)
  # The XML reader's tests and benchmark compare its trees with libxml2's; the library itself
  # never links it.
  pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
  updater_settle_pkg_flags(LIBXML2)
endif()
if(UPDATER_BENCH)
  find_package(benchmark REQUIRED)
endif()
