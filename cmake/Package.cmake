# A Debian package of what Install.cmake installs (cpack -G DEB in a
# release build), and the checks of the release binary and its package
# (ctest -L release). Include last.
set(CV_PACKAGE_MAINTAINER "corvane maintainers <maintainers@corvane.invalid>" CACHE STRING
  "Maintainer field of the Debian package: Name <address>")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}~devel")
set(CPACK_PACKAGE_CONTACT "${CV_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CV_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "IEEE 802.11 access point and station daemons for routers")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "IEEE 802.11 access point and station daemons for routers
 One small executable with two programs: corvane, an access-point daemon
 (open, static-WEP and WPA/WPA2-PSK BSSes, the 4-Way and Group Key
 Handshakes, a control socket), and tessaly, a station supplicant that is
 still being built. It needs only libc and libnl at run time.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends: from the libraries the binary really needs; a cross build has no
# target package database to ask, so it names them.
if(CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libnl-3-200, libnl-genl-3-200")
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
if(CV_DEB_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${CV_DEB_ARCH})
endif()
include(CPack)

option(CV_RELEASE_TESTS "Checks of the release binary and its package (ctest -L release)"
  ${CV_OWN_CXX_RUNTIME})
if(CV_RELEASE_TESTS)
  enable_testing()
  add_subdirectory(tests/release)
endif()
