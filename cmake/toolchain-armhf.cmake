# 32-bit ARM, hard float (Debian armhf). See cross-linux-gnu.cmake for SORVEL_SYSROOT.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(SORVEL_TARGET_TRIPLET arm-linux-gnueabihf)
set(SORVEL_QEMU_ARCH arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
# GCC notes that it passes some arguments unlike GCC before 7.1; all of this
# code is built by one compiler.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
