#!/usr/bin/env bash
# Sets up if needed, then runs the quickstart against the fake platform.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh >/dev/null
exec .venv/bin/python examples/quickstart.py
