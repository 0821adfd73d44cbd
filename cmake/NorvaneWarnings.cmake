# Warning flags for the project's own targets.
function(norvane_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(NORVANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
