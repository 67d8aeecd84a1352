#!/usr/bin/env bash
# Builds the server and its tests with sanitizers and runs the C++ test suite there.
#   scripts/sanitize.sh address   AddressSanitizer + UndefinedBehaviorSanitizer, in build-asan
#   scripts/sanitize.sh thread    ThreadSanitizer, in build-tsan
# TARN_BUILD_DIR overrides the build folder. Extra arguments go to ctest (for
# example -R webdav). The last line printed is ctest's summary. The e2e tests run
# here too: they drive the instrumented executable through its real accept loop
# and connections.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
kind="${1:?usage: scripts/sanitize.sh address|thread [ctest args...]}"
shift
case "$kind" in
  address) dir="${TARN_BUILD_DIR:-$root/build-asan}" ;;
  thread) dir="${TARN_BUILD_DIR:-$root/build-tsan}" ;;
  *) echo "unknown sanitizer: $kind (address or thread)" >&2; exit 2 ;;
esac
jobs="$(nproc)"

# A fault is a failure: stop at the first report and print where it happened.
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"

cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DTARN_SANITIZE="$kind" -DTARN_TESTS=ON \
      -DCMAKE_CXX_FLAGS="-O1" >/dev/null
cmake --build "$dir" -j"$jobs"
cd "$dir"
# The browser tests drive Chromium, not C++ code of ours: they stay in the plain run.
exec ctest --output-on-failure -j"$jobs" --timeout 900 -E '^web\.' "$@"
