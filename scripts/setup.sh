#!/usr/bin/env bash
# Set-up half of the test command: Debian packages, the virtual environment
# in .venv/ and the build of the extension. Safe to run again; it only does
# what is missing or out of date, and compiles nothing when nothing changed.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

APT_PACKAGES=(
  build-essential cmake ninja-build git clang-format
  python3 python3-dev python3-venv python3-pip python3-setuptools python3-pytest
  libcurl4-openssl-dev libssl-dev zlib1g-dev libbz2-dev libzstd-dev zstd libdeflate-dev
  libgtest-dev ca-certificates openssl
  # The outside packages the loaders, the vision and the audio transforms work with.
  python3-numpy python3-pil python3-torch python3-torchaudio
)

./scripts/ensure_apt.sh "${APT_PACKAGES[@]}"

# Debian's own interpreter, so the venv also sees Debian's Python packages.
if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; sys.exit(0 if sys.base_prefix == "/usr" else 1)'; then
  echo "setup: making the virtual environment .venv"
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
  log="$ROOT/build/pip.log"
  mkdir -p build
  echo "setup: installing ${PIP_PACKAGES[*]} from PyPI (about 1.3 GB; log: $log)"
  if ! .venv/bin/python -m pip install --no-cache-dir --disable-pip-version-check --progress-bar off \
       "${PIP_PACKAGES[@]}" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "setup: pip failed; the whole output is in $log" >&2
    exit 1
  fi
fi

# The scripts build one configuration: this venv's interpreter, warnings as
# errors (the code builds clean with Debian's compiler, and CI must fail on
# a new warning) and the build type of VELTO_BUILD_TYPE (default Release).
# Every script runs this first, so they all share this one tree,
# and a `pip install .` elsewhere builds in a tree of its own (setup.py).
export VELTO_WARNINGS_AS_ERRORS=1
TREE=$(.venv/bin/python -c 'import setup; print(setup.build_tree())')

# pip shows a backend's output only in its verbose mode, among its own
# lines: the log keeps all of it, and ninja's progress lines are shown.
# This run's output becomes build/build.log only when the run built or
# installed something (or failed), so a set-up that finds nothing to do
# leaves the log of the last one that did, as apt.log and pip.log are left.
log="$ROOT/build/build.log"
mkdir -p build
run_log=$(mktemp "$ROOT/build/.build.log.XXXXXX")
trap 'rm -f "$run_log"' EXIT
keep_log() { mv -f "$run_log" "$log"; }
show_progress() { grep --line-buffered -E '^ *\[[0-9]+/[0-9]+\] ' || true; }

# Once the tree is configured, the module is brought up to date there
# directly; pip is needed only when what it built differs from what .venv
# holds. pip starts outside programs of the machine's on every run (it
# asks rustc for its version, for one), which may write into the home
# folder, and a set-up that finds nothing changed should touch nothing.
installed=$(.venv/bin/python -I -c 'import importlib.util as u; s = u.find_spec("velto_ryn"); print(s.origin if s else "")')
up_to_date=false
if [ -f "$TREE/CMakeCache.txt" ] && [ -n "$installed" ]; then
  echo "setup: building velto_ryn in ${TREE#"$ROOT"/} (log: $log)"
  if ! cmake --build "$TREE" --target velto_ryn -j "$(nproc)" 2>&1 | tee -a "$run_log" | show_progress; then
    keep_log
    tail -n 60 "$log" >&2
    echo "setup: the build failed; the whole output is in $log" >&2
    exit 1
  fi
  built=("$TREE"/velto_ryn*.so)
  if [ -f "${built[0]}" ] && cmp -s "${built[0]}" "$installed"; then up_to_date=true; fi
fi
if ! $up_to_date; then
  if [ -f "$TREE/CMakeCache.txt" ]; then
    echo "setup: installing velto_ryn into .venv (log: $log)"
  else
    echo "setup: building velto_ryn in ${TREE#"$ROOT"/} (the first time takes some minutes; log: $log)"
  fi
  if ! .venv/bin/python -m pip install --verbose --no-build-isolation --no-deps --disable-pip-version-check "$ROOT" \
       2>&1 | tee -a "$run_log" | show_progress; then
    keep_log
    tail -n 60 "$log" >&2
    echo "setup: the build failed; the whole output is in $log" >&2
    exit 1
  fi
fi
if ! $up_to_date || ! grep -qx 'ninja: no work to do.' "$run_log"; then keep_log; fi
echo "setup: building the C++ tests and the test hooks"
cmake --build "$TREE" --target velto_cpp_tests -j "$(nproc)"

.venv/bin/python -c "import velto_ryn"
echo "setup: ready"
