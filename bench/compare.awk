# Two outputs of bench/run.sh side by side: awk -f bench/compare.awk RUN1 RUN2
# Per row with a ratio: each run's median ratio, its min-max, the noise band and the
# verdict, then how far the medians are apart (absolute, and relative to their mean)
# and whether the verdicts agree; last, the largest difference of all rows.
FNR == 1 { run++ }
$1 ~ /\.noise$/ { m = $1; sub(/\.noise$/, "", m); band[run, m] = $NF; next }
$1 ~ /\.ratio$/ {
  m = $1; sub(/\.ratio$/, "", m)
  if (!(m in seen)) { seen[m] = 1; order[++n] = m }
  q[run, m] = $2; mm[run, m] = $5 "-" $7; sub(/\)$/, "", mm[run, m])
  v = $0; if (sub(/.*: /, "", v)) verdict[run, m] = v; else verdict[run, m] = "-"
}
END {
  printf "%-38s %6s %-11s %-9s %-7s | %6s %-11s %-9s %-7s | %5s %5s %s\n", "row", "run 1", "min-max", "noise", "verdict",
    "run 2", "min-max", "noise", "verdict", "diff", "rel", "verdicts"
  for (i = 1; i <= n; i++) {
    m = order[i]
    if (!((1, m) in q) || !((2, m) in q)) continue
    d = q[1, m] - q[2, m]; if (d < 0) d = -d
    rel = d / ((q[1, m] + q[2, m]) / 2)
    same = verdict[1, m] == verdict[2, m] ? "same" : "differ"
    printf "%-38s %6.2f %-11s %-9s %-7s | %6.2f %-11s %-9s %-7s | %5.2f %4.0f%% %s\n", m, q[1, m], mm[1, m], band[1, m],
      verdict[1, m], q[2, m], mm[2, m], band[2, m], verdict[2, m], d, rel * 100, same
    if (verdict[1, m] != "-" && rel > worst) { worst = rel; worst_m = m }
  }
  if (worst_m != "") printf "largest relative difference of a row with a target: %s, %.0f%%\n", worst_m, worst * 100
}
