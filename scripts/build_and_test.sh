#!/usr/bin/env bash
# Builds the project and runs the whole test suite.
#
#   scripts/build_and_test.sh              Release build in build/release
#   scripts/build_and_test.sh --sanitize   Debug build with AddressSanitizer and
#                                          UndefinedBehaviorSanitizer in build/asan
#   scripts/build_and_test.sh --threads    Release build with ThreadSanitizer in
#                                          build/tsan: only the tests of several
#                                          host threads (label "threads")
#
# Missing build tools (cmake, g++, GoogleTest, Google Benchmark, pkg-config) are
# installed with apt-get when the script runs as root.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mode=release
for arg in "$@"; do
  case "$arg" in
    --sanitize) mode=asan ;;
    --threads) mode=tsan ;;
    --release) mode=release ;;
    *) echo "usage: $0 [--release|--sanitize|--threads]" >&2; exit 2 ;;
  esac
done

"$here/scripts/install_deps.sh"

jobs="$(nproc 2>/dev/null || echo 4)"
build="$here/build/$mode"
targets=()
tests=()
if [ "$mode" = asan ]; then
  config=(-DCMAKE_BUILD_TYPE=Debug -DNORVANE_SANITIZE=ON)
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
elif [ "$mode" = tsan ]; then
  config=(-DCMAKE_BUILD_TYPE=Release -DNORVANE_THREAD_SANITIZE=ON -DNORVANE_BUILD_BENCH=OFF
          -DNORVANE_BUILD_EXAMPLES=OFF)
  targets=(--target thread_tests)
  tests=(-L threads)
  export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
else
  config=(-DCMAKE_BUILD_TYPE=Release)
fi

generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
if [ -f "$build/CMakeCache.txt" ]; then generator=(); fi

cmake -S "$here" -B "$build" "${generator[@]}" "${config[@]}" -DNORVANE_WERROR=ON
cmake --build "$build" -j "$jobs" "${targets[@]}"
ctest --test-dir "$build" --output-on-failure -j "$jobs" "${tests[@]}"
