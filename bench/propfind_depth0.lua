-- wrk script: PROPFIND Depth 0 on the URL given to wrk, with the Basic credentials
-- from the environment variable BENCH_AUTH. BENCH_BODY=none sends no body at all
-- (RFC 4918 §9.1: the server answers as for allprop); anything else, or unset, an
-- allprop body.
wrk.method = "PROPFIND"
wrk.headers["Depth"] = "0"
wrk.headers["Authorization"] = os.getenv("BENCH_AUTH")
if os.getenv("BENCH_BODY") ~= "none" then
  wrk.headers["Content-Type"] = "application/xml"
  wrk.body = '<?xml version="1.0" encoding="utf-8"?><D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>'
end
