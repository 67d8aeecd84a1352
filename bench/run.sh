#!/usr/bin/env bash
# Benchmarks tarn_editor_admin against nginx (with its dav-ext module) and lighttpd
# (mod_webdav) in the same run, on loopback, over the same files.
#
#   bench/run.sh            full run (see bench/README.md for its length)
#   bench/run.sh --quick    short run (1 s per wrk workload, fewer repetitions)
#   options: --rounds N  --duration SECONDS  --keep (keep the work folder)
#            --only icon,bundle,propfind1,propfind0,puts,big,delete,copy,startup,stall,listing
#            (a subset)
#            --no-1cpu (skip the one-core phase)
#            --no-noise (skip the second, identical nginx that gives every row its
#            noise band: how far two equal servers drift apart in this run; on by
#            default, --noise is accepted and changes nothing)
#
# It installs what it needs (apt-get, through sudo when not root), builds the server
# and the load client in Release mode, writes the peers' configurations into a
# temporary folder, starts every server pinned to its own CPUs and the load
# generators pinned to others, runs every workload against each server in turn
# (the order rotates every round), and prints one "name value unit" line per
# workload and server, then the ratio ours/best peer with its min-max over rounds,
# the noise band and the verdict (bench/report.awk says how it is reached).
# Every process it starts is stopped by its PID; every step has a time bound.
set -euo pipefail
t_start=$(date +%s)
root="$(cd "$(dirname "$0")/.." && pwd)"
bench_dir="$root/bench"

quick=0
rounds=""
duration=""
keep=0
only=""
one_cpu=1
noise=1
args=("$@")
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --rounds) rounds="$2"; shift ;;
    --duration) duration="$2"; shift ;;
    --keep) keep=1 ;;
    --only) only=",$2,"; shift ;;
    --no-1cpu) one_cpu=0 ;;
    --noise) noise=1 ;;
    --no-noise) noise=0 ;;
    -h|--help) sed -n '2,21p' "$0"; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done
if [ "$quick" = 1 ]; then
  rounds="${rounds:-3}"; duration="${duration:-1}"; reps_small=3; reps_large=3; startups=3
else
  rounds="${rounds:-3}"; duration="${duration:-5}"; reps_small=9; reps_large=5; startups=15
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

# --- Set up (outside the private network namespace) -------------------------------
if [ -z "${TARN_BENCH_INNER:-}" ]; then
  "$root/scripts/deps.sh" >/dev/null
  packages=(nginx-extras lighttpd lighttpd-mod-webdav wrk curl util-linux iproute2 procps)
  missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    "${sudo_cmd[@]}" apt-get update -q >/dev/null
    "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
  fi
  build="$root/build-bench"
  mkdir -p "$build"
  if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTARN_TESTS=OFF -DTARN_BENCH=ON &&
         cmake --build "$build" -j"$(nproc)" --target tarn_editor_admin tarn_load_client; } >"$build/bench-build.log" 2>&1; then
    tail -30 "$build/bench-build.log" >&2
    exit 1
  fi
  # Port 8080 is fixed: as root, run inside a private network namespace so nothing
  # else on the machine can hold it or see the traffic.
  if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
    exec env TARN_BENCH_INNER=1 TARN_BENCH_BUILD="$build" unshare -n bash "$0" "${args[@]}"
  fi
  export TARN_BENCH_INNER=1 TARN_BENCH_BUILD="$build"
fi
build="$TARN_BENCH_BUILD"
if [ "$(id -u)" -eq 0 ]; then ip link set lo up 2>/dev/null || true; fi
for port in 8080 8081 8082 8083; do
  if ss -ltn 2>/dev/null | awk '{print $4}' | grep -q ":$port\$"; then
    echo "port $port is in use; stop what holds it first" >&2
    exit 1
  fi
done

ours_bin="$build/src/main/tarn_editor_admin"
client="$build/bench/tarn_load_client"
user=bench
pass=bench-secret
auth="Basic $(printf '%s:%s' "$user" "$pass" | base64 -w0)"

work="$(mktemp -d /tmp/tarn-bench.XXXXXX)"
results="$work/results.tsv"
: >"$results"
pids=()

stop_pid() {
  local pid="$1" kids i
  kids="$(pgrep -P "$pid" 2>/dev/null || true)"
  kill -TERM "$pid" 2>/dev/null || true
  for i in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  for k in $kids; do kill -KILL "$k" 2>/dev/null || true; done
}
cleanup() {
  for p in "${pids[@]}"; do stop_pid "$p"; done
  pids=()
  if [ "$keep" = 1 ]; then echo "work folder kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- CPU sets: servers on their own cores, load generators on the others ----------
ncpu="$(nproc)"
if [ "$ncpu" -ge 4 ]; then
  srv_n=$(( ncpu / 2 < 4 ? ncpu / 2 : 4 ))
  load_n=$(( ncpu - srv_n < 8 ? ncpu - srv_n : 8 ))
else
  srv_n=1
  load_n=$(( ncpu - 1 > 0 ? ncpu - 1 : 1 ))
fi
srv_cpus="0-$((srv_n - 1))"
load_cpus="$srv_n-$((srv_n + load_n - 1))"
[ "$ncpu" -ge 2 ] || load_cpus=0
# Fixed sets, e.g. to keep builds running on the machine's other CPUs off the bench:
# TARN_BENCH_SRV_CPUS=0-3 TARN_BENCH_LOAD_CPUS=4-7 (taskset lists).
if [ -n "${TARN_BENCH_SRV_CPUS:-}" ]; then
  srv_cpus="$TARN_BENCH_SRV_CPUS"
  srv_n="$(taskset -c "$srv_cpus" nproc)"
fi
if [ -n "${TARN_BENCH_LOAD_CPUS:-}" ]; then
  load_cpus="$TARN_BENCH_LOAD_CPUS"
  load_n="$(taskset -c "$load_cpus" nproc)"
fi
load=(taskset -c "$load_cpus")

# --- The files every server serves ---------------------------------------------
echo "# preparing files in $work" >&2
template="$work/template"
mkdir -p "$template/dav/d1000" "$template/dav/d10000" "$template/dav/small" "$template/dav/big" "$template/d2000" "$work/assets"
head -c 4096 /dev/zero | tr '\0' 'a' >"$template/dav/file.txt"
# d2000, outside the share, is what each DELETE removes: copied into a share before it.
for d in dav/d1000 dav/d10000 d2000; do
  n="${d##*/}"
  (cd "$template/$d" && seq -f "f%05g.txt" 1 "${n#d}" | xargs -n 2000 sh -c 'for f; do printf "%0100d" 0 >"$f"; done' sh)
done
asset_names=(favicon.svg editor-component.bundle.js editor-component.min.js index.html index2.html)

# Our executable serves the embedded files; the peers get the same bytes as files.
(
  timeout 20 "$ours_bin" -c "$work/fetch" --dav-guest >"$work/fetch.log" 2>&1 &
  fp=$!
  for i in $(seq 100); do grep -q "Listening on" "$work/fetch.log" 2>/dev/null && break; sleep 0.05; done
  for a in "${asset_names[@]}"; do curl -sf -o "$work/assets/$a" "http://127.0.0.1:8080/$a"; done
  kill -TERM "$fp"; wait "$fp" 2>/dev/null || true
)
rm -rf "$work/fetch"
icon_bytes="$(stat -c %s "$work/assets/favicon.svg")"
bundle_bytes="$(stat -c %s "$work/assets/editor-component.bundle.js")"
echo "# icon $icon_bytes bytes, bundle $bundle_bytes bytes" >&2

peers=(nginx lighttpd)
[ "$noise" = 1 ] && peers+=(nginx-copy)
for s in ours "${peers[@]}"; do mkdir -p "$work/$s/tmp"; done
cp -a "$template/dav" "$work/ours/dav"
for s in "${peers[@]}"; do
  mkdir -p "$work/$s/root"
  cp -a "$template/dav" "$work/$s/root/dav"
  cp "$work/assets/"* "$work/$s/root/"
done

# --- Peer configurations ---------------------------------------------------------
printf '%s:{PLAIN}%s\n' "$user" "$pass" >"$work/nginx/htpasswd"
[ "$noise" = 1 ] && cp "$work/nginx/htpasswd" "$work/nginx-copy/htpasswd"
printf '%s:%s\n' "$user" "$pass" >"$work/lighttpd/users"
# The icon as a literal for nginx's in-memory answer (single quotes escaped).
icon_literal="$(sed -e "s/\\\\/\\\\\\\\/g" -e "s/'/\\\\'/g" "$work/assets/favicon.svg")"

write_nginx_conf() {   # workers [name port]: nginx, or its identical copy for --noise
  local name="${2:-nginx}" listen="${3:-8081}" u=""
  [ "$(id -u)" -eq 0 ] && u="user root;"
  cat >"$work/$name/nginx.conf" <<EOF
$u
worker_processes $1;
daemon off;
pid $work/$name/nginx.pid;
error_log $work/$name/error.log warn;
load_module /usr/lib/nginx/modules/ngx_http_dav_ext_module.so;
events { worker_connections 4096; }
http {
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 10000000;
  keepalive_timeout 300s;
  open_file_cache max=20000 inactive=60s;
  open_file_cache_valid 60s;
  client_max_body_size 0;
  client_body_temp_path $work/$name/tmp/body;
  proxy_temp_path $work/$name/tmp/proxy;
  fastcgi_temp_path $work/$name/tmp/fastcgi;
  uwsgi_temp_path $work/$name/tmp/uwsgi;
  scgi_temp_path $work/$name/tmp/scgi;
  server {
    listen 127.0.0.1:$listen;
    root $work/$name/root;
    location /dav/ {
      auth_basic "WebDAV";
      auth_basic_user_file $work/$name/htpasswd;
      dav_methods PUT DELETE MKCOL COPY MOVE;
      dav_ext_methods PROPFIND OPTIONS;
      dav_access user:rw;
      create_full_put_path on;
    }
    # The icon answered from memory: no file is opened, as ours opens none.
    location = /mem/favicon.svg {
      default_type image/svg+xml;
      return 200 '$icon_literal';
    }
  }
}
EOF
}

cat >"$work/lighttpd/lighttpd.conf" <<EOF
server.modules = ( "mod_auth", "mod_authn_file", "mod_webdav" )
server.document-root = "$work/lighttpd/root"
server.bind = "127.0.0.1"
server.port = 8082
server.errorlog = "$work/lighttpd/error.log"
server.upload-dirs = ( "$work/lighttpd/tmp" )
server.max-keep-alive-requests = 1000000
server.max-keep-alive-idle = 300
include_shell "/usr/share/lighttpd/create-mime.conf.pl"
auth.backend = "plain"
auth.backend.plain.userfile = "$work/lighttpd/users"
\$HTTP["url"] =~ "^/dav(/|\$)" {
  webdav.activate = "enable"
  auth.require = ( "" => ( "method" => "basic", "realm" => "WebDAV", "require" => "valid-user" ) )
}
EOF

# --- Starting and stopping servers -----------------------------------------------
declare -A port=([ours]=8080 [nginx]=8081 [lighttpd]=8082 [nginx-copy]=8083)
declare -A spid=()

wait_ready() {   # port
  local i
  for i in $(seq 200); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$1/dav/file.txt" -u "$user:$pass" 2>/dev/null)" = 200 ] && return 0
    sleep 0.05
  done
  echo "server on port $1 did not answer" >&2
  return 1
}

start_servers() {   # cpus workers
  local cpus="$1" workers="$2"
  taskset -c "$cpus" "$ours_bin" -c "$work/ours/dav" --dav-user "$user" --dav-pass "$pass" >"$work/ours/out.log" 2>&1 &
  spid[ours]=$!; pids+=("$!")
  write_nginx_conf "$workers"
  taskset -c "$cpus" nginx -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" >"$work/nginx/out.log" 2>&1 &
  spid[nginx]=$!; pids+=("$!")
  taskset -c "$cpus" lighttpd -D -f "$work/lighttpd/lighttpd.conf" >"$work/lighttpd/out.log" 2>&1 &
  spid[lighttpd]=$!; pids+=("$!")
  if [ "$noise" = 1 ]; then
    write_nginx_conf "$workers" nginx-copy 8083
    taskset -c "$cpus" nginx -p "$work/nginx-copy" -e "$work/nginx-copy/error.log" -c "$work/nginx-copy/nginx.conf" \
      >"$work/nginx-copy/out.log" 2>&1 &
    spid[nginx-copy]=$!; pids+=("$!")
  fi
  for s in "${servers[@]}"; do wait_ready "${port[$s]}"; done
}

stop_servers() {
  for s in "${servers[@]}"; do stop_pid "${spid[$s]}"; done
  pids=()
}

server_procs() {   # server: its PID and its children's
  echo "${spid[$1]}"
  pgrep -P "${spid[$1]}" 2>/dev/null || true
}
rss_kib() {   # server: resident memory summed over its processes
  local total=0 p v
  for p in $(server_procs "$1"); do
    v="$(awk '/^VmRSS:/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)"
    total=$((total + ${v:-0}))
  done
  echo "$total"
}
reset_hwm() { local p; for p in $(server_procs "$1"); do echo 5 >"/proc/$p/clear_refs" 2>/dev/null || true; done; }
hwm_growth_kib() {   # server: the largest peak-minus-start growth of one of its processes
  local best=0 p h r
  for p in $(server_procs "$1"); do
    h="$(awk '/^VmHWM:/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)"
    r="$(cat "$work/base.$p" 2>/dev/null || echo 0)"
    [ $((h - r)) -gt "$best" ] && best=$((h - r))
  done
  echo "$best"
}
mark_base() { local p; for p in $(server_procs "$1"); do awk '/^VmRSS:/ {print $2}' "/proc/$p/status" >"$work/base.$p" 2>/dev/null || true; done; }

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
# metric server round value unit better(higher|lower)
record() { printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$@" >>"$results"; }

# --- Workloads --------------------------------------------------------------------
# shellcheck source=bench/workloads.sh
. "$bench_dir/workloads.sh"

# --- Runs ---------------------------------------------------------------------------
servers=(ours nginx lighttpd)
[ "$noise" = 1 ] && servers+=(nginx-copy)
rotated() {   # round: the servers in an order that rotates every round
  local r="$1" i n=${#servers[@]}
  for i in $(seq 0 $((n - 1))); do echo "${servers[$(( (i + r) % n ))]}"; done
}

wanted() { [ -z "$only" ] || [[ "$only" == *",$1,"* ]]; }
run_phase() {   # tag cpus workers workloads...
  local tag="$1" cpus="$2" workers="$3" r s w list=()
  shift 3
  for w in "$@"; do wanted "${w#w_}" && list+=("$w"); done
  [ "${#list[@]}" -gt 0 ] || return 0
  start_servers "$cpus" "$workers"
  if [ -z "$tag" ]; then
    # Idle memory after start-up, then after one request for every asset.
    for s in "${servers[@]}"; do record idle_rss.start "$s" 1 "$(mib "$(rss_kib "$s")")" MiB lower; done
    for s in "${servers[@]}"; do
      for a in "${asset_names[@]}"; do curl -s -o /dev/null "http://127.0.0.1:${port[$s]}/$a"; done
      record idle_rss.assets "$s" 1 "$(mib "$(rss_kib "$s")")" MiB lower
    done
  fi
  for r in $(seq 1 "$rounds"); do
    echo "# round $r/$rounds${tag:+ ($tag)}" >&2
    for w in "${list[@]}"; do
      for s in $(rotated "$r"); do "$w" "$tag" "$s" "$r"; done
    done
  done
  stop_servers
}

echo "# servers on CPUs $srv_cpus ($srv_n), load on CPUs $load_cpus ($load_n); $rounds rounds of ${duration}s" >&2
workloads=(w_icon w_bundle w_propfind1 w_propfind0 w_puts w_big w_delete w_copy)
declare -A took=()
t_phase=$(date +%s)
run_phase "" "$srv_cpus" "$srv_n" "${workloads[@]}"
took[cpus]=$(( $(date +%s) - t_phase ))
# Every workload again with every server on one core: the first of the server set.
if [ "$one_cpu" = 1 ]; then
  t_phase=$(date +%s)
  run_phase "_1cpu" "${srv_cpus%%[-,]*}" 1 "${workloads[@]}"
  took[1cpu]=$(( $(date +%s) - t_phase ))
fi
t_phase=$(date +%s)

# Disk work against the event loops, ours alone: while 16 clients each COPY a
# 256 MiB file and one DELETEs a tree of 60,000 files, fresh connections GET the
# icon. The files are made once; the tree again for every round.
if wanted stall; then
  stall_dir="$work/ours/dav/stall"
  mkdir -p "$stall_dir" "$work/stall-tree"
  head -c $((256 * 1024 * 1024)) /dev/urandom >"$stall_dir/src.bin"
  for d in $(seq -w 0 59); do
    mkdir -p "$work/stall-tree/d$d"
    (cd "$work/stall-tree/d$d" && seq -f "f%04g" 1 1000 | xargs touch)
  done
  servers_saved=("${servers[@]}")
  servers=(ours)
  start_servers_ours() {
    taskset -c "$srv_cpus" "$ours_bin" -c "$work/ours/dav" --dav-user "$user" --dav-pass "$pass" >"$work/ours/out.log" 2>&1 &
    spid[ours]=$!; pids+=("$!")
    wait_ready "${port[ours]}"
  }
  start_servers_ours
  for r in $(seq 1 "$rounds"); do
    echo "# round $r/$rounds (stall)" >&2
    rm -rf "$stall_dir/tree"
    cp -a "$work/stall-tree" "$stall_dir/tree"
    sync
    timeout 600 "${load[@]}" "$client" stall "${port[ours]}" /dav/stall/src.bin 16 /dav/stall/tree/ /favicon.svg \
      "Authorization: $auth" >"$work/client.out" ||
      echo "# stall: $(tr '\n' ' ' <"$work/client.out")" >&2
    if [ -n "$(client_value p99_ms)" ]; then
      record stall_get_icon.p99 ours "$r" "$(client_value p99_ms)" ms lower
      record stall_get_icon.max ours "$r" "$(client_value max_ms)" ms lower
      record stall_get_icon.probes ours "$r" "$(client_value probes)" count info
      record stall_load.seconds ours "$r" "$(client_value load_seconds)" s info
    fi
    rm -f "$stall_dir"/src.bin.copy*
  done
  stop_servers
  servers=("${servers_saved[@]}")
  rm -rf "$stall_dir" "$work/stall-tree"
fi

# A listing of 100,000 entries, ours alone: the peak resident memory growth for one
# PROPFIND Depth 1, eight at once and twenty clients that never read, resident memory
# 5 s after they finished against its figure before, and the first byte's delay.
if wanted listing; then
  mkdir -p "$work/ours/dav/big100k"
  (cd "$work/ours/dav/big100k" && seq -f "entry-%06g.txt" 1 100000 | xargs touch)
  servers_saved=("${servers[@]}")
  servers=(ours)
  taskset -c "$srv_cpus" "$ours_bin" -c "$work/ours/dav" --dav-guest >"$work/ours/out.log" 2>&1 &
  spid[ours]=$!; pids+=("$!")
  wait_ready "${port[ours]}"
  listing_clients="$root/tests/e2e/listing_clients.py"
  for r in $(seq 1 "$rounds"); do
    echo "# round $r/$rounds (listing)" >&2
    before="$(rss_kib ours)"
    for w in "one 1" "eight 8"; do
      set -- $w
      reset_hwm ours; mark_base ours
      timeout 300 "${load[@]}" python3 "$listing_clients" read "${port[ours]}" /dav/big100k/ "$2" >"$work/client.out" ||
        { echo "# listing $1: $(tr '\n' ' ' <"$work/client.out")" >&2; continue; }
      record "listing_100k_$1.hwm_growth" ours "$r" "$(mib "$(hwm_growth_kib ours)")" MiB lower
      record "listing_100k_$1.first_byte" ours "$r" "$(client_value first_byte_ms)" ms lower
      record "listing_100k_$1.seconds" ours "$r" "$(client_value seconds)" s lower
    done
    reset_hwm ours; mark_base ours
    timeout 300 "${load[@]}" python3 "$listing_clients" stalled "${port[ours]}" /dav/big100k/ 20 3 >"$work/client.out" ||
      echo "# listing stalled: $(tr '\n' ' ' <"$work/client.out")" >&2
    record listing_100k_stalled20.hwm_growth ours "$r" "$(mib "$(hwm_growth_kib ours)")" MiB lower
    sleep 5
    record listing_100k.rss_after_5s ours "$r" "$(mib $(( $(rss_kib ours) - before )))" MiB lower
  done
  stop_servers
  servers=("${servers_saved[@]}")
  rm -rf "$work/ours/dav/big100k"
fi

# Start-up: exec to "Listening on", and the first request of the bundle.
mkdir -p "$work/startup"
for r in $(seq 1 "$rounds"); do
  wanted startup || break
  timeout 120 taskset -c "$srv_cpus" "$client" startup "$startups" "$ours_bin" -c "$work/startup" --dav-guest >"$work/client.out" ||
    { echo "# start-up timing failed" >&2; break; }
  record startup.listening ours "$r" "$(client_value listening_ms)" ms lower
  record startup.first_bundle ours "$r" "$(client_value first_bundle_ms)" ms lower
done

took[ours_only]=$(( $(date +%s) - t_phase ))

# --- Report ---------------------------------------------------------------------------
echo "== tarn_editor_admin vs nginx $(nginx -v 2>&1 | sed 's/.*nginx\///') and lighttpd $(lighttpd -v | sed -n 's/^lighttpd\/\([^ ]*\).*/\1/p')"
echo "== servers on CPUs $srv_cpus, load on $load_cpus; $rounds rounds of ${duration}s; noise $([ "$noise" = 1 ] && echo on || echo off)"
echo "== took $(( $(date +%s) - t_start )) s in all: $srv_n CPUs ${took[cpus]} s, one CPU ${took[1cpu]:-0} s, ours alone (stall, listing, start-up) ${took[ours_only]} s"
awk -F'\t' -f "$bench_dir/report.awk" "$bench_dir/targets.tsv" "$results"
