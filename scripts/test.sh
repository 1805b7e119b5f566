#!/usr/bin/env bash
# Sets the machine up when needed, then runs every test: the C++ tests
# (the fuzz corpora replay among them) and pytest, first on the build that
# ships, then again on a build with AddressSanitizer and UndefinedBehavior-
# Sanitizer. Exits non-zero on any failure; both lanes run even when the
# first fails, so one run shows every finding.
#
#   ./scripts/test.sh              both lanes (what CI runs)
#   ./scripts/test.sh --quick      the build that ships only (build/cmake),
#                                  and the layout of the C++ code
#   ./scripts/test.sh --sanitize   the sanitized build only (build/sanitize);
#                                  see docs/developing.md
set -euo pipefail
cd "$(dirname "$0")/.."

lane=both
case "${1:-}" in
  "") ;;
  --quick) lane=quick ;;
  --sanitize) lane=sanitize ;;
  *) echo "usage: $0 [--quick | --sanitize]" >&2; exit 2 ;;
esac

if [ "$lane" = both ]; then
  status=0
  "$0" --quick || status=1
  "$0" --sanitize || status=1
  exit $status
fi

./scripts/setup.sh

if [ "$lane" = quick ]; then
  # The tree setup.sh has just built, build/cmake unless VELTO_BUILD_TYPE
  # asks for another build type.
  TREE=$(VELTO_WARNINGS_AS_ERRORS=1 .venv/bin/python -c 'import setup; print(setup.build_tree())')
  export VELTO_TESTHOOKS_DIR="$TREE/testhooks"
  status=0
  echo "== Format"
  ./scripts/check_format.sh || status=1

  echo "== C++ tests"
  ctest --test-dir "$TREE" --output-on-failure -j "$(nproc)" || status=1

  echo "== Python tests"
  .venv/bin/python -m pytest -q tests || status=1
  exit $status
fi

BUILD=build/sanitize
echo "== Sanitizer build ($BUILD)"
# -O1 keeps the stacks of reports readable and the build quick.
cmake -S . -B "$BUILD" -G Ninja -DVELTO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DPython3_EXECUTABLE="$(pwd)/.venv/bin/python" >/dev/null
cmake --build "$BUILD" --target velto_ryn velto_cpp_tests -j "$(nproc)"

# Undefined behaviour already ends the process (the build says so);
# these make each report carry its stack.
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
SUPPRESSIONS="$(pwd)/tests/sanitize/lsan.supp"

status=0
echo "== C++ tests (sanitized)"
# Leaks are checked here: our code's own allocations must all be freed.
# The embedded interpreter keeps some of its own for good, and those are
# suppressed by name.
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1" \
LSAN_OPTIONS="suppressions=$SUPPRESSIONS:print_suppressions=0" \
  ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)" || status=1

echo "== Python tests (sanitized)"
# The interpreter is not built with ASan, so the runtime has to be loaded
# before anything else. libstdc++ is preloaded with it: the interpreter
# does not link it, and the runtime looks up the real __cxa_throw once, at
# start, so without it the first C++ exception would stop the process.
# PYTHONMALLOC=malloc sends Python's own objects through the runtime as
# well, so a use after free of one is caught too. At exit CPython leaves
# much of its memory to the system on purpose, which is no finding: leaks
# are checked by the C++ tests above instead.
PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so.6)"
for library in $PRELOAD; do
  [ -f "$library" ] || { echo "sanitizer runtime not found: $library" >&2; exit 1; }
done
export VELTO_TESTHOOKS_DIR="$(pwd)/$BUILD/testhooks"
sanitized_python() {
  LD_PRELOAD="$PRELOAD" PYTHONMALLOC=malloc PYTHONPATH="$(pwd)/$BUILD" \
  ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:strict_string_checks=1" \
    .venv/bin/python "$@"
}
# The tests must meet the sanitized module, not the installed one.
sanitized_python -c "import sys, velto_ryn; sys.exit(0 if velto_ryn.__file__.startswith('$(pwd)/$BUILD/') else 'velto_ryn came from ' + velto_ryn.__file__)"
sanitized_python -m pytest -q -p no:cacheprovider tests || status=1
exit $status
