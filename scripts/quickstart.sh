#!/usr/bin/env bash
# Sets up if needed, then runs the quickstart against the fake platform.
set -euo pipefail
cd "$(dirname "$0")/.."
# The set-up's progress goes to stderr, the quickstart's own output to stdout.
./scripts/setup.sh >&2
exec .venv/bin/python examples/quickstart.py
