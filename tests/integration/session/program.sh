#!/usr/bin/env bash
# The main program under a fake logind on a private system bus: it follows
# its session (XDG_SESSION_ID), and a desktop lock, or the session losing
# the console, releases the adapters and ends it; an unlock doesn't; a
# session already locked when it starts ends it too. Without
# a display the window system is said to be missing, once.
source "$BRIX_SOURCE_DIR/tests/integration/http/lib.sh"

export BRIX_TEST_COMPONENT_SCRIPT=$RUN/component.script
export BRIX_TEST_COMPONENT_RECORD=$RUN/component.record
: >"$BRIX_TEST_COMPONENT_RECORD"
: >"$BRIX_TEST_COMPONENT_SCRIPT"
GPKI=712ABD3EF76D4A82B64EA429DC13076C
unset DISPLAY
"$BRIX_PROGRAM_DIR/brix-regsvr" "$BRIX_TEST_TOOLS/brix_test_component.so" >/dev/null || { fail "register"; finish; }

coproc MOCK { exec "$BRIX_TEST_TOOLS/logind-mock" c1; }
read -r -t 60 line <&"${MOCK[0]}" || line=
case $line in
  DBUS_SYSTEM_BUS_ADDRESS=*) export "${line?}" ;;
  *) fail "the fake logind did not start"; finish ;;
esac
export XDG_SESSION_ID=c1
unset BRIX_LOGIND
mock() {  # mock COMMAND: the fake logind does it
  local reply
  printf '%s\n' "$1" >&"${MOCK[1]}"
  read -r -t 30 reply <&"${MOCK[0]}" && [ "$reply" = done ]
}
copies() { ls "$BRIX_COMMON_APPDATA"/BrixLumacrest/Tempfile/Session_*/*.so 2>/dev/null | wc -l; }
# A session through the path table, with a component call: an adapter copy
# loaded and a component object made.
open_session() {
  local url="https://127.0.0.1:${PORTS[0]}/" body sid
  body=$(post "$url" "{\"FunctionName\":\"Echo\",\"PathID\":\"$GPKI\",\"minServerVersion\":\"1.0.0.0\"}" \
    -H 'Origin: https://bank.example')
  sid=$(answer_value "$body" SessionID)
  post "$url" "{\"FunctionName\":\"get_lastError\",\"SessionId\":\"$sid\"}" -H 'Origin: https://bank.example' >/dev/null
}

# --- A lock ends the program after releasing the adapters.
start_lumacrest || finish
check "start: the session is followed" wait_log "Session notices: logind session /org/freedesktop/login1/session/c1" 1
check "start: no display, said once" [ "$(log_count "Window system: No display")" -eq 1 ]
open_session
check "lock: an adapter copy is loaded" [ "$(copies)" -ge 1 ]
check "lock: a component object is made" grep -q '^create gpki' "$BRIX_TEST_COMPONENT_RECORD"
check "lock: the fake locks" mock lock
check "lock: noticed" wait_log "Receive windows lock signal" 30
check "lock: the program ends" wait_exit "$LUM_PID" 30
wait "$LUM_PID"
check "lock: exit code 0" [ $? -eq 0 ]
LUM_PID=
check "lock: adapters released" wait_log "[LumacrestFinal] Release adapters success" 1
check "lock: the component object is released" grep -q '^release gpki' "$BRIX_TEST_COMPONENT_RECORD"
check "lock: no adapter copy is left" [ "$(copies)" -eq 0 ]

# --- An unlock changes nothing; losing the console ends it as a lock does.
start_lumacrest || finish
open_session
check "unlock: the fake unlocks" mock unlock
check "unlock: noticed" wait_log "Receive windows unlock signal" 30
check "unlock: the program goes on" kill -0 "$LUM_PID"
check "unlock: the session copy stays" [ "$(copies)" -ge 1 ]
check "disconnect: the session leaves the console" mock "active 0"
check "disconnect: noticed" wait_log "Receive disconnect signal" 30
check "disconnect: the program ends" wait_exit "$LUM_PID" 30
LUM_PID=
check "disconnect: adapters released" wait_log "[LumacrestFinal] Release adapters success" 1 2
check "disconnect: no adapter copy is left" [ "$(copies)" -eq 0 ]

# --- Started in a locked session: it ends as if the lock came just after
# its start (the desktop sets only the hint; no notice follows).
check "locked at start: the session is back on the console" mock "active 1"
check "locked at start: the desktop locks" mock "lockedhint 1"
start_lumacrest || finish
check "locked at start: said" wait_log "Session notices: locked at start" 30
check "locked at start: the program ends" wait_exit "$LUM_PID" 30
LUM_PID=
check "locked at start: adapters released" wait_log "[LumacrestFinal] Release adapters success" 30 3

finish
