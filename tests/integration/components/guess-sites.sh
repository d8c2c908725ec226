#!/usr/bin/env bash
# Wrong answers count per site: a page spending wrong answers from forty
# subdomains at the start of a minute spends only its own site's five free
# ones, and a bank page that never answered right opens its gate at its
# first try right after, in that minute and in the next. The gate has
# bank-configured challenge settings; the answers are computed with the
# openssl tool, as the bank's server would. The limit's clock is the test's
# (BRIX_TEST_GATE_CLOCK): a minute lasts until the test ends it.
source "$BRIX_SOURCE_DIR/tests/integration/http/lib.sh"
# The crypto library loads the legacy provider, whose one-time leak is
# suppressed by a frame that only the slow unwinder sees.
LUM_ASAN_EXTRA=fast_unwind_on_malloc=0:malloc_context_size=8:print_suppressions=0
source "$BRIX_SOURCE_DIR/tests/integration/gpki/bank-server.sh"

"$BRIX_PROGRAM_DIR/brix-regsvr" "$BRIX_PROGRAM_DIR/BrixZQGPKICryptATLLMQ.so" >/dev/null || { fail "register"; finish; }
printf '[CBrixZQGPKICryptLMQ]\nLog File=%s/temp/gpki.log\nLog Level=5\n' "$RUN" >"$BRIX_WINDOWS_DIR/ZQLog.ini"
gate_clock_stands_still
start_lumacrest || finish

answer() { fn_from "$1" "$2" VerifyServerResponse "\"bResponse\":\"$3\""; }
right() { local c; c=$(fn_from "$1" "$2" GetServerAuth); answer "$1" "$2" "$(server_answer "$c")"; }
refused_count() { cat "$RUN"/temp/gpki*.log 2>/dev/null | grep -c "answer refused without comparison"; }

# spend_minute N: forty subdomains of one site send one wrong answer each;
# N of them are compared, the others refused.
spend_minute() {
  local before answered
  before=$(refused_count)
  answered=$(python3 "$BRIX_SOURCE_DIR/tests/integration/components/many_origins.py" \
    --subdomains "${PORTS[0]}" "$ROOT_EC" "$GPKI" 40)
  check "forty wrong answers from forty subdomains: all 5907" [ "${answered:-0}" -eq 40 ]
  check "$1 compared, the rest refused as one site's" [ $(($(refused_count) - before)) -eq $((40 - $1)) ]
  check "component log: the site is named" grep -rqF "too many wrong answers from 'https://evil.example'" "$RUN/temp/"
}

# The first minute: the site's five free answers.
spend_minute 5
F1=$(session_from https://fresh-bank.example "$GPKI")
check "fresh bank: right at its first try: 0" [ "$(right https://fresh-bank.example "$F1")" = 0 ]
check "fresh bank: past the gate" [ "$(fn_from https://fresh-bank.example "$F1" VerifyURL '"OutURL":"x","iFlags":"0"')" = 0 ]

# The next minute, once the site's wait of 60 s is over: one more compared,
# and another fresh bank opens at its first try.
gate_clock 61000
spend_minute 1
F2=$(session_from https://www.other-bank.example "$GPKI")
check "another fresh bank: right at its first try: 0" [ "$(right https://www.other-bank.example "$F2")" = 0 ]
finish
