-- wrk script: PROPFIND Depth 0 (allprop) on the URL given to wrk, with the Basic
-- credentials from the environment variable BENCH_AUTH.
wrk.method = "PROPFIND"
wrk.headers["Depth"] = "0"
wrk.headers["Content-Type"] = "application/xml"
wrk.headers["Authorization"] = os.getenv("BENCH_AUTH")
wrk.body = '<?xml version="1.0" encoding="utf-8"?><D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>'
