#!/usr/bin/env bash
# Sets everything up, builds the server and runs it on 127.0.0.1:8080.
# Options after the command go to the server, e.g. scripts/run.sh --dav-guest
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh" --run
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release -DTARN_TESTS=OFF >/dev/null
cmake --build "$root/build" -j"$(nproc)" --target tarn_editor_admin
exec "$root/build/src/main/tarn_editor_admin" "$@"
