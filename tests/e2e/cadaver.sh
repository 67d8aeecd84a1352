# cadaver against the executable: mkcol, put, get, ls, copy, move, lock, unlock, rm.
source "$(dirname "$0")/lib.sh"
command -v cadaver >/dev/null || { fail "cadaver is not installed"; finish; }

d="$WORK/srv"
mkdir -p "$d/c" "$WORK/home"
start_server "$d" -- -c "$d/c"

# cadaver takes its credentials from ~/.netrc.
printf 'machine 127.0.0.1\nlogin admin\npassword vorbu\n' >"$WORK/home/.netrc"
chmod 600 "$WORK/home/.netrc"
printf 'local text\n' >"$WORK/local.txt"

out=$(cd "$WORK" && printf '%s\n' "mkcol dir" "put local.txt dir/a.txt" "ls dir" "get dir/a.txt got.txt" \
    "copy dir/a.txt dir/b.txt" "move dir/b.txt dir/c.txt" "lock dir/a.txt" "unlock dir/a.txt" \
    "ls dir" "rm dir/c.txt" "ls dir" "quit" |
    HOME="$WORK/home" timeout 60 cadaver -t http://127.0.0.1:8080/dav/ 2>&1)

for step in "Creating \`dir': succeeded." "Uploading local.txt to \`/dav/dir/a.txt':" \
    "Downloading \`/dav/dir/a.txt' to got.txt:" "Copying \`/dav/dir/a.txt' to \`/dav/dir/b.txt':  succeeded." \
    "Moving \`/dav/dir/b.txt' to \`/dav/dir/c.txt':  succeeded." "Locking \`dir/a.txt': succeeded." \
    "Unlocking \`dir/a.txt': succeeded." "Deleting \`dir/c.txt': succeeded."; do
    expect_contains "cadaver step" "$out" "$step"
done
[[ "$out" != *failed* ]] || fail "a cadaver step failed: $out"
expect_file "downloaded copy" "local text
" "$WORK/got.txt"
expect_file "uploaded file" "local text
" "$d/c/dir/a.txt"
[[ -e "$d/c/dir/c.txt" ]] && fail "rm left dir/c.txt"
[[ -e "$d/c/dir/b.txt" ]] && fail "move left dir/b.txt"
expect_eq "mode of the new directory" 700 "$(stat -c %a "$d/c/dir")"
expect_eq "mode of the new file" 600 "$(stat -c %a "$d/c/dir/a.txt")"
# The listing before rm shows both files.
expect_contains "listing" "$out" "c.txt"

stop_server "$SERVER_PID"
finish
