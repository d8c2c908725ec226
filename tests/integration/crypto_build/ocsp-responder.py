#!/usr/bin/env python3
"""A small OCSP responder for tests: each POST body goes through
`openssl ocsp -index ... -reqin -respout`; the path picks the case.

Usage: ocsp-responder.py FOLDER PORTFILE [tls]. Binds 127.0.0.1 on a free
port and writes the port into PORTFILE. Files in FOLDER: index.txt, ca.pem,
ca.key, good.pem, and per case the signer pairs named below.
"""
import http.server
import os
import ssl
import subprocess
import sys
import tempfile
import threading

folder, port_file = sys.argv[1], sys.argv[2]
use_tls = len(sys.argv) > 3 and sys.argv[3] == "tls"
stop = threading.Event()

# path -> (signer certificate, signer key, request rewrite, answer options)
CASES = {
    "/ca": ("ca.pem", "ca.key", None, []),
    "/nocerts": ("ca.pem", "ca.key", None, ["-resp_no_certs"]),
    "/delegated": ("delegated.pem", "delegated.key", None, []),
    "/delegated-chain": ("delegated.pem", "delegated.key", None, ["-rother", "ca.pem"]),
    "/rogue": ("rogue.pem", "rogue.key", None, []),
    "/alias": ("alias.pem", "ca.key", None, []),
    "/nononce": ("ca.pem", "ca.key", ["-no_nonce"], []),
    "/othernonce": ("ca.pem", "ca.key", ["-nonce"], []),
}


def openssl(*args):
    subprocess.run(["openssl", *args], cwd=folder, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path == "/stall":
            stop.wait(60)
            return
        if self.path == "/flood":
            self.send_response(200)
            self.end_headers()
            chunk = b"\0" * 65536
            try:
                for _ in range(160):  # 10 MB
                    self.wfile.write(chunk)
            except OSError:
                pass
            return
        if self.path == "/html":
            self.send_response(500)
            self.send_header("Content-Type", "text/html")
            self.end_headers()
            self.wfile.write(b"<html>no</html>")
            return
        signer, key, rewrite, options = CASES.get(self.path, CASES["/ca"])
        with tempfile.TemporaryDirectory(dir=folder) as tmp:
            req, resp = os.path.join(tmp, "req.der"), os.path.join(tmp, "resp.der")
            if rewrite is None:
                with open(req, "wb") as f:
                    f.write(body)
            else:  # another request for the same certificate
                openssl("ocsp", "-issuer", "ca.pem", "-cert", "good.pem", *rewrite, "-reqout", req)
            openssl("ocsp", "-index", "index.txt", "-CA", "ca.pem", "-rsigner", signer, "-rkey", key,
                    "-reqin", req, "-respout", resp, *options)
            with open(resp, "rb") as f:
                answer = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/ocsp-response")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if use_tls:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, "tls.pem"), os.path.join(folder, "tls.key"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
try:
    server.serve_forever()
finally:
    stop.set()
