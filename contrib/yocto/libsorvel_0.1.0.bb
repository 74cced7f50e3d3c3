SUMMARY = "Client library of the com.velk.Sorvel audio service"
DESCRIPTION = "libsorvel reads, writes and watches the audio configuration that \
the service com.velk.Sorvel publishes on the D-Bus system bus. libsorvel-tools \
holds sorvelctl, the command line, sorvel-sim, a stand-in for the service, and \
sorvel-state.service, which keeps the settings across reboots."
SECTION = "libs"
# The project states no licence; CLOSED until it does, so no LIC_FILES_CHKSUM.
LICENSE = "CLOSED"

# The release tarball that `make dist` makes. Set LIBSORVEL_RELEASES to where
# yours are published (a file:// folder works too), and add the checksum that
# `make dist` prints:
#   SRC_URI[sha256sum] = "..."
LIBSORVEL_RELEASES ??= "https://downloads.velk.invalid/libsorvel"
SRC_URI = "${LIBSORVEL_RELEASES}/libsorvel-${PV}.tar.gz"

DEPENDS = "systemd jansson ncurses"

inherit cmake pkgconfig systemd features_check

# libsystemd comes with systemd.
REQUIRED_DISTRO_FEATURES = "systemd"

EXTRA_OECMAKE = " \
    -DBUILD_TESTING=OFF \
    -DSORVEL_BUILD_TOOLS=ON \
    -DSORVEL_INSTALL_SYSTEMD_UNIT=ON \
    -DSORVEL_SYSTEMD_UNIT_DIR=${systemd_system_unitdir} \
    -DSORVEL_BUILD_MANUALS=ON \
    -DSORVEL_BUILD_EXAMPLES=OFF \
    -DSORVEL_INSTALL_COCKPIT=ON \
"

# The module sorvel for the target's python3 (PACKAGECONFIG:append = " python";
# python3-pybind11 comes from meta-python), in a package of its own.
PACKAGECONFIG ??= ""
PACKAGECONFIG[python] = "-DSORVEL_BUILD_PYTHON=ON -DSORVEL_PYTHON_DIR=${PYTHON_SITEPACKAGES_DIR},-DSORVEL_BUILD_PYTHON=OFF,python3 python3-pybind11"
inherit ${@bb.utils.contains('PACKAGECONFIG', 'python', 'python3targetconfig', '', d)}

# The library and its -dev files as cmake.bbclass packages them; the tools
# and the unit in a package of their own, the manuals in ${PN}-doc.
PACKAGES =+ "${PN}-tools ${PN}-python ${PN}-cockpit"
FILES:${PN}-tools = " \
    ${bindir}/sorvelctl \
    ${bindir}/sorvel-sim \
    ${systemd_system_unitdir}/sorvel-state.service \
"

# The Cockpit page "Audio" (meta-openembedded has Cockpit's recipe).
FILES:${PN}-cockpit = "${datadir}/cockpit/sorvel"
RDEPENDS:${PN}-cockpit = "${PN}-tools cockpit"

# Restores the settings at boot and stores them at shutdown.
SYSTEMD_PACKAGES = "${PN}-tools"
SYSTEMD_SERVICE:${PN}-tools = "sorvel-state.service"

FILES:${PN}-python = "${PYTHON_SITEPACKAGES_DIR}/sorvel"
RDEPENDS:${PN}-python = "python3-core python3-asyncio"
