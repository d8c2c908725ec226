#!/usr/bin/env bash
# Guessing the GPKI gate from many sites: text that is no origin is refused
# before any component sees it; wrong answers of the sites that never
# answered right are held to one budget, which a bank page that answered
# right before does not feel, also after a restart of the service (the sites
# that answered right are kept in the data folder); nor does a page that
# opens more sessions than there are slots end the bank page's session. The
# answers are computed with the openssl tool, as the bank's server would.
source "$BRIX_SOURCE_DIR/tests/integration/http/lib.sh"
# The crypto library loads the legacy provider, whose one-time leak is
# suppressed by a frame that only the slow unwinder sees.
LUM_ASAN_EXTRA=fast_unwind_on_malloc=0:malloc_context_size=8:print_suppressions=0
source "$BRIX_SOURCE_DIR/tests/integration/gpki/bank-server.sh"

"$BRIX_PROGRAM_DIR/brix-regsvr" "$BRIX_PROGRAM_DIR/BrixZQGPKICryptATLLMQ.so" >/dev/null || { fail "register"; finish; }
printf '[CBrixZQGPKICryptLMQ]\nLog File=%s/temp/gpki.log\nLog Level=5\n' "$RUN" >"$BRIX_WINDOWS_DIR/ZQLog.ini"
gate_clock_stands_still
start_lumacrest || finish

BANK=https://bank.example
EVIL=https://evil.example
FRESH=https://fresh.example
MANY=${GUESS_ORIGINS:-1100}
answer() { fn_from "$1" "$2" VerifyServerResponse "\"bResponse\":\"$3\""; }
wrong() { local c; c=$(fn_from "$1" "$2" GetServerAuth); answer "$1" "$2" "$c"; }
right() { local c; c=$(fn_from "$1" "$2" GetServerAuth); answer "$1" "$2" "$(server_answer "$c")"; }
refused_count() { cat "$RUN"/temp/gpki*.log 2>/dev/null | grep -c "answer refused without comparison"; }

# --- Text that is no origin (what a program other than a browser may
# write) is answered 61012, each new text as the first.
for i in 1 2 3 4 5 6 7 8; do
  check "Origin 'rot$i': 61012" [ "$(fn_from "rot$i" "" VerifyServerResponse '"bResponse":"x"')" = 61012 ]
done
check "Origin 'https://bank.example/': 61012" \
  [ "$(fn_from "$BANK/" "" GetServerAuth "\"PathID\":\"$GPKI\",\"minServerVersion\":\"1.0.0.0\"")" = 61012 ]
check "no component was asked" [ "$(cat "$RUN"/temp/gpki*.log 2>/dev/null | grep -c VerifyServerResponse)" -eq 0 ]

# --- The bank's page answers right once; an evil site then waits out five
# wrong answers of its own. (The limit is kept per site, whatever its
# sessions: the many sites below take every session slot in turn, so each
# page opens a new session afterwards.)
B=$(session_from $BANK $GPKI)
E=$(session_from $EVIL $GPKI)
check "two sessions" bash -c '[ -n "$1" ] && [ -n "$2" ]' _ "$B" "$E"
check "bank page: right answer: 0" [ "$(right $BANK "$B")" = 0 ]
for n in 1 2 3 4 5; do wrong $EVIL "$E" >/dev/null; done
check "evil origin: waiting after five wrong answers" [ "$(right $EVIL "$E")" = 5907 ]
check "the bank's site is kept in the data folder" \
  grep -q "^$BANK " "$BRIX_COMMON_APPDATA/BrixLumacrest/AnsweredSites-GPKI"

# --- A restart: the service forgets every count, but not the bank.
stop_lumacrest
start_lumacrest || finish
before=$(refused_count)

# --- Many sites, one wrong answer each.
say "$MANY sites guess"
read -r guessed secs < <(python3 "$BRIX_SOURCE_DIR/tests/integration/components/many_origins.py" \
  "${PORTS[*]}" "$ROOT_EC" "$GPKI" "$MANY")
say "$guessed sites answered 5907 in $secs s"
check "every guess answered 5907" [ "${guessed:-0}" -eq "$MANY" ]
refused=$(( $(refused_count) - before ))
# Only the budget's 10 wrong answers are compared, and one more each 6
# minutes.
check "guesses beyond the budget refused without comparison ($refused of $MANY, $secs s)" \
  python3 -c 'import sys; n, m, s = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]); sys.exit(n < m - 10 - (s // 360 + 1))' \
  "$refused" "$MANY" "${secs:-0}"

# --- A fresh site's right answer waits; the bank's opens at once; the evil
# site still waits. What the budget gained while the many guessed is
# spent first, so the checks fall while it is empty.
check "the budget spent" python3 "$BRIX_SOURCE_DIR/tests/integration/components/many_origins.py" \
  --spend "${PORTS[0]}" "$ROOT_EC" "$GPKI" "$RUN/temp/gpki*.log"
B=$(session_from $BANK $GPKI)
E=$(session_from $EVIL $GPKI)
F=$(session_from $FRESH $GPKI)
check "three new sessions" bash -c '[ -n "$1" ] && [ -n "$2" ] && [ -n "$3" ]' _ "$B" "$E" "$F"
check "fresh origin: right answer waits (5907)" [ "$(right $FRESH "$F")" = 5907 ]
check "component log: the fresh origin waits" grep -rqF "too many wrong answers from '$FRESH'" "$RUN/temp/"
check "bank page, answered right before the restart: right answer opens at once: 0" [ "$(right $BANK "$B")" = 0 ]
check "bank page: past the gate" [ "$(fn_from $BANK "$B" VerifyURL '"OutURL":"x","iFlags":"0"')" = 0 ]
check "evil site: still waiting" [ "$(right $EVIL "$E")" = 5907 ]

# --- Forty sessions opened by one page, more than there are slots: it gives
# up its own, and the bank page's session keeps its open gate.
check "forty sessions of one page opened" [ "$(python3 "$BRIX_SOURCE_DIR/tests/integration/components/many_origins.py" \
  --sessions "${PORTS[0]}" "$ROOT_EC" "$GPKI" "$EVIL" 40)" = 40 ]
check "bank page: its session still past the gate" \
  [ "$(fn_from $BANK "$B" VerifyURL '"OutURL":"x","iFlags":"0"')" = 0 ]
finish
