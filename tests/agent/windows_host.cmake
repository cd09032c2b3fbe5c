# SPDX-License-Identifier: GPL-3.0-or-later
# The Windows DLL from the outside: its export and import tables, and a host in C that loads it
# (and, where the simulator has a CPU core, runs code to a breakpoint).
add_executable(windows_layout_host windows_layout_host.c)
add_dependencies(windows_layout_host mkiiagent)
add_test(NAME agent_windows_host COMMAND windows_layout_host $<TARGET_FILE_NAME:mkiiagent> windows_host_trace.txt
                                         $<$<BOOL:${MKII_SIM_CORE}>:core>)
set_tests_properties(agent_windows_host PROPERTIES
  WORKING_DIRECTORY $<TARGET_FILE_DIR:mkiiagent>
  ENVIRONMENT "MKII_USB=sim;MKII_SIM_STATE=;MKII_TRACE=windows_host_trace.txt"
  FIXTURES_REQUIRED windows_host_trace TIMEOUT 60)
add_test(NAME agent_windows_host_fresh_trace COMMAND ${CMAKE_COMMAND} -E rm -f $<TARGET_FILE_DIR:mkiiagent>/windows_host_trace.txt)
set_tests_properties(agent_windows_host_fresh_trace PROPERTIES FIXTURES_SETUP windows_host_trace)

add_test(NAME agent_dll_tables COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/check_dll_tables.sh ${CMAKE_OBJDUMP}
                                       $<TARGET_FILE:mkiiagent>)

mkii_add_test(dll_resources_tests SOURCES dll_resources_test.cpp LIBS version)
target_compile_definitions(dll_resources_tests PRIVATE MKII_PROJECT_VERSION="${PROJECT_VERSION}"
                                                       MKII_EXE_PATH="$<TARGET_FILE:mkii>")
add_dependencies(dll_resources_tests mkiiagent mkii)
set_tests_properties(dll_resources_tests PROPERTIES WORKING_DIRECTORY $<TARGET_FILE_DIR:mkiiagent> TIMEOUT 60)

# Hosts that end while connected, each in a process of its own, on a state file of the test's.
add_executable(windows_unload_host windows_unload_host.c)
add_dependencies(windows_unload_host mkiiagent)
add_test(NAME agent_windows_host_ends_connected COMMAND windows_unload_host $<TARGET_FILE_NAME:mkiiagent>)
set_tests_properties(agent_windows_host_ends_connected PROPERTIES
  WORKING_DIRECTORY $<TARGET_FILE_DIR:mkiiagent>
  ENVIRONMENT "MKII_USB=sim;MKII_SIM_STATE=unload_host.state"
  FIXTURES_REQUIRED unload_host_state TIMEOUT 120)
add_test(NAME agent_windows_host_fresh_state COMMAND ${CMAKE_COMMAND} -E rm -f
  $<TARGET_FILE_DIR:mkiiagent>/unload_host.state $<TARGET_FILE_DIR:mkiiagent>/unload_host.state.lock)
set_tests_properties(agent_windows_host_fresh_state PROPERTIES FIXTURES_SETUP unload_host_state)
