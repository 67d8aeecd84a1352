# litmus' suites against the executable: every test runs, and the only failures are
# the ones that need enforced locks or stored dead properties, which this server
# by design does not have.
source "$(dirname "$0")/lib.sh"
command -v litmus >/dev/null || { fail "litmus is not installed"; finish; }

d="$WORK/srv"
mkdir -p "$d/c" "$WORK/run"
start_server "$d" -- -c "$d/c"

# Expected failures, suite:number, each with its reason.
declare -A expected=(
    [props:6]="propset: dead properties are not stored"
    [props:26]="propmanyns: dead properties are not stored"
    [props:27]="propget: dead properties are not stored"
    [locks:9]="notowner_modify: locks are not enforced"
    [locks:12]="notowner_modify: locks are not enforced"
    [locks:24]="notowner_modify: locks are not enforced"
    [locks:28]="notowner_modify: locks are not enforced"
    [locks:34]="notowner_modify: locks are not enforced"
    [locks:10]="notowner_lock: locks are not enforced"
    [locks:13]="notowner_lock: locks are not enforced"
    [locks:25]="notowner_lock: locks are not enforced"
    [locks:29]="notowner_lock: locks are not enforced"
    [locks:11]="owner_modify: PROPPATCH of a dead property"
    [locks:26]="owner_modify: PROPPATCH of a dead property"
    [locks:33]="owner_modify: PROPPATCH of a dead property"
    [locks:14]="copy: follows from 12"
    [locks:18]="cond_put_corrupt_token: lock tokens are not checked"
)

total=0
failed=()
for suite in basic copymove props locks http; do
    # litmus writes debug files into the current folder.
    out=$(cd "$WORK/run" && TESTS=$suite timeout 300 litmus -k http://127.0.0.1:8080/dav/ admin vorbu 2>&1 | tr '\r' '\n')
    run=$(sed -n "s/.*summary for \`$suite': of \([0-9]*\) tests run.*/\1/p" <<<"$out")
    skipped=$(sed -n 's/^-> \([0-9]*\) tests\? w[ae]re\? skipped.*/\1/p' <<<"$out")
    [[ -n "$run" ]] || fail "$suite did not run: $out"
    total=$((total + ${run:-0} + ${skipped:-0}))
    while read -r n; do failed+=("$suite:$n"); done < <(sed -n 's/^ *\([0-9]*\)\. [a-z_]*\.* *FAIL.*/\1/p' <<<"$out" | sort -un)
    # The unmapped LOCK is answered 201, so litmus has no warning for it.
    if [[ $suite == locks ]] && grep -A1 'unmapped_lock' <<<"$out" | grep -q 'WARNING'; then fail "unmapped_lock warned"; fi
    echo "$suite: ${run:-0} run, ${skipped:-0} skipped"
done

expect_eq "tests in all suites" 104 "$total"
for f in "${failed[@]}"; do
    [[ -n "${expected[$f]:-}" ]] || fail "unexpected litmus failure $f"
done
for k in "${!expected[@]}"; do
    printf '%s\n' "${failed[@]}" | grep -qx "$k" || echo "note: $k (${expected[$k]}) now passes"
done
echo "failures: ${#failed[@]} (expected ${#expected[@]})"
stop_server "$SERVER_PID"
finish
