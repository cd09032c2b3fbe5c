# SPDX-License-Identifier: GPL-3.0-or-later
# mkii.exe gdbserver under Wine, with the build machine's avr-gdb as its client over Wine's
# sockets: over JTAG on the ATmega128 and over debugWIRE on the ATmega328P.
if(NOT MKII_WINE OR NOT MKII_AVR_GCC OR NOT MKII_AVR_GDB)
  message(STATUS "wine, gcc-avr or gdb-avr missing: the Windows GDB server test is not built")
  return()
endif()
set(gdb_firmware ${CMAKE_CURRENT_BINARY_DIR}/gdb_firmware)
set(gdb_firmware_source ${CMAKE_CURRENT_SOURCE_DIR}/gdbserver/firmware.c)
add_custom_command(OUTPUT ${gdb_firmware}/firmware.elf ${gdb_firmware}/firmware_atmega328p.elf
  COMMAND ${CMAKE_COMMAND} -E make_directory ${gdb_firmware}
  COMMAND ${MKII_AVR_GCC} -mmcu=atmega128 -g -Og -o ${gdb_firmware}/firmware.elf ${gdb_firmware_source}
  COMMAND ${MKII_AVR_GCC} -mmcu=atmega328p -g -Og -o ${gdb_firmware}/firmware_atmega328p.elf ${gdb_firmware_source}
  DEPENDS ${gdb_firmware_source}
  COMMENT "Building the GDB server's test program for the Windows test"
  VERBATIM)
add_custom_target(windows_gdb_firmware ALL DEPENDS ${gdb_firmware}/firmware.elf ${gdb_firmware}/firmware_atmega328p.elf)
add_test(NAME mkii_windows_gdbserver
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/windows_gdbserver.sh ${MKII_WINE} $<TARGET_FILE:mkii> $<TARGET_FILE_DIR:mkiiagent>
          ${MKII_AVR_GDB} ${gdb_firmware}/firmware.elf ${gdb_firmware}/firmware_atmega328p.elf)
set_tests_properties(mkii_windows_gdbserver PROPERTIES TIMEOUT 120)
