#!/usr/bin/env bash
# The reader-keypad path through the running service with the GTK dialogs
# on a private X server, as a bank's page posts it: GenerateTAC 2521 with a
# PIN, DoTransferTAC with an empty PIN (the keypad window over the browser,
# closed once the TAC is there), then GenerateTAC 2531 with a PIN: the
# keypad stays chosen, so its prompt shows (another site served meanwhile)
# and, confirmed, the TAC goes with no VERIFY; after DoInquiryTAC with a PIN
# the same GenerateTAC verifies its PIN and leaves no window. Every call
# answers. While a PIN pad waits for the user, another site's new session,
# its Echo and its call into the same component are answered; then the pad
# is cancelled and its call answers. SIGINT ends the service while a pad is
# on the screen.
source "$BRIX_SOURCE_DIR/tests/integration/http/lib.sh"
# The crypto library loads the legacy provider, whose one-time leak is
# suppressed by a frame that only the slow unwinder sees.
LUM_ASAN_EXTRA=fast_unwind_on_malloc=0:malloc_context_size=8:print_suppressions=0
source "$BRIX_SOURCE_DIR/tests/integration/gpki/bank-server.sh"
source "$BRIX_SOURCE_DIR/tests/integration/webatm/card-lib.sh"
OTHER=https://other.example
PENDING=
BEFORE=
WIN=

source "$BRIX_SOURCE_DIR/tests/tools/windows.sh"
# The service's windows on the X server.
windows() { window_list --pid "$LUM_PID"; }
# wait_window: WIN := a window of the service that was not on the screen
# before the call in the background was made (BEFORE), once it shows.
wait_window() { window_wait WIN --not "$BEFORE" --pid "$LUM_PID"; }
wait_no_window() { window_wait_gone --pid "$LUM_PID"; }
# Escape in the window: Cancel.
cancel_window() { window_press "$WIN" Escape; }

# generate_bg PCODE GENTAC PIN: the GenerateTAC posted in the background
# (PENDING its pid); its answer in $RUN/pending. Its window waits for the
# person while the rows' other steps run, however long a loaded machine
# takes for them (the windows' countdowns stand still, below), so the call
# is posted with the test's own time limit, not a quick call's.
generate_bg() {
  BEFORE=$(windows)
  answer_value "$(post "https://127.0.0.1:${PORTS[0]}/" "{\"FunctionName\":\"GenerateTAC\",\"SessionId\":\"$S\",\
\"bPIN\":\"$3\",\"bPCode\":\"$1\",\"GenTAC\":\"$2\",\"UserConirmData\":\"\",\"iFlags\":\"0\"}" \
    -H 'Origin: https://bank.example' -H "Host: localhost:${PORTS[0]}" \
    --max-time "$(scaled "${BRIX_TEST_TIME_LIMIT:-600}")")" result >"$RUN/pending" &
  PENDING=$!
}
generate() { generate_bg "$@"; wait "$PENDING"; cat "$RUN/pending"; }
# The component's own record of what its GenerateTAC calls answered.
generate_answers() {
  cat "$RUN"/temp/webatm*.log 2>/dev/null | grep -a "GenerateTAC rtn " | sed 's/.*GenerateTAC rtn //; s/\r$//'
}
# generate_answered N CODE: the component recorded its Nth GenerateTAC
# answer, and it was CODE.
generate_answered() {
  local i polls
  polls=$(($(scaled 30) * 20))
  for ((i = 0; i < polls; i++)); do
    [ "$(generate_answers | wc -l)" -ge "$1" ] && break
    sleep 0.05
  done
  [ "$(generate_answers | sed -n "$1p")" = "$2" ]
}
GEN_2521="p:2521;amt:15;a:DEV00001;b:CHK000000001;c:20261212093000;d:IN0000000011;e:OUT000000022"
GEN_2531="p:2531;amt:5;a:T1;b:C1;c:20261212;d:X;e:Y;f:Z"

check "card inserted" card_in
register_components
export BRIX_UI=gtk
dialog_clock_stands_still
start_lumacrest || finish
S=$(answer_value "$(call "{\"FunctionName\":\"Echo\",\"PathID\":\"$WEBATM\",\"minServerVersion\":\"1.0.0.0\"}")" SessionID)
C=$(fn "$S" GetServerAuth)
check "the gate opens" [ "$(fn "$S" VerifyServerResponse "\"bResponse\":\"$(server_answer "$C")\"")" = 0 ]
check "card connected" until_card in

# The keypad path, then a call with its PIN.
check "GenerateTAC 2521 with a PIN: 0" [ "$(generate 2521 "$GEN_2521" "$PIN")" = 0 ]
TAC=$(fn "$S" GetTSAC)
transfer="\"PIN\":\"\",\"bTermainalDeviceID\":\"DEV00001\",\"bTermainalDeviceCheckID\":\"CHK000000001\""
transfer+=",\"bOutBankNo\":\"004\",\"bOutAccountNo\":\"OUT000000022\",\"bInBankNo\":\"812\""
transfer+=",\"bInAccountNo\":\"IN0000000011\",\"bAmount\":\"15\",\"bPCode\":\"2521\",\"bServerDataTime\":\"20261212093000\""
check "DoTransferTAC with an empty PIN (keypad): 0" [ "$(fn "$S" DoTransferTAC "$transfer")" = 0 ]
check "the keypad path gives the same TAC" [ "$(fn "$S" GetTSAC)" = "$TAC" ]
check "the keypad window closes with the operation" wait_no_window

# The keypad stays chosen for the calls after it: GenerateTAC 2531, its PIN
# given all the same, shows the keypad prompt titled for its group (and the
# page's site, as every window); another site is served while the prompt
# waits; confirmed (Return with the pointer over it), the TAC command goes
# with no VERIFY and the call answers 0.
verified=$(sent '00 20 00 10')
tacs=$(sent '00 E2 10 80')
generate_bg 2531 "$GEN_2531" "$PIN"
check "GenerateTAC 2531 with a PIN after the keypad path: a window" wait_window
check "... the keypad prompt, titled for the group and the page's site" \
  [ "$(xdotool getwindowname "$WIN" 2>/dev/null)" = "繳費稅確認 - bank.example (https://bank.example)" ]
S3=$(session_from "$OTHER" "$WEBATM")
check "another site's new session while the prompt waits" [ -n "$S3" ]
check "its Echo meanwhile" [ "$(fn_from "$OTHER" "$S3" Echo)" = 0 ]
check "the page's call waits for the prompt" kill -0 "$PENDING"
check "the prompt confirmed" window_press "$WIN" Return
wait_call "$PENDING"
check "... the call answers 0" [ "$(cat "$RUN/pending")" = 0 ]
check "... its TAC command sent, no VERIFY" \
  [ "$(sent '00 E2 10 80')/$(sent '00 20 00 10')" = "$((tacs + 1))/$verified" ]
check "the prompt closed" wait_no_window
# A transaction with a PIN gives the PIN back to the screen.
inquiry="\"PIN\":\"$PIN\",\"bTermainalDeviceCheckID\":\"CHK000000001\",\"bAccountNo\":\"ACC000000002\",\"bPCode\":\"2500\""
check "DoInquiryTAC with a PIN: 0" [ "$(fn "$S" DoInquiryTAC "$inquiry")" = 0 ]
verified=$(sent '00 20 00 10')
check "GenerateTAC 2531 with a PIN after the keypad path: 0" [ "$(generate 2531 "$GEN_2531" "$PIN")" = 0 ]
check "... its PIN verified on the card, not left to the keypad" [ "$(sent '00 20 00 10')" = $((verified + 1)) ]
check "... and no window left on the screen" wait_no_window

# A PIN pad waits for the user: another site is served meanwhile.
answered=$(generate_answers | wc -l)
generate_bg 2531 "$GEN_2531" ""
check "the PIN pad is shown" wait_window
S2=$(session_from "$OTHER" "$WEBATM")
check "another site's new session meanwhile" [ -n "$S2" ]
check "its Echo meanwhile" [ "$(fn_from "$OTHER" "$S2" Echo)" = 0 ]
check "its call into the same component meanwhile" [ -n "$(fn_from "$OTHER" "$S2" GetServerAuth)" ]
check "the page's call still waits for its PIN" kill -0 "$PENDING"
check "the PIN pad takes Escape" cancel_window
check "the pad cancelled: the component answers its call 5070" generate_answered $((answered + 1)) 5070
wait_call "$PENDING"
check "... and the page gets 5070" [ "$(cat "$RUN/pending")" = 5070 ]
check "no window left" wait_no_window

# SIGINT while a pad is on the screen ends the service.
generate_bg 2531 "$GEN_2531" ""
check "the PIN pad is shown again" wait_window
kill -INT "$LUM_PID"
if wait_exit "$LUM_PID" 30; then
  pass "SIGINT ends the service with the pad shown"
  wait "$LUM_PID"
  check "... with exit code 0" [ $? = 0 ]
else
  fail "SIGINT ends the service with the pad shown"
  reap "$LUM_PID"
fi
LUM_PID=
wait_call "$PENDING"
check "no log of the service or the component holds the PIN" bash -c "! grep -rq '$PIN' '$RUN/temp'"
finish
