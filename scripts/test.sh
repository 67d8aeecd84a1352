#!/usr/bin/env bash
# Sets everything up, builds the server and every test, and runs them all:
#   1. a short run of every fuzz target (TARN_FUZZ_SECONDS each, default 20);
#   2. the C++ and end-to-end tests under AddressSanitizer + UndefinedBehaviorSanitizer;
#   3. every test (C++, end-to-end with litmus, rclone and cadaver, browser) through
#      ctest on the plain build.
# Each step stops the command on failure. The last line printed is ctest's summary.
#   scripts/test.sh --quick   only step 3's C++ and end-to-end tests (no fuzzing, no
#                             sanitizers, no browser), for a developer's loop.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
quick=0
if [ "${1:-}" = "--quick" ]; then quick=1; fi
"$root/scripts/deps.sh"
jobs="$(nproc)"

# The plain build with its tests, in build-test.
build_plain() {
  cmake -S "$root" -B "$root/build-test" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARN_TESTS=ON >/dev/null
  cmake --build "$root/build-test" -j"$jobs"
  cd "$root/build-test"
}

if [ "$quick" = 1 ]; then
  build_plain
  exec ctest --output-on-failure -j"$jobs" --timeout 900 -L 'unit|inprocess|e2e'
fi

echo "== fuzz smoke run"
"$root/scripts/fuzz.sh" "${TARN_FUZZ_SECONDS:-20}"

echo "== tests under AddressSanitizer + UndefinedBehaviorSanitizer"
"$root/scripts/sanitize.sh" address

echo "== all tests"
build_plain
exec ctest --output-on-failure -j"$jobs" --timeout 900
