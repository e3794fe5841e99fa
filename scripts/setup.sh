#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need on Debian, and the packages named as
# arguments (a stage's own tool, such as clang for the thread-safety check).
set -euo pipefail
source "$(dirname "$0")/script-lib.sh"

PACKAGES=("$@"
  build-essential cmake ninja-build pkg-config git util-linux
  libgtest-dev libdeflate-dev liblzma-dev libflac-dev zlib1g-dev
  libcli11-dev nlohmann-json3-dev
  mame-tools xorriso file python3 python3-jsonschema
  lintian systemd man-db
  # The reference host firmware and the emulated board it is tested on (tests/firmware).
  gcc-arm-none-eabi qemu-system-arm
  # The packaged device-tree overlays, compiled and applied in the platform tests.
  device-tree-compiler
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_for "these packages are missing: ${missing[*]}" "apt-get update && apt-get install ${missing[*]}"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
