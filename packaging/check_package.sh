#!/usr/bin/env bash
# check_package.sh BUILD ARCH — builds the Debian packages of BUILD with cpack, unpacks each into
# a scratch root (dpkg -x) and checks what a user would get: the control fields, the files, the
# systemd unit (verified against the unpacked tree, and its exposure), that the binaries are
# stripped and of ARCH, and that lintian finds no error. lintian, file, systemd-analyze and man
# are part of scripts/setup.sh's list; a missing one fails the check with the package to install.
set -euo pipefail
build=$1
arch=$2
scratch=$(mktemp -d /tmp/kalvo-package-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "check_package: $*" >&2; exit 1; }
for tool in lintian:lintian file:file systemd-analyze:systemd man:man-db; do
  command -v "${tool%%:*}" >/dev/null ||
    fail "${tool%%:*} is missing: install it with apt-get install ${tool#*:} (scripts/setup.sh does)"
done

(cd "$build" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1) ||
  { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }

# The `file` description of each Debian architecture's binaries.
case $arch in
  amd64) machine='x86-64' ;;
  arm64) machine='ARM aarch64' ;;
  armhf) machine='ARM, EABI5.*ld-linux-armhf' ;;
  armel) machine='ARM, EABI5.*statically linked' ;;
  *) fail "no expectation for architecture $arch" ;;
esac

# check_deb PACKAGE BINARY FILE...: the package's fields, then the files it must hold.
check_deb() {
  local package=$1 binary=$2
  shift 2
  local deb
  deb=$(ls "$scratch/out/${package}_"*"_$arch.deb" 2>/dev/null) || fail "no ${package}_*_$arch.deb"
  [ "$(dpkg-deb -f "$deb" Package)" = "$package" ] || fail "$deb: wrong Package"
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$deb: Architecture is not $arch"
  [ "$(dpkg-deb -f "$deb" Description | wc -l)" -ge 4 ] || fail "$deb: no long description"
  local root=$scratch/root-$package
  dpkg -x "$deb" "$root"
  local f
  for f in "$binary" "$@"; do
    [ -s "$root$f" ] || fail "$package lacks $f"
  done
  local described
  described=$(file -b "$root$binary")
  echo "$described" | grep -Eq "$machine" || fail "$binary is not an $arch binary: $described"
  echo "$described" | grep -q 'not stripped' && fail "$binary is not stripped"
  gzip -t "$root"/usr/share/doc/"$package"/changelog.gz "$root"/usr/share/man/man*/*.gz ||
    fail "$package: a compressed file is damaged"
  echo "$package: $(dpkg-deb -f "$deb" Version) $arch, $described"
}

check_deb kalvo /usr/bin/kalvo \
  /usr/lib/systemd/system/kalvo@.service /usr/lib/sysctl.d/60-kalvo.conf \
  /usr/share/man/man8/kalvo.8.gz /usr/share/doc/kalvo/copyright \
  /usr/share/doc/kalvo/changelog.gz /usr/share/doc/kalvo/README.md
if [ -e "$build/host/kalvo-host" ]; then
  check_deb kalvo-host /usr/bin/kalvo-host \
    /usr/share/man/man1/kalvo-host.1.gz /usr/share/doc/kalvo-host/copyright \
    /usr/share/doc/kalvo-host/changelog.gz /usr/share/doc/kalvo-host/protocol.md \
    /usr/share/bash-completion/completions/kalvo-host
  # The completion as installed loads and offers the commands.
  offered=$(bash -c 'source "$1"; COMP_WORDS=(kalvo-host ""); COMP_CWORD=1; _kalvo_host
                     echo "${COMPREPLY[*]}"' _ "$scratch/root-kalvo-host/usr/share/bash-completion/completions/kalvo-host")
  [ "$offered" = "info read verify stats bench check-host line devices" ] || fail "completion offers: $offered"
  [ ! -e "$scratch/root-kalvo/usr/bin/kalvo-host" ] || fail "the board package carries kalvo-host"
fi

# lintian: no errors; its warnings are shown. It exits 1 for errors in the packages, 2 (or dies)
# when it could not check them at all, which must not pass as a clean report.
lintian_status=0
report=$(lintian --allow-root --info "$scratch"/out/*.deb 2>&1) || lintian_status=$?
[ -z "$report" ] || echo "$report"
echo "$report" | grep -q '^E: ' && fail "lintian reports errors"
[ "$lintian_status" -eq 0 ] || fail "lintian failed (status $lintian_status) without reporting errors: it did not check the packages"

# The unit starts the installed binary, applies the installed drop-in, and documents the page.
root=$scratch/root-kalvo
unit=$root/usr/lib/systemd/system/kalvo@.service
grep -qx 'ExecStart=/usr/bin/kalvo' "$unit" || fail "the unit does not start /usr/bin/kalvo"
grep -q '^ExecStartPre=+/lib/systemd/systemd-sysctl /usr/lib/sysctl.d/60-kalvo.conf$' "$unit" ||
  fail "the unit does not apply the console level drop-in"
grep -qx 'kernel.printk = 1' "$root/usr/lib/sysctl.d/60-kalvo.conf" || fail "drop-in content"
# An instance of the unit as installed, but starting the unpacked binary (systemd-analyze
# checks that it exists) and finding its Documentation= page among the unpacked ones.
mkdir "$scratch/units"
instance=$scratch/units/kalvo@ttyAMA0.service
sed "s|=/usr/bin/kalvo\$|=$root/usr/bin/kalvo|" "$unit" >"$instance"
out=$(MANPATH=$root/usr/share/man systemd-analyze verify "$instance" 2>&1) ||
  fail "systemd-analyze verify: $out"
[ -z "$out" ] || fail "systemd-analyze verify: $out"
exposure=$(systemd-analyze security --offline=yes "$instance" 2>&1 |
           sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p')
[ -n "$exposure" ] || fail "no exposure figure from systemd-analyze security"
awk -v e="$exposure" 'BEGIN { exit !(e <= 3.0) }' || fail "unit exposure $exposure is above 3.0"
echo "kalvo@.service: verify silent, exposure $exposure"
