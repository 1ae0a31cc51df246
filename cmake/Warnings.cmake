# Project-wide warning flags; every target of ours calls updater_warnings().
function(updater_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow=local -Wformat=2 -Wno-format-nonliteral)
  if(UPDATER_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
