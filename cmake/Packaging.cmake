# The Debian package: "make package" or "cpack -G DEB" in a build folder.
#
# The console program must install and run on a box without a desktop, so the
# package Depends only on what the programs in bin/ link. The window module's
# libraries (Qt 6) become Recommends: "apt install --no-install-recommends"
# gives a working console server that explains how to add the window.


set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME drisk-server)
set(CPACK_PACKAGE_VENDOR "Drisk Server")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "receives folder backups from phones on the local network")
# Wrapped by hand: the control file keeps the lines as they are.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Drisk Server receives one-way folder backups from phones running the Drisk"
  "app on the same local network. Phones find it by a UDP discovery datagram,"
  "prove that they know its access code and upload the files it does not have"
  "yet, each phone into a folder of its own. A phone can only add files: the"
  "older copy of a changed file is kept in .previous-versions."
  ""
  "It runs as a desktop window (Qt 6, recommended) or, with --headless, as a"
  "console program, for example as a systemd user service on a small box"
  "without a screen.")
if(TARGET drisk-send)
  string(APPEND CPACK_PACKAGE_DESCRIPTION "\n\n"
    "drisk-send backs up folders of another computer to a Drisk Server the way\n"
    "the phone app does.")
endif()
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${DRISK_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Files in /etc are the administrator's once installed: dpkg keeps their
# changes on upgrades.
file(WRITE ${CMAKE_BINARY_DIR}/debian-control/conffiles "${DRISK_UFW_PROFILE}\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian-control/conffiles)
# CPack's own dpkg-shlibdeps run would put every library of every file into
# Depends, Qt included; DebianDepends.cmake runs it per field instead.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/DebianStrip.cmake ${CMAKE_CURRENT_LIST_DIR}/DebianDepends.cmake)
set(CPACK_DRISK_OBJCOPY ${CMAKE_OBJCOPY})
set(CPACK_DRISK_MODULEDIR ${DRISK_INSTALL_MODULEDIR})
# Loaded by Qt at run time, so no library dependency names it.
set(CPACK_DRISK_WINDOW_RECOMMENDS qt6-qpa-plugins)

set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build/")

include(CPack)
