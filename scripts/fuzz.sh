#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan, in build-fuzz) and runs each
# for the given number of seconds (default 600), all at once up to the number of
# cores. Corpora grow in build-fuzz/corpus/<target>, seeded from fuzz/corpus/.
#   scripts/fuzz.sh [seconds] [target...]     targets: request basic_auth ...
# A crash, leak, sanitizer report or failed check leaves its input in
# build-fuzz/findings/ and makes the script fail. The last line is
# "N passed, N failed".
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-600}"
shift || true
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  targets=(request request_disk basic_auth resource_path command_line dav_body dav_headers)
fi
dir="${TARN_FUZZ_BUILD_DIR:-$root/build-fuzz}"
jobs="$(nproc)"

cmake -S "$root" -B "$dir" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_CXX_FLAGS="-gline-tables-only" -DTARN_FUZZ=ON -DTARN_TESTS=OFF >/dev/null
cmake --build "$dir" -j"$jobs" --target "${targets[@]/#/fuzz_}" >/dev/null

mkdir -p "$dir/findings" "$dir/logs"
run_one() {
  local t=$1 corpus="$dir/corpus/$1" dict=()
  mkdir -p "$corpus"
  case "$t" in request | request_disk | dav_headers) dict=(-dict="$root/fuzz/dict/http.dict") ;; esac
  # Seeds first, then whatever earlier runs found.
  local seeds="$root/fuzz/corpus/$t"
  [ "$t" = request_disk ] && seeds="$root/fuzz/corpus/request"
  "$dir/fuzz/fuzz_$t" "$corpus" "$seeds" "${dict[@]}" \
      -max_total_time="$seconds" -max_len=65536 -timeout=20 -rss_limit_mb=4096 \
      -print_final_stats=1 -artifact_prefix="$dir/findings/$t-" >"$dir/logs/$t.log" 2>&1
}

pids=()
names=()
for t in "${targets[@]}"; do
  # Keep at most one target per core running.
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
  run_one "$t" &
  pids+=($!)
  names+=("$t")
done

passed=0
failed=0
for i in "${!pids[@]}"; do
  t=${names[$i]}
  log="$dir/logs/$t.log"
  if wait "${pids[$i]}"; then
    passed=$((passed + 1))
    status=ok
  else
    failed=$((failed + 1))
    status=FAILED
  fi
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -1 || echo "cov: ?")
  corpus=$(find "$dir/corpus/$t" -type f | wc -l)
  echo "fuzz_$t: $status, $execs runs, $cov, corpus $corpus inputs"
  if [ "$status" = FAILED ]; then
    grep -m1 -E 'ERROR|fuzz check failed|runtime error' "$log" || tail -5 "$log"
    echo "  log: $log"
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
