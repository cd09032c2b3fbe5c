# SPDX-License-Identifier: GPL-3.0-or-later
# The Windows package: one zip with mkii.exe and mkiiagent.dll side by side (the tool window
# is inside the DLL), the README and the licence. Nothing to install: unpack and run.
install(TARGETS mkii mkiiagent RUNTIME DESTINATION .)
install(FILES README.md LICENSE DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME mkii-agent)
set(CPACK_PACKAGE_FILE_NAME mkii-agent-${PROJECT_VERSION}-win32)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "JTAGICE mkII debug agent and the mkii AVR programmer")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
