# The socket folder and the stale entry at socket_path at start-up.
source "$(dirname "$0")/lib.sh"

# A stale regular file is deleted and start-up goes on.
d="$WORK/stale"
mkdir -p "$d/home/tarn/var/sockets" "$d/c"
echo stale >"$d/home/$SOCK_REL"
start_server "$d" -- -c "$d/c"
expect_contains "stale file: listening" "$(cat "$d/out")" "Listening on http://127.0.0.1:8080"
[[ -e "$d/home/$SOCK_REL" || -L "$d/home/$SOCK_REL" ]] && fail "stale file not deleted"
stop_server "$SERVER_PID"

# The folder is created with its missing ancestors, and nothing is put in it.
d="$WORK/fresh"
mkdir -p "$d/c"
start_server "$d" -- -c "$d/c"
[[ -d "$d/home/tarn/var/sockets" ]] || fail "socket folder not created"
expect_eq "socket folder empty" "" "$(ls -A "$d/home/tarn/var/sockets")"
stop_server "$SERVER_PID"

# A symbolic link to an existing file: the link goes, the target stays.
d="$WORK/link"
mkdir -p "$d/home/tarn/var/sockets" "$d/c"
echo target >"$d/target"
ln -s "$d/target" "$d/home/$SOCK_REL"
start_server "$d" -- -c "$d/c"
expect_contains "link to file: listening" "$(cat "$d/out")" "Listening on http://127.0.0.1:8080"
[[ -L "$d/home/$SOCK_REL" ]] && fail "link to a file not deleted"
expect_eq "link target kept" target "$(cat "$d/target")"
stop_server "$SERVER_PID"

# A dangling symbolic link is left alone.
d="$WORK/dangling"
mkdir -p "$d/home/tarn/var/sockets" "$d/c"
ln -s "$d/nowhere" "$d/home/$SOCK_REL"
start_server "$d" -- -c "$d/c"
expect_contains "dangling link: listening" "$(cat "$d/out")" "Listening on http://127.0.0.1:8080"
[[ -L "$d/home/$SOCK_REL" ]] || fail "dangling link removed"
stop_server "$SERVER_PID"

# Fatal before the banner: status 1, nothing on stdout, one "Error: " line.
fatal_case() {
    local name=$1 d=$2
    shift 2
    mkdir -p "$d/c"
    (cd "$d" && HOME="$d/home" timeout 10 "$BIN" -c "$d/c" >"$d/out" 2>"$d/err")
    expect_eq "$name: status" 1 "$?"
    expect_eq "$name: stdout" "" "$(cat "$d/out")"
    expect_eq "$name: one stderr line" 1 "$(wc -l <"$d/err")"
    [[ "$(cat "$d/err")" == "Error: "* ]] || fail "$name: stderr [$(cat "$d/err")]"
}

# A directory at socket_path cannot be deleted.
d="$WORK/dir"
mkdir -p "$d/home/$SOCK_REL"
fatal_case "directory at socket_path" "$d"
[[ -d "$d/home/$SOCK_REL" ]] || fail "directory at socket_path removed"

# A regular file where the socket folder should be.
d="$WORK/blocked"
mkdir -p "$d/home/tarn/var"
echo x >"$d/home/tarn/var/sockets"
fatal_case "file in the way of the folder" "$d"

finish
