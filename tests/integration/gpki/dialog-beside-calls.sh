#!/usr/bin/env bash
# Other pages' calls go on while a page waits, through the running service
# with the GTK dialogs on a private X server:
# - the bank page's GPKI_SignData without a PIN shows the PIN pad; while it
#   waits for the user, another page's token call (GPKI_EnumCertsToString)
#   and XML digest are answered, and a new session's GetVersion; then the
#   PIN is typed and the bank's signature is answered and verifies;
# - while another page's costly XML template is in its content worker, the
#   bank page's token call is answered before that call ends: the test holds
#   the worker (SIGSTOP) as soon as the component names it, so its CPU limit
#   cannot end the call first however slowly the test's steps run, and ends
#   it (SIGKILL) once the bank was answered.
# The windows' lives run on the test's dialog clock, which stands still.
source "$BRIX_SOURCE_DIR/tests/integration/http/lib.sh"
# The crypto library loads the legacy provider, whose one-time leak is
# suppressed by a frame that only the slow unwinder sees.
LUM_ASAN_EXTRA=fast_unwind_on_malloc=0:malloc_context_size=8:print_suppressions=0
source "$BRIX_SOURCE_DIR/tests/tools/softhsm/token-copy.sh"
source "$BRIX_SOURCE_DIR/tests/integration/gpki/bank-server.sh"
source "$BRIX_SOURCE_DIR/tests/integration/gpki/bank-signing.sh"
PIN=583920
PENDING=

source "$BRIX_SOURCE_DIR/tests/tools/windows.sh"
# wait_window: WIN := the service's window, once one is shown.
wait_window() { window_wait WIN --pid "$LUM_PID"; }
# type_pin: the PIN typed into the pad's field, which has the focus, and
# Return; false once the pad is gone. Without a window manager the keyboard
# follows the pointer.
type_pin() {
  window_geometry "$WIN" || return 1
  xdotool mousemove $((WIN_X + WIN_WIDTH / 2)) $((WIN_Y + 8)) 2>/dev/null &&
    xdotool type --delay 1 "$PIN" 2>/dev/null && xdotool key Return 2>/dev/null
}
certs_of() { fn_from "$1" "$2" GPKI_EnumCertsToString '"iFlags":"0"'; }
# hold_worker N: once the component logged N templates' calls in a content
# worker, WORKER := the Nth call's worker, stopped at once.
hold_worker() {
  local i polls
  polls=$(($(scaled 30) * 20))
  WORKER=
  for ((i = 0; i < polls; i++)); do
    WORKER=$(cat "$RUN"/gpki*.log 2>/dev/null | sed -n 's/.*XML template in content worker \([0-9]*\) .*/\1/p' |
      sed -n "$1p")
    [ -n "$WORKER" ] && break
    sleep 0.05
  done
  [ -n "$WORKER" ] && kill -STOP "$WORKER"
}

token_copy "$PIN"
export BRIX_UI=gtk
dialog_clock_stands_still
start_gpki_service

bank_beside $EVIL "another page"
E=$O

DOCS=$RUN/docs
template_docs "$DOCS"

# A PIN pad waits for the user: the other pages are served meanwhile.
# Posted with the test's own time limit, not a quick call's: the pad waits
# while the other steps run, however long a loaded machine takes for them.
answer_value "$(post "https://127.0.0.1:${PORTS[0]}/" "{\"FunctionName\":\"GPKI_SignData\",\"SessionId\":\"$B\",\
\"sOptPIN\":\"\",\"sData\":\"$DATA\",\"signcodepage\":\"UTF8\",\"iFlags\":\"1024\",\"iHashFlag\":\"4\"}" \
  -H "Origin: $BANK" -H "Host: localhost:${PORTS[0]}" \
  --max-time "$(scaled "${BRIX_TEST_TIME_LIMIT:-600}")")" result >"$RUN/signature" &
PENDING=$!
check "the PIN pad is shown" wait_window
check "another page's token call meanwhile: the token's certificates" grep -q "BEGIN CERTIFICATE" <<<"$(certs_of $EVIL "$E")"
check "... answered 0" [ "$(fn_from $EVIL "$E" get_lastError)" = 0 ]
calc_digest "$E" "$DOCS/small.xml" $EVIL
check "another page's XML digest meanwhile: answered 0" [ "$(fn_from $EVIL "$E" get_lastError)" = 0 ]
N=$(session_from $EVIL $GPKI)
check "a new session's GetVersion meanwhile" [ -n "$(fn_from $EVIL "$N" GetVersion '"flag":"0"')" ]
check "the bank's call still waits for its PIN" kill -0 "$PENDING"
check "the PIN typed into the pad" type_pin
wait_call "$PENDING"
printf '%s' "$(cat "$RUN/signature")" | base64 -d >"$RUN/sig.der" 2>/dev/null
check "the PIN typed: the bank's signature verifies over its text" bash -c '
  openssl cms -verify -inform DER -in "$1" -CAfile "$2/cert1.pem" -purpose any -binary -out "$1.txt" 2>/dev/null &&
    [ "$(cat "$1.txt")" = "$3" ]' _ "$RUN/sig.der" "$FIXTURE" "$DATA"
check "... answered 0" [ "$(fn_from $BANK "$B" get_lastError)" = 0 ]
check "no window left" window_wait_gone --pid "$LUM_PID"

# Another page's costly template in its content worker, held there: the
# bank's token call does not wait for it.
calc_digest "$E" "$DOCS/costly.xml" $EVIL &
PENDING=$!
check "the costly template reached its worker, held there" hold_worker 2
check "bank page: its certificates while the template is in its worker" \
  grep -q "BEGIN CERTIFICATE" <<<"$(certs_of $BANK "$B")"
check "... before the costly call ends" kill -0 "$PENDING"
[ -n "$WORKER" ] && kill -KILL "$WORKER"
wait_call "$PENDING"
check "the costly call, its worker ended: 5080" [ "$(fn_from $EVIL "$E" get_lastError)" = 5080 ]
check "... the log says how the worker ended" \
  bash -c 'cat "$1"/gpki*.log | grep -q "ended without an answer (signal 9"' _ "$RUN"
check "no log of the service or the component holds the PIN" bash -c "! grep -rq '$PIN' '$RUN/temp'"
finish
