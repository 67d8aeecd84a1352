# Running out of file descriptors does not end the server: with a low descriptor
# limit and more connections than it allows, the process stays up, and once the
# connections close new clients are served again (the accept loop retries after a
# second).
source "$(dirname "$0")/lib.sh"
CLIENT="$(dirname "$0")/../faults/faults_client.py"

# UBSan's type check tests memory through a pipe, which it cannot open when the
# process has no descriptor left, and then reports a bad object where there is
# none: under that sanitizer this test cannot tell a fault from the tool's own.
if grep -qa __ubsan_vptr_type_cache "$BIN"; then
    echo "SKIP descriptor exhaustion: the executable carries UBSan's type check, which needs free descriptors"
    finish
fi

d="$WORK/fds"
mkdir -p "$d/c"
printf 'hello' >"$d/c/a.txt"
wrapper="$WORK/low_limit.sh"
printf '#!/bin/bash\nulimit -n 96 || exit 99\nexec "%s" "$@"\n' "$BIN" >"$wrapper"
chmod 755 "$wrapper"
real_bin=$BIN
BIN=$wrapper
start_server "$d" -- -c "$d/c"
BIN=$real_bin

# Hold 300 connections for 4 seconds: far more than 96 descriptors.
python3 "$CLIENT" hold 300 4 >"$WORK/held" &
holder=$!
sleep 2
kill -0 "$SERVER_PID" 2>/dev/null || fail "server ended while out of descriptors"
wait "$holder"
held=$(cat "$WORK/held")
[[ $held -gt 96 ]] || fail "could hold only $held connections"
echo "held $held connections against a limit of 96"

# Served again within a few seconds once the connections are gone.
code=$(status_when_served http://127.0.0.1:8080/dav/a.txt -u admin:vorbu)
expect_eq "served again after the connections closed" 200 "$code"
kill -0 "$SERVER_PID" 2>/dev/null || fail "server ended"
expect_eq "nothing on stderr" "" "$(cat "$d/err")"
stop_server "$SERVER_PID"

finish
