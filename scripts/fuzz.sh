#!/usr/bin/env bash
# Runs every fuzz target of tests/fuzz for SECONDS seconds each (default
# 60), all at once when there are cores enough, with Debian's clang and
# libFuzzer under AddressSanitizer and UndefinedBehaviorSanitizer.
#
#   ./scripts/fuzz.sh [SECONDS]
#
# The build lives in build/fuzz. Each target starts from its saved corpus
# (tests/fuzz/corpus/<name>, read only) and keeps what it finds in
# build/fuzz/work/<name>; a crashing input is written to
# build/fuzz/crashes/<name>-*, and the script then exits non-zero. To keep
# a found input as a test, minimise it (fuzz_<name> -minimize_crash=1 ...)
# and copy it into tests/fuzz/corpus/<name>: the test command replays
# that folder.
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_PER_TARGET=${1:-60}
case "$SECONDS_PER_TARGET" in
  ''|*[!0-9]*) echo "usage: $0 [SECONDS]" >&2; exit 2 ;;
esac
TARGETS=(json zip_reader extract)

./scripts/setup.sh >&2
./scripts/ensure_apt.sh clang libclang-rt-14-dev

BUILD=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DVELTO_FUZZ=ON -DVELTO_BUILD_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython3_EXECUTABLE="$(pwd)/.venv/bin/python" >/dev/null
cmake --build "$BUILD" --target "${TARGETS[@]/#/fuzz_}" -j "$(nproc)"

mkdir -p "$BUILD/crashes"
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
pids=()
for name in "${TARGETS[@]}"; do
  mkdir -p "$BUILD/work/$name"
  echo "fuzz: $name for ${SECONDS_PER_TARGET}s (log: $BUILD/$name.log)"
  "$BUILD/tests/fuzz/fuzz_$name" -max_total_time="$SECONDS_PER_TARGET" -timeout=30 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$BUILD/crashes/$name-" \
    "$BUILD/work/$name" "tests/fuzz/corpus/$name" >"$BUILD/$name.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!TARGETS[@]}"; do
  name=${TARGETS[$i]}
  if wait "${pids[$i]}"; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$BUILD/$name.log" | grep -o '[0-9]*$' || true)
    echo "fuzz: $name done, ${runs:-?} runs, nothing found"
  else
    echo "fuzz: $name FOUND A FAILURE; see $BUILD/$name.log and $BUILD/crashes/$name-*"
    status=1
  fi
done
exit $status
