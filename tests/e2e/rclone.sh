# rclone's WebDAV remote against the executable: a nested tree of small and 10 MB
# files (with names that need escaping) goes up, is listed and checked, and comes
# back byte for byte.
source "$(dirname "$0")/lib.sh"
command -v rclone >/dev/null || { fail "rclone is not installed"; finish; }

d="$WORK/srv"
mkdir -p "$d/c"
start_server "$d" -- -c "$d/c"

src="$WORK/src"
mkdir -p "$src/notes/deep/er" "$src/space dir" "$src/gr$(printf '\xc3\xbc')n"
for i in 1 2 3 4 5; do echo "note $i" >"$src/notes/n$i.md"; done
printf 'a%%b' >"$src/notes/100%.txt"
echo hash >"$src/space dir/a#b?c+d.txt"
echo umlaut >"$src/gr$(printf '\xc3\xbc')n/$(printf '\xc3\xa9t\xc3\xa9').txt"
head -c 10485760 /dev/urandom >"$src/notes/deep/er/big1.bin"
head -c 10485761 /dev/urandom >"$src/big2.bin"
: >"$src/empty.txt"

export RCLONE_CONFIG_DAV_TYPE=webdav
export RCLONE_CONFIG_DAV_URL=http://127.0.0.1:8080/dav/
export RCLONE_CONFIG_DAV_VENDOR=other
export RCLONE_CONFIG_DAV_USER=admin
RCLONE_CONFIG_DAV_PASS=$(rclone obscure vorbu)
export RCLONE_CONFIG_DAV_PASS
export RCLONE_CONFIG=/dev/null
rc() { timeout 120 rclone --retries 1 --low-level-retries 1 "$@"; }

rc copy "$src" dav:up 2>"$WORK/copy.err" || fail "rclone copy: $(cat "$WORK/copy.err")"
listing=$(rc ls dav:up 2>&1) || fail "rclone ls: $listing"
expect_contains "listing shows the big file" "$listing" "10485761 big2.bin"
expect_contains "listing shows the nested file" "$listing" "10485760 notes/deep/er/big1.bin"
expect_contains "listing shows the escaped name" "$listing" "space dir/a#b?c+d.txt"
rc check "$src" dav:up 2>"$WORK/check.err" || fail "rclone check: $(cat "$WORK/check.err")"
diff -r "$src" "$d/c/up" >/dev/null || fail "the content directory differs from the source"

# Change the tree on the server side, then sync it back down.
rm "$d/c/up/notes/n1.md"
echo changed >"$d/c/up/notes/n2.md"
rc sync dav:up "$WORK/back" 2>"$WORK/sync.err" || fail "rclone sync: $(cat "$WORK/sync.err")"
diff -r "$d/c/up" "$WORK/back" >/dev/null || fail "the synced copy differs from the server"
[[ ! -e "$WORK/back/notes/n1.md" ]] || fail "sync kept a deleted file"

# Moving and deleting through rclone.
rc moveto "dav:up/space dir/a#b?c+d.txt" "dav:up/moved %.txt" 2>"$WORK/move.err" || fail "rclone moveto: $(cat "$WORK/move.err")"
[[ -f "$d/c/up/moved %.txt" && ! -e "$d/c/up/space dir/a#b?c+d.txt" ]] || fail "move did not land"
rc purge dav:up/notes 2>"$WORK/purge.err" || fail "rclone purge: $(cat "$WORK/purge.err")"
[[ ! -e "$d/c/up/notes" ]] || fail "purge left the folder"
[[ -z "$(find "$d/c" -name '.tarn-upload-*')" ]] || fail "temporary upload files left behind"

stop_server "$SERVER_PID"
finish
