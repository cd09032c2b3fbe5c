# SPDX-License-Identifier: GPL-3.0-or-later
# mkii.exe under Wine as a Windows user types it: bytes on standard output unchanged, file
# names outside the ANSI code page in arguments and in the environment, "/?" and arguments
# that start with "/".
# Run with -DWINE=... -DMKII=... -DIMAGE=... -DDIR=... (a folder of the test's own).
file(REMOVE_RECURSE ${DIR})
file(MAKE_DIRECTORY ${DIR})
set(failures 0)
function(fail what)
  message(SEND_ERROR "FAILED: ${what}")
  math(EXPR count "${failures} + 1")
  set(failures ${count} PARENT_SCOPE)
endfunction()
# Runs mkii in DIR; sets status, out and err, and bytes: standard output in hex digits,
# since CMake's text drops the CR of each CR LF.
macro(mkii)
  execute_process(COMMAND ${WINE} ${MKII} ${ARGN} WORKING_DIRECTORY ${DIR} RESULT_VARIABLE status
                  OUTPUT_FILE ${DIR}/stdout ERROR_VARIABLE err TIMEOUT 120)
  file(READ ${DIR}/stdout out)
  file(READ ${DIR}/stdout bytes HEX)
endmacro()

mkii(/?)
if(NOT status EQUAL 0 OR NOT out MATCHES "program AVR parts through a JTAGICE mkII")
  fail("/? shows the help (status ${status}): ${out}${err}")
endif()

mkii(--sim read -)
string(FIND "${bytes}" "0d0d0a" doubled)  # CR CR LF
string(FIND "${bytes}" "3a303030303030303146460d0a" last)  # ":00000001FF" CR LF
if(NOT status EQUAL 0 OR NOT doubled EQUAL -1 OR last EQUAL -1)
  fail("read - writes the HEX file's bytes unchanged (status ${status}, CR CR LF at ${doubled})")
endif()

# Euro sign, en dash, Chinese: none of them is in code page 1252 and 936 at once.
set(name "flash €–中文.hex")
file(COPY_FILE ${IMAGE} "${DIR}/${name}")
mkii(--sim -q program ${name})
if(NOT status EQUAL 0)
  fail("program from ${name} (status ${status}): ${err}")
endif()
mkii(--sim -q read "read €–中文.hex")
if(NOT status EQUAL 0 OR NOT EXISTS "${DIR}/read €–中文.hex")
  fail("read into a name outside the ANSI code page (status ${status}): ${err}")
else()
  mkii(--sim -q verify "read €–中文.hex")
  if(NOT status EQUAL 0)
    fail("verify what was read under that name (status ${status}): ${err}")
  endif()
endif()

# A leading "/" starts a path (the current drive's root), not an option.
mkii(--sim read /no-such-folder/out.hex)
if(NOT err MATCHES "cannot write [A-Z]:.no-such-folder.out.hex")
  fail("an argument that starts with / is a file name (status ${status}): ${err}")
endif()

mkii(--sim info)
if(CORE AND NOT out MATCHES "Simulation  CPU core \\(simavr\\)")
  fail("info names simavr's CPU core: ${out}")
elseif(NOT CORE AND NOT out MATCHES "Simulation  memory only \\(this build has no CPU core\\)")
  fail("info names the build as the reason for no CPU core: ${out}")
endif()

# A user profile named outside the ANSI code page: the default state folder under
# LOCALAPPDATA, and a state file named in MKII_SIM_STATE, both carried as UTF-8 and read back
# as such by the simulator. Wine sets LOCALAPPDATA from its own profile: cmd sets ours.
set(profile "${DIR}/José/王/AppData/Local")
file(MAKE_DIRECTORY "${profile}")
string(REPLACE "/" "\\" windows_profile "Z:${profile}")
string(REPLACE "/" "\\" windows_mkii "Z:${MKII}")
set(named_state $ENV{MKII_SIM_STATE})
unset(ENV{MKII_SIM_STATE})
set(unix_mkii ${MKII})
macro(mkii_in_profile)
  set(MKII cmd /c "set LOCALAPPDATA=${windows_profile}&&${windows_mkii}")
  mkii(${ARGN})
  set(MKII ${unix_mkii})
endmacro()
mkii_in_profile(--sim info)
if(NOT status EQUAL 0 OR NOT out MATCHES "Part        ATmega128")
  fail("info with the state folder under ${profile} (status ${status}): ${out}${err}")
endif()
file(COPY_FILE ${IMAGE} "${DIR}/plain.hex")  # cmd's /c takes no further quoted argument
mkii_in_profile(--sim -q program plain.hex)
if(NOT status EQUAL 0 OR NOT EXISTS "${profile}/mkii/sim-atmega128.state")
  fail("program keeps the chip in ${profile}/mkii (status ${status}): ${err}")
endif()
set(ENV{MKII_SIM_STATE} "${DIR}/José/王/chip €.state")
mkii(--sim -q program ${name})
if(NOT status EQUAL 0 OR NOT EXISTS "${DIR}/José/王/chip €.state")
  fail("program keeps the chip in the state file MKII_SIM_STATE names (status ${status}): ${err}")
endif()
mkii(--sim -q verify ${name})
if(NOT status EQUAL 0)
  fail("verify reads the chip back from that state file (status ${status}): ${err}")
endif()
set(ENV{MKII_SIM_STATE} "${DIR}/José/none/chip.state")
mkii(--sim info)
if(status EQUAL 0 OR NOT err MATCHES "state file [^ ]*José.none.chip.state cannot be written")
  fail("a state file in a missing folder is named, in UTF-8 (status ${status}): ${err}")
endif()
set(ENV{MKII_SIM_STATE} "${named_state}")

# The protocol trace: into the file MKII_TRACE names, and -vv's own one under TEMP, both in
# a folder outside the ANSI code page.
set(ENV{MKII_TRACE} "${DIR}/José/王/trace €.txt")
mkii(--sim info)
unset(ENV{MKII_TRACE})
if(NOT status EQUAL 0 OR NOT EXISTS "${DIR}/José/王/trace €.txt")
  fail("the trace goes to the file MKII_TRACE names (status ${status}): ${err}")
else()
  file(STRINGS "${DIR}/José/王/trace €.txt" sent REGEX " > ")
  if(NOT sent)
    fail("the trace MKII_TRACE names holds the requests sent")
  endif()
endif()
set(temp "${DIR}/José/王/Temp")
file(MAKE_DIRECTORY "${temp}")
string(REPLACE "/" "\\" windows_temp "Z:${temp}")
set(MKII cmd /c "set TMP=${windows_temp}&&set TEMP=${windows_temp}&&${windows_mkii}")
mkii(-vv --sim info)
set(MKII ${unix_mkii})
file(GLOB left "${temp}/*")
if(NOT status EQUAL 0 OR NOT err MATCHES "mkii: trace: [1-9][0-9]* transfers" OR left)
  fail("-vv sums up a trace kept under TEMP in ${temp}, and removes it (status ${status}, left ${left}): ${err}")
endif()

mkii(--usb list)
if(NOT err MATCHES "bound to WinUSB" AND NOT out MATCHES "bound to WinUSB")
  fail("the no-emulator hint points to the WinUSB binding: ${out}${err}")
endif()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} failed")
endif()
message(STATUS "mkii.exe on the Windows console: all checks passed")
