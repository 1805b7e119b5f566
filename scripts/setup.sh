#!/usr/bin/env bash
# Set-up half of the test command: Debian packages, the virtual environment
# in .venv/ and the build of the extension. Safe to run again; it only does
# what is missing or out of date.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

APT_PACKAGES=(
  build-essential cmake ninja-build git
  python3 python3-dev python3-venv python3-pip python3-setuptools python3-pytest
  libcurl4-openssl-dev libssl-dev zlib1g-dev libbz2-dev libzstd-dev zstd libdeflate-dev
  libgtest-dev ca-certificates openssl
  # The outside packages the loaders, the vision and the audio transforms work with.
  python3-numpy python3-pil python3-torch python3-torchaudio
)

./scripts/ensure_apt.sh "${APT_PACKAGES[@]}"

# Debian's own interpreter, so the venv also sees Debian's Python packages.
if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; sys.exit(0 if sys.base_prefix == "/usr" else 1)'; then
  rm -rf .venv
  /usr/bin/python3 -m venv --system-site-packages .venv
fi

# TensorFlow and transformers come from PyPI, at versions that work beside
# Debian's torch 1.13; numpy is pinned to Debian's own version so pip keeps
# the system copy instead of shadowing it with another.
PIP_PACKAGES=(tensorflow-cpu==2.15.1 transformers==4.44.2 numpy==1.24.2)
if ! .venv/bin/python - "${PIP_PACKAGES[@]}" <<'PY'
import sys
from importlib.metadata import PackageNotFoundError, version

for pinned in sys.argv[1:]:
    name, _, wanted = pinned.partition("==")
    try:
        if version(name) != wanted:
            sys.exit(1)
    except PackageNotFoundError:
        sys.exit(1)
PY
then
  echo "setup: installing ${PIP_PACKAGES[*]}"
  .venv/bin/python -m pip install --quiet --no-cache-dir --disable-pip-version-check "${PIP_PACKAGES[@]}"
fi

# The build keeps its CMake tree in build/cmake, so this is quick when
# nothing changed. Called without VELTO_WARNINGS_AS_ERRORS (by the
# quickstart, the fuzz or the bench script), it keeps the choice the tree
# was last built with, the test command's most often: switching rebuilds
# every object.
if [ -z "${VELTO_WARNINGS_AS_ERRORS+set}" ] &&
   grep -qx 'VELTO_WARNINGS_AS_ERRORS:BOOL=ON' build/cmake/CMakeCache.txt 2>/dev/null; then
  export VELTO_WARNINGS_AS_ERRORS=1
fi
.venv/bin/python -m pip install --quiet --no-build-isolation --no-deps --disable-pip-version-check "$ROOT"
cmake --build build/cmake --target velto_cpp_tests -j "$(nproc)" >/dev/null

.venv/bin/python -c "import velto_ryn"
echo "setup: ready"
