# The workloads of bench/run.sh, sourced by it. Each w_NAME takes
#   tag server round
# (tag is "" at full size, "_1cpu" with every server on one core), runs against that
# server once and records its figures with `record`. The names after w_ are the ones
# --only takes.

to_ms() {   # wrk's "1.23ms" / "850.00us" / "1.02s" in milliseconds
  awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n += 0; else if (v ~ /s$/) n *= 1000; printf "%.3f", n }'
}
wrk_threads() { local c="$1"; [ "$load_n" -lt "$c" ] && echo "$load_n" || echo "$c"; }

run_wrk() {   # metric server round conns url [lua] — records rps, p50, p99
  local metric="$1" s="$2" r="$3" c="$4" url="$5" lua="${6:-}" out
  out="$work/wrk.out"
  local extra=()
  [ -n "$lua" ] && extra=(-s "$lua")
  BENCH_AUTH="$auth" timeout $((duration + 30)) taskset -c "$load_cpus" wrk -t"$(wrk_threads "$c")" -c"$c" -d"${duration}s" \
    --timeout 10s --latency "${extra[@]}" "$url" >"$out" 2>&1 || true
  local rps p50 p99 bad
  rps="$(awk '/^Requests\/sec:/ {print $2}' "$out")"
  p50="$(awk '$1 == "50%" {print $2}' "$out")"
  p99="$(awk '$1 == "99%" {print $2}' "$out")"
  bad="$(awk '/Non-2xx or 3xx responses:/ {print $NF} /Socket errors:/ {print "socket-errors"}' "$out")"
  if [ -z "$rps" ] || [ -n "$bad" ]; then
    echo "# $metric $s: wrk failed or saw errors: $(tr '\n' ' ' <"$out" | cut -c1-300)" >&2
    return 0
  fi
  record "$metric.rps" "$s" "$r" "$rps" "req/s" higher
  record "$metric.p50" "$s" "$r" "$(to_ms "$p50")" ms lower
  record "$metric.p99" "$s" "$r" "$(to_ms "$p99")" ms lower
}

client_value() { awk -v k="$1" '$1 == k {print $2}' "$work/client.out"; }
share_dir() { if [ "$1" = ours ]; then echo "$work/ours/dav"; else echo "$work/$1/root/dav"; fi; }
median_of() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

w_icon() {
  local path=/favicon.svg
  run_wrk "get_icon_c64$1" "$2" "$3" 64 "http://127.0.0.1:${port[$2]}$path"
  run_wrk "get_icon_c16$1" "$2" "$3" 16 "http://127.0.0.1:${port[$2]}$path"
  if [ "$2" = nginx ]; then
    run_wrk "get_icon_c64$1" nginx-mem "$3" 64 "http://127.0.0.1:8081/mem/favicon.svg"
    run_wrk "get_icon_c16$1" nginx-mem "$3" 16 "http://127.0.0.1:8081/mem/favicon.svg"
  fi
  return 0
}
w_bundle() {
  run_wrk "get_bundle_c64$1" "$2" "$3" 64 "http://127.0.0.1:${port[$2]}/editor-component.bundle.js"
  run_wrk "get_bundle_c16$1" "$2" "$3" 16 "http://127.0.0.1:${port[$2]}/editor-component.bundle.js"
}
# PROPFIND Depth 0 of one file as clients send it: with an allprop body, and with
# no body at all.
w_propfind0() {
  BENCH_BODY=allprop run_wrk "propfind_d0_c64$1" "$2" "$3" 64 "http://127.0.0.1:${port[$2]}/dav/file.txt" \
    "$bench_dir/propfind_depth0.lua"
  BENCH_BODY=none run_wrk "propfind_d0_empty_c64$1" "$2" "$3" 64 "http://127.0.0.1:${port[$2]}/dav/file.txt" \
    "$bench_dir/propfind_depth0.lua"
}
# PROPFIND Depth 1, one connection: allprop on 1,000 and 10,000 files, and on 10,000
# the four properties a file manager asks for.
propfind_allprop='<?xml version="1.0" encoding="utf-8"?><D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>'
propfind_named='<?xml version="1.0" encoding="utf-8"?><D:propfind xmlns:D="DAV:"><D:prop><D:resourcetype/><D:getcontentlength/><D:getlastmodified/><D:getetag/></D:prop></D:propfind>'
w_propfind1() {
  local v n body name reps
  for v in 1000:allprop 10000:allprop 10000:named; do
    n="${v%%:*}"; name="propfind_d1_$n"; body="$propfind_allprop"
    [ "${v#*:}" = named ] && { name="propfind_d1_${n}_named"; body="$propfind_named"; }
    reps=$reps_small; [ "$n" = 10000 ] && reps=$reps_large
    timeout 120 "${load[@]}" "$client" repeat "${port[$2]}" PROPFIND "/dav/d$n/" "$reps" "Authorization: $auth" "Depth: 1" \
      "Content-Type: application/xml" "X-Bench-Body: $body" \
      >"$work/client.out" || { echo "# $name $2 failed" >&2; continue; }
    [ "$(client_value status)" = 207 ] || { echo "# $name $2: status $(client_value status)" >&2; continue; }
    record "$name$1.median" "$2" "$3" "$(client_value median_ms)" ms lower
    record "$name$1.bytes" "$2" "$3" "$(client_value bytes)" bytes info
  done
}
w_puts() {
  local prefix="/dav/small/r$3$1-"
  timeout 120 "${load[@]}" "$client" puts "${port[$2]}" "$prefix" 2000 16 4096 "Authorization: $auth" >"$work/client.out" ||
    { echo "# small PUTs $2: $(tr '\n' ' ' <"$work/client.out")" >&2; return 0; }
  record "put_4k_x2000_c16$1.files" "$2" "$3" "$(client_value files_per_s)" files/s higher
}
w_big() {   # PUT then GET of 256 MiB, with the peak resident memory growth of each
  local s="$2" r="$3" bytes=$((256 * 1024 * 1024)) dir name="/dav/big/r$3$1.bin"
  dir="$(share_dir "$s")"
  reset_hwm "$s"; mark_base "$s"
  timeout 120 "${load[@]}" "$client" put "${port[$s]}" "$name" "$bytes" "Authorization: $auth" >"$work/client.out" ||
    { echo "# big PUT $s: $(tr '\n' ' ' <"$work/client.out")" >&2; return 0; }
  record "put_256m$1.rate" "$s" "$r" "$(client_value mb_per_s)" MB/s higher
  record "put_256m$1.hwm_growth" "$s" "$r" "$(mib "$(hwm_growth_kib "$s")")" MiB lower
  # Three GETs, the middle rate recorded: one transfer this size is over in a tenth
  # of a second, and the kernel's write-back of the new file runs beside it.
  reset_hwm "$s"; mark_base "$s"
  local rates=() i
  for i in 1 2 3; do
    timeout 120 "${load[@]}" "$client" get "${port[$s]}" "$name" "Authorization: $auth" >"$work/client.out" ||
      { echo "# big GET $s: $(tr '\n' ' ' <"$work/client.out")" >&2; return 0; }
    [ "$(client_value bytes)" = "$bytes" ] || echo "# big GET $s: $(client_value bytes) bytes" >&2
    rates+=("$(client_value mb_per_s)")
  done
  record "get_256m$1.rate" "$s" "$r" "$(median_of "${rates[@]}")" MB/s higher
  record "get_256m$1.hwm_growth" "$s" "$r" "$(mib "$(hwm_growth_kib "$s")")" MiB lower
  rm -f "$dir/big/${name##*/}"
}
# DELETE of a folder of 2,000 files, one connection. The folder is copied from the
# template and flushed to disk before each timed request; the answer must be 204 and
# the folder gone. The median of the repetitions is the round's figure.
w_delete() {
  local s="$2" dir i times=()
  dir="$(share_dir "$s")"
  for i in $(seq "$reps_large"); do
    rm -rf "$dir/del2000"
    cp -a "$template/d2000" "$dir/del2000"
    sync
    timeout 120 "${load[@]}" "$client" repeat "${port[$s]}" DELETE /dav/del2000/ 1 "Authorization: $auth" >"$work/client.out" ||
      { echo "# delete_2000 $s failed" >&2; return 0; }
    [ "$(client_value status)" = 204 ] || { echo "# delete_2000 $s: status $(client_value status)" >&2; return 0; }
    [ ! -e "$dir/del2000" ] || { echo "# delete_2000 $s: the folder is still there" >&2; return 0; }
    times+=("$(client_value median_ms)")
  done
  record "delete_2000$1.ms" "$s" "$3" "$(median_of "${times[@]}")" ms lower
}
# COPY of the folder of 1,000 files to a new name, one connection. The answer must be
# 201 or 204 (lighttpd 1.4 answers a new collection's COPY with 200) and the copy hold
# 1,000 files; it is removed, and the disk flushed, outside the timed request. A copy
# whose files are hard links to the source's (lighttpd 1.4 links instead of copying)
# has not copied the data: its time goes to copy_1000_linked, shown and not compared.
w_copy() {
  local s="$2" dir i times=() got linked=0
  dir="$(share_dir "$s")"
  for i in $(seq "$reps_large"); do
    rm -rf "$dir/copy1000"
    sync
    timeout 120 "${load[@]}" "$client" repeat "${port[$s]}" COPY /dav/d1000/ 1 "Authorization: $auth" \
      "Destination: http://127.0.0.1/dav/copy1000/" >"$work/client.out" ||
      { echo "# copy_1000 $s failed" >&2; return 0; }
    case "$(client_value status)" in 200|201|204) ;; *) echo "# copy_1000 $s: status $(client_value status)" >&2; return 0 ;; esac
    got="$(find "$dir/copy1000" -type f 2>/dev/null | wc -l)"
    [ "$got" = 1000 ] || { echo "# copy_1000 $s: $got files in the copy" >&2; return 0; }
    [ "$(find "$dir/copy1000" -type f -links +1 | wc -l)" = 0 ] || linked=1
    times+=("$(client_value median_ms)")
  done
  rm -rf "$dir/copy1000"
  if [ "$linked" = 1 ]; then
    record "copy_1000_linked$1.ms" "$s" "$3" "$(median_of "${times[@]}")" ms info
  else
    record "copy_1000$1.ms" "$s" "$3" "$(median_of "${times[@]}")" ms lower
  fi
}
