# Installation and the Debian package: the three programs, a man page for
# each made from its --help at build time (help2man), the README and the
# copyright file in the package's documentation folder, and `cpack -G DEB`,
# whose dependencies dpkg-shlibdeps reads off the programs themselves.
# scripts/check-package checks that they cover every library the programs
# need.
include(GNUInstallDirs)

set(velmor_programs quendra morvath dbtool)
install(TARGETS ${velmor_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# A sanitizer build's programs are for tests, not for installing; help2man
# would only run them under the sanitizers' runtime.
find_program(HELP2MAN help2man)
if(HELP2MAN AND NOT VELMOR_SANITIZE)
  set(quendra_summary "re-save the prices of the VELMOR database with two decimals")
  set(morvath_summary "lower the branch-1 customer prices of the VELMOR database by 5 per cent")
  # dbtool's page lists every command with its options.
  set(quendra_help --help)
  set(morvath_help --help)
  set(dbtool_help --help-all)
  set(dbtool_summary "make, show, lock, copy and check the tables of a database; list and undo its passes")
  set(man_pages)
  foreach(program ${velmor_programs})
    set(page ${CMAKE_BINARY_DIR}/man/${program}.1)
    # The page describes every user's environment, not the builder's: no
    # display, no aliases file of the builder's own, ~ for the home folder.
    # The help is UTF-8 ("preços"): help2man reads and writes it so only in
    # a UTF-8 locale, and in its default C locale turns each byte to '?'.
    add_custom_command(
      OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY --unset=QT_QPA_PLATFORM
              --unset=DBALIASES --unset=XDG_CONFIG_HOME HOME=~
              ${HELP2MAN} --no-info --no-discard-stderr --section=1 --locale=C.UTF-8 --help-option=${${program}_help}
              "--name=${${program}_summary}"
              --output=${page} $<TARGET_FILE:${program}>
      COMMAND gzip -9nf ${page}
      DEPENDS ${program}
      COMMENT "Writing the man page of ${program}"
      VERBATIM)
    list(APPEND man_pages ${page}.gz)
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${man_pages})
  install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
elseif(NOT VELMOR_SANITIZE)
  message(WARNING "help2man not found: no man pages (scripts/setup installs it)")
endif()

set(CPACK_PACKAGE_NAME velmor-tools)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/cmake/copyright
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "price maintenance tools for the VELMOR database (quendra, morvath, dbtool)")
# One string: two would be a CMake list, joined with a ';'.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "quendra re-saves every list and customer price with two decimals; morvath lowers the branch-1 customer "
       "prices by 5 per cent. Both work on an SQLite file, a folder of Paradox tables or a PostgreSQL database, "
       "journal their pass so that a stopped pass is completed by the next run, and can preview it. dbtool makes "
       "demo databases, dumps tables, holds record locks, copies a database to another engine and compares the "
       "copy, checks every table and index, lists the journaled passes and undoes one.")
set(CPACK_PACKAGE_CONTACT "VELMOR tools maintainers <velmor-tools@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION database)
# The libraries the programs link come from dpkg-shlibdeps; what they load
# at run time is added by hand: Qt's window-system plugins (xcb and others).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(VELMOR_WITH_QT)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
endif()
set(CPACK_STRIP_FILES ON)
include(CPack)
