# Debian armel, linked statically: ARMv5TE code, which the ARMv6 Raspberry Pi 1 and Zero run
# (Debian's armhf is ARMv7 and dies there with SIGILL).
# cmake -B build-armel -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armel.cmake
#
# Debian 12's security archive no longer carries armel, so armel's multiarch libc cannot sit
# beside an up-to-date native one; scripts/cross-setup.sh armel unpacks the few armel -dev
# packages into a sysroot instead, and the binaries are static (libc and libstdc++ from the
# cross toolchain), so they need nothing from the board's OS.
set(CMAKE_SYSTEM_PROCESSOR armv5tel)
set(KALVO_CROSS_TRIPLET arm-linux-gnueabi)
if(NOT KALVO_CROSS_SYSROOT)
  set(KALVO_CROSS_SYSROOT /opt/kalvo/sysroot-armel)
endif()
# The Pi 1's and Zero's core.
set(KALVO_CROSS_QEMU /usr/bin/qemu-arm-static -cpu arm1176)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
# Static libraries bring their own dependencies only through pkg-config --static (libFLAC: libogg).
set(PKG_CONFIG_ARGN --static)
set(KALVO_DEB_ARCHITECTURE armel)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
