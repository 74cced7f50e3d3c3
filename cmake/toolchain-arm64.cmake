# 64-bit ARM (Debian arm64). See cross-linux-gnu.cmake for SORVEL_SYSROOT.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(SORVEL_TARGET_TRIPLET aarch64-linux-gnu)
set(SORVEL_QEMU_ARCH aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
