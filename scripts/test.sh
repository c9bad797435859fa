#!/usr/bin/env bash
# Builds and runs every test twice: a normal build, then an AddressSanitizer and
# UndefinedBehaviorSanitizer build. Before them, clang compiles the libraries (no tests, nothing
# run) to check the lock rules marked in platform/thread_annotations.h. Each step runs also when an
# earlier one has failed; the exit code is not 0 when any of them failed.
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

# Unoptimised and without debug information: only the compiler's checks matter here.
check_locks() {
  cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DZAVO_WERROR=ON -DZAVO_TESTS=OFF &&
    cmake --build build-clang -j "$jobs" --target zavo_libraries
}

failed=()
echo "== lock rules (clang -Wthread-safety, libraries only) =="
check_locks || failed+=("lock rules")
echo "== normal build =="
run_suite build || failed+=("normal")
echo "== sanitizer build =="
# Optimised a little less, with line tables only: the reports keep their file and line, and the
# build takes half the time.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite build-asan -DZAVO_SANITIZE=ON "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" || failed+=("sanitizer")

if [ ${#failed[@]} -gt 0 ]; then
  echo "== failed: ${failed[*]} ==" >&2
  exit 1
fi
echo "== lock rules and both suites passed =="
