# Faults around the content directory, against the real executable: uploads cut
# off or of the wrong size, a full file system, and entries the server may not
# read or write. Old content stays intact, no temporary file is left behind, and
# the server goes on serving.
source "$(dirname "$0")/lib.sh"
CLIENT="$(dirname "$0")/../faults/faults_client.py"
AUTH=(-u admin:vorbu)

# A mount namespace of our own, when the machine allows one, for the tmpfs below.
if [[ -z ${TARN_FAULTS_NS:-} && $(id -u) -eq 0 ]] && unshare -m true 2>/dev/null; then
    TARN_FAULTS_NS=1 exec unshare -m bash "$0" "$@"
fi

status() { curl -s -o /dev/null -w '%{http_code}' --max-time 20 "${AUTH[@]}" "$@"; }
temp_files() { find "$1" -name '.tarn-upload-*' | wc -l; }
# wait_no_temp DIR: the server removes an aborted upload's file soon after the cut.
wait_no_temp() {
    local i
    for ((i = 0; i < 100; i++)); do
        [[ $(temp_files "$1") -eq 0 ]] && return 0
        sleep 0.05
    done
    return 1
}

# --- cut and mismatched uploads -------------------------------------------------
d="$WORK/cut"
mkdir -p "$d/c"
printf 'old content' >"$d/c/keep.txt"
start_server "$d" -- -c "$d/c"

python3 "$CLIENT" cut-put /dav/keep.txt 1000000 300000
wait_no_temp "$d/c" || fail "cut PUT left a temporary file"
expect_file "cut PUT keeps the old file" "old content" "$d/c/keep.txt"

python3 "$CLIENT" cut-put /dav/fresh.txt 1000 10
wait_no_temp "$d/c" || fail "cut PUT of a new file left a temporary file"
[[ -e "$d/c/fresh.txt" ]] && fail "cut PUT created the file"

# A chunked body shorter than its expected length: 400, nothing replaced.
code=$(printf 'short' | status -X PUT -H 'Transfer-Encoding: chunked' -H 'X-Expected-Entity-Length: 100' \
    --data-binary @- http://127.0.0.1:8080/dav/keep.txt)
expect_eq "expected-length mismatch" 400 "$code"
wait_no_temp "$d/c" || fail "mismatched PUT left a temporary file"
expect_file "mismatched PUT keeps the old file" "old content" "$d/c/keep.txt"

# A client that leaves mid-request, and one that leaves mid-download.
head -c 8000000 /dev/urandom >"$d/c/big.bin"
python3 "$CLIENT" cut-request
got=$(python3 "$CLIENT" cut-download /dav/big.bin 100000)
[[ $got -ge 100000 ]] || fail "download did not start ($got bytes)"
for i in 1 2 3 4 5; do python3 "$CLIENT" cut-download /dav/big.bin 1000 >/dev/null; done
kill -0 "$SERVER_PID" 2>/dev/null || fail "server ended after cut connections"
expect_eq "serving after cut connections" 200 "$(status http://127.0.0.1:8080/dav/keep.txt)"
curl -s --max-time 20 "${AUTH[@]}" -o "$d/big.copy" http://127.0.0.1:8080/dav/big.bin
cmp -s "$d/c/big.bin" "$d/big.copy" || fail "full download after cut ones differs"
stop_server "$SERVER_PID"

# --- full disk --------------------------------------------------------------------
d="$WORK/full"
mkdir -p "$d/c"
if [[ -n ${TARN_FAULTS_NS:-} ]] && mount -t tmpfs -o size=1m tmpfs "$d/c" 2>/dev/null; then
    printf 'old content' >"$d/c/keep.txt"
    start_server "$d" -- -c "$d/c"
    head -c 3000000 /dev/zero >"$WORK/3m"
    expect_eq "replacing a file on a full disk" 507 \
        "$(status -T "$WORK/3m" http://127.0.0.1:8080/dav/keep.txt)"
    expect_eq "creating a file on a full disk" 507 \
        "$(status -T "$WORK/3m" http://127.0.0.1:8080/dav/new.bin)"
    wait_no_temp "$d/c" || fail "full disk left a temporary file"
    expect_file "full disk keeps the old file" "old content" "$d/c/keep.txt"
    [[ -e "$d/c/new.bin" ]] && fail "full disk left a partial new file"
    expect_eq "serving after a full disk" 200 "$(status http://127.0.0.1:8080/dav/keep.txt)"
    # Once there is room again, the same upload goes through.
    head -c 100000 /dev/zero >"$WORK/100k"
    expect_eq "upload once there is room" 201 "$(status -T "$WORK/100k" http://127.0.0.1:8080/dav/new.bin)"
    stop_server "$SERVER_PID"
    umount "$d/c"
else
    echo "SKIP full disk: this machine does not allow mounting a tmpfs here (needs root and unshare -m)"
fi

# --- a server killed during an overwriting upload -------------------------------------
# The upload leaves nothing behind, and a temporary that an older run left (killed
# between naming one and renaming it) goes with its folder.
d="$WORK/kill"
mkdir -p "$d/c/folder"
printf 'old content' >"$d/c/folder/keep.txt"
printf 'stale' >"$d/c/folder/.tarn-upload-0123456789abcdef"
head -c 4000000 /dev/zero >"$WORK/4m"
start_server "$d" -- -c "$d/c"
curl -s -o /dev/null --max-time 20 --limit-rate 1M "${AUTH[@]}" -T "$WORK/4m" \
    http://127.0.0.1:8080/dav/folder/keep.txt &
upload=$!
sleep 1
expect_eq "no named temporary while an upload is under way" 1 "$(temp_files "$d/c/folder")"
kill -KILL "$SERVER_PID"
wait "$SERVER_PID" 2>/dev/null
wait "$upload" 2>/dev/null
expect_file "killed upload keeps the old file" "old content" "$d/c/folder/keep.txt"
start_server "$d" -- -c "$d/c"
expect_eq "temporary names are refused" 403 "$(status http://127.0.0.1:8080/dav/folder/.tarn-upload-0123456789abcdef)"
expect_eq "delete the folder after a killed upload" 204 "$(status -X DELETE http://127.0.0.1:8080/dav/folder/)"
[[ -e "$d/c/folder" ]] && fail "the folder of a killed upload is still there"
# A FIFO in the share: answered at once, and the server goes on serving.
mkfifo "$d/c/pipe"
times='<?xml version="1.0"?><D:propertyupdate xmlns:D="DAV:" xmlns:Z="urn:schemas-microsoft-com:"><D:set><D:prop><Z:Win32LastModifiedTime>Wed, 01 Jan 2020 00:00:00 GMT</Z:Win32LastModifiedTime></D:prop></D:set></D:propertyupdate>'
patches=()
for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16; do
    curl -s -o /dev/null --max-time 2 "${AUTH[@]}" -X PROPPATCH --data-binary "$times" \
        http://127.0.0.1:8080/dav/pipe &
    patches+=($!)
done
expect_eq "GET of a FIFO" 403 "$(curl -s -o /dev/null -w '%{http_code}' --max-time 1 "${AUTH[@]}" http://127.0.0.1:8080/dav/pipe)"
wait "${patches[@]}"
for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16; do
    code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 1 http://127.0.0.1:8080/favicon.svg)
    [[ $code == 200 ]] || { fail "GET /favicon.svg after PROPPATCH on a FIFO: $code"; break; }
done
stop_server "$SERVER_PID"

# --- entries the server may not read or write ---------------------------------------
# Root reads everything, so the server runs as an ordinary user here.
d="$WORK/perm"
mkdir -p "$d/c/locked" "$d/c/open" "$d/home"
printf 'secret' >"$d/c/locked/x.txt"
printf 'hidden' >"$d/c/noread.txt"
printf 'fine' >"$d/c/open/ok.txt"
runas=()
if [[ $(id -u) -eq 0 ]] && command -v setpriv >/dev/null; then
    chown -R 65534:65534 "$d"
    chmod 755 "$WORK"
    runas=(setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all)
fi
if [[ $(id -u) -ne 0 || ${#runas[@]} -gt 0 ]]; then
    chmod 000 "$d/c/locked" "$d/c/noread.txt"
    chmod 555 "$d/c/open"
    wrapper="$WORK/as_user.sh"
    printf '#!/bin/sh\nexec %s "%s" "$@"\n' "${runas[*]}" "$BIN" >"$wrapper"
    chmod 755 "$wrapper"
    real_bin=$BIN
    BIN=$wrapper
    start_server "$d" -- -c "$d/c"
    BIN=$real_bin
    expect_eq "read in an unreadable folder" 403 "$(status http://127.0.0.1:8080/dav/locked/x.txt)"
    expect_eq "list an unreadable folder" 403 "$(status -X PROPFIND -H 'Depth: 1' http://127.0.0.1:8080/dav/locked/)"
    expect_eq "write in an unwritable folder" 403 "$(printf 'x' | status -T - http://127.0.0.1:8080/dav/locked/new.txt)"
    expect_eq "read an unreadable file" 403 "$(status http://127.0.0.1:8080/dav/noread.txt)"
    expect_eq "write in a read-only folder" 403 "$(printf 'x' | status -T - http://127.0.0.1:8080/dav/open/new.txt)"
    expect_eq "delete in a read-only folder" 403 "$(status -X DELETE http://127.0.0.1:8080/dav/open/ok.txt)"
    expect_eq "serving after refusals" 200 "$(status http://127.0.0.1:8080/dav/open/ok.txt)"
    chmod 755 "$d/c/open"
    [[ $(temp_files "$d/c/open") -eq 0 ]] || fail "refused write left a temporary file"
    stop_server "$SERVER_PID"
    chmod 700 "$d/c/locked" "$d/c/noread.txt"
else
    echo "SKIP permissions: running as root without setpriv, which reads everything"
fi

finish
