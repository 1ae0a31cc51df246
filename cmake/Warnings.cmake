# Project-wide warning flags; every target of ours calls updater_warnings().
function(updater_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wformat=2 -Wno-format-nonliteral
    $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>)
  if(UPDATER_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
