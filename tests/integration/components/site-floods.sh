#!/usr/bin/env bash
# Pages whose sites cost nothing, against a bank through the running
# service. The GPKI gate has the bank's own values; the WebATM gate keeps
# its built-in ones, which anyone can answer. A bank that answered its gate
# right once is kept: while pages of 40, then 1024, distinct sites open
# WebATM sessions in a loop and answer their gates right with the built-in
# values, they fill the table with their sessions and the places those hold
# for their other component, and the bank's flows (a
# new GPKI session, its gate opened with the bank server's answer after
# 0.3 s, five gated calls 2 s apart) complete, taking the places where
# their sessions wait; a bank not kept yet completes its flows beside 40
# sites that answered their gates with the built-in values once round (past
# the wait in a kept place); none of those sites is kept
# for a right answer, and a bank that answered right opens its gate at its
# first try after the floods, while other sites wait for the budget. Hosts
# written with a final dot keep their registrable domain as their site.
source "$BRIX_SOURCE_DIR/tests/integration/http/lib.sh"
# The crypto library loads the legacy provider, whose one-time leak is
# suppressed by a frame that only the slow unwinder sees.
LUM_ASAN_EXTRA=fast_unwind_on_malloc=0:malloc_context_size=8:print_suppressions=0
source "$BRIX_SOURCE_DIR/tests/integration/gpki/bank-server.sh"
WEBATM=FEA8DF8D50064380BF60E9EA0ADF4B30
register_components
printf '[CBrixZQGPKICryptLMQ]\nLog File=%s/temp/gpki.log\nLog Level=5\n' "$RUN" >"$BRIX_WINDOWS_DIR/ZQLog.ini"
# The bank's key, and the WebATM component's built-in one (README).
BANK_KEY=$KEY BANK_IV=$IV
server_key E487CFB3-5A90-8723-0514-D439A25BBECD :: BrixWebATMLM 5A5741544D4C4D3C
BUILTIN_KEY=$KEY BUILTIN_IV=$IV
KEY=$BANK_KEY IV=$BANK_IV
KEPT=$BRIX_COMMON_APPDATA/BrixLumacrest
gate_clock_stands_still
session_clock_stands_still
start_lumacrest || finish

answer() { fn_from "$1" "$2" VerifyServerResponse "\"bResponse\":\"$3\""; }
wrong() { local c; c=$(fn_from "$1" "$2" GetServerAuth); answer "$1" "$2" "$c"; }
right() { local c; c=$(fn_from "$1" "$2" GetServerAuth); answer "$1" "$2" "$(server_answer "$c")"; }

# --- A final dot: two banks under one public suffix are two sites, and
# another site's wrong answers do not hold the bank.
E=$(session_from https://evil.com.tw. $GPKI)
for n in 1 2 3 4 5; do wrong https://evil.com.tw. "$E" >/dev/null; done
check "evil.com.tw.: waiting after five wrong answers" [ "$(right https://evil.com.tw. "$E")" = 5907 ]
B=$(session_from https://www.bank.com.tw. $GPKI)
check "www.bank.com.tw.: right answer: 0" [ "$(right https://www.bank.com.tw. "$B")" = 0 ]

# flood BANK SITES: the bank's page answers its gate right once, then ten
# bank flows, two at a time, beside the sites' pages. Each flood starts on a
# table of its own (sessions in use keep their places for minutes).
flood() {
  local completed opened gates b
  stop_lumacrest
  start_lumacrest || finish
  b=$(session_from "$1" $GPKI)
  check "$1: right answer: 0" [ "$(right "$1" "$b")" = 0 ]
  read -r completed opened gates < <(python3 "$BRIX_SOURCE_DIR/tests/integration/components/many_origins.py" \
    --flood "${PORTS[0]}" "${PORTS[1]} ${PORTS[2]}" "$ROOT_EC" "$GPKI" "$BANK_KEY" "$BANK_IV" \
    "$WEBATM" "$BUILTIN_KEY" "$BUILTIN_IV" "$1" "$2" 10 2)
  say "$2 sites opened ${opened:-0} sessions and ${gates:-0} gates meanwhile"
  check "$2 sites: at least 9 of 10 bank flows completed (${completed:-0})" [ "${completed:-0}" -ge 9 ]
  check "$2 sites: they held places, each session one more for its other component (${opened:-0})" \
    [ "${opened:-0}" -ge 12 ]
}
flood https://bank-a.example 40
flood https://bank-b.example 1024

# --- A bank not kept yet, beside 40 sites that opened WebATM sessions and
# answered their gates with the built-in values (anyone can): such a gate
# earns a waiting session nothing, so past the wait in a kept place the
# bank's first flow gets in, is kept for its right answer, and the rest
# follow.
stop_lumacrest
start_lumacrest || finish
read -r completed opened gates < <(python3 "$BRIX_SOURCE_DIR/tests/integration/components/many_origins.py" \
  --gated "${PORTS[0]}" "${PORTS[1]}" "$ROOT_EC" "$GPKI" "$BANK_KEY" "$BANK_IV" \
  "$WEBATM" "$BUILTIN_KEY" "$BUILTIN_IV" https://bank-c.example 40 10 2)
say "40 sites opened ${opened:-0} sessions and ${gates:-0} gates with the built-in values"
check "built-in gates: the sites held every place they could (${opened:-0})" [ "${opened:-0}" = 16 ]
check "built-in gates: their gates opened (${gates:-0})" [ "${gates:-0}" = "${opened:-x}" ]
check "built-in gates: at least 9 of 10 flows of a bank not kept completed (${completed:-0})" [ "${completed:-0}" -ge 9 ]

# --- What the floods left: both banks kept for the GPKI gate, none of the
# sites kept for their right answers to the built-in values.
check "the banks are kept for the GPKI gate" \
  bash -c 'grep -q "^https://bank-a.example " "$1" && grep -q "^https://bank-b.example " "$1" &&
    grep -q "^https://bank-c.example " "$1"' _ "$KEPT/AnsweredSites-GPKI"
check "no site is kept for the WebATM gate" bash -c '! grep -q . "$1" 2>/dev/null' _ "$KEPT/AnsweredSites-WebATM"

# --- With the budget spent by never-right sites, a fresh site waits and a
# bank that answered right opens at its first try, after a restart too (the
# first one clears the floods' sessions).
stop_lumacrest
start_lumacrest || finish
check "the budget spent" python3 "$BRIX_SOURCE_DIR/tests/integration/components/many_origins.py" \
  --spend "${PORTS[0]}" "$ROOT_EC" "$GPKI" "$RUN/temp/gpki*.log"
F=$(session_from https://fresh.example $GPKI)
check "fresh site: right answer waits (5907)" [ "$(right https://fresh.example "$F")" = 5907 ]
A=$(session_from https://bank-a.example $GPKI)
check "bank-a: right at its first try after the floods: 0" [ "$(right https://bank-a.example "$A")" = 0 ]
stop_lumacrest
start_lumacrest || finish
check "the budget spent after the restart" python3 "$BRIX_SOURCE_DIR/tests/integration/components/many_origins.py" \
  --spend "${PORTS[0]}" "$ROOT_EC" "$GPKI" "$RUN/temp/gpki*.log"
B=$(session_from https://www.bank-b.example $GPKI)
check "bank-b, after a restart: right at its first try: 0" [ "$(right https://www.bank-b.example "$B")" = 0 ]
finish
