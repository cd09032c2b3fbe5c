# SPDX-License-Identifier: GPL-3.0-or-later
# Warning set for the project's own targets (third-party code is built without it).
function(mkii_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)
  if(MKII_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
