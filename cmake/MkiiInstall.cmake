# SPDX-License-Identifier: GPL-3.0-or-later
# cmake --install and the Debian package: the programs, the agent and platform libraries, the
# public header with its pkg-config file, the udev rule, the man page and shell completions.
include(GNUInstallDirs)

# The installed programs find the installed libraries wherever the prefix is.
set_target_properties(mkii mkii-toolwindow PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
install(TARGETS mkii mkii-toolwindow RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The agent finds the platform library beside it.
set_target_properties(mkiiagent PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS mkiiagent mkiiplatform LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/mkii/debug_agent.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/mkii)
# Relative to its own folder, so that the file holds wherever the prefix is.
file(RELATIVE_PATH pc_prefix "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
configure_file(cmake/mkii-agent.pc.in ${PROJECT_BINARY_DIR}/mkii-agent.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/mkii-agent.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
install(FILES tools/udev/60-jtagice-mkii.rules DESTINATION lib/udev/rules.d)
install(FILES tools/mkii/completions/mkii.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME mkii)
install(FILES tools/mkii/completions/_mkii DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)

# The man page, from mkii --help and --version.
find_program(MKII_HELP2MAN help2man)
if(MKII_HELP2MAN)
  set(man_page ${PROJECT_BINARY_DIR}/mkii.1)
  add_custom_command(
    OUTPUT ${man_page}
    COMMAND ${MKII_HELP2MAN} --no-info --section=1 --name=${PROJECT_DESCRIPTION} --output=${man_page}
            $<TARGET_FILE:mkii>
    DEPENDS mkii
    COMMENT "Generating the mkii man page"
    VERBATIM)
  add_custom_target(mkii_man_page ALL DEPENDS ${man_page})
  install(FILES ${man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(STATUS "help2man missing: no man page for mkii")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mkii-agent)
set(CPACK_PACKAGE_CONTACT "mkii-agent developers <mkii-agent@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "JTAGICE mkII debug agent and the mkii AVR programmer")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
