#!/usr/bin/env bash
# The benchmark suite in one command. Installs what it needs when missing
# (Debian's nginx-light and python3-requests, and the project's own set-up),
# builds its data, serves it with nginx on a free loopback port, prints a
# table of medians and ratios, and stops nginx at the end.
#
#   ./bench/run.sh [--shards N] [--entities N] [--entity-size BYTES] [--rounds N] ...
#   ./bench/run.sh --help
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(nginx-light python3-requests curl unzip)
missing=()
for pkg in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
if ((${#missing[@]})); then
  echo "bench: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

./scripts/setup.sh >/dev/null
exec .venv/bin/python bench/bench.py "$@"
