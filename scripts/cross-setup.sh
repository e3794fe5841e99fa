#!/usr/bin/env bash
# cross-setup.sh ARCH... — installs what a cross build and its emulated test run need on Debian 12,
# for each Debian architecture named (armhf, arm64, armel): the cross compiler, the libraries the
# build links, the ARCH C++ runtime for qemu-user, and qemu-user-static.
#
# armhf and arm64 take the multiarch :ARCH -dev packages. Installing them may upgrade their native
# twins to the same version: dpkg needs the versions of a Multi-Arch: same package to match.
# armel cannot: Debian 12's security archive no longer builds armel, so its libc6:armel lags the
# native one. Its few -dev packages are unpacked into $KALVO_ARMEL_SYSROOT instead, for a static
# build (cmake/toolchains/armel.cmake).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -gt 0 ] || { echo "usage: $0 ARCH..." >&2; exit 2; }
"$root/scripts/setup.sh"
armel_sysroot=${KALVO_ARMEL_SYSROOT:-/opt/kalvo/sysroot-armel}
static_libs=(libdeflate-dev libogg-dev libflac-dev liblzma-dev zlib1g-dev libgtest-dev)

source "$root/scripts/script-lib.sh"
# lintian, file, systemd-analyze and man check the packages (packaging/check_package.sh).
packages=(qemu-user-static lintian file systemd man-db)
update=false
new_archs=()
for arch in "$@"; do
  case $arch in armhf|arm64|armel) ;; *) echo "cross-setup: unknown architecture $arch" >&2; exit 2;; esac
  dpkg --print-foreign-architectures | grep -qx "$arch" || new_archs+=("$arch")
  packages+=("crossbuild-essential-$arch")
  [ "$arch" = armel ] && continue
  packages+=("libstdc++6:$arch")
  for lib in libgtest-dev libdeflate-dev liblzma-dev libflac-dev zlib1g-dev; do
    packages+=("$lib:$arch")
  done
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
armel_wanted=false
for arch in "$@"; do
  [ "$arch" = armel ] && [ ! -e "$armel_sysroot/.complete" ] && armel_wanted=true
  [ -n "$(find /var/lib/apt/lists -maxdepth 1 -name "*_binary-${arch}_Packages*" -print -quit)" ] || update=true
done
[ ${#missing[@]} -gt 0 ] || [ ${#new_archs[@]} -gt 0 ] || $armel_wanted || exit 0
sudo_for "the $* cross build is not set up" "bash scripts/cross-setup.sh $*"
for arch in "${new_archs[@]}"; do
  $SUDO dpkg --add-architecture "$arch"
  update=true
done
if $update; then
  $SUDO apt-get update
fi
if [ ${#missing[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}"
fi
if $armel_wanted; then
  debs=$(mktemp -d)
  trap 'rm -rf "$debs"' EXIT
  chmod 755 "$debs"
  id _apt >/dev/null 2>&1 && $SUDO chown _apt "$debs"
  (cd "$debs" && apt-get download "${static_libs[@]/%/:armel}")
  $SUDO mkdir -p "$armel_sysroot"
  for deb in "$debs"/*.deb; do
    $SUDO dpkg-deb -x "$deb" "$armel_sysroot"
  done
  $SUDO touch "$armel_sysroot/.complete"
fi
