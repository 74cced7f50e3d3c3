# Shared part of the cross toolchain files: Debian's cross compiler for
# SORVEL_TARGET_TRIPLET, the target's libraries and headers from a sysroot, and
# qemu-user to run target programs (tests, test discovery).
#
# SORVEL_SYSROOT names the target's root file system: the one make check-cross
# unpacks (build-sysroot/ARCH), or a board's. Give it with -DSORVEL_SYSROOT=DIR
# or in the environment.
if(NOT SORVEL_SYSROOT)
  set(SORVEL_SYSROOT "$ENV{SORVEL_SYSROOT}")
endif()
if(NOT IS_DIRECTORY "${SORVEL_SYSROOT}")
  message(FATAL_ERROR "SORVEL_SYSROOT must name the ${SORVEL_TARGET_TRIPLET} sysroot (got '${SORVEL_SYSROOT}')")
endif()
# try_compile projects read this toolchain file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SORVEL_SYSROOT)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_LIBRARY_ARCHITECTURE ${SORVEL_TARGET_TRIPLET})
set(CMAKE_C_COMPILER ${SORVEL_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${SORVEL_TARGET_TRIPLET}-g++)
set(CMAKE_SYSROOT ${SORVEL_SYSROOT})

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the target's .pc files and roots their paths in the sysroot.
set(ENV{PKG_CONFIG_LIBDIR}
  "${SORVEL_SYSROOT}/usr/lib/${SORVEL_TARGET_TRIPLET}/pkgconfig:${SORVEL_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${SORVEL_SYSROOT})

# Target programs find their loader and libraries in the sysroot; the
# children they start inherit QEMU_LD_PREFIX through binfmt_misc.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env QEMU_LD_PREFIX=${SORVEL_SYSROOT} /usr/bin/qemu-${SORVEL_QEMU_ARCH})
