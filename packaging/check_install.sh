#!/usr/bin/env bash
# check_install.sh KALVO_DEB — installs, upgrades, removes, reinstalls and purges the board
# package with dpkg in a throw-away root and checks what each step leaves: the files, the
# enablement link of an instance (made by systemctl --root, as `systemctl enable` makes it),
# the mask a removal leaves, and what the maintainer scripts asked of systemd.
#
# The root is a few seconds' work, not a debootstrap: this machine's dash and the coreutils the
# scripts run (with their libraries), an empty dpkg database, and in place of systemctl and
# deb-systemd-invoke stubs that log each call; /run/systemd/system is there, so the scripts act
# as on a booted board. dpkg runs the maintainer scripts chrooted into it (root only).
set -euo pipefail
deb=$1
fail() { echo "check_install: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "dpkg --root runs the maintainer scripts in a chroot: run as root"
scratch=$(mktemp -d /tmp/kalvo-install-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
root=$scratch/root
log=$root/systemd-calls.log

make_root() {
  mkdir -p "$root"/{bin,usr/bin,sbin,dev,etc/systemd/system,run/systemd/system,tmp}
  mknod -m 666 "$root/dev/null" c 1 3 || fail "cannot make $root/dev/null"
  mkdir -p "$root"/var/lib/dpkg/{info,updates,triggers,alternatives}
  : >"$root/var/lib/dpkg/status"
  : >"$root/var/lib/dpkg/available"
  local tool library
  for tool in dash readlink ln rm rmdir mkdir cat; do
    cp "$(command -v "$tool")" "$root/bin/$tool"
    for library in $(ldd "$(command -v "$tool")" | grep -o '/[^ ]*'); do
      mkdir -p "$root$(dirname "$library")"
      cp -L "$library" "$root$library"
    done
  done
  ln -s dash "$root/bin/sh"
  local stub
  for stub in systemctl deb-systemd-invoke; do
    printf '#!/bin/sh\necho "%s $*" >>/systemd-calls.log\n' "$stub" >"$root/usr/bin/$stub"
    chmod 755 "$root/usr/bin/$stub"
  done
  # dpkg wants these on its path inside the root; nothing here needs them to do anything.
  for stub in ldconfig start-stop-daemon; do
    printf '#!/bin/sh\nexit 0\n' >"$root/sbin/$stub"
    chmod 755 "$root/sbin/$stub"
  done
}

# dpkg ACTION...: with the root's database; this machine's libraries are not in it, and an
# armhf package installs on any machine's dpkg.
run_dpkg() {
  PATH=/usr/sbin:/usr/bin:/sbin:/bin dpkg --root="$root" --force-depends --force-architecture \
    "$@" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "dpkg $* failed"; }
}

status() { dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${db:Status-Status}' kalvo 2>/dev/null || echo none; }

# expect_calls STEP LINE...: the stubs' calls since the last step, exactly.
expect_calls() {
  local step=$1
  shift
  local got want
  got=$(cat "$log" 2>/dev/null || true)
  want=$(printf '%s\n' "$@")
  [ "$got" = "$want" ] || fail "$step: systemd was asked for:
${got:-nothing}
instead of:
$want"
  rm -f "$log"
}

unit=$root/usr/lib/systemd/system/kalvo@.service
link=$root/etc/systemd/system/multi-user.target.wants/kalvo@ttyAMA0.service
mask=$root/etc/systemd/system/kalvo@.service

make_root
run_dpkg --install "$deb"
[ "$(status)" = installed ] || fail "install: status $(status)"
for f in /usr/bin/kalvo /usr/sbin/kalvo-setup-uart /usr/libexec/kalvo/kalvo-console-level \
         /usr/lib/systemd/system/kalvo@.service /usr/lib/systemd/system/kalvo-console.service; do
  [ -e "$root$f" ] || fail "install: no $f"
done
expect_calls install "systemctl --system daemon-reload"

# The admin's step: one instance enabled, as systemctl enable makes it.
systemctl --root="$root" enable kalvo@ttyAMA0.service >/dev/null 2>&1 ||
  fail "systemctl --root enable kalvo@ttyAMA0.service failed"
[ -L "$link" ] || fail "enable made no link $link"

run_dpkg --install "$deb"
expect_calls upgrade "systemctl --system daemon-reload" "deb-systemd-invoke try-restart kalvo@*.service"

run_dpkg --remove kalvo
[ "$(status)" = config-files ] || fail "remove: status $(status)"
[ ! -e "$unit" ] && [ ! -e "$root/usr/bin/kalvo" ] || fail "remove: files left"
[ "$(readlink "$mask")" = /dev/null ] || fail "remove: the template is not masked"
[ -L "$link" ] || fail "remove: the admin's enablement link went (a reinstall would lose it)"
expect_calls remove "deb-systemd-invoke stop kalvo@*.service kalvo-console.service" \
  "systemctl --system daemon-reload"

run_dpkg --install "$deb"
[ ! -e "$mask" ] && [ ! -L "$mask" ] || fail "reinstall: the mask stayed"
[ -L "$link" ] && [ -e "$root$(readlink "$link")" ] || fail "reinstall: kalvo@ttyAMA0 is no longer enabled"
expect_calls reinstall "systemctl --system daemon-reload" "deb-systemd-invoke try-restart kalvo@*.service"

run_dpkg --purge kalvo
[ "$(status)" = not-installed ] || [ "$(status)" = none ] || fail "purge: status $(status)"
[ ! -L "$link" ] || fail "purge: the enablement link stayed"
[ ! -L "$mask" ] && [ ! -e "$root/var/lib/kalvo" ] || fail "purge: the mask or its record stayed"
expect_calls purge "deb-systemd-invoke stop kalvo@*.service kalvo-console.service" \
  "systemctl --system daemon-reload" "systemctl --system daemon-reload"
echo "kalvo: dpkg install, upgrade, remove, reinstall and purge leave the units as they should"
