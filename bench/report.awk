# The report of bench/run.sh: awk -F'\t' -f report.awk targets.tsv results.tsv
#
# results.tsv: metric server round value unit better (higher|lower|info).
# Per metric and server: the median over rounds with its min and max. Per metric with
# a peer: the ratio ours / the best peer (the peer with the best median; nginx-copy
# never counts) taken round by round, its median, min and max; with nginx-copy, the
# noise band of the metric; then the verdict against the target.
#
# The noise band: nginx-copy is the same server as nginx, so either one's figure over
# the other's, round by round, is how far two equal servers drift apart in this run.
# With h the largest such drift of the rounds (max of q and 1/q over the rounds' q =
# nginx-copy / nginx), the band is 1/h .. h. A ratio r against a target T:
#   ">= T": met     when median(r) >= T * h and min(r) >= T / h
#           NOT MET when median(r) <  T / h
#           tie     otherwise (the median inside the band around T, or a round below it)
#   "<= T": the same mirrored: met when median(r) <= T / h and max(r) <= T * h,
#           NOT MET when median(r) > T * h, tie otherwise.
# Without nginx-copy (--no-noise) h is 1: met or NOT MET on the median alone.
function median(list,   n, a, i, j, t) {
  n = split(list, a, " ")
  for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] + 0 > t + 0; j--) a[j + 1] = a[j]; a[j + 1] = t }
  return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
function fmt(v) { return (v >= 100 || v == int(v)) ? sprintf("%.0f", v) : sprintf("%.3g", v) }
# Per-round ratios of server a over server b for metric m into rq_list, rq_lo, rq_hi.
function round_ratios(m, a, b,   nr, rr, j, r, q) {
  nr = split(rl[m], rr, " "); rq_list = ""; rq_lo = ""; rq_hi = ""
  for (j = 1; j <= nr; j++) {
    r = rr[j]
    if (((m, a, r) in val) && ((m, b, r) in val) && val[m, b, r] + 0 > 0) {
      q = val[m, a, r] / val[m, b, r]; rq_list = rq_list " " q
      if (rq_lo == "" || q < rq_lo) rq_lo = q
      if (rq_hi == "" || q > rq_hi) rq_hi = q
    }
  }
  return rq_list != ""
}
function target_of(m,   k) {
  if (m in tkind) return m
  k = m; sub(/_1cpu\./, ".", k)
  return (k in tkind) ? k : ""
}
FNR == NR { if ($1 !~ /^#/ && NF >= 4) { tkind[$1] = $2; top[$1] = $3; tval[$1] = $4 }; next }
{
  m = $1; s = $2; r = $3
  if (!(m in seen)) { seen[m] = 1; order[++nm] = m }
  if (!((m, s) in has)) { has[m, s] = 1; srv[m] = srv[m] " " s }
  vals[m, s] = vals[m, s] " " $4; val[m, s, r] = $4; unit[m] = $5; better[m] = $6
  if (!((m, r) in rseen)) { rseen[m, r] = 1; rl[m] = rl[m] " " r }
}
END {
  nv = 0
  for (k = 1; k <= nm; k++) {
    m = order[k]; ns = split(srv[m], ss, " ")
    best = ""; bestv = ""
    for (i = 1; i <= ns; i++) {
      s = ss[i]; med = median(vals[m, s])
      n = split(vals[m, s], a, " "); lo = a[1]; hi = a[1]
      for (j = 2; j <= n; j++) { if (a[j] + 0 < lo + 0) lo = a[j]; if (a[j] + 0 > hi + 0) hi = a[j] }
      print m "." s, fmt(med), unit[m], (n > 1 ? "(min " fmt(lo) " max " fmt(hi) ")" : "")
      if (s != "ours" && s != "nginx-copy" && better[m] != "info") {
        if (best == "" || (better[m] == "higher" ? med > bestv : med < bestv)) { best = s; bestv = med }
      }
    }
    h = 1; band = "none"
    if (((m, "nginx-copy") in has) && ((m, "nginx") in has) && better[m] != "info" && round_ratios(m, "nginx-copy", "nginx")) {
      h = rq_hi
      if (rq_lo <= 0) h = 99; else if (1 / rq_lo > h) h = 1 / rq_lo
      if (h < 1) h = 1
      band = sprintf("%.2f-%.2f", 1 / h, h)
      print m ".noise " sprintf("%.2f", median(rq_list)) " nginx-copy/nginx (min " sprintf("%.2f", rq_lo) " max " sprintf("%.2f", rq_hi) ") band " band
    }
    t = target_of(m)
    if (best != "" && ((m, "ours") in has) && round_ratios(m, "ours", best)) {
      q = median(rq_list)
      line = m ".ratio " sprintf("%.2f", q) " ours/" best " (min " sprintf("%.2f", rq_lo) " max " sprintf("%.2f", rq_hi) ")"
      if (t != "" && tkind[t] == "ratio") {
        T = tval[t] + 0
        if (top[t] == ">=") verdict = (q >= T * h && rq_lo >= T / h) ? "met" : (q < T / h ? "NOT MET" : "tie")
        else verdict = (q <= T / h && rq_hi <= T * h) ? "met" : (q > T * h ? "NOT MET" : "tie")
        line = line " target " top[t] " " tval[t] ": " verdict
        nv++
        vrow[nv] = sprintf("%-38s %6.2f  %5.2f-%-5.2f  %-9s  %-8s %-7s %s", m, q, rq_lo, rq_hi, band, top[t] " " tval[t], verdict, best)
      }
      print line
    }
    if (t != "" && tkind[t] == "abs" && ((m, "ours") in has)) {
      q = median(vals[m, "ours"])
      ok = (top[t] == "<" ? q < tval[t] : (top[t] == "<=" ? q <= tval[t] : q >= tval[t]))
      print m ".target ours " fmt(q) " " unit[m] " " top[t] " " tval[t] ": " (ok ? "met" : "NOT MET")
      nv++
      vrow[nv] = sprintf("%-38s %6s  %-11s  %-9s  %-8s %-7s %s", m, fmt(q), "", "", top[t] " " tval[t], ok ? "met" : "NOT MET", unit[m] ", ours")
    }
  }
  if (nv > 0) {
    print ""
    print "== verdicts (ratio = ours / best peer: median of the rounds, then min-max; noise = the band of nginx-copy / nginx)"
    printf "%-38s %6s  %-11s  %-9s  %-8s %-7s %s\n", "row", "ratio", "min-max", "noise", "target", "verdict", "best peer"
    for (i = 1; i <= nv; i++) print vrow[i]
  }
}
