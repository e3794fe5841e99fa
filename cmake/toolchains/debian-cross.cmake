# Shared part of the Debian cross toolchain files: the caller sets KALVO_CROSS_TRIPLET,
# CMAKE_SYSTEM_PROCESSOR and KALVO_CROSS_QEMU (the qemu-user binary and its -cpu).
#
# The compilers come from crossbuild-essential-<arch>; the libraries are the multiarch :<arch>
# -dev packages under /usr/lib/<triplet> (scripts/cross-setup.sh installs both), or, with
# KALVO_CROSS_SYSROOT set, a directory the -dev packages were unpacked into.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${KALVO_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KALVO_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${KALVO_CROSS_TRIPLET})
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KALVO_CROSS_SYSROOT)

# Tests run through qemu-user without -L: the ARM loader and libraries are then the multiarch
# ones under / (libc6:<arch>, libstdc++6:<arch>); with -L qemu would pair the cross
# toolchain's loader with the multiarch libc, and every thread start crashes.
set(CMAKE_CROSSCOMPILING_EMULATOR ${KALVO_CROSS_QEMU})

if(KALVO_CROSS_SYSROOT)
  # Only headers and static libraries come from there; the build links statically.
  list(APPEND CMAKE_FIND_ROOT_PATH ${KALVO_CROSS_SYSROOT})
  set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${KALVO_CROSS_SYSROOT})
  set(ENV{PKG_CONFIG_LIBDIR} "${KALVO_CROSS_SYSROOT}/usr/lib/${KALVO_CROSS_TRIPLET}/pkgconfig:${KALVO_CROSS_SYSROOT}/usr/share/pkgconfig")
  include_directories(SYSTEM ${KALVO_CROSS_SYSROOT}/usr/include ${KALVO_CROSS_SYSROOT}/usr/include/${KALVO_CROSS_TRIPLET})
else()
  # pkg-config has no <triplet>-pkg-config wrapper here: point it at the multiarch .pc files.
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${KALVO_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
endif()
