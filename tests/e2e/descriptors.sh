# Running out of descriptors with sixteen event loops: right after start the
# descriptor limit is lowered to what is in use plus 16, then 48 connections are
# opened. The process stays up, does not spin while it cannot accept (the accept
# loop waits a second between tries), and serves again once the connections close.
source "$(dirname "$0")/lib.sh"
SIXTEEN_CPUS=${2:?usage: $0 PATH_TO_EXECUTABLE PATH_TO_SIXTEEN_CPUS_LIBRARY}
CLIENT="$(dirname "$0")/../faults/faults_client.py"

# UBSan's type check tests memory through a pipe, which it cannot open when the
# process has no descriptor left: see faults_connections.sh.
if grep -qa __ubsan_vptr_type_cache "$BIN"; then
    echo "SKIP descriptor exhaustion: the executable carries UBSan's type check, which needs free descriptors"
    finish
fi

# CPU time (user + system) of a process, in clock ticks.
cpu_ticks() {
    local stat
    stat=$(cat "/proc/$1/stat") || return 1
    stat=${stat##*) }   # the fields after the command name
    read -r -a f <<<"$stat"
    echo $((f[11] + f[12]))
}

d="$WORK/fds"
mkdir -p "$d/c"
start_server "$d" LD_PRELOAD="$SIXTEEN_CPUS" -- -c "$d/c"
pid=$SERVER_PID
threads=$(ls "/proc/$pid/task" | wc -l)
[[ $threads -ge 17 ]] || fail "expected sixteen event loops, the process has $threads threads"

in_use=$(ls "/proc/$pid/fd" | wc -l)
limit=$((in_use + 16))
prlimit --pid "$pid" --nofile="$limit:$limit" || fail "cannot lower the descriptor limit"
echo "descriptors in use after start: $in_use, limit now $limit, threads $threads"

# Hold 48 connections for 8 seconds; once every descriptor number below the limit
# is taken (an inherited one may sit above it), which a busy machine may take a
# few seconds to reach, measure the CPU used in 2 seconds.
python3 "$CLIENT" hold 48 8 >"$WORK/held" &
holder=$!
for _ in $(seq 40); do
    open_fds=$(ls "/proc/$pid/fd" | awk -v limit="$limit" '$1 < limit' | wc -l)
    [[ $open_fds -eq $limit ]] && break
    sleep 0.1
done
t0=$(cpu_ticks "$pid")
sleep 2
t1=$(cpu_ticks "$pid")
kill -0 "$pid" 2>/dev/null || fail "server ended while out of descriptors"
wait "$holder"
held=$(cat "$WORK/held")
[[ $held -eq 48 ]] || fail "could open only $held connections"
[[ $open_fds -eq $limit ]] || fail "the server held $open_fds descriptors below its limit of $limit"
ticks_per_s=$(getconf CLK_TCK)
used_ms=$(((t1 - t0) * 1000 / ticks_per_s))
echo "held $held connections; $open_fds of $limit descriptor numbers taken; ${used_ms} ms of CPU in 2 s"
[[ $used_ms -lt 800 ]] || fail "used ${used_ms} ms of CPU in 2 s while out of descriptors"

# Served again within a few seconds once the connections are gone.
code=$(status_when_served http://127.0.0.1:8080/favicon.svg)
expect_eq "served again after the connections closed" 200 "$code"
kill -0 "$pid" 2>/dev/null || fail "server ended"
expect_eq "nothing on stderr" "" "$(cat "$d/err")"
stop_server "$pid"

finish
