# The banner and listening lines printed by the real executable.
source "$(dirname "$0")/lib.sh"

cred=$'  Username: admin\n  Password: ********\n'
guest=$'  Auth: Guest access\n'
file_api=$'  GET  /api/files  - File listing\n  *    /api/file   - File read and write\n'

# Defaults: a missing ./content is created and shown as written.
d="$WORK/defaults"
mkdir -p "$d"
start_server "$d"
expect_file "defaults" "$(expected_output "$d/home/$SOCK_REL" ./content "$cred")
" "$d/out"
[[ -d "$d/content" ]] || fail "missing ./content was not created"
stop_server "$SERVER_PID"

# An existing ./content is shown as its canonical path; the password never appears;
# environment variables named like the value names change nothing.
d="$WORK/existing"
mkdir -p "$d/real"
ln -s real "$d/content"
start_server "$d" CONTENT_DIR=/nonexistent DAV_USER=eve DAV_GUEST=true ALLOWED_IPS=10.9.9.9 -- \
    --dav-user bob --dav-pass 'p@ss word'
expect_file "existing content" "$(expected_output "$d/home/$SOCK_REL" "$(realpath "$d/real")" \
    $'  Username: bob\n  Password: ********\n')
" "$d/out"
grep -q 'p@ss' "$d/out" && fail "password printed"
stop_server "$SERVER_PID"

# Guest access replaces the user and password lines.
d="$WORK/guest"
mkdir -p "$d/c"
start_server "$d" -- --dav-guest -c "$d/c"
expect_file "guest" "$(expected_output "$d/home/$SOCK_REL" "$d/c" "$guest")
" "$d/out"
stop_server "$SERVER_PID"

# The file API adds its two rows to the API block.
d="$WORK/fileapi"
mkdir -p "$d/c"
start_server "$d" -- --file-api -c "$d/c"
expect_file "file api" "$(expected_output "$d/home/$SOCK_REL" "$d/c" "$cred" "$file_api")
" "$d/out"
stop_server "$SERVER_PID"

finish
