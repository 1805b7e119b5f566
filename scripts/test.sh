#!/usr/bin/env bash
# Sets the machine up when needed, then runs every test: the C++ tests and
# pytest. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh

status=0
echo "== C++ tests"
ctest --test-dir build/cmake --output-on-failure -j "$(nproc)" || status=1

echo "== Python tests"
.venv/bin/python -m pytest -q tests || status=1

exit $status
