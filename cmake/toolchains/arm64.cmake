# Debian arm64 (Raspberry Pi 3, 4, 5 and Zero 2 on a 64-bit OS).
# cmake -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm64.cmake
# (scripts/cross-setup.sh arm64 installs what it needs).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KALVO_CROSS_TRIPLET aarch64-linux-gnu)
# The Pi 3's and Zero 2's core, the oldest 64-bit one.
set(KALVO_CROSS_QEMU /usr/bin/qemu-aarch64-static -cpu cortex-a53)
set(KALVO_DEB_ARCHITECTURE arm64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
