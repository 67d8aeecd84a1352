# Shared helpers for the tests that run the real executable on 127.0.0.1:8080.
# Each test script is run as: bash TEST.sh PATH_TO_EXECUTABLE
set -u

BIN=${1:?usage: $0 PATH_TO_EXECUTABLE}
WORK=$(realpath "$(mktemp -d "${TMPDIR:-/tmp}/tarn-e2e-XXXXXX")")
SERVER_PIDS=()
FAILURES=0

cleanup() {
    local pid
    for pid in "${SERVER_PIDS[@]}"; do
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    FAILURES=$((FAILURES + 1))
}

# expect_eq NAME EXPECTED ACTUAL
expect_eq() {
    if [[ "$2" != "$3" ]]; then
        fail "$1"
        diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") >&2 || true
    fi
}

# expect_file NAME EXPECTED_TEXT FILE: the file holds exactly the text.
expect_file() {
    if ! cmp -s <(printf '%s' "$2") "$3"; then
        fail "$1"
        diff <(printf '%s' "$2") "$3" >&2 || true
    fi
}

# expect_contains NAME HAYSTACK NEEDLE
expect_contains() {
    [[ "$2" == *"$3"* ]] || fail "$1: missing [$3] in [$2]"
}

# run_cmd OUT ERR -- runs the executable with the rest of the arguments (after
# `--`), waits for it, and leaves its status in $STATUS. Used for runs that end
# by themselves.
run_cmd() {
    local out=$1 err=$2
    shift 3
    timeout 10 "$@" >"$out" 2>"$err"
    STATUS=$?
}

# start_server DIR [ENV=VALUE...] -- [ARGS...]: starts the server in the
# background with HOME=DIR/home and the working directory DIR, output in
# DIR/out and DIR/err, and waits until it has printed its listening lines or
# has exited. Sets SERVER_PID.
start_server() {
    local dir=$1
    shift
    local envs=()
    while [[ $# -gt 0 && "$1" != "--" ]]; do envs+=("$1"); shift; done
    [[ $# -gt 0 ]] && shift
    mkdir -p "$dir/home"
    # A server started before in the same folder left its banner in out: without
    # removing it, the wait below could see that one before this server truncates it.
    rm -f "$dir/out" "$dir/err"
    (cd "$dir" && exec env HOME="$dir/home" "${envs[@]}" "$BIN" "$@" >"$dir/out" 2>"$dir/err") &
    SERVER_PID=$!
    SERVER_PIDS+=("$SERVER_PID")
    local i
    for ((i = 0; i < 200; i++)); do
        grep -q '^RPC Socket path (configured): ' "$dir/out" 2>/dev/null && return 0
        kill -0 "$SERVER_PID" 2>/dev/null || return 0
        sleep 0.05
    done
    fail "server in $dir did not start within 10 s"
}

# stop_server PID
stop_server() {
    kill "$1" 2>/dev/null
    wait "$1" 2>/dev/null
}

# The banner that start-up prints, for the given socket path, content directory
# and WebDAV lines (already ended by newlines), then the listening lines.
expected_output() {
    local sock=$1 content=$2 dav=$3 api_extra=${4:-}
    local rule
    rule=$(printf '=%.0s' {1..50})
    printf '%s\n' "$rule" "Tarn Editor UI" "Version: 0.1.0" "Socket: $sock" "Content directory: $content" "$rule" \
        "Editor UI:" "  /                - File browser" "  /editor          - File browser" \
        "  /edit            - Single file editor" "" "WebDAV:" "  /dav/            - WebDAV endpoint"
    printf '%s' "$dav"
    printf '%s\n' "" "API:" "  POST /rpc        - JSON-RPC proxy" "  WS   /ws/voice   - Voice transcription"
    printf '%s' "$api_extra"
    printf '%s\n' "$rule" "" "Listening on http://127.0.0.1:8080" "RPC Socket path (configured): $sock"
}

# status_when_served URL [CURL_ARGS...]: the status of a GET of URL, retried for up
# to about 10 s until it is 200 (a server that waits a second between accept tries
# needs a moment to come back); prints the last status.
status_when_served() {
    local url=$1 code=000 i
    shift
    for ((i = 0; i < 40; i++)); do
        code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$@" "$url")
        [[ $code == 200 ]] && break
        sleep 0.25
    done
    echo "$code"
}

SOCK_REL=tarn/var/sockets/tarn_editor_admin.sock

finish() {
    if [[ $FAILURES -gt 0 ]]; then
        echo "$FAILURES check(s) failed" >&2
        exit 1
    fi
    echo "all checks passed"
    exit 0
}
