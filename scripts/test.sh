#!/usr/bin/env bash
# Builds and runs every test twice: a normal build, then an AddressSanitizer and
# UndefinedBehaviorSanitizer build. The second suite runs also when the first has failures; the
# exit code is not 0 when either build or either suite failed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --tests

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZAVO_WERROR=ON "$@" &&
    cmake --build "$dir" -j "$jobs" &&
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure
}

failed=()
echo "== normal build =="
run_suite build || failed+=("normal")
echo "== sanitizer build =="
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite build-asan -DZAVO_SANITIZE=ON || failed+=("sanitizer")

if [ ${#failed[@]} -gt 0 ]; then
  echo "== failed: ${failed[*]} ==" >&2
  exit 1
fi
echo "== both suites passed =="
