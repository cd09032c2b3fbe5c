# SPDX-License-Identifier: GPL-3.0-or-later
# mkii.exe under Wine: a whole 128 KiB flash image programmed into the simulated emulator by
# one run and verified by the next, through the chip state the simulator keeps in between.
if(NOT MKII_SREC_CAT)
  message(STATUS "srecord missing: the Windows mkii tests are not built")
  return()
endif()
set(image ${CMAKE_CURRENT_BINARY_DIR}/flash_128k.hex)
add_custom_command(OUTPUT ${image}
  COMMAND ${MKII_SREC_CAT} -generate 0 0x20000 -repeat-string "JTAGICE mkII on Windows " -o ${image} -intel
  COMMENT "Making a 128 KiB flash image" VERBATIM)
add_custom_target(windows_mkii_image ALL DEPENDS ${image})

set(state ${CMAKE_CURRENT_BINARY_DIR}/windows-sim.state)
set(environment "MKII_SIM_STATE=${state};MKII_SIM_DEVICE=ATmega128")
add_test(NAME mkii_windows_fresh_chip COMMAND ${CMAKE_COMMAND} -E rm -f ${state})
set_tests_properties(mkii_windows_fresh_chip PROPERTIES FIXTURES_SETUP mkii_windows_chip)
# Relative file names: a leading slash reads as an option on Windows.
add_test(NAME mkii_windows_program COMMAND mkii --sim program flash_128k.hex WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
set_tests_properties(mkii_windows_program PROPERTIES ENVIRONMENT "${environment}" TIMEOUT 120
  FIXTURES_REQUIRED mkii_windows_chip FIXTURES_SETUP mkii_windows_programmed
  PASS_REGULAR_EXPRESSION "Programmed 131072 bytes of flash")
add_test(NAME mkii_windows_verify COMMAND mkii --sim verify flash_128k.hex WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
set_tests_properties(mkii_windows_verify PROPERTIES ENVIRONMENT "${environment}" TIMEOUT 120
  FIXTURES_REQUIRED "mkii_windows_chip;mkii_windows_programmed" PASS_REGULAR_EXPRESSION "Verified 131072 bytes of flash")

# The console, file names outside the ANSI code page, and Windows' own ways of asking.
add_test(NAME mkii_windows_console COMMAND ${CMAKE_COMMAND} -DWINE=${MKII_WINE} -DMKII=$<TARGET_FILE:mkii> -DCORE=${MKII_SIM_CORE}
  -DIMAGE=${image} -DDIR=${CMAKE_CURRENT_BINARY_DIR}/console -P ${CMAKE_CURRENT_SOURCE_DIR}/windows_mkii_console.cmake)
set_tests_properties(mkii_windows_console PROPERTIES TIMEOUT 300
  ENVIRONMENT "MKII_SIM_STATE=${CMAKE_CURRENT_BINARY_DIR}/console.state;MKII_SIM_DEVICE=ATmega128;LC_ALL=C.UTF-8")
