# Debian packages, one per install component:
#   libsorvel0     (runtime)      the shared library
#   libsorvel-dev  (development)  headers, their section 3 manual, the .so link,
#                                 pkg-config and CMake files
#   sorvel-tools   (tools)        sorvelctl, sorvel-sim and their manuals
# Made by `make package [ARCH=...]` (cpack -G DEB in the build directory).
# Binaries are stripped; the debug info is not packaged. The control files
# Debian wants beside the cpack ones (shlibs, symbols, ldconfig trigger,
# copyright, changelog) are in cmake/debian/.

set(_debian ${CMAKE_CURRENT_LIST_DIR}/debian)
set(_sorvel_packages libsorvel0 libsorvel-dev sorvel-tools)
set(_sorvel_components runtime development tools)

set(CPACK_PACKAGE_NAME libsorvel)
set(CPACK_PACKAGE_VENDOR "Velk")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "libsorvel maintainers <libsorvel@velk.invalid>")
# The packages install where the build was configured to install, so that the
# paths written into sorvel.pc and the CMake files hold.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_PROJECT_CONFIG_FILE ${_debian}/cpack-time.cmake)

set(CPACK_COMPONENTS_ALL ${_sorvel_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The architecture of the code inside, not of the machine that ran cpack.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${SORVEL_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SOURCE libsorvel)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

# The first line of cmake/debian/changelog names the version, e.g. "(0.1.0-1)".
file(STRINGS ${_debian}/changelog _changelog_head LIMIT_COUNT 1)
set(_sorvel_deb_version "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
if(NOT _changelog_head MATCHES "\\(${_sorvel_deb_version}\\)")
  message(FATAL_ERROR "cmake/debian/changelog has no entry for ${_sorvel_deb_version}: ${_changelog_head}")
endif()
set(_sorvel_runtime_depends "libc6, libgcc-s1, libstdc++6, libsystemd0, libjansson4")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libsorvel0)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "client library of the com.velk.Sorvel audio service
Reads, writes and watches the audio configuration of the com.velk.Sorvel
service on the D-Bus system bus.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${_sorvel_runtime_depends}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${_debian}/libsorvel0/shlibs ${_debian}/libsorvel0/symbols ${_debian}/libsorvel0/triggers)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libsorvel-dev)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "development files of libsorvel
Headers of the C interface and of the C++ layer sorvel.hpp, the section 3
manual of the C interface, the link to the library, and pkg-config and CMake
package files.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
  "libsorvel0 (= ${_sorvel_deb_version}), libsystemd-dev, libjansson-dev, pkgconf | pkg-config")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME sorvel-tools)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "command line and simulator of the com.velk.Sorvel audio service
sorvelctl shows, applies and watches the audio configuration; sorvel-sim
stands in for the service, for development and tests.")
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libsorvel0 (= ${_sorvel_deb_version}), ${_sorvel_runtime_depends}")

# Each package's /usr/share/doc/PACKAGE: in the packages only, not in `make install`.
sorvel_gzip(${_debian}/changelog ${PROJECT_BINARY_DIR}/changelog.Debian.gz)
foreach(_package _component IN ZIP_LISTS _sorvel_packages _sorvel_components)
  install(FILES ${_debian}/copyright ${PROJECT_BINARY_DIR}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_package} COMPONENT ${_component} EXCLUDE_FROM_ALL)
endforeach()

include(CPack)
