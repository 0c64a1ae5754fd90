# Project code is held to warnings-as-errors; third-party code is not compiled with this.
function(velmo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
endfunction()
