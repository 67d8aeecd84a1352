# With 127.0.0.1:8080 taken, start-up prints the banner, then fails with status 1.
source "$(dirname "$0")/lib.sh"

d="$WORK/first"
mkdir -p "$d/c"
start_server "$d" -- -c "$d/c"
expect_contains "first server listening" "$(cat "$d/out")" "Listening on http://127.0.0.1:8080"

d2="$WORK/second"
mkdir -p "$d2/c" "$d2/home"
(cd "$d2" && HOME="$d2/home" timeout 10 "$BIN" -c "$d2/c" >"$d2/out" 2>"$d2/err")
expect_eq "status" 1 "$?"
expected_output "$d2/home/$SOCK_REL" "$d2/c" $'  Username: admin\n  Password: ********\n' | head -n 21 >"$WORK/expected"
cmp -s "$WORK/expected" "$d2/out" || { fail "banner without listening lines"; diff "$WORK/expected" "$d2/out" >&2; }
expect_eq "one stderr line" 1 "$(wc -l <"$d2/err")"
err=$(cat "$d2/err")
[[ "$err" == "Error: "* ]] || fail "stderr [$err]"
expect_contains "diagnostic names the error" "$err" "Address already in use"
expect_contains "diagnostic gives the code" "$err" "98"

finish
