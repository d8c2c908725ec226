#!/usr/bin/env bash
# Start-up and shutdown of the main program: the crash note, busy ports,
# no port free, the Suicide instruction and SIGTERM (both end the process
# quickly after releasing the adapters), and the debug-mode switch.
source "$(dirname "$0")/lib.sh"

now_ms() { date +%s%3N; }
ECHO='{"FunctionName":"Echo","minServerVersion":"1.0.0.0"}'
ping_post() { post "https://127.0.0.1:${PORTS[0]}/" "$ECHO" -H 'Origin: https://bank.example' >/dev/null; }

# --- The attempt number: table of command line -> crash note expected.
crash_case() {
  local args=$1 expect=$2 before
  before=$(log_count "Detected Lumacrest crash")
  # shellcheck disable=SC2086
  start_lumacrest $args
  local after
  after=$(log_count "Detected Lumacrest crash")
  if [ "$expect" = yes ]; then
    check "command line '$args': crash noted" [ "$after" -eq $((before + 1)) ]
  else
    check "command line '$args': no crash note" [ "$after" -eq "$before" ]
  fi
  stop_lumacrest
}
crash_case "3" yes
crash_case "7" yes
crash_case "0" no
crash_case "" no

# --- A stop on the Suicide instruction over IPC, SIGTERM and SIGINT. How fast
# it is, is measured by the stop benchmark of bench/http; here it only has to
# end, cleanly, releasing the adapters.
stop_case() {
  local name=$1 t0 t1
  start_lumacrest
  local pid=$LUM_PID
  t0=$(now_ms)
  case $name in
    suicide) "$PROBE" send BrixMonitor BrixLumacrest.exe LumacrestInstruction_Suicide >/dev/null ;;
    sigterm) kill -TERM "$pid" ;;
    sigint) kill -INT "$pid" ;;
  esac
  if wait_exit "$pid" 5; then
    t1=$(now_ms)
    say "$name: ended after $((t1 - t0)) ms"
  else
    fail "$name: still running"
  fi
  wait "$pid"
  check "$name: exit code 0" [ $? -eq 0 ]
  LUM_PID=
  check "$name: adapters released" wait_log "[LumacrestFinal] Release adapters success" 1 "$2"
}
stop_case suicide 1
stop_case sigterm 2
stop_case sigint 3

# --- Busy ports are skipped; the others are served.
python3 -c '
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen()
print("held", flush=True); time.sleep(60)' "${PORTS[1]}" >"$RUN/holder" &
holder=$!
for _ in $(seq 100); do grep -q held "$RUN/holder" && break; sleep 0.05; done
start_lumacrest
check "busy port: skipped" wait_log "Detect port ${PORTS[1]} state: In use, try next port" 1
check "busy port: five servers" [ "$(log_count 'launch state: Success')" -ge 5 ]
body=$(post "https://[::1]:${PORTS[1]}/" "$ECHO" -H 'Origin: https://bank.example' -H "Host: localhost:${PORTS[1]}")
check "busy port: [::1] of the same port served" [ "$(status_code)" = 200 ]
check "busy port: another port answers" ping_post
stop_lumacrest
kill "$holder"; wait "$holder" 2>/dev/null

# --- No port free: the program ends after its log line.
hold_all_ports
log_on
BRIX_TEST_PORTS="${PORTS[*]}" setsid "$PROG" >>"$RUN/program.out" 2>&1 &
pid=$!
check "no port free: the program ends" wait_exit "$pid" 30
check "no port free: logged" wait_log "BrixLumacrest initialization: Fail" 1
reap "$pid"
release_held_ports

# --- Debug mode: each pulse of the event switches logging.
"$PROBE" pulse >/dev/null   # creates the event, as the monitor does
start_lumacrest
n0=$(log_count "Release Mode")
ping_post
check "debug: a request is logged while on" wait_log "Release Mode" 2 $((n0 + 1))
"$PROBE" pulse >/dev/null
check "debug: first pulse switches off" wait_log "Log state: Disable" 2
n1=$(log_count "Release Mode")
ping_post && ping_post
check "debug: nothing logged while off" [ "$(log_count "Release Mode")" -eq "$n1" ]
sleep 0.2   # the switch sleeps 100 ms after each pulse
"$PROBE" pulse >/dev/null
for _ in $(seq 40); do ping_post; [ "$(log_count "Release Mode")" -gt "$n1" ] && break; sleep 0.05; done
check "debug: second pulse switches on again" [ "$(log_count "Release Mode")" -gt "$n1" ]
finish
