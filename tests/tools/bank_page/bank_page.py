#!/usr/bin/env python3
"""A bank's page for the browser tests, served over plain HTTP on loopback.

bank_page.py PORT_FILE: binds 127.0.0.1 on a free port, writes the port to
PORT_FILE and serves until killed.

GET /?port=P&pathid=ID: a page that, as a bank's page does, posts simple
form requests (URLSearchParams, field "Parameter" holding the base64 JSON)
to https://localhost:P/: an Echo that opens a session through the path
table, then get_lastError through the session's adapter, a release, and
an Echo with a custom header (so the browser sends a preflight first). It writes one line
per step into <pre id="out">, which the test reads from the dumped DOM.
"""
import http.server
import sys

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>bank</title></head>
<body><pre id="out">pending</pre>
<script>
const q = new URLSearchParams(location.search);
const base = "https://localhost:" + q.get("port") + "/";
async function call(request, headers) {
  const body = new URLSearchParams({Parameter: btoa(JSON.stringify(request))});
  const answer = await fetch(base, {method: "POST", body: body, headers: headers || {}});
  const doc = await answer.json();
  const out = {};
  for (const k in doc) out[k] = atob(doc[k]);
  return out;
}
(async () => {
  const lines = [];
  try {
    const echo = await call({FunctionName: "Echo", PathID: q.get("pathid"), minServerVersion: "1.0.0.0"});
    lines.push("echo result=" + echo.result);
    lines.push("session=" + echo.SessionID);
    const c = await call({FunctionName: "get_lastError", SessionId: echo.SessionID});
    lines.push("call result=" + c.result);
    const r = await call({FunctionName: "LumacrestRelease", SessionId: echo.SessionID});
    lines.push("release keys=" + Object.keys(r).length);
    // A custom header makes the browser send a preflight first.
    const p = await call({FunctionName: "Echo", PathID: q.get("pathid"), minServerVersion: "1.0.0.0"},
                         {"X-Brix-Test": "1"});
    lines.push("preflighted echo result=" + p.result);
  } catch (e) {
    lines.push("error " + e);
  }
  document.getElementById("out").textContent = lines.join("\\n") + "\\ndone";
})();
</script></body></html>
"""


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = PAGE.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    with open(sys.argv[1], "w") as f:
        f.write(str(server.server_address[1]))
    server.serve_forever()


if __name__ == "__main__":
    main()
