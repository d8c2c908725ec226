#!/usr/bin/env bash
# The README's table of result codes against the running service: the table
# is read from README.md, every code of it must be provoked here through the
# main program, the adapters and the real components (beside a private pcscd
# and a copy of the SoftHSM fixture token), and every code provoked here must
# stand in the table ("codes.sh no-reader" adds the case of a pcscd without
# readers). The components log as the README says: a level alone in the
# machine's settings files logs into the default log file.
source "$BRIX_SOURCE_DIR/tests/integration/http/lib.sh"
# The crypto library loads the legacy provider, whose one-time leak is
# suppressed by a frame that only the slow unwinder sees.
LUM_ASAN_EXTRA=fast_unwind_on_malloc=0:malloc_context_size=8:print_suppressions=0
source "$BRIX_SOURCE_DIR/tests/integration/gpki/bank-server.sh"
WEBATM=FEA8DF8D50064380BF60E9EA0ADF4B30

# --- The table, as the README gives it.
mapfile -t TABLE < <(sed -n '/^### Result codes a page meets first/,/^###* [^R]/p' "$BRIX_SOURCE_DIR/README.md" |
  sed -n 's/^| *\(-\{0,1\}[0-9][0-9]*\) *|.*/\1/p')
check "README: a table of codes (${#TABLE[@]} rows)" [ "${#TABLE[@]}" -ge 8 ]
declare -A IN_TABLE SEEN
for c in "${TABLE[@]}"; do IN_TABLE[$c]=1; done
# saw WHAT CODE GOT: GOT must be CODE, and CODE must stand in the table.
saw() {
  check "$1: $2 (got $3)" [ "$3" = "$2" ]
  [ "$3" = "$2" ] && SEEN[$2]=1
  check "README: code $2 ($1) is in the table" [ -n "${IN_TABLE[$2]:-}" ]
}

# --- The token: a copy of the fixture, found as a module of the built-in list.
source "$BRIX_SOURCE_DIR/tests/tools/softhsm/token-copy.sh"
token_copy

# --- Component logging as the settings table says: a level, no file.
printf '[CBrixZQGPKICryptLMQ]\nLog Level=5\n' >"$BRIX_WINDOWS_DIR/ZQLog.ini"
printf '[BrixWebATM]\nLog Level=5\n' >"$BRIX_WINDOWS_DIR/BrixWebATM.ini"
rm -f "$HOME/ZQLog.ini" "$HOME/BrixWebATM.ini"

# --- "codes.sh no-reader" (beside a pcscd without readers): 5902 of a
# token method, the table's other meaning of that code.
if [ "${1:-}" = no-reader ]; then
  "$BRIX_PROGRAM_DIR/brix-regsvr" "$BRIX_PROGRAM_DIR/BrixZQGPKICryptATLLMQ.so" >/dev/null ||
    { fail "register"; finish; }
  start_lumacrest || finish
  S=$(answer_value "$(call "{\"FunctionName\":\"Echo\",\"PathID\":\"$GPKI\",\"minServerVersion\":\"1.0.0.0\"}")" SessionID)
  fn "$S" GPKI_EnumCerts '"iFlags":"0"' >/dev/null
  saw "a token method without a reader" 5902 "$(fn "$S" get_lastError)"
  finish
fi

# --- Only the GPKI component is registered at first.
"$BRIX_PROGRAM_DIR/brix-regsvr" "$BRIX_PROGRAM_DIR/BrixZQGPKICryptATLLMQ.so" >/dev/null ||
  { fail "register"; finish; }
start_lumacrest || finish
echo_on() { call "{\"FunctionName\":\"Echo\",\"PathID\":\"$1\",\"minServerVersion\":\"1.0.0.0\"}"; }
new_request() {  # JSON with a new session of PATHID and FUNCTION -> the result
  answer_value "$(call "{\"FunctionName\":\"$2\",\"PathID\":\"$1\",\"minServerVersion\":\"1.0.0.0\"${3:+,$3}}")" result
}

saw "a component that is not registered" 61905 "$(new_request "$WEBATM" GetErrorCode)"
saw "an unknown PathID" 61009 "$(new_request 00000000000000000000000000000000 GetVersion '"flag":"0"')"
J="{\"FunctionName\":\"Echo\",\"PathID\":\"$GPKI\",\"minServerVersion\":\"1.0.0.0\"}"
saw "no Origin and no Referer" 61012 \
  "$(answer_value "$(post "https://127.0.0.1:${PORTS[0]}/" "$J" -H "Host: localhost:${PORTS[0]}")" result)"
saw "Host [::1]:port" 61904 \
  "$(answer_value "$(post "https://127.0.0.1:${PORTS[0]}/" "$J" -H 'Origin: https://bank.example' \
     -H "Host: [::1]:${PORTS[0]}")" result)"

S=$(answer_value "$(echo_on "$GPKI")" SessionID)
saw "a token method before the gate" 5908 "$(fn "$S" GPKI_VerifyPIN '"bPIN":"123456","iFlags":"0"')"
C=$(fn "$S" GetServerAuth)
saw "a wrong answer to the challenge" 5907 "$(fn "$S" VerifyServerResponse "\"bResponse\":\"$C\"")"
C=$(fn "$S" GetServerAuth)
check "the gate opens" [ "$(fn "$S" VerifyServerResponse "\"bResponse\":\"$(server_answer "$C")\"")" = 0 ]
fn "$S" GPKI_SignData '"sOptPIN":"","sData":"x","signcodepage":"UTF-8","iFlags":"0"' >/dev/null
saw "the PIN pad without a display" 5001 "$(fn "$S" get_lastError)"
fn "$S" GPKI_SignData '"sOptPIN":"123456","sData":"/etc/hostname","signcodepage":"UTF-8","iFlags":"32"' >/dev/null
saw "a page file outside the page file folders" 5902 "$(fn "$S" get_lastError)"
saw "a wrong PIN" 9039 "$(fn "$S" GPKI_VerifyPIN '"bPIN":"000000","iFlags":"0"')"
check "the right PIN: 0" [ "$(fn "$S" GPKI_VerifyPIN '"bPIN":"123456","iFlags":"0"')" = 0 ]
saw "a driver that is not there" 9110 "$(fn "$S" GPKI_SetPKCS11Driver '"bPath":"no-such-module.so"')"
stop_lumacrest

# --- Both components, without the PC/SC service.
"$BRIX_PROGRAM_DIR/brix-regsvr" "$BRIX_PROGRAM_DIR/BrixWebATMLMQ.so" >/dev/null || { fail "register"; finish; }
export PCSCLITE_CSOCK_NAME=$RUN/no-pcscd.comm
start_lumacrest || finish
S=$(answer_value "$(echo_on "$GPKI")" SessionID)
fn "$S" GPKI_EnumCerts '"iFlags":"0"' >/dev/null
saw "a token method without pcscd" -2146435043 "$(fn "$S" get_lastError)"
fn "$S" GetReaderList >/dev/null
saw "GetReaderList without pcscd" 10 "$(fn "$S" get_lastError)"
W=$(answer_value "$(echo_on "$WEBATM")" SessionID)
fn "$W" GetReaderList >/dev/null
check "WebATM: GetReaderList without pcscd: 10" [ "$(fn "$W" GetErrorCode)" = 10 ]
fn "$W" VerifyServerResponse '"bResponse":"AAAAAAAAAAA="' >/dev/null
stop_lumacrest
unset PCSCLITE_CSOCK_NAME

for c in "${TABLE[@]}"; do
  check "README: code $c was provoked" [ -n "${SEEN[$c]:-}" ]
done

# --- The components' lines in the default log file.
shopt -s nullglob
logs=("$BRIX_USER_TEMP"ZQLog_*.log)
check "the components' default log file is there (${#logs[@]})" [ "${#logs[@]}" -ge 1 ]
check "the GPKI component's lines" grep -q 'CheckReader SCard_establishContext' "${logs[@]}" /dev/null
check "the WebATM component's lines" grep -q 'CBrixWebATMATL::VerifyServerResponse' "${logs[@]}" /dev/null
finish
