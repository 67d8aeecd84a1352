#!/usr/bin/env bash
# Bounded load and soak run against the real executable on 127.0.0.1:8080:
#   1. CONNECTIONS (default 256) keep-alive connections of mixed traffic (pages,
#      assets, PROPFIND, PUT/GET of small and 1 MiB files, RPC) for SECONDS
#      (default 300); every answer and every file read back is checked, the
#      server's resident memory is sampled every 10 s, and the files on disk are
#      compared with what was last written;
#   2. IDLE (default 10000) idle connections held with a raised descriptor limit
#      while new requests go on being served for 20 s.
# Usage: bench/soak/soak.sh PATH_TO_EXECUTABLE [SECONDS] [CONNECTIONS] [IDLE]
# Port 8080 must be free (run it in `unshare -n` beside other servers). Prints two
# JSON summaries and fails when a request failed or the server ended.
set -euo pipefail
bin=${1:?usage: bench/soak/soak.sh PATH_TO_EXECUTABLE [SECONDS] [CONNECTIONS] [IDLE]}
seconds=${2:-300}
connections=${3:-256}
idle=${4:-10000}
here="$(cd "$(dirname "$0")" && pwd)"
work=$(mktemp -d "${TMPDIR:-/tmp}/tarn-soak-XXXXXX")
mkdir -p "$work/c" "$work/home"
ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" -lt $((idle + 1000)) ]; then
  echo "descriptor limit $(ulimit -n) is too low for $idle idle connections" >&2
  exit 2
fi
(cd "$work" && exec env HOME="$work/home" "$bin" -c "$work/c" >"$work/out" 2>"$work/err") &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 100); do grep -q '^RPC Socket' "$work/out" 2>/dev/null && break; sleep 0.05; done

status=0
python3 "$here/soak_client.py" mixed "$connections" "$seconds" "$pid" "$work/c" | tee "$work/mixed.json"
python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); sys.exit(d["errors"] or d["files_mismatched"])' \
  "$work/mixed.json" || status=1
python3 "$here/soak_client.py" idle "$idle" 20 "$pid" | tee "$work/idle.json"
python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); sys.exit(d["new_requests_failed"] or d["idle_held"] < d["idle_requested"])' \
  "$work/idle.json" || status=1
kill -0 "$pid" 2>/dev/null || { echo "server ended" >&2; status=1; }
[ -s "$work/err" ] && { echo "server wrote to stderr:" >&2; cat "$work/err" >&2; status=1; }
echo "resident memory after the idle phase: $(grep VmRSS /proc/$pid/status)"
exit $status
