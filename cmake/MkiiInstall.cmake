# SPDX-License-Identifier: GPL-3.0-or-later
# cmake --install and the Debian package: the programs, the agent and platform libraries, the
# public header with its pkg-config file, the udev rule, the man page, shell completions and
# the copyright file.
include(GNUInstallDirs)

# The installed programs find the installed libraries wherever the prefix is.
set_target_properties(mkii mkii-toolwindow PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
install(TARGETS mkii mkii-toolwindow RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The agent finds the platform library beside it.
set_target_properties(mkiiagent PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS mkiiagent mkiiplatform LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/mkii/debug_agent.h include/mkii/run_log.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/mkii)
# Relative to its own folder, so that the file holds wherever the prefix is.
file(RELATIVE_PATH pc_prefix "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
configure_file(cmake/mkii-agent.pc.in ${PROJECT_BINARY_DIR}/mkii-agent.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/mkii-agent.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
install(FILES tools/udev/60-jtagice-mkii.rules DESTINATION lib/udev/rules.d)
install(FILES ${MKII_COMPLETIONS_DIR}/mkii.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME mkii)
install(FILES ${MKII_COMPLETIONS_DIR}/_mkii DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)

# The man page: mkii --help and --version, every command with its options (written by mkii
# from its command line) and the sections of tools/mkii/mkii.h2m; gzipped, as Debian wants it.
find_program(MKII_HELP2MAN help2man)
find_program(MKII_GZIP gzip)
if(MKII_HELP2MAN AND MKII_GZIP)
  set(man_page ${PROJECT_BINARY_DIR}/mkii.1)
  set(man_commands ${PROJECT_BINARY_DIR}/mkii-commands.h2m)
  add_custom_command(
    OUTPUT ${man_page}.gz
    COMMAND mkii --completion man > ${man_commands}
    COMMAND ${MKII_HELP2MAN} --no-info --section=1 --name=${PROJECT_DESCRIPTION} --help-option=--completion=man-help
            --include=${man_commands}
            --include=${PROJECT_SOURCE_DIR}/tools/mkii/mkii.h2m --output=${man_page} $<TARGET_FILE:mkii>
    COMMAND ${MKII_GZIP} -n -9 -f ${man_page}
    DEPENDS mkii ${PROJECT_SOURCE_DIR}/tools/mkii/mkii.h2m
    COMMENT "Generating the mkii man page"
    VERBATIM)
  add_custom_target(mkii_man_page ALL DEPENDS ${man_page}.gz)
  install(FILES ${man_page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(STATUS "help2man or gzip missing: no man page for mkii")
endif()
install(FILES tools/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mkii-agent)
set(CPACK_PACKAGE_CONTACT "mkii-agent developers <mkii-agent@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "JTAGICE mkII debug agent and the mkii AVR programmer")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
# avr-gdb is the client of mkii gdbserver; the postinst has udev read the rule it installs.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS gdb-avr)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/tools/debian/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
