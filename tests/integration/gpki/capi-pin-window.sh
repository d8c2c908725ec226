#!/usr/bin/env bash
# CryptoAPI signatures beside windows, through the running service with the
# GTK dialogs on a private X server. Two certificates of the user's store:
# "capi-pinned", whose provider has a PIN (brix-capi set-pin, 3 tries), and
# "capi-free", whose provider has none.
# - Another site's CAPISign without a PIN brings up the PIN window, titled
#   with that site; meanwhile the bank's CAPISign that shows no window
#   answers 0 and its signature verifies, while that window is still shown
#   (it never waits for another site's window); a second call of the same
#   site is answered 5001 at once and shows nothing; cancelled, the window's
#   call answers 5070 and no try of the provider is spent.
# No site is kept (the gate's built-in values, as in the default install).
# - The bank's wrong PIN: tried once (one try spent), refused, and the
#   person is asked in a window that names the bank; cancelled: 5070, no
#   signature. The bank's next wrong PIN is not tried at all (no try spent):
#   the person is asked again, types the right PIN there, and the signature
#   verifies; the tries are whole again. The right PIN of the page signs
#   with no window.
# The windows' lives run on the test's dialog clock, which stands still.
source "$BRIX_SOURCE_DIR/tests/integration/http/lib.sh"
# The crypto library loads the legacy provider, whose one-time leak is
# suppressed by a frame that only the slow unwinder sees.
LUM_ASAN_EXTRA=fast_unwind_on_malloc=0:malloc_context_size=8:print_suppressions=0
source "$BRIX_SOURCE_DIR/tests/integration/gpki/bank-server.sh"
source "$BRIX_SOURCE_DIR/tests/integration/gpki/bank-signing.sh"
source "$BRIX_SOURCE_DIR/tests/tools/windows.sh"
# The gate's built-in values, as in the default install: no site is kept
# by its answer, so a page's PIN meets the rule for sites not kept.
builtin_gate_values
PIN=738251
PINNED_PROVIDER="Microsoft Enhanced Cryptographic Provider v1.0"
declare -A PENDING=()

F=$RUN/fixtures
mkdir -p "$F"
printf '1234\n' >"$F/pass"
printf '%s\n' "$PIN" >"$F/pin"
# identity NAME [PROVIDER]: a self-signed RSA certificate with its key in a
# container of the provider (the default one without), in the store "My".
identity() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=$1" -keyout "$F/$1.key" -out "$F/$1.pem" \
    -addext "keyUsage=critical,digitalSignature,nonRepudiation" 2>/dev/null &&
    openssl pkcs12 -export -inkey "$F/$1.key" -in "$F/$1.pem" -out "$F/$1.pfx" -passout pass:1234 &&
    ASAN_OPTIONS=$ASAN_OPTIONS:$LUM_ASAN_EXTRA "$BRIX_PROGRAM_DIR/brix-capi" import-pfx "$F/$1.pfx" \
      --password-file "$F/pass" --container "$1" ${2:+--provider "$2"} >>"$F/import.out" 2>&1
}
identity capi-free && identity capi-pinned "$PINNED_PROVIDER" || { fail "identities"; finish; }
ASAN_OPTIONS=$ASAN_OPTIONS:$LUM_ASAN_EXTRA "$BRIX_PROGRAM_DIR/brix-capi" set-pin --provider "$PINNED_PROVIDER" \
  --tries 3 --pin-file "$F/pin" >>"$F/import.out" 2>&1 || { fail "set-pin"; finish; }
PROVIDERS=$BRIX_CAPI_DIR/CurrentUser/csp/providers
check "the providers' list is there" [ -f "$PROVIDERS" ]
# tries_left: the tries the list holds for the pinned provider now.
tries_left() { awk -F'\t' -v p="$PINNED_PROVIDER" '$1 == p { print $3 }' "$PROVIDERS"; }

# title_of SITE: the end of the title of a window the site asks for.
title_of() { local host=${1#*://}; printf ' - %s (%s)' "$host" "$1"; }
pattern_of() { printf '%s$' "$(title_of "$1" | sed 's/[.()]/\\&/g')"; }
# capi_json SUBJECT PIN FLAGS: a CAPISign request's members.
capi_json() {
  printf '"strData":"%s","signcodepage":"UTF8","strSubject":"CN=%s","bstrIssuer":"","strProvider":"",' "$DATA" "$1"
  printf '"strPIN":"%s","iFlags":"%s","iHashFlag":"4","iKeyUsage":"0"' "$2" "$3"
}
# ask NAME ORIGIN SESSION SUBJECT PIN: CAPISign in the background, posted
# with the test's own time limit (it waits for a person); the answer goes to
# $RUN/NAME.answer.
ask() {
  post "https://127.0.0.1:${PORTS[0]}/" "{\"FunctionName\":\"CAPISign\",\"SessionId\":\"$3\",$(capi_json "$4" "$5" 0)}" \
    -H "Origin: $2" -H "Host: localhost:${PORTS[0]}" \
    --max-time "$(scaled "${BRIX_TEST_TIME_LIMIT:-600}")" >"$RUN/$1.answer" 2>/dev/null &
  PENDING[$1]=$!
}
pending() { kill -0 "${PENDING[$1]}" 2>/dev/null; }
# verified FILE SIGNER: FILE holds base64 of a signature by SIGNER over DATA.
verified() {
  base64 -d <"$1" >"$1.der" 2>/dev/null &&
    openssl cms -verify -inform DER -in "$1.der" -CAfile "$F/$2.pem" -purpose any -binary -out "$1.txt" 2>/dev/null &&
    [ "$(cat "$1.txt")" = "$DATA" ]
}
not_verified() { ! verified "$@"; }
# type_pin WIN: the PIN typed into the pad's field, which has the focus, and
# Return. Without a window manager the keyboard follows the pointer.
type_pin() {
  window_geometry "$1" || return 1
  xdotool mousemove $((WIN_X + WIN_WIDTH / 2)) $((WIN_Y + 8)) 2>/dev/null &&
    xdotool type --delay 1 "$PIN" 2>/dev/null && xdotool key Return 2>/dev/null
}
cleanup() {
  local p
  for p in "${PENDING[@]}"; do kill "$p" 2>/dev/null; done
  finish
}

export BRIX_UI=gtk
dialog_clock_stands_still
start_gpki_service
bank_beside $EVIL "another page"
E=$O
E2=$(session_from $EVIL $GPKI)
check "another page, a second session: gate opened" open_gate $EVIL "$E2"

# Another site's PIN window is shown; the bank's windowless signature goes on.
ask evil $EVIL "$E" capi-pinned ""
window_wait EVIL_WIN --name "$(pattern_of $EVIL)" || fail "no window titled after $EVIL"
fn_from $BANK "$B" CAPISign "$(capi_json capi-free "" 65536)" >"$RUN/free.answer"
check "the bank's windowless CAPISign beside it: 0" [ "$(fn_from $BANK "$B" get_lastError)" = 0 ]
check "... its signature verifies" verified "$RUN/free.answer" capi-free
check "... answered while the other site's window is shown" \
  bash -c '[ -n "$(xdotool search --onlyvisible --name "$1" 2>/dev/null)" ]' _ "$(pattern_of $EVIL)"
check "... and that site's call still waits for its person" pending evil
fn_from $EVIL "$E2" CAPISign "$(capi_json capi-pinned "" 0)" >/dev/null
check "the same site again: 5001 at once" [ "$(fn_from $EVIL "$E2" get_lastError)" = 5001 ]
check "... and nothing more is shown" [ "$(window_list --pid "$LUM_PID" | wc -l)" -le 1 ]
check "the person cancels the other site's window" window_press "$EVIL_WIN" Escape
wait_call "${PENDING[evil]}"
check "... its call: 5070" [ "$(fn_from $EVIL "$E" get_lastError)" = 5070 ]
check "... no try of the provider spent" [ "$(tries_left)" = 3 ]
check "no window left" window_wait_gone --pid "$LUM_PID"

# The bank's own wrong PINs.
ask wrong $BANK "$B" capi-pinned 0000
window_wait WIN --name "$(pattern_of $BANK)" || fail "no window titled after $BANK after a wrong PIN"
check "a wrong PIN of the page: tried once" [ "$(tries_left)" = 2 ]
check "the person cancels" window_press "$WIN" Escape
wait_call "${PENDING[wrong]}"
check "... 5070" [ "$(fn_from $BANK "$B" get_lastError)" = 5070 ]
answer_value "$(cat "$RUN/wrong.answer")" result >"$RUN/wrong.sig"
check "... nothing signed" not_verified "$RUN/wrong.sig" capi-pinned
check "no window left" window_wait_gone --pid "$LUM_PID"
ask again $BANK "$B" capi-pinned 9999
window_wait WIN --name "$(pattern_of $BANK)" || fail "no window titled after $BANK after a second wrong PIN"
check "the page's next wrong PIN is not tried" [ "$(tries_left)" = 2 ]
check "the person types the right PIN" type_pin "$WIN"
wait_call "${PENDING[again]}"
answer_value "$(cat "$RUN/again.answer")" result >"$RUN/again.sig"
check "... 0" [ "$(fn_from $BANK "$B" get_lastError)" = 0 ]
check "... the signature verifies" verified "$RUN/again.sig" capi-pinned
check "... the tries are whole again" [ "$(tries_left)" = 3 ]
check "no window left" window_wait_gone --pid "$LUM_PID"
fn_from $BANK "$B" CAPISign "$(capi_json capi-pinned "$PIN" 0)" >"$RUN/right.sig"
check "the page's right PIN: 0" [ "$(fn_from $BANK "$B" get_lastError)" = 0 ]
check "... the signature verifies" verified "$RUN/right.sig" capi-pinned
check "... no window shown" [ -z "$(window_list --pid "$LUM_PID")" ]
check "no log of the service or the component holds the PIN" bash -c "! grep -rq '$PIN' '$RUN/temp' '$RUN'/gpki*.log"
cleanup
