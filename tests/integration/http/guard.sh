#!/usr/bin/env bash
# The running service under attack by a local user or a hostile page: keys
# the service keeps for itself, oversized bodies, idle connections, a FIFO
# at the log's name, stored values in the log, and a stop under load.
source "$(dirname "$0")/lib.sh"

use_test_component

# Freed blocks go back at once (no sanitizer quarantine), so that resident
# memory tells what the program keeps.
LUM_ASAN_EXTRA=quarantine_size_mb=0 start_lumacrest || finish
P=${PORTS[0]}
U=https://127.0.0.1:$P/
call() { post "$U" "$1" -H 'Origin: https://bank.example' -H "Host: localhost:$P"; }
result_of() { answer_value "$(call "$1")" result; }
open_session() { answer_value "$(call "{\"FunctionName\":\"Echo\",\"PathID\":\"$GPKI\",\"minServerVersion\":\"1.0.0.0\"}")" SessionID; }
echo_ok() { call '{"FunctionName":"Echo","minServerVersion":"1.0.0.0"}' >/dev/null && [ "$(status_code)" = 200 ]; }

# --- The adapter's system function indexes are the service's: a page's
# "-3" (release) or "-1" (version) never reaches the adapter.
SID=$(open_session)
for key in LumacrestFunctionIndex lumacrestfunctionindex; do
  for index in -3 -1 -2; do
    check "page's $key=$index: the component's own answer" \
      [ "$(result_of "{\"FunctionName\":\"get_lastError\",\"SessionId\":\"$SID\",\"$key\":\"$index\"}")" = 4242 ]
  done
done
check "page's internal key: the adapter still serves" \
  [ "$(result_of "{\"FunctionName\":\"get_lastError\",\"SessionId\":\"$SID\"}")" = 4242 ]
check "page's internal key: the component not released" bash -c "! grep -q '^release gpki' '$BRIX_TEST_COMPONENT_RECORD'"
check "page's internal key: logged" wait_log "Internal key from the page removed: LumacrestFunctionIndex" 5 6

# --- A stored value never appears in the log, though the log is at level 5.
check "stored value: accepted" [ "$(result_of "{\"FunctionName\":\"setLumacrestValue\",\"SessionId\":\"$SID\",\"channel\":\"c\",\"domain_list\":\"bank.example\",\"value\":\"StoredCanary4711\"}")" = 0 ]
check "stored value: read back" [ "$(result_of "{\"FunctionName\":\"getLumacrestValue\",\"SessionId\":\"$SID\",\"channel\":\"c\"}")" = StoredCanary4711 ]
check "stored value: masked in the log" [ "$(log_count StoredCanary4711)" -eq 0 ]
check "stored value: its key listed" wait_log "value: ****************" 5

# --- A body over 16 MiB: refused, connection closed, the service answers on.
# Peak resident memory: what the program held at most while it read the body.
rss() { awk '/^VmHWM:/ {print $2}' "/proc/$LUM_PID/status"; }
before=$(rss)
python3 -c '
import sys
sys.stdout.write("Parameter=")
chunk = "QUFB" * 262144
for _ in range(17):
    sys.stdout.write(chunk)' >"$RUN/big.body"
curl -s --max-time 60 --cacert "$ROOT_EC" -o /dev/null -H 'Origin: https://bank.example' \
  --data-binary @"$RUN/big.body" "$U"
rc=$?
# Closed while curl still sends (55), or after it sent (52, 56).
check "17 MiB body: no answer, connection closed (curl $rc)" bash -c '[ "$1" -eq 52 ] || [ "$1" -eq 55 ] || [ "$1" -eq 56 ]' _ "$rc"
check "17 MiB body: logged" wait_log "Request body over the limit, refused at byte: " 5
check "17 MiB body: the service answers on" echo_ok
after=$(rss)
say "peak resident memory: ${before} kB before, ${after} kB after"
check "17 MiB body: memory bounded (grew $(( (after - before) / 1024 )) MiB)" [ $((after - before)) -lt $((80 * 1024)) ]
rm -f "$RUN/big.body"

# --- 1 100 idle TCP connections from another process (no TLS handshake)
# do not stop a page's request on another connection.
python3 -c '
import resource, socket, sys, time
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
held = []
for _ in range(1100):
    s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
    held.append(s)
print("held", len(held), flush=True)
time.sleep(120)' "$P" >"$RUN/idle" 2>&1 &
idle=$!
for _ in $(seq 1200); do grep -q held "$RUN/idle" && break; sleep 0.05; done
check "idle connections: 1100 held" grep -q "held 1100" "$RUN/idle"
check "idle connections: a page's echo still answered" echo_ok
kill "$idle"; wait "$idle" 2>/dev/null

# --- SIGTERM while pages keep opening sessions: no session is opened after
# the final function starts, so every component made is released.
OPEN="{\"FunctionName\":\"Echo\",\"PathID\":\"$GPKI\",\"minServerVersion\":\"1.0.0.0\"}"
loaders=()
for _ in 1 2 3 4; do
  ( for _ in $(seq 100); do call "$OPEN" >/dev/null 2>&1 || true; done ) &
  loaders+=($!)
done
wait_log "Session index: " 60 6
kill -TERM "$LUM_PID"
check "SIGTERM under load: the program ends" wait_exit "$LUM_PID" 60
wait "$LUM_PID" 2>/dev/null
LUM_PID=
for l in "${loaders[@]}"; do kill "$l" 2>/dev/null; wait "$l" 2>/dev/null; done
made=$(grep -c '^create gpki' "$BRIX_TEST_COMPONENT_RECORD")
released=$(grep -c '^release gpki' "$BRIX_TEST_COMPONENT_RECORD")
check "SIGTERM under load: every component released ($made made, $released released)" [ "$made" -eq "$released" ]

# --- A FIFO at the log file's name: start-up goes on, SIGTERM ends it.
for d in 0 1; do mkfifo "$RUN/temp/lum_$(date -u -d "+$d day" +%Y%m%d).log"; done
log_on
BRIX_TEST_PORTS="${PORTS[*]}" setsid "$PROG" >"$RUN/fifo.out" 2>&1 &
pid=$!
for _ in $(seq 1200); do grep -q "serving" "$RUN/fifo.out" && break; sleep 0.05; done
check "FIFO at the log name: start-up goes on" grep -q "serving https://" "$RUN/fifo.out"
kill -TERM "$pid"
check "FIFO at the log name: SIGTERM ends it" wait_exit "$pid" 30
reap "$pid"
rm -f "$RUN"/temp/lum_*.log
finish
