# Shared steps of the HTTPS service tests (sourced by bash scripts that run
# through run-test, so every BRIX_* folder points into the run folder).
#
# The program is started on three free test ports (BRIX_TEST_PORTS) unless a
# test sets LUM_REAL_PORTS=1; logging is on at level 5 into the run folder.
# LUM_ASAN_EXTRA adds sanitizer options for the program only.
set -u

RUN=${BRIX_TEST_RUN_DIR:?run through run-test}
PROG=${BRIX_PROGRAM_DIR:?}/BrixLumacrest
PROBE=${BRIX_TEST_TOOLS:?}/rt_probe
TLS=$BRIX_COMMON_APPDATA/BrixLumacrest/tls
ROOT_EC=$TLS/root-ec.pem
FAILS=0
LUM_PID=
declare -a PORTS

# Waits below last their seconds times the machine's load factor of the
# moment (tests/tools/load-factor, never below BRIX_TEST_TIME_FACTOR): a
# busy machine makes them longer, never a red test.
source "$BRIX_SOURCE_DIR/tests/tools/load-factor"
load_factor  # counts the processors once, for the subshells below
# scaled SECONDS: the seconds for a wait that starts now.
scaled() { load_factor "${BRIX_TEST_TIME_FACTOR:-1}"; echo $(($1 * LOAD_FACTOR)); }

say() { printf '%s\n' "$*"; }
fail() { say "FAIL: $*"; FAILS=$((FAILS + 1)); }
pass() { say "ok: $*"; }
# check NAME COMMAND...: the command must succeed.
check() { local name=$1; shift; if "$@"; then pass "$name"; else fail "$name"; fi; }
finish() {
  stop_lumacrest
  if [ "$FAILS" -ne 0 ]; then say "$FAILS failure(s)"; exit 1; fi
  say "all passed"; exit 0
}

# Three ports free on both 127.0.0.1 and ::1. They are drawn outside the
# kernel's range of ephemeral ports (so no client socket takes one while the
# program starts) and reserved by a file in the build tree, so that tests
# running at the same time never pick the same port; the reservations go
# when the test ends.
PORT_RESERVATIONS=${BRIX_BUILD_DIR:-$RUN}/testruns/.ports
pick_ports() {
  mkdir -p "$PORT_RESERVATIONS"
  mapfile -t PORTS < <(python3 "$BRIX_SOURCE_DIR/tests/tools/blackbox.py" pick-ports "$PORT_RESERVATIONS")
}
release_ports() {
  local p
  for p in ${PORTS[@]+"${PORTS[@]}"}; do rm -f "$PORT_RESERVATIONS/$p"; done
}

# The ini in the Windows folder: logging at level 5, plus LUM_INI_EXTRA lines.
log_on() {
  printf '[BrixLumacrest]\nLog File=%s/temp/lum.log\nLog Level=5\n%s\n' "$RUN" "${LUM_INI_EXTRA:-}" \
    >"$BRIX_WINDOWS_DIR/BrixLumacrest.ini"
}
log_files() { ls "$RUN"/temp/lum*.log 2>/dev/null; }
log_text() { cat "$RUN"/temp/lum*.log 2>/dev/null; }
log_count() { log_text | grep -cF -- "$1"; }
# wait_log TEXT [SECONDS] [MIN_COUNT]
wait_log() {
  local text=$1 secs min=${3:-1} i
  secs=$(scaled "${2:-30}")
  for ((i = 0; i < secs * 20; i++)); do
    [ "$(log_count "$text")" -ge "$min" ] && return 0
    sleep 0.05
  done
  return 1
}
# Waits for the process to end; true when it did within SECONDS (scaled).
wait_exit() {
  local pid=$1 secs i
  secs=$(scaled "${2:-10}")
  for ((i = 0; i < secs * 100; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.01
  done
  return 1
}

# Ends a program the test started by hand, should it still run.
reap() {
  kill -0 "$1" 2>/dev/null && kill -KILL "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}

# start_lumacrest [ARGS...]: starts the program and waits until its servers run.
start_lumacrest() {
  [ -n "${PORTS[*]:-}" ] || pick_ports
  log_on
  local before
  before=$(log_count "BrixLumacrest initialization: ")
  local asan=$ASAN_OPTIONS${LUM_ASAN_EXTRA:+:$LUM_ASAN_EXTRA}
  if [ "${LUM_REAL_PORTS:-0}" = 1 ]; then
    ASAN_OPTIONS=$asan setsid "$PROG" "$@" >>"$RUN/program.out" 2>&1 &
  else
    ASAN_OPTIONS=$asan BRIX_TEST_PORTS="${PORTS[*]}" setsid "$PROG" "$@" >>"$RUN/program.out" 2>&1 &
  fi
  LUM_PID=$!
  wait_log "BrixLumacrest initialization: " 60 $((before + 1)) || { fail "program did not start"; return 1; }
}
# start_lumacrest_everywhere [ARGS...]: start_lumacrest, started again (up to
# five times) while one of its servers could not be launched. The program's
# own ports lie in the kernel's range of ephemeral ports, so a client socket
# of another test can hold one of them for a moment.
start_lumacrest_everywhere() {
  local attempt failed
  for attempt in 1 2 3 4 5; do
    failed=$(log_count "launch state: Fail")
    start_lumacrest "$@" || return 1
    [ "$(log_count "launch state: Fail")" -eq "$failed" ] && return 0
    say "start $attempt: a port was held by another socket; starting again"
    stop_lumacrest
    sleep 1
  done
  fail "a server could not be launched"
  return 1
}
stop_lumacrest() {
  [ -n "$LUM_PID" ] || return 0
  if kill -0 "$LUM_PID" 2>/dev/null; then
    kill -TERM "$LUM_PID" 2>/dev/null
    wait_exit "$LUM_PID" 2 || kill -KILL "$LUM_PID" 2>/dev/null
  fi
  wait "$LUM_PID" 2>/dev/null
  LUM_PID=
}

# hold_all_ports: binds every test port on 127.0.0.1 and ::1 in a helper
# process (HOLDER) until release_held_ports. SO_REUSEADDR lets the holder bind
# past the TIME_WAIT left by a server stopped just before; a listener still
# keeps the port from the program. A port still in use a moment after a
# stop (a connection of the stopped server winding down) is tried again
# until a deadline.
hold_all_ports() {
  python3 -c '
import errno, socket, sys, time
held = []
deadline = time.monotonic() + 60
for p in sys.argv[1:]:
    for fam, addr in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        while True:
            s = socket.socket(fam); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind((addr, int(p))); break
            except OSError as e:
                s.close()
                if e.errno != errno.EADDRINUSE or time.monotonic() > deadline: raise
                time.sleep(0.05)
        s.listen(); held.append(s)
print("held", flush=True); time.sleep(300)' "${PORTS[@]}" >"$RUN/holder" 2>&1 &
  HOLDER=$!
  for _ in $(seq 1300); do grep -q held "$RUN/holder" && return 0; kill -0 "$HOLDER" 2>/dev/null || break; sleep 0.05; done
  fail "the test ports could not be held: $(cat "$RUN/holder")"
}
release_held_ports() { kill "$HOLDER"; wait "$HOLDER" 2>/dev/null; }

# use_test_component: registers the scripted test component (answering
# get_lastError with 4242) and records its calls in $RUN/component.record.
GPKI=712ABD3EF76D4A82B64EA429DC13076C
use_test_component() {
  export BRIX_TEST_COMPONENT_SCRIPT=$RUN/component.script
  export BRIX_TEST_COMPONENT_RECORD=$RUN/component.record
  : >"$BRIX_TEST_COMPONENT_RECORD"
  echo "gpki.get_lastError ret=i:4242" >"$BRIX_TEST_COMPONENT_SCRIPT"
  "$BRIX_PROGRAM_DIR/brix-regsvr" "$BRIX_TEST_TOOLS/brix_test_component.so" >/dev/null || { fail "register"; finish; }
}

# register_components: both real components registered with brix-regsvr
# from the program folder (the test ends when either is refused).
register_components() {
  local lib
  for lib in BrixZQGPKICryptATLLMQ BrixWebATMLMQ; do
    "$BRIX_PROGRAM_DIR/brix-regsvr" "$BRIX_PROGRAM_DIR/$lib.so" >/dev/null || { fail "register $lib"; finish; }
  done
}

# browser_trusts_root: the browser's NSS database in $HOME trusts the
# generated local root, and only there.
browser_trusts_root() {
  mkdir -p "$HOME/.pki/nssdb"
  certutil -d "sql:$HOME/.pki/nssdb" -N --empty-password
  certutil -d "sql:$HOME/.pki/nssdb" -A -t "C,," -n brix-local-root -i "$ROOT_EC"
}
# browser_run PATH_AND_QUERY [BUDGET_MS]: serves the bank pages
# (bank_page.py, its port in $RUN/page.port), loads the page in headless
# Chromium and prints the <pre id="out"> block of its DOM ($RUN/dom.html).
browser_run() {
  # A port file of an earlier page server would send the browser there.
  rm -f "$RUN/page.port"
  python3 "$BRIX_TEST_TOOLS/bank_page.py" "$RUN/page.port" &
  local page=$!
  for _ in $(seq 100); do [ -s "$RUN/page.port" ] && break; sleep 0.05; done
  timeout 120 chromium --headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking \
    --disable-component-update --user-data-dir="$RUN/chr" --virtual-time-budget="${2:-15000}" --dump-dom \
    "http://localhost:$(cat "$RUN/page.port")$1" >"$RUN/dom.html" 2>"$RUN/chromium.err"
  kill "$page"; wait "$page" 2>/dev/null
  sed -n '/<pre id="out">/,/<\/pre>/p' "$RUN/dom.html"
}

# The form value of "Parameter": base64 of the JSON with + / = escaped.
param() { printf '%s' "$1" | base64 -w0 | sed 's/+/%2B/g; s#/#%2F#g; s/=/%3D/g'; }
# The decoded value of KEY in a flat JSON answer of base64 values.
answer_value() {
  python3 -c '
import base64, json, sys
doc = json.loads(sys.argv[1])
v = doc.get(sys.argv[2])
print("<missing>" if v is None else base64.b64decode(v).decode())' "$1" "$2" 2>/dev/null || echo "<bad answer>"
}

# post URL JSON [CURL ARGS...]: prints the body; the headers go to $RUN/headers.
post() {
  local url=$1 json=$2; shift 2
  curl -s -S --max-time "$(scaled 10)" --cacert "$ROOT_EC" -D "$RUN/headers" -g "$@" \
    --data "Parameter=$(param "$json")" "$url"
}
# call JSON: the request posted to the first port as a bank's page posts it.
call() { post "https://127.0.0.1:${PORTS[0]}/" "$1" -H 'Origin: https://bank.example' -H "Host: localhost:${PORTS[0]}"; }
# fn SESSION FUNCTION [JSON MEMBERS] -> the decoded result
fn() {
  local extra=${3:+,$3}
  answer_value "$(call "{\"FunctionName\":\"$2\",\"SessionId\":\"$1\"$extra}")" result
}
# fn_from ORIGIN SESSION FUNCTION [JSON MEMBERS] -> the decoded result of
# the request as a page of ORIGIN posts it
fn_from() {
  local extra=${4:+,$4}
  answer_value "$(post "https://127.0.0.1:${PORTS[0]}/" "{\"FunctionName\":\"$3\",\"SessionId\":\"$2\"$extra}" \
    -H "Origin: $1" -H "Host: localhost:${PORTS[0]}")" result
}
# session_from ORIGIN PATHID -> the id of a new session a page of ORIGIN opens
session_from() {
  answer_value "$(post "https://127.0.0.1:${PORTS[0]}/" \
    "{\"FunctionName\":\"Echo\",\"PathID\":\"$2\",\"minServerVersion\":\"1.0.0.0\"}" \
    -H "Origin: $1" -H "Host: localhost:${PORTS[0]}")" SessionID
}
header_value() { grep -i "^$1:" "$RUN/headers" | head -1 | cut -d' ' -f2- | tr -d '\r'; }
status_code() { head -1 "$RUN/headers" | cut -d' ' -f2; }

trap 'stop_lumacrest; [ "${LUM_REAL_PORTS:-0}" = 1 ] || release_ports' EXIT
