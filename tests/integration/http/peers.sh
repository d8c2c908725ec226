#!/usr/bin/env bash
# Whose connections a server takes, and at what cost: a program of the
# service's own user whose IPv6 socket reaches the IPv4 server through the
# mapped address (::ffff:127.0.0.1, as Java's sockets connect) is served,
# another user's is not; and another user's program that connects and resets
# at once, hundreds of times a second, does not keep the server from
# answering a bank page on that port.
source "$(dirname "$0")/lib.sh"

start_lumacrest || finish
P=${PORTS[0]}

# echo.py PORT CA FAMILY ADDRESS COUNT PAUSE: COUNT echo requests one after
# another, PAUSE seconds apart, each on a new connection from a socket of
# FAMILY (4 or 6) to ADDRESS; prints per request "echo I: SECONDS RESULT"
# (SECONDS from before the connection to the whole answer; RESULT the
# answer's result, or the error) and first "client end: ADDRESS".
cat >"$RUN/echo.py" <<'PY'
import base64, json, socket, ssl, sys, time
port, ca, family, address, count, pause = (int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4],
                                           int(sys.argv[5]), float(sys.argv[6]))
ctx = ssl.create_default_context(cafile=ca)
body = "Parameter=" + base64.b64encode(b'{"FunctionName":"Echo","SessionId":"peer-check"}').decode() \
    .replace("+", "%2B").replace("/", "%2F").replace("=", "%3D")
request = ("POST / HTTP/1.1\r\nHost: localhost:%d\r\nOrigin: https://bank.example\r\nConnection: close\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n%s"
           % (port, len(body), body)).encode()
for i in range(count):
    start = time.monotonic()
    try:
        if family == "6":
            raw = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
            raw.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        else:
            raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        raw.settimeout(60)
        raw.connect((address, port))
        if i == 0:
            print("client end:", raw.getsockname()[0], flush=True)
        s = ctx.wrap_socket(raw, server_hostname="localhost")
        s.sendall(request)
        answer = b""
        while True:
            piece = s.recv(65536)
            if not piece:
                break
            answer += piece
        s.close()
        doc = json.loads(answer.split(b"\r\n\r\n", 1)[1])
        result = base64.b64decode(doc["result"]).decode()
    except (OSError, ssl.SSLError, ValueError, KeyError, IndexError) as e:
        result = "error " + type(e).__name__
    print("echo %d: %.3f %s" % (i, time.monotonic() - start, result), flush=True)
    time.sleep(pause)
PY
echo_from() { python3 "$RUN/echo.py" "$P" "$ROOT_EC" "$@"; }
# answered FILE: every echo in FILE got an answer with a result.
answered() { [ "$(grep -c '^echo ' "$1")" -ge 1 ] && ! grep -q '^echo [0-9]*: [0-9.]* error' "$1"; }

# --- The own user's dual-stack client is served; it reaches the IPv4
# server as ::ffff:127.0.0.1, which the kernel reports as an IPv6 socket.
if python3 -c 'import socket; socket.socket(socket.AF_INET6).close()' 2>/dev/null; then
  echo_from 6 ::ffff:127.0.0.1 2 0 >"$RUN/dual" 2>&1
  cat "$RUN/dual"
  check "dual-stack client: an IPv6 socket" grep -qx "client end: ::ffff:127.0.0.1" "$RUN/dual"
  check "dual-stack client: served" answered "$RUN/dual"
  check "dual-stack client: nothing refused" [ "$(log_count "Connection refused: ")" -eq 0 ]
else
  say "no IPv6 sockets here: the dual-stack case is not run"
fi

# --- Another user. Needs a second user: root, or a user namespace that
# maps one. Its programs run from / (the run folder is private to the
# test's own user) and get their scripts on standard input.
command -v setpriv >/dev/null || PATH=$PATH:/usr/sbin:/sbin
as_other() { (cd / && setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 - "$@"); }
if ! setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null; then
  say "no second user here (not root, no user namespace mapping one): the other-user cases are not run"
  finish
fi

# Its dual-stack client is refused like any other of its sockets.
as_other "$P" <<'PY' >"$RUN/other-dual" 2>&1
import socket, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
try:
    raw = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    raw.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    raw.settimeout(30)
    raw.connect(("::ffff:127.0.0.1", int(sys.argv[1])))
    s = ctx.wrap_socket(raw)
    s.sendall(b"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n")
    print("answered:", s.recv(100))
except (OSError, ssl.SSLError):
    print("no TLS answer")
PY
check "another user's dual-stack client: no TLS answer" grep -qx "no TLS answer" "$RUN/other-dual"
check "another user's dual-stack client: logged as its user" \
  wait_log "Connection of another user refused, uid: 65534" 5

# --- A connect-and-reset flood by the other user at 500 connections a
# second on the port (each socket closed with a reset at once, so the
# server finds it gone), while the bank's page echoes there ten times.
# Before, each such connection cost the server a read of the whole
# connection table, and an echo waited many seconds behind them. The flood
# stops by itself after 60 s.
# The flooder is started in the background's own subshell by exec, so that
# $! is its process.
(cd / && exec setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 - "$P") <<'PY' >"$RUN/flood" 2>&1 &
import socket, struct, sys, time
port = int(sys.argv[1])
rate, limit = 500, 60.0
reset = struct.pack("ii", 1, 0)
start = time.monotonic()
made = 0
while time.monotonic() - start < limit:
    due = start + made / rate
    now = time.monotonic()
    if due > now:
        time.sleep(due - now)
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(2)
    try:
        s.connect(("127.0.0.1", port))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, reset)
    except OSError:
        pass
    s.close()
    made += 1
    if made % 100 == 0:
        print("made %d in %.2f" % (made, time.monotonic() - start), flush=True)
PY
FLOOD=$!
for _ in $(seq 200); do grep -q "^made" "$RUN/flood" && break; sleep 0.05; done
# cpu_ticks: the service's CPU time so far (user + system), in clock ticks.
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$LUM_PID/stat"; }
made_so_far() { sed -n 's/^made \([0-9]*\) .*/\1/p' "$RUN/flood" | tail -1; }
ticks_before=$(cpu_ticks)
made_before=$(made_so_far); made_before=${made_before:-0}
echo_from 4 127.0.0.1 10 0.3 >"$RUN/flooded" 2>&1
ticks_after=$(cpu_ticks)
made_after=$(made_so_far); made_after=${made_after:-0}
reap "$FLOOD"
cat "$RUN/flooded"
say "flood: $(tail -1 "$RUN/flood"); the service's CPU meanwhile: $((ticks_after - ticks_before)) ticks for $((made_after - made_before)) connections"
check "flooded: every echo answered" answered "$RUN/flooded"
# The flood ran while the echoes did (else it tested nothing), and what the
# server spent on it is counted in its own CPU time, not in elapsed time: a
# gone client costs the server one lookup of its socket, well under 2 ms of
# CPU each (a read of the whole connection table per client cost more).
check "flood: at least 300 connections while the echoes ran" [ "$((made_after - made_before))" -ge 300 ]
check "flood: under 2 ms of the service's CPU a connection" python3 -c '
import os, sys
ticks, made = int(sys.argv[1]), int(sys.argv[2])
sys.exit(0 if ticks / os.sysconf("SC_CLK_TCK") < 0.002 * made else 1)' \
  "$((ticks_after - ticks_before))" "$((made_after - made_before))"
check "flood: refused as gone" wait_log "Connection refused: its client socket is not found" 5
check "after the flood: served" answered <(echo_from 4 127.0.0.1 1 0)
finish
