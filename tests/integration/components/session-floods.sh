#!/usr/bin/env bash
# A bank's flows through the running service against pages that flood the
# session table (session_floods.py): a flow that got its sessions is never
# ended by another page's openings; openings that find no place are refused
# with 61020, and nothing else. The session clock stands still, so every
# session stays in use and the counts below do not depend on how fast the
# machine opens sessions. With the GPKI component's built-in values:
# against a fresh site for each session the two-component flow begun before
# the flood completes (its WebATM session opened after the flood took every
# place it could), the flood fills the table with its sessions and the places
# they hold for their other component (15 sessions beside the bank's flow),
# and the bank's other flows are refused at the door; against one origin
# every flow completes, and so does every flow after a page of 4 sites took
# 31 places and opened no gate. With the bank's own values: a bank not kept
# before such a page came completes every flow; a page that opens its
# WebATM session before it answers its GPKI gate, after 31 page loads that
# left their answered sessions, completes every flow; so do at least 9 of
# 10 flows against one origin opening a session every 0.2 s, and against a
# fresh site for each session once the bank is kept.
source "$BRIX_SOURCE_DIR/tests/integration/http/lib.sh"
# The crypto library loads the legacy provider, whose one-time leak is
# suppressed by a frame that only the slow unwinder sees.
LUM_ASAN_EXTRA=fast_unwind_on_malloc=0:malloc_context_size=8:print_suppressions=0
source "$BRIX_SOURCE_DIR/tests/integration/gpki/bank-server.sh"
WEBATM=FEA8DF8D50064380BF60E9EA0ADF4B30
register_components
GPKI_INI=$BRIX_WINDOWS_DIR/BrixZQGPKICryptATLLMQ.ini
KEPT=$BRIX_COMMON_APPDATA/BrixLumacrest/AnsweredSites-GPKI
# The bank's key, and the GPKI component's built-in one (README).
BANK_KEY=$KEY BANK_IV=$IV
server_key 8CB6AB09-164B-D3ED-BAD5-DF7DE43B7569 :: BrixZQGPKILM 5A5147504B49319E
BUILTIN_KEY=$KEY BUILTIN_IV=$IV
cp "$GPKI_INI" "$RUN/bank-values.ini"

# row ROW KEY IV FLOWS PARALLEL LEFT: sets COMPLETED LOST REFUSED REFUSALS
# OTHER OPENED (session_floods.py).
row() {
  read -r COMPLETED LOST REFUSED REFUSALS OTHER OPENED < <(python3 \
    "$BRIX_SOURCE_DIR/tests/integration/components/session_floods.py" "$1" "${PORTS[0]}" "${PORTS[1]}" \
    "$ROOT_EC" "$GPKI" "$WEBATM" "$2" "$3" "$4" "$5" "$6")
  say "$1: ${COMPLETED:-0} completed, ${LOST:-?} broken after they began, ${REFUSED:-0} refused at the door" \
    "(${REFUSALS:-0} openings answered 61020, ${OTHER:-?} otherwise); the other page opened ${OPENED:-0}"
  check "$1: no flow broken after it began (${LOST:-?})" [ "${LOST:-1}" = 0 ]
  check "$1: every refused opening answered 61020 (${OTHER:-?} did not)" [ "${OTHER:-1}" = 0 ]
}

session_clock_stands_still

# --- The built-in values: nothing tells the bank from the flood.
: >"$GPKI_INI"
start_lumacrest || finish
row fresh "$BUILTIN_KEY" "$BUILTIN_IV" 6 2 0
check "built-in, fresh sites: the flow begun before the flood completed (${COMPLETED:-0})" [ "${COMPLETED:-0}" -ge 1 ]
check "built-in, fresh sites: the bank's other flows were refused at the door (${REFUSED:-0})" [ "${REFUSED:-0}" = 5 ]
check "built-in, fresh sites: the flood held the table beside the bank's flow (${OPENED:-0})" [ "${OPENED:-0}" = 15 ]
stop_lumacrest
start_lumacrest || finish
row one-origin "$BUILTIN_KEY" "$BUILTIN_IV" 6 2 0
check "built-in, one origin: every flow completed (${COMPLETED:-0} of 6)" [ "${COMPLETED:-0}" = 6 ]
check "no site is kept for a right answer to the built-in values" bash -c '! grep -q . "$1" 2>/dev/null' _ "$KEPT"
stop_lumacrest
# A page holding 31 places, none of its gates opened: past their wait in
# the kept places its sessions there give way to the bank's flows.
start_lumacrest || finish
row holder "$BUILTIN_KEY" "$BUILTIN_IV" 4 2 0
check "built-in, holder: it held 31 places (${OPENED:-0})" [ "${OPENED:-0}" = 31 ]
check "built-in, holder: every flow completed (${COMPLETED:-0} of 4)" [ "${COMPLETED:-0}" = 4 ]
stop_lumacrest

# --- The bank's own values.
cp "$RUN/bank-values.ini" "$GPKI_INI"
# Not kept before the holder came: kept at its first right answer.
start_lumacrest || finish
row holder "$BANK_KEY" "$BANK_IV" 4 2 0
check "own values, kept during the holder: every flow completed (${COMPLETED:-0} of 4)" [ "${COMPLETED:-0}" = 4 ]
stop_lumacrest
start_lumacrest || finish
row two "$BANK_KEY" "$BANK_IV" 3 1 31
check "two components after 31 left sessions: every flow completed (${COMPLETED:-0} of 3)" [ "${COMPLETED:-0}" = 3 ]
check "the bank is kept" grep -q "^https://bank.example " "$KEPT"
# The same table (the bank's left sessions), and one origin opening a
# session every 0.2 s.
row one-origin "$BANK_KEY" "$BANK_IV" 10 2 0
check "left sessions, one origin: at least 9 of 10 flows completed (${COMPLETED:-0})" [ "${COMPLETED:-0}" -ge 9 ]
stop_lumacrest
start_lumacrest || finish
row fresh "$BANK_KEY" "$BANK_IV" 10 2 0
check "kept bank, fresh sites: at least 9 of 10 flows completed (${COMPLETED:-0})" [ "${COMPLETED:-0}" -ge 9 ]
check "kept bank, fresh sites: the flood was turned away (${OPENED:-0} opened)" [ "${OPENED:-0}" -ge 12 ]
finish
