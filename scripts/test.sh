#!/usr/bin/env bash
# Sets everything up, builds the server and every test, and runs them all through
# ctest. The last line printed is ctest's summary.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh"
jobs="$(nproc)"

cmake -S "$root" -B "$root/build-test" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARN_TESTS=ON >/dev/null
cmake --build "$root/build-test" -j"$jobs"
cd "$root/build-test"
exec ctest --output-on-failure -j"$jobs" --timeout 900
