-- wrk script for the control API benchmark: GET /status from the allowed
-- web-app origin, one request per TLS connection; prints one JSON line.
wrk.method = "GET"
wrk.path = "/status"
wrk.headers["Origin"] = "http://localhost:4200"
wrk.headers["Connection"] = "close"

done = function(summary, latency, requests)
  local errors = summary.errors
  local seconds = summary.duration / 1e6
  io.write(string.format(
    '{"requests":%d,"seconds":%.3f,"requestsPerSecond":%.1f,"connectErrors":%d,"readErrors":%d,' ..
    '"writeErrors":%d,"statusErrors":%d,"timeouts":%d,"latencyP50Ms":%.2f,"latencyP99Ms":%.2f}\n',
    summary.requests, seconds, summary.requests / seconds, errors.connect, errors.read, errors.write,
    errors.status, errors.timeout, latency:percentile(50) / 1000, latency:percentile(99) / 1000))
end
