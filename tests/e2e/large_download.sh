# A 1 GiB download through WebDAV arrives byte for byte while the server's peak
# resident memory grows by less than 64 MiB: the body is streamed, not buffered.
source "$(dirname "$0")/lib.sh"

d="$WORK/srv"
mkdir -p "$d/c"
start_server "$d" -- -c "$d/c" --dav-guest

# 1 GiB: a sparse file with random blocks spread through it.
f="$d/c/big.bin"
truncate -s 1G "$f"
for off in 0 100 300 700 1000 1023; do
    head -c 1048576 /dev/urandom | dd of="$f" bs=1M seek="$off" conv=notrunc status=none
done

hwm() { awk '/^VmHWM/ {print $2}' "/proc/$SERVER_PID/status"; }
# Warm up every code path once with a small file, then measure.
echo small >"$d/c/small.txt"
curl -s -o /dev/null http://127.0.0.1:8080/dav/small.txt
before=$(hwm)
curl -s --max-time 120 -o "$WORK/got.bin" -w '%{http_code}' http://127.0.0.1:8080/dav/big.bin >"$WORK/code"
after=$(hwm)
expect_eq "status" 200 "$(cat "$WORK/code")"
cmp -s "$f" "$WORK/got.bin" || fail "the download differs from the file"
growth=$(( (after - before) / 1024 ))
echo "peak resident memory: ${before} kB before, ${after} kB after (growth ${growth} MiB)"
(( growth < 64 )) || fail "peak resident memory grew by ${growth} MiB"

# A range in the middle is served from the same file.
curl -s -r 1073741000-1073741823 -o "$WORK/tail.bin" http://127.0.0.1:8080/dav/big.bin
cmp -s <(tail -c 824 "$f") "$WORK/tail.bin" || fail "range at the end differs"
rm -f "$WORK/got.bin"
stop_server "$SERVER_PID"
finish
