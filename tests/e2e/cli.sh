# The command line of the real executable: help, error reports and statuses,
# and that a rejected command line starts nothing.
source "$(dirname "$0")/lib.sh"

cd "$WORK"
export HOME="$WORK/home"
mkdir -p "$HOME"
name=$(basename "$BIN")

for flag in -h --help; do
    run_cmd "$WORK/out" "$WORK/err" -- "$BIN" "$flag"
    expect_eq "$flag status" 0 "$STATUS"
    expect_eq "$flag stderr" "" "$(cat "$WORK/err")"
    help=$(cat "$WORK/out")
    expect_eq "$flag first line" "Tarn Editor UI — HTTP admin interface with WebDAV and RPC proxy" "$(head -n1 "$WORK/out")"
    expect_contains "$flag usage" "$help" "Usage: $name [OPTIONS]"
    expect_contains "$flag content dir" "$help" "-c, --content-dir <CONTENT_DIR>  Content directory to serve files from [default: ./content]"
    expect_contains "$flag allow" "$help" "-a, --allow <ALLOWED_IPS>        Allowed IP addresses (can specify multiple times). If empty, all IPs allowed"
    expect_contains "$flag user" "$help" "--dav-user <DAV_USER>        WebDAV username [default: admin]"
    expect_contains "$flag guest" "$help" "--dav-guest                  Allow guest access to WebDAV"
    [[ "$help" == *vorbu* ]] && fail "$flag shows the default password"
done

# Rejected command lines: status 2, nothing on stdout, the report on stderr.
cases=(
    "unexpected argument '--port' found|--port 80"
    "unexpected argument 'extra' found|extra"
    "invalid value 'localhost' for '--allow <ALLOWED_IPS>': invalid IP address syntax|-a localhost"
    "invalid value '10.0.0.0/8' for '--allow <ALLOWED_IPS>': invalid IP address syntax|--allow=10.0.0.0/8"
    "invalid value '' for '--allow <ALLOWED_IPS>': invalid IP address syntax|--allow="
    "unexpected value 'true' for '--dav-guest' found; no more were expected|--dav-guest=true"
    "the argument '--dav-guest' cannot be used multiple times|--dav-guest --dav-guest"
    "the argument '--content-dir <CONTENT_DIR>' cannot be used multiple times|-c a -c b"
    "a value is required for '--dav-pass <DAV_PASS>' but none was supplied|--dav-pass"
)
for c in "${cases[@]}"; do
    problem=${c%%|*}
    read -ra words <<<"${c#*|}"
    run_cmd "$WORK/out" "$WORK/err" -- "$BIN" "${words[@]}"
    expect_eq "${words[*]}: status" 2 "$STATUS"
    expect_eq "${words[*]}: stdout" "" "$(cat "$WORK/out")"
    expect_file "${words[*]}: report" "$problem

Usage: $name [OPTIONS]

For more information, try '--help'.
" "$WORK/err"
done

# Neither the help nor an error creates the content directory or the socket folder.
[[ -e "$WORK/content" ]] && fail "content directory created without starting"
[[ -e "$HOME/tarn" ]] && fail "socket folder created without starting"

finish
