#!/usr/bin/env bash
# Fails when a C++ file of src/ or tests/ (the C++ tests, the test hooks
# and the fuzz targets) is not laid out as .clang-format says, and shows
# where. Tables laid out by hand stand between "// clang-format off" and
# "// clang-format on" and are left alone. To mend: clang-format -i FILES.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang-format >/dev/null; then
  echo "format: clang-format is missing (Debian's package clang-format; ./scripts/setup.sh installs it)" >&2
  exit 1
fi
mapfile -d '' files < <(find src tests -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)
if ((${#files[@]} == 0)); then
  echo "format: no C++ files found under src/ and tests/" >&2
  exit 1
fi
if ! clang-format --dry-run -Werror "${files[@]}"; then
  echo "format: the files above are not formatted; run clang-format -i on them" >&2
  exit 1
fi
echo "format: ${#files[@]} C++ files formatted"
