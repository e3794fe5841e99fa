#!/usr/bin/env bash
# check_package.sh BUILD ARCH — builds the Debian packages of BUILD with cpack, unpacks each into
# a scratch root (dpkg -x) and checks what a user would get: the control fields, the files, the
# systemd units (verified against the unpacked tree, and the server's exposure), that the
# binaries are stripped and of ARCH, that lintian --pedantic finds nothing but the tags
# lintian-expected.txt explains, and (check_install.sh) what dpkg -i, -r and -P leave of the
# units. lintian, file, systemd-analyze and man are part of scripts/setup.sh's list; a missing one
# fails the check with the package to install.
set -euo pipefail
build=$1
arch=$2
scratch=$(mktemp -d /tmp/kalvo-package-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "check_package: $*" >&2; exit 1; }
for tool in lintian:lintian file:file systemd-analyze:systemd systemctl:systemd man:man-db; do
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
  /usr/lib/systemd/system/kalvo@.service /usr/lib/systemd/system/kalvo-console.service \
  /usr/libexec/kalvo/kalvo-console-level /usr/sbin/kalvo-setup-uart \
  /usr/share/man/man8/kalvo.8.gz /usr/share/man/man8/kalvo-setup-uart.8.gz \
  /usr/share/doc/kalvo/copyright /usr/share/doc/kalvo/changelog.gz /usr/share/doc/kalvo/README.md \
  /usr/share/doc/kalvo/kalvo-pl011-flow.dts /usr/share/doc/kalvo/kalvo-mini-uart-flow.dts
# The maintainer field, the changelog's trailer and the copyright's contact are one.
maintainer=$(dpkg-deb -f "$scratch"/out/kalvo_*_"$arch".deb Maintainer)
zcat "$scratch/root-kalvo/usr/share/doc/kalvo/changelog.gz" | grep -qF -- " -- $maintainer  " ||
  fail "the changelog's maintainer is not the package's ($maintainer)"
grep -qxF "Upstream-Contact: $maintainer" "$scratch/root-kalvo/usr/share/doc/kalvo/copyright" ||
  fail "the copyright's contact is not the package's maintainer ($maintainer)"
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

# lintian --pedantic: no tag at all but those lintian-expected.txt lists with the reason for each
# (its lines "TAG ARCH-PATTERN # reason"). It exits 1 for errors in the packages, 2 (or dies) when
# it could not check them at all, which must not pass as a clean report.
lintian_status=0
report=$(lintian --allow-root --pedantic --info "$scratch"/out/*.deb 2>&1) || lintian_status=$?
[ -z "$report" ] || echo "$report"
echo "$report" | grep -q '^E: ' && fail "lintian reports errors"
[ "$lintian_status" -le 1 ] || fail "lintian failed (status $lintian_status) without reporting errors: it did not check the packages"
expected=$(dirname "$0")/lintian-expected.txt
explained() {
  local known pattern _
  while read -r known pattern _; do
    case $known in ''|'#'*) continue ;; esac
    # shellcheck disable=SC2254  # the pattern is a glob on purpose
    case $arch in $pattern) [ "$known" = "$1" ] && return 0 ;; esac
  done <"$expected"
  return 1
}
while read -r tag_line; do
  tag=$(echo "$tag_line" | sed -n 's/^[WIPX]: [^:]*: \([^ ]*\).*/\1/p')
  [ -z "$tag" ] || explained "$tag" || fail "lintian tag not explained in lintian-expected.txt: $tag_line"
done <<<"$report"

# The unit starts the installed binary as a notify service with its standard error in the
# journal, and wants the console level unit, which runs the installed helper.
root=$scratch/root-kalvo
unit=$root/usr/lib/systemd/system/kalvo@.service
console_unit=$root/usr/lib/systemd/system/kalvo-console.service
for line in ExecStart=/usr/bin/kalvo Type=notify StandardError=journal Wants=kalvo-console.service \
            'RestrictAddressFamilies=AF_UNIX' 'RestartPreventExitStatus=3 4 5'; do
  grep -qxF "$line" "$unit" || fail "the unit lacks $line"
done
grep -qxF 'ExecStart=/usr/libexec/kalvo/kalvo-console-level lower' "$console_unit" ||
  fail "the console unit does not run the installed helper"
grep -qxF 'StopWhenUnneeded=yes' "$console_unit" || fail "the console unit outlives the servers"
# An instance of the unit as installed, but starting the unpacked binary (systemd-analyze
# checks that it exists) and finding its Documentation= page among the unpacked ones.
mkdir "$scratch/units"
instance=$scratch/units/kalvo@ttyAMA0.service
sed "s|=/usr/bin/kalvo\$|=$root/usr/bin/kalvo|" "$unit" >"$instance"
sed "s|=/usr/libexec/|=$root/usr/libexec/|" "$console_unit" >"$scratch/units/kalvo-console.service"
out=$(MANPATH=$root/usr/share/man systemd-analyze verify "$instance" "$scratch/units/kalvo-console.service" 2>&1) ||
  fail "systemd-analyze verify: $out"
[ -z "$out" ] || fail "systemd-analyze verify: $out"
exposure=$(systemd-analyze security --offline=yes "$instance" 2>&1 |
           sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p')
[ -n "$exposure" ] || fail "no exposure figure from systemd-analyze security"
awk -v e="$exposure" 'BEGIN { exit !(e <= 3.0) }' || fail "unit exposure $exposure is above 3.0"
echo "kalvo@.service: verify silent, exposure $exposure"

bash "$(dirname "$0")/check_install.sh" "$(ls "$scratch"/out/kalvo_*_"$arch".deb)"
