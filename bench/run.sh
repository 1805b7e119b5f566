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

# Help needs nothing installed: bench.py reads its options with the standard
# library alone, so the system's python3 prints it, and refuses a bad option
# as it would after the installs.
for arg in "$@"; do
  case "$arg" in
    -h | --help)
      if command -v python3 >/dev/null; then exec python3 bench/bench.py "$@"; fi
      ;;
  esac
done

./scripts/ensure_apt.sh nginx-light python3-requests curl unzip
# The set-up's progress goes to stderr, the table to stdout.
./scripts/setup.sh >&2
exec .venv/bin/python bench/bench.py "$@"
