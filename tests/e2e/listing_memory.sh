# A PROPFIND listing of 100,000 entries goes out as it is produced: the server's
# peak resident memory grows by a bounded amount for one such listing, eight at
# once and twenty clients that never read, and comes back near its idle figure
# once they are gone; the first byte of the answer comes soon.
source "$(dirname "$0")/lib.sh"
clients="$(dirname "$0")/listing_clients.py"
command -v python3 >/dev/null || { fail "python3 is not installed"; finish; }

d="$WORK/srv"
mkdir -p "$d/c/big"
(cd "$d/c/big" && seq -f "entry-%06g.txt" 1 100000 | xargs touch)
start_server "$d" -- -c "$d/c" --dav-guest

# A sanitizer's run time keeps freed memory in quarantine: there the figures are
# printed and the answers checked, but the memory bounds are not judged.
judge=1
if grep -qa -e __asan_init -e __tsan_init "$BIN"; then
    judge=0
    echo "sanitizer build: memory figures are not judged"
fi

rss() { awk '/^VmRSS/ {print $2}' "/proc/$SERVER_PID/status"; }
hwm() { awk '/^VmHWM/ {print $2}' "/proc/$SERVER_PID/status"; }
# The peak is measured from here: the kernel resets VmHWM to the current figure.
reset_peak() { echo 5 >"/proc/$SERVER_PID/clear_refs"; }
mib() { echo $(( ($1 + 1023) / 1024 )); }

# Warm up every code path once with a small listing, then take the idle figure.
mkdir -p "$d/c/small" && touch "$d/c/small/a" "$d/c/small/b"
python3 "$clients" read 8080 /dav/small/ 1 >/dev/null || fail "small listing"
idle=$(rss)

# check NAME LIMIT_MIB COMMAND...: runs the clients and checks the peak growth.
check() {
    local name=$1 limit=$2
    shift 2
    reset_peak
    local base out
    base=$(rss)
    out=$("$@") || fail "$name: $out"
    local growth
    growth=$(mib $(( $(hwm) - base )))
    echo "$name: peak +${growth} MiB (limit ${limit}); $(tr '\n' ' ' <<<"$out")"
    (( judge == 0 || growth < limit )) || fail "$name: peak resident memory grew by ${growth} MiB"
    LAST_OUT=$out
}

check "one listing" 32 python3 "$clients" read 8080 /dav/big/ 1
expect_contains "one listing: every entry" "$LAST_OUT" "responses 100001"
first=$(awk '$1 == "first_byte_ms" {print int($2)}' <<<"$LAST_OUT")
# Generous: the bench records the figure (the aim is 50 ms).
(( judge == 0 || ${first:-9999} < 1000 )) || fail "first byte after ${first} ms"
check "eight at once" 64 python3 "$clients" read 8080 /dav/big/ 8
check "twenty that never read" 64 python3 "$clients" stalled 8080 /dav/big/ 20 3

# Five seconds after the last client went, resident memory is near its idle figure.
sleep 5
after=$(rss)
echo "resident: idle $(mib "$idle") MiB, 5 s after $(mib "$after") MiB"
(( judge == 0 || after - idle < 16 * 1024 )) || fail "resident memory stayed $(mib $((after - idle))) MiB above idle"

# The server still serves.
expect_eq "served afterwards" 200 "$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:8080/favicon.svg)"
stop_server "$SERVER_PID"
finish
