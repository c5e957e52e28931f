# Install rules for the files a Debian system expects beside the program, and the CPack
# configuration of the Debian package (`cpack -G DEB` in the build directory).
# The program, data/, ui/ and api-docs/ are installed by their own folders' rules.
include(GNUInstallDirs)

set(WD_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(WD_PACKAGING_BUILD_DIR ${PROJECT_BINARY_DIR}/packaging)
set(WD_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/vudevuzerizo)

# Debian wants the man page and the changelog compressed, reproducibly (no name or time stamp).
find_program(WD_GZIP gzip REQUIRED)
set(packaging_outputs)
foreach(page IN ITEMS vudevuzerizo.1 changelog)
  add_custom_command(
    OUTPUT ${WD_PACKAGING_BUILD_DIR}/${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${WD_PACKAGING_BUILD_DIR}
    COMMAND ${WD_GZIP} -9 -n -c ${WD_PACKAGING_DIR}/${page} > ${WD_PACKAGING_BUILD_DIR}/${page}.gz
    DEPENDS ${WD_PACKAGING_DIR}/${page}
    COMMENT "Compressing ${page}"
    VERBATIM)
  list(APPEND packaging_outputs ${WD_PACKAGING_BUILD_DIR}/${page}.gz)
endforeach()
add_custom_target(wd_packaging_files ALL DEPENDS ${packaging_outputs})

install(FILES ${WD_PACKAGING_BUILD_DIR}/vudevuzerizo.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${WD_PACKAGING_DIR}/copyright ${WD_PACKAGING_BUILD_DIR}/changelog.gz DESTINATION ${WD_DOC_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/examples/wdconf.yaml DESTINATION ${WD_DOC_DIR}/examples)
install(FILES ${WD_PACKAGING_DIR}/vudevuzerizo.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/data/orvlicon.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/128x128/apps
        RENAME vudevuzerizo.png)
# A user unit belongs under /usr/lib whatever the library directory of the architecture is.
install(FILES ${WD_PACKAGING_DIR}/vudevuzerizo.service DESTINATION lib/systemd/user)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vudevuzerizo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Who answers for the package; a site that builds its own sets its own address.
set(WD_PACKAGE_MAINTAINER "vudevuzerizo developers <developers@vudevuzerizo.invalid>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${WD_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "process watchdog for kiosk and exhibition PCs")
set(CPACK_PACKAGE_DESCRIPTION
    "The watchdog starts the programs of an unattended kiosk or exhibition PC,
starts them again when they end and lets an operator pause them for
maintenance. It is watched and steered over a TCP line protocol, an HTTP API
with a web user interface, and a Prometheus endpoint. It runs in the user's
graphical X11 session, started by a systemd user unit or an autostart entry.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tools it runs: display rotation and touch mapping, and the monitor maker names.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "x11-xserver-utils, xinput, hwdata")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
include(CPack)
