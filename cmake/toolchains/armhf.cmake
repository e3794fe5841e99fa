# Debian armhf: ARMv7 with hardware floating point (Raspberry Pi 2 and later on a 32-bit OS).
# cmake -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake
# (scripts/cross-setup.sh armhf installs what it needs).
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(KALVO_CROSS_TRIPLET arm-linux-gnueabihf)
# The Pi 2's core: an instruction newer than the oldest armhf board fails the tests.
set(KALVO_CROSS_QEMU /usr/bin/qemu-arm-static -cpu cortex-a7)
set(KALVO_DEB_ARCHITECTURE armhf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
