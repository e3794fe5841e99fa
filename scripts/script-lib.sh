# script-lib.sh — sourced (not run) by the scripts: what more than one of them needs.

# quietly WHAT COMMAND... — runs COMMAND with its output (standard output and error) held back;
# when it fails, prints all of it and "WHAT failed" on standard error and returns its status.
quietly() {
  local what=$1 held status=0
  shift
  held=$(mktemp "${TMPDIR:-/tmp}/kalvo-quiet.XXXXXX")
  "$@" >"$held" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    cat "$held" >&2
    echo "$what failed (status $status)" >&2
  fi
  rm -f "$held"
  return "$status"
}

# sudo_for WHAT COMMAND — sets SUDO to what runs a command as root here ("" for root, "sudo"
# otherwise); where neither is available (a fresh Debian has no sudo) it fails, saying WHAT needs
# root and the COMMAND to run as root instead.
sudo_for() {
  SUDO=""
  [ "$(id -u)" -eq 0 ] && return 0
  if ! command -v sudo >/dev/null; then
    echo "$(basename "$0"): $1, which needs root, and sudo is not installed (apt-get install sudo);" \
      "as root run: $2" >&2
    return 1
  fi
  SUDO="sudo"
}
