# SPDX-License-Identifier: GPL-3.0-or-later
# A Windows binary's version block from resources/win32/version.rc.in: its description, its
# name and its kind (VFT_DLL or VFT_APP), with the project's version.
function(mkii_version_resource target description file_type)
  set(MKII_RC_DESCRIPTION "${description}")
  set(MKII_RC_INTERNAL_NAME "${target}")
  get_target_property(kind ${target} TYPE)
  if(kind STREQUAL "EXECUTABLE")
    set(MKII_RC_SUFFIX ".exe")
  else()
    set(MKII_RC_SUFFIX ".dll")
  endif()
  set(MKII_RC_FILE_TYPE "${file_type}")
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/resources/win32/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
