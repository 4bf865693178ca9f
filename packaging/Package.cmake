# The Debian package of the updater (scripts/package): norvane-updater_<version>_<arch>.deb with
# the programs, the polkit action for the helper's installation, the copyright file, the
# changelog, the helper's units for the service manager and the maintainer scripts that enable
# its socket and clean up after the helper on removal.

set(UPDATER_PACKAGE_NAME "norvane-updater")
set(UPDATER_DOC_DIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/${UPDATER_PACKAGE_NAME}")
set(UPDATER_PACKAGING_OUT "${CMAKE_BINARY_DIR}/packaging")

# polkit actions: running the helper's installation through pkexec (it names the program the
# blessing code runs, so the dialog explains what is asked for), and the installed helper's
# question whether a user's updater may have it install an update.
set(UPDATER_HELPER_PATH "${UPDATER_TOOLS_DIR}/UpdaterHelper")
configure_file(${CMAKE_CURRENT_LIST_DIR}/com.Norvane.UpdaterHelper.policy.in
               ${UPDATER_PACKAGING_OUT}/com.Norvane.UpdaterHelper.policy @ONLY)
install(FILES ${UPDATER_PACKAGING_OUT}/com.Norvane.UpdaterHelper.policy
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/polkit-1/actions)

# The maker's public keys beside the packaged helper, where the service started by its socket
# reads them for every request (the same keys as built into it); without them it refuses every
# package.
if(UPDATER_BUILT_IN_KEY)
    install(FILES ${UPDATER_BUILT_IN_KEY} DESTINATION ${UPDATER_TOOLS_INSTALL_DIR}
            RENAME trusted-keys.pem PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()

# The helper as a system service: its socket listens from boot and starts the packaged helper at
# the first connection. Debian's unit folder, which the maintainer scripts' helpers expect.
set(UPDATER_HELPER_LABEL "com.Norvane.UpdaterHelper")
set(UPDATER_HELPER_SOCKET "/run/${UPDATER_HELPER_LABEL}")
set(UPDATER_HELPER_EXEC "${UPDATER_HELPER_PATH}")
foreach(unit socket service)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/UpdaterHelper.${unit}.in
                   ${UPDATER_PACKAGING_OUT}/${UPDATER_HELPER_LABEL}.${unit} @ONLY)
    install(FILES ${UPDATER_PACKAGING_OUT}/${UPDATER_HELPER_LABEL}.${unit}
            DESTINATION /lib/systemd/system)
endforeach()

# Documentation that Debian asks of every package: the copyright file, a compressed changelog
# and the program's manual page.
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${UPDATER_PACKAGING_OUT}/changelog @ONLY)
execute_process(COMMAND gzip -9nf ${UPDATER_PACKAGING_OUT}/changelog
                RESULT_VARIABLE updater_gzip_result)
if(NOT updater_gzip_result EQUAL 0)
    message(FATAL_ERROR "Cannot compress the package changelog")
endif()
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${UPDATER_PACKAGING_OUT}/changelog.gz
        DESTINATION ${UPDATER_DOC_DIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/updater.1 ${UPDATER_PACKAGING_OUT}/updater.1 COPYONLY)
execute_process(COMMAND gzip -9nf ${UPDATER_PACKAGING_OUT}/updater.1
                RESULT_VARIABLE updater_gzip_result)
if(NOT updater_gzip_result EQUAL 0)
    message(FATAL_ERROR "Cannot compress the manual page")
endif()
install(FILES ${UPDATER_PACKAGING_OUT}/updater.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "${UPDATER_PACKAGE_NAME}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Norvane")
set(CPACK_PACKAGE_CONTACT "Norvane Updater developers <updater@norvane.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What shlibdeps cannot see: the X11 libraries JUCE loads at run time, the font it draws with,
# pkexec for the helper's installation, polkitd (its pkcheck tells the helper whom polkit lets
# update), squashfuse and fuse3 (its fusermount3 mounts and unmounts for a user; libfuse only
# suggests it) for mounting an installer image without root, and xdg-open for opening an
# installer.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "pkexec, polkitd, squashfuse, fuse3, xdg-utils, fontconfig-config, fonts-dejavu-core, libx11-6, libxext6, libxrandr2, libxinerama1, libxcursor1")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "brings a desktop product of the maker to its latest release
The updater asks the maker's resources server for the latest release of a
product, downloads and verifies its installer, has a small privileged helper
install it and relaunches the product. A user of the machine's active session
updates without a password; other users are asked for an administrator's
password once (polkit).")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/postinst ${CMAKE_CURRENT_LIST_DIR}/prerm
    ${CMAKE_CURRENT_LIST_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
