# The executable serves its embedded icon, and a connection that sends nothing
# leaves no trace.
source "$(dirname "$0")/lib.sh"

d="$WORK/srv"
mkdir -p "$d/c"
start_server "$d" -- -c "$d/c"
code=$(curl -s -o "$WORK/icon" -D "$WORK/headers" -w '%{http_code} %{content_type}' --max-time 10 \
    http://127.0.0.1:8080/favicon.svg)
expect_eq "status and type" "200 image/svg+xml" "$code"
expect_contains "icon" "$(cat "$WORK/icon")" 'viewBox="0 0 64 64"'
headers=$(tr -d '\r' <"$WORK/headers")
expect_contains "cross-origin header" "$headers" "Access-Control-Allow-Origin: *"
expect_contains "frame header" "$headers" "X-Frame-Options: ALLOWALL"

# Open a connection and close it without a request: nothing is printed.
before_out=$(cat "$d/out")
exec 3<>/dev/tcp/127.0.0.1/8080 && exec 3>&-
code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 http://127.0.0.1:8080/favicon.svg)
expect_eq "still serving" 200 "$code"
expect_eq "stdout unchanged" "$before_out" "$(cat "$d/out")"
expect_eq "stderr empty" "" "$(cat "$d/err")"
stop_server "$SERVER_PID"

finish
