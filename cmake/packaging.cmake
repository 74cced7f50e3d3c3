# Debian packages, one per install component:
#   libsorvel0     (runtime)      the shared library
#   libsorvel-dev  (development)  headers, the .so link, pkg-config and CMake files
#   sorvel-tools   (tools)        sorvelctl, sorvel-sim and their manuals
# Made by `make package` (cpack -G DEB in the build directory).

set(CPACK_PACKAGE_NAME sorvel)
set(CPACK_PACKAGE_VENDOR "Velk")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "libsorvel maintainers <libsorvel@velk.invalid>")
# The packages install where the build was configured to install, so that the
# paths written into sorvel.pc and the CMake files hold.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})

set(CPACK_COMPONENTS_ALL runtime development tools)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(_sorvel_deb_version "${PROJECT_VERSION}")
set(_sorvel_runtime_depends "libc6, libgcc-s1, libstdc++6, libsystemd0, libjansson4")

set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "client library of the com.velk.Sorvel audio service\nReads, writes and watches the audio configuration on the D-Bus system bus.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libsorvel0)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${_sorvel_runtime_depends}")

set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "development files of libsorvel\nHeaders (C and the C++ layer sorvel.hpp), pkg-config and CMake package files.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libsorvel-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
  "libsorvel0 (= ${_sorvel_deb_version}), libsystemd-dev, libjansson-dev, pkgconf | pkg-config")

set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "command line and simulator of the com.velk.Sorvel audio service\nsorvelctl shows, applies and watches the audio configuration; sorvel-sim stands in for the service.")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME sorvel-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libsorvel0 (= ${_sorvel_deb_version}), ${_sorvel_runtime_depends}")

include(CPack)
