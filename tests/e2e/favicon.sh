# The executable serves its embedded icon.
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
stop_server "$SERVER_PID"

finish
