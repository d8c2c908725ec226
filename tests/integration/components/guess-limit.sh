#!/usr/bin/env bash
# Guessing the gates from a page: wrong challenge answers count per site
# (here each page's origin is a site of its own) across sessions and both
# components. After five wrong answers the site's answers are refused
# without comparison (its right answer too), while another site's right
# answer still opens its gate. Both components
# use bank-configured challenge settings; the answers are computed here with
# the openssl tool, as the bank's server would. The limit's clock is the
# test's (BRIX_TEST_GATE_CLOCK): it stands still while the steps run, however
# slow the machine, and the test moves it to the wait's end.
source "$BRIX_SOURCE_DIR/tests/integration/http/lib.sh"
# The crypto library loads the legacy provider, whose one-time leak is
# suppressed by a frame that only the slow unwinder sees.
LUM_ASAN_EXTRA=fast_unwind_on_malloc=0:malloc_context_size=8:print_suppressions=0
source "$BRIX_SOURCE_DIR/tests/integration/gpki/bank-server.sh"
WEBATM=FEA8DF8D50064380BF60E9EA0ADF4B30
cp "$BRIX_WINDOWS_DIR/BrixZQGPKICryptATLLMQ.ini" "$BRIX_WINDOWS_DIR/BrixWebATM.ini"

gate_clock_stands_still
register_components
printf '[CBrixZQGPKICryptLMQ]\nLog File=%s/temp/gpki.log\nLog Level=5\n' "$RUN" >"$BRIX_WINDOWS_DIR/ZQLog.ini"
start_lumacrest || finish

EVIL=https://evil.example
BANK=https://bank.example
# answer ORIGIN SESSION RESPONSE -> the status of VerifyServerResponse
answer() { fn_from "$1" "$2" VerifyServerResponse "\"bResponse\":\"$3\""; }
# A wrong answer: the challenge's own text, which is never C(n + 1).
wrong() { local c; c=$(fn_from "$1" "$2" GetServerAuth); answer "$1" "$2" "$c"; }
right() { local c; c=$(fn_from "$1" "$2" GetServerAuth); answer "$1" "$2" "$(server_answer "$c")"; }

G1=$(session_from $EVIL $GPKI)
G2=$(session_from $EVIL $GPKI)
W1=$(session_from $EVIL $WEBATM)
B=$(session_from $BANK $GPKI)
check "four sessions" bash -c '[ -n "$1" ] && [ -n "$2" ] && [ -n "$3" ] && [ -n "$4" ]' _ "$G1" "$G2" "$W1" "$B"

# The five free wrong answers, spread over two sessions and both components.
n=0
for s in "$G1" "$W1" "$G2" "$W1" "$G1"; do
  n=$((n + 1))
  check "wrong answer $n: 5907" [ "$(wrong $EVIL "$s")" = 5907 ]
done

# Now the origin's right answers are refused, on either component.
check "right answer after five wrong ones (gpki): 5907" [ "$(right $EVIL "$G2")" = 5907 ]
check "gpki gate still shut" [ "$(fn_from $EVIL "$G2" GPKI_VerifyPIN '"bPIN":"123456","iFlags":"0"')" = 5908 ]
check "right answer after five wrong ones (webatm): 5907" [ "$(right $EVIL "$W1")" = 5907 ]
check "webatm gate still shut" [ "$(fn_from $EVIL "$W1" ConnectCard '"readerName":"Virtual PCD 00 00"')" = 5908 ]
check "a new session of the origin: refused too" [ "$(right $EVIL "$(session_from $EVIL $GPKI)")" = 5907 ]
check "component log: refused without comparison, with the wait" \
  grep -rqF "answer refused without comparison: too many wrong answers from 'https://evil.example', 60 s left" \
  "$RUN/temp/"

# The wait ends 60 s after the fifth wrong answer, on the limit's clock.
gate_clock 59001
check "a second before the wait's end: refused (gpki)" [ "$(right $EVIL "$G2")" = 5907 ]
check "a second before the wait's end: refused (webatm)" [ "$(right $EVIL "$W1")" = 5907 ]
check "component log: 1 s left" \
  grep -rqF "too many wrong answers from 'https://evil.example', 1 s left" "$RUN/temp/"
gate_clock 60000
check "at the wait's end: the right answer opens (webatm): 0" [ "$(right $EVIL "$W1")" = 0 ]
check "at the wait's end: the right answer opens (gpki): 0" [ "$(right $EVIL "$G2")" = 0 ]

# Another origin is not affected: its right answer opens its gate.
check "bank page: right answer opens: 0" [ "$(right $BANK "$B")" = 0 ]
check "bank page: past the gate" [ "$(fn_from $BANK "$B" VerifyURL '"OutURL":"x","iFlags":"0"')" = 0 ]
finish
