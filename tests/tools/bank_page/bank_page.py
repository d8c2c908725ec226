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

GET /webatm?port=P&reader=R&gentac=G&pcode=C: a transfer page for the WebATM
component: a session, the challenge answered by this server's bank
endpoint, the card in reader R, GenerateTAC with no PIN (the cardholder
types it on the pad), then the TAC and TSN it got.

GET /gpki?port=P&data=D: a signing page for the GPKI component: a session, a
signing call refused before the gate, the challenge answered by the bank
endpoint, the token's certificates and serial number, then D signed as
PKCS#7 with the PIN left to the PIN pad (UTF-8 with the content and the
signed attributes, then code page 950 detached), a raw signature of D with
the PIN left to the password box, and a wrong PIN.

GET /page/NAME?port=P&...: a page whose steps are the script NAME.js in the
folder $BANK_PAGES names (letters, digits, "_" and "-" only). The script
defines `async function run(lines, q)` and pushes one line per step; it may
use call(), utf8(), status(sid), record(lines, sid, tag, name, args), which
writes a call's status and result, and gpkiSession(lines), which opens a
GPKI session and answers its gate.

POST /bank/answer[?gate=gpki] (the challenge as the body): the bank's
answer, made with the openssl command line from the component's default
gate settings (WebATM's unless the query names the GPKI gate).
"""
import base64
import binascii
import hashlib
import http.server
import os
import re
import subprocess
import sys

# The start of every page: a call posts one request to the service on the
# port the page was given and decodes the answer's base64 values.
PAGE_START = """<!doctype html>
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
"""

PAGE = PAGE_START + """(async () => {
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


WEBATM_PAGE = PAGE_START + """(async () => {
  const lines = [];
  try {
    const echo = await call({FunctionName: "Echo", PathID: "FEA8DF8D50064380BF60E9EA0ADF4B30",
                             minServerVersion: "1.0.0.0"});
    const sid = echo.SessionID;
    lines.push("echo result=" + echo.result);
    const challenge = (await call({FunctionName: "GetServerAuth", SessionId: sid})).result;
    const bank = await fetch("/bank/answer", {method: "POST", body: challenge});
    const response = await bank.text();
    const gate = await call({FunctionName: "VerifyServerResponse", SessionId: sid, bResponse: response});
    lines.push("gate result=" + gate.result);
    const card = await call({FunctionName: "ConnectCard", SessionId: sid, readerName: q.get("reader")});
    lines.push("connect result=" + card.result);
    const tac = await call({FunctionName: "GenerateTAC", SessionId: sid, bPIN: "", bPCode: q.get("pcode"),
                            GenTAC: q.get("gentac"), UserConirmData: "", iFlags: "0"});
    lines.push("tac result=" + tac.result);
    lines.push("TAC=" + (await call({FunctionName: "GetTSAC", SessionId: sid})).result);
    await call({FunctionName: "LumacrestRelease", SessionId: sid});
  } catch (e) {
    lines.push("error " + e);
  }
  document.getElementById("out").textContent = lines.join("\\n") + "\\ndone";
})();
</script></body></html>
"""

GPKI_PAGE = PAGE_START + """// The page's text as UTF-8 bytes, one character per byte, as btoa takes them.
const utf8 = s => String.fromCharCode(...new TextEncoder().encode(s));
async function status(sid) {
  return (await call({FunctionName: "get_lastError", SessionId: sid})).result;
}
(async () => {
  const lines = [];
  try {
    const echo = await call({FunctionName: "Echo", PathID: "712ABD3EF76D4A82B64EA429DC13076C",
                             minServerVersion: "1.0.0.0"});
    const sid = echo.SessionID;
    lines.push("echo result=" + echo.result);
    const sign = {FunctionName: "GPKI_SignData", SessionId: sid, sOptPIN: "", sData: utf8(q.get("data")),
                  signcodepage: "UTF8", iFlags: "1024", iHashFlag: "4"};
    await call(sign);
    lines.push("sign before the gate status=" + await status(sid));
    const challenge = (await call({FunctionName: "GetServerAuth", SessionId: sid})).result;
    const bank = await fetch("/bank/answer?gate=gpki", {method: "POST", body: challenge});
    const response = await bank.text();
    const gate = await call({FunctionName: "VerifyServerResponse", SessionId: sid, bResponse: response});
    lines.push("gate result=" + gate.result);
    const certs = await call({FunctionName: "GPKI_EnumCerts", SessionId: sid, iFlags: "0"});
    lines.push("enum status=" + await status(sid));
    for (const pem of certs.result.split(";")) if (pem) lines.push("cert=" + btoa(pem));
    const serial = await call({FunctionName: "GPKI_GetSerialNumber", SessionId: sid});
    lines.push("serial=" + serial.result);
    const signed = await call(sign);
    lines.push("sign status=" + await status(sid));
    lines.push("signature=" + signed.result.replace(/\\s/g, ""));
    const detached = await call({...sign, signcodepage: "MS950", iFlags: "16384"});
    lines.push("MS950 detached status=" + await status(sid));
    lines.push("detached=" + detached.result.replace(/\\s/g, ""));
    const raw = await call({...sign, FunctionName: "GPKI_PureSign", iFlags: "0", iHashFlag: "65540"});
    lines.push("raw status=" + await status(sid));
    lines.push("raw=" + raw.result.replace(/\\s/g, ""));
    const wrong = await call({FunctionName: "GPKI_VerifyPIN", SessionId: sid, bPIN: "000000", iFlags: "0"});
    lines.push("wrong PIN result=" + wrong.result);
    await call({FunctionName: "LumacrestRelease", SessionId: sid});
  } catch (e) {
    lines.push("error " + e);
  }
  document.getElementById("out").textContent = lines.join("\\n") + "\\ndone";
})();
</script></body></html>
"""

# The components' gates: C(n) = base64(3DES-CBC(n)), key and IV from
# PBKDF2-HMAC-SHA1(base64(SHA-1(id1::id2)), salt, 1); the answer is C(n + 1).
GATES = {
    "webatm": (b"E487CFB3-5A90-8723-0514-D439A25BBECD::BrixWebATMLM", "5A5741544D4C4D3C"),
    "gpki": (b"8CB6AB09-164B-D3ED-BAD5-DF7DE43B7569::BrixZQGPKILM", "5A5147504B49319E"),
}


def gate_cipher(gate, decrypt, data):
    source, salt = GATES[gate]
    password = base64.b64encode(hashlib.sha1(source).digest()).decode()
    derived = subprocess.run(
        ["openssl", "enc", "-des-ede3-cbc", "-pbkdf2", "-iter", "1", "-md", "sha1", "-S", salt,
         "-pass", "pass:" + password, "-P"], capture_output=True, text=True, check=True).stdout
    fields = {}
    for line in derived.splitlines():
        if "=" in line:
            name, value = line.split("=", 1)
            fields[name.strip()] = value.strip()
    args = ["openssl", "enc", "-des-ede3-cbc", "-K", fields["key"], "-iv", fields["iv"]]
    if decrypt:
        args.append("-d")
    return subprocess.run(args, input=data, capture_output=True, check=True).stdout


def gate_answer(gate, challenge):
    number = int(gate_cipher(gate, True, base64.b64decode(challenge)).decode())
    return base64.b64encode(gate_cipher(gate, False, str(number + 1).encode()))


# The frame of a script page: helpers every script may use, the script, and
# the runner that writes its lines into <pre id="out">.
SCRIPT_HELPERS = """// Text as UTF-8 bytes, one character per byte, as btoa takes them.
const utf8 = s => String.fromCharCode(...new TextEncoder().encode(s));
async function status(sid) {
  return (await call({FunctionName: "get_lastError", SessionId: sid})).result;
}
// One method call on a session, written as "TAG status=S" and "TAG=" with
// the result as base64 of its UTF-8 bytes, so any text fits on one line.
async function record(lines, sid, tag, name, args) {
  const r = await call({FunctionName: name, SessionId: sid, ...args});
  lines.push(tag + " status=" + await status(sid));
  lines.push(tag + "=" + btoa(r.result || ""));
  return r.result;
}
// A GPKI session with its gate answered by the bank endpoint.
async function gpkiSession(lines) {
  const echo = await call({FunctionName: "Echo", PathID: "712ABD3EF76D4A82B64EA429DC13076C",
                           minServerVersion: "1.0.0.0"});
  lines.push("echo result=" + echo.result);
  const sid = echo.SessionID;
  const challenge = (await call({FunctionName: "GetServerAuth", SessionId: sid})).result;
  const bank = await fetch("/bank/answer?gate=gpki", {method: "POST", body: challenge});
  const gate = await call({FunctionName: "VerifyServerResponse", SessionId: sid, bResponse: await bank.text()});
  lines.push("gate result=" + gate.result);
  return sid;
}
"""
SCRIPT_RUNNER = """
(async () => {
  const lines = [];
  try {
    await run(lines, q);
  } catch (e) {
    lines.push("error " + e);
  }
  document.getElementById("out").textContent = lines.join("\\n") + "\\ndone";
})();
</script></body></html>
"""


def script_page(path):
    """The page /page/NAME, or None when there is no such script."""
    name = path[len("/page/"):].split("?", 1)[0]
    folder = os.environ.get("BANK_PAGES")
    if not folder or not re.fullmatch(r"[A-Za-z0-9_-]+", name):
        return None
    try:
        with open(os.path.join(folder, name + ".js"), encoding="utf-8") as f:
            script = f.read()
    except OSError:
        return None
    return (PAGE_START + SCRIPT_HELPERS + script + SCRIPT_RUNNER).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    def send_body(self, body, kind):
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        challenge = self.rfile.read(length).strip()
        try:
            body = gate_answer("gpki" if self.path.endswith("?gate=gpki") else "webatm", challenge)
        except (ValueError, binascii.Error, subprocess.CalledProcessError):
            body = b""
        self.send_body(body, "text/plain")

    def do_GET(self):
        if self.path.startswith("/webatm"):
            self.send_body(WEBATM_PAGE.encode(), "text/html; charset=utf-8")
            return
        if self.path.startswith("/page/"):
            page = script_page(self.path)
            if page is None:
                self.send_error(404)
            else:
                self.send_body(page, "text/html; charset=utf-8")
            return
        if self.path.startswith("/gpki"):
            self.send_body(GPKI_PAGE.encode(), "text/html; charset=utf-8")
            return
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
