#!/usr/bin/env bash
# Installs those of the Debian packages named as arguments that are missing;
# quick when all are there. apt's own output (thousands of lines on a fresh
# machine) goes to build/apt.log and is shown only when apt fails.
set -euo pipefail
missing=()
for pkg in "$@"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
if ((${#missing[@]})); then
  log="$(cd "$(dirname "$0")/.." && pwd)/build/apt.log"
  # Said before any reason they cannot be installed, so a user who must ask
  # root knows for what; that they are being installed is said only once
  # apt will run.
  needed="setup: these Debian packages are needed and missing: ${missing[*]}"
  SUDO=()
  if [ "$(id -u)" != 0 ]; then
    SUDO=(sudo)
    if ! command -v sudo >/dev/null; then
      echo "$needed" >&2
      echo "setup: installing them needs root, or sudo, which this machine lacks: as root, install sudo or the packages themselves (README.md, Set-up)" >&2
      exit 1
    fi
    # A password sudo asks for while apt's output goes to the log would
    # come unannounced; without a terminal it cannot be asked for at all,
    # and sudo's refusal would read as apt's. At a terminal the packages are
    # named before the password prompt too.
    if ! sudo -n true 2>/dev/null; then
      echo "$needed" >&2
      if ! { : </dev/tty; } 2>/dev/null; then
        echo "setup: sudo asked for a password, and there is no terminal to type it in: run ./scripts/setup.sh from a terminal, or have root install the packages first (README.md, Set-up)" >&2
        exit 1
      fi
      echo "setup: sudo asks for your password to install them"
      if ! sudo -v; then
        echo "setup: sudo refused; have root install the packages first (README.md, Set-up)" >&2
        exit 1
      fi
    fi
  fi
  # build/ only now, so a set-up stopped above leaves no empty one behind.
  mkdir -p "$(dirname "$log")"
  echo "setup: installing Debian packages: ${missing[*]} (log: $log)"
  # sudo resets the environment, so the front end is set inside the
  # command it runs; a variable before sudo would never reach apt, and
  # debconf would try to open dialogs.
  apt=("${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get)
  if ! { "${apt[@]}" update -qq && "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "setup: apt-get failed; the whole output is in $log" >&2
    exit 1
  fi
fi
