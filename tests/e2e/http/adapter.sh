#!/usr/bin/env bash
# The main program on its fixed ports with the real adapter libraries and the
# scripted test component: sessions are created through the path table, the
# service answers Echo itself, component calls go through the adapter and
# come back under "result", releases and the final function release the
# component, and every port and address family serves. It runs in a network
# namespace of its own, where the fixed ports are free.
source "$BRIX_SOURCE_DIR/tests/integration/http/lib.sh"

LUM_REAL_PORTS=1
PORTS=(56356 56376 56396)
export BRIX_TEST_COMPONENT_SCRIPT=$RUN/component.script
export BRIX_TEST_COMPONENT_RECORD=$RUN/component.record
: >"$BRIX_TEST_COMPONENT_RECORD"
GPKI=712ABD3EF76D4A82B64EA429DC13076C
WEBATM=FEA8DF8D50064380BF60E9EA0ADF4B30

"$BRIX_PROGRAM_DIR/brix-regsvr" "$BRIX_TEST_TOOLS/brix_test_component.so" >/dev/null || { fail "register"; finish; }
cat >"$BRIX_TEST_COMPONENT_SCRIPT" <<'RULES'
gpki.get_lastError ret=i:4242
webatm.GetErrorCode ret=i:77
RULES

start_lumacrest_everywhere || finish
call() {  # call URL JSON -> body
  post "$1" "$2" -H 'Origin: https://bank.example' -H "Host: localhost:${3:-56356}"
}
U=https://127.0.0.1:56356/

# A new session through the path table answers Echo itself.
body=$(call "$U" "{\"FunctionName\":\"Echo\",\"PathID\":\"$GPKI\",\"minServerVersion\":\"1.0.0.0\"}")
SID=$(answer_value "$body" SessionID)
check "echo: result 0" [ "$(answer_value "$body" result)" = 0 ]
check "echo: generated session id ($SID)" bash -c '[[ $1 == ????????_SID ]]' _ "$SID"
check "echo: service version" [ "$(answer_value "$body" ServerVersion)" = 1.0.22.0804 ]
check "echo: adapter version" [ "$(answer_value "$body" LibVersion)" != "<missing>" ]

# A component call through the adapter, on every port and address family.
n=0
for p in "${PORTS[@]}"; do
  for host in 127.0.0.1 "[::1]"; do
    body=$(call "https://$host:$p/" "{\"FunctionName\":\"get_lastError\",\"SessionId\":\"$SID\"}" "$p")
    check "call at $host:$p: the component's answer" [ "$(answer_value "$body" result)" = 4242 ]
    n=$((n + 1))
  done
done
check "record: $n calls of get_lastError" [ "$(grep -c 'gpki 7 get_lastError' "$BRIX_TEST_COMPONENT_RECORD")" -eq "$n" ]
check "record: one component object" [ "$(grep -c '^create gpki' "$BRIX_TEST_COMPONENT_RECORD")" -eq 1 ]

# The other adapter.
body=$(call "$U" "{\"FunctionName\":\"GetErrorCode\",\"PathID\":\"$WEBATM\",\"minServerVersion\":\"1.0.0.0\"}")
check "webatm: call on a new session" [ "$(answer_value "$body" result)" = 77 ]
WSID=$(answer_value "$body" SessionID)

# A release by the page releases the component.
body=$(call "$U" "{\"FunctionName\":\"LumacrestRelease\",\"SessionId\":\"$SID\"}")
check "release: the gpki object is released" grep -q '^release gpki' "$BRIX_TEST_COMPONENT_RECORD"
check "release: no webatm release yet" bash -c "! grep -q '^release webatm' '$BRIX_TEST_COMPONENT_RECORD'"

# The final function (SIGTERM here) releases what is left.
kill -TERM "$LUM_PID"
check "final: the program ends" wait_exit "$LUM_PID" 5
check "final: the webatm object is released" grep -q '^release webatm' "$BRIX_TEST_COMPONENT_RECORD"
check "final: the session copies are gone" bash -c "! ls '$BRIX_COMMON_APPDATA'/BrixLumacrest/Tempfile/Session_*/*.so 2>/dev/null | grep -q ."
finish
