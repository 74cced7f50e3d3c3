################################################################################
#
# libsorvel
#
################################################################################

LIBSORVEL_VERSION = 0.1.0
LIBSORVEL_SOURCE = libsorvel-$(LIBSORVEL_VERSION).tar.gz
# Where the release tarballs of `make dist` are published: set your own (a
# local folder works too, with LIBSORVEL_SITE_METHOD = file).
LIBSORVEL_SITE = https://downloads.velk.invalid/libsorvel
# The project states no licence: proprietary until it does, and its source
# stays out of legal-info.
LIBSORVEL_LICENSE = PROPRIETARY
LIBSORVEL_REDISTRIBUTE = NO
LIBSORVEL_INSTALL_STAGING = YES
LIBSORVEL_DEPENDENCIES = host-pkgconf jansson systemd
# Buildroot drops manual pages from the target; the examples are not installed.
LIBSORVEL_CONF_OPTS = \
	-DSORVEL_BUILD_MANUALS=OFF \
	-DSORVEL_BUILD_EXAMPLES=OFF

ifeq ($(BR2_PACKAGE_LIBSORVEL_TOOLS),y)
# Buildroot has no Cockpit to serve the page.
LIBSORVEL_CONF_OPTS += -DSORVEL_BUILD_TOOLS=ON -DSORVEL_INSTALL_COCKPIT=OFF
LIBSORVEL_DEPENDENCIES += ncurses
else
LIBSORVEL_CONF_OPTS += -DSORVEL_BUILD_TOOLS=OFF
endif

# The module sorvel, for the target's python3, with pybind11's headers.
ifeq ($(BR2_PACKAGE_LIBSORVEL_PYTHON),y)
LIBSORVEL_DEPENDENCIES += python3 python-pybind
LIBSORVEL_CONF_OPTS += \
	-DSORVEL_BUILD_PYTHON=ON \
	-DSORVEL_PYTHON_DIR=lib/python$(PYTHON3_VERSION_MAJOR)/site-packages
else
LIBSORVEL_CONF_OPTS += -DSORVEL_BUILD_PYTHON=OFF
endif

ifeq ($(BR2_INIT_SYSTEMD),y)
LIBSORVEL_CONF_OPTS += \
	-DSORVEL_INSTALL_SYSTEMD_UNIT=ON \
	-DSORVEL_SYSTEMD_UNIT_DIR=/usr/lib/systemd/system
else
LIBSORVEL_CONF_OPTS += -DSORVEL_INSTALL_SYSTEMD_UNIT=OFF
endif

$(eval $(cmake-package))
