#!/usr/bin/env bash
# What a hostile page or program can try on the running service: connect as
# another user of the machine, use a bank page's session id from its own
# origin, read secrets from the debug log, and stall a server with a request head that trickles in one
# line a second or a body that trickles in one byte a second.
source "$(dirname "$0")/lib.sh"

use_test_component
start_lumacrest || finish
P=${PORTS[0]}
U=https://127.0.0.1:$P/
BANK=https://bank.example
EVIL=https://evil.example
# from ORIGIN JSON -> the answer
from() { post "$U" "$2" -H "Origin: $1" -H "Host: localhost:$P"; }
result_from() { answer_value "$(from "$1" "$2")" result; }
RECORD=$BRIX_TEST_COMPONENT_RECORD

# --- A session answers only the origin that created it: another origin
# naming its id (generated or chosen by the page, or containing it) gets an
# unknown session, and the component never sees its requests.
G=$(answer_value "$(from $BANK "{\"FunctionName\":\"Echo\",\"PathID\":\"$GPKI\",\"minServerVersion\":\"1.0.0.0\"}")" SessionID)
check "bank page: generated session" [ -n "$G" ]
# The bank page's echo on its session.
echo_ok() { [ "$(result_from $BANK "{\"FunctionName\":\"Echo\",\"SessionId\":\"$G\"}")" = 0 ]; }
check "bank page: chosen session" [ "$(result_from $BANK "{\"FunctionName\":\"Echo\",\"SessionId\":\"bank-own-id\",\"PathID\":\"$GPKI\",\"minServerVersion\":\"1.0.0.0\"}")" = 0 ]
for id in "$G" "x-$G-x" bank-own-id; do
  check "other origin, id $id: an unknown session (61009, no path)" \
    [ "$(result_from $EVIL "{\"FunctionName\":\"GPKI_VerifyPIN\",\"SessionId\":\"$id\",\"bPIN\":\"ForeignCall4711\",\"iFlags\":\"0\"}")" = 61009 ]
  check "other origin, id $id: release answers 0 (and releases nothing, below)" \
    [ "$(answer_value "$(from $EVIL "{\"FunctionName\":\"LumacrestForceRelease\",\"SessionId\":\"$id\"}")" result)" = 0 ]
done
check "the component never saw the other origin's calls" bash -c '! grep -q ForeignCall4711 "$1"' _ "$RECORD"
check "no component was released" bash -c '! grep -q "^release gpki" "$1"' _ "$RECORD"
check "bank page: its generated session still answers" \
  [ "$(result_from $BANK "{\"FunctionName\":\"get_lastError\",\"SessionId\":\"$G\"}")" = 4242 ]
check "bank page: its chosen session still answers" \
  [ "$(result_from $BANK '{"FunctionName":"get_lastError","SessionId":"bank-own-id"}')" = 4242 ]
check "the owner's own call reaches the component" \
  [ "$(result_from $BANK "{\"FunctionName\":\"GPKI_VerifyPIN\",\"SessionId\":\"$G\",\"bPIN\":\"OwnerCall\",\"iFlags\":\"0\"}")" != 61009 ]
check "the component saw the owner's call" grep -q OwnerCall "$RECORD"

# --- Request values under keys that name keys, one-time codes, clear
# text, transaction codes, card numbers or tokens are masked in the level 5
# log, whatever their letter case.
from $BANK "{\"FunctionName\":\"get_lastError\",\"SessionId\":\"$G\",\"privateKey\":\"KeyCanary1\",\"OTP\":\"OtpCanary2\",\"strPlainText\":\"PlainCanary3\",\"sPIN\":\"PinCanary4\",\"SessionKEY\":\"KeyCanary5\",\"TAC\":\"TacCanary6\",\"cardNo\":\"CardCanary7\",\"userToken\":\"TokenCanary8\"}" >/dev/null
for c in KeyCanary1 OtpCanary2 PlainCanary3 PinCanary4 KeyCanary5 TacCanary6 CardCanary7 TokenCanary8; do
  check "log: $c masked" [ "$(log_count "$c")" -eq 0 ]
done
check "log: the masked keys listed" bash -c 'grep -qF "privateKey: **********" "$1" && grep -qF "OTP: **********" "$1" &&
  grep -qF "strPlainText: ************" "$1"' _ "$(log_files | head -1)"
check "log: other values stay readable" wait_log "FunctionName: get_lastError" 5

# --- Another user's program: refused before TLS, on either address
# family, and logged once; the service's own user is served meanwhile. Needs
# a second user: root, or a user namespace that maps one.
command -v setpriv >/dev/null || PATH=$PATH:/usr/sbin:/sbin
if setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null; then
  for host in 127.0.0.1 ::1; do
    for attempt in 1 2; do
      # From / : the run folder is private to the test's own user.
      (cd / && setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 - "$host" "$P" <<'PY'
import socket, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
try:
    s = ctx.wrap_socket(socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=30))
    s.sendall(b"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n")
    print("answered:", s.recv(100))
except (OSError, ssl.SSLError) as e:
    print("no TLS answer")
PY
      ) >"$RUN/other-user" 2>&1
      check "another user, [$host] attempt $attempt: no TLS answer" grep -qx "no TLS answer" "$RUN/other-user"
    done
  done
  check "another user: one log line" [ "$(log_count "Connection of another user refused, uid: 65534")" -eq 1 ]
  check "another user: the own user served meanwhile" echo_ok
else
  say "no second user here (not root, no user namespace mapping one): the other-user case is not run"
fi

# --- A request head that trickles in, and a body that trickles in after a
# complete head: each closed by the request's 30 s deadline, while the
# server answers other pages meanwhile. Both run at once.
# trickle.py PORT CA head|body: prints "connected", then "closed after T"
# (seconds from before the connection; None when never closed).
cat >"$RUN/trickle.py" <<'PY'
import socket, ssl, sys, time
port, ca, part = int(sys.argv[1]), sys.argv[2], sys.argv[3]
ctx = ssl.create_default_context(cafile=ca)
# The deadline counts from the connection's start, handshake included.
start = time.monotonic()
s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)), server_hostname="localhost")
s.sendall(b"POST / HTTP/1.1\r\nHost: localhost:%d\r\n" % port)
if part == "body":
    s.sendall(b"Origin: https://evil.example\r\nContent-Type: application/x-www-form-urlencoded\r\n"
              b"Content-Length: 1000\r\n\r\nParameter=")
print("connected", flush=True)
s.settimeout(1.0)
closed = None
for i in range(120):
    try:
        s.sendall(b"A" if part == "body" else b"X-Trickle-%d: %d\r\n" % (i, i))
        if s.recv(1) == b"":
            closed = time.monotonic() - start
            break
    except socket.timeout:
        continue
    except (OSError, ssl.SSLError):
        closed = time.monotonic() - start
        break
print("closed after %s" % (None if closed is None else round(closed, 1)), flush=True)
PY
declare -A tricklers
for part in head body; do
  python3 "$RUN/trickle.py" "$P" "$ROOT_EC" $part >"$RUN/trickle-$part" 2>&1 &
  tricklers[$part]=$!
done
for part in head body; do
  for _ in $(seq 200); do grep -q connected "$RUN/trickle-$part" && break; sleep 0.05; done
  check "trickling $part: connected" grep -q connected "$RUN/trickle-$part"
done
check "trickling: an echo from another page answered meanwhile" echo_ok
for part in head body; do
  wait "${tricklers[$part]}"
  say "$(cat "$RUN/trickle-$part")"
  closed=$(sed -n 's/^closed after \([0-9.]*\)$/\1/p' "$RUN/trickle-$part")
  check "trickling $part: closed by the 30 s deadline, not before ($closed)" \
    python3 -c 'import sys; t = float(sys.argv[1]); sys.exit(0 if 29 <= t else 1)' "${closed:-0}"
  check "trickling $part: logged" wait_log "Request $part deadline passed: Close connection" 5
done
check "trickling: the service answers on" echo_ok
finish
