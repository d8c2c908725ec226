#!/usr/bin/env bash
# The token methods from a real page in headless Chromium, through the
# service and the GPKI adapter, on a copy of the SoftHSM fixture token beside
# a private pcscd with vpcd's two readers. The page (pages/token_methods.js)
# tries a wrong PIN and reads the tries it reports, types the PIN on the
# (scripted) PIN pad, signs three parts in one sign session, lists slots and
# readers and chooses a reader in the (scripted) choice dialog, probes for the
# financial card with none in a reader, answers the verification code before
# a replug and changes the PIN. A second page (pages/token_detect.js) probes
# again once the card model is in a reader. Every part signed must verify
# with openssl, the chosen slot must be the one whose description holds the
# chosen entry, pkcs11-tool must log in with the new PIN only, and no log of
# the run may hold either PIN.
source "$BRIX_SOURCE_DIR/tests/e2e/gpki/lib.sh"
# PINs no log line would hold by chance: the one set on this run's copy of
# the token and the one the page changes it to.
PIN=739154
NEWPIN=582046

token_copy "$PIN"
serial=$(p11 -T | sed -n 's/^ *serial num *: *//p')
# The slot descriptions in the module's order, and the token's own.
mapfile -t slots < <(p11 -L | sed -n 's/^Slot [0-9]* (0x[0-9a-f]*): //p')
token_slot=$(p11 -L | sed -n 's/^Slot [0-9]* (0x[0-9a-f]*): //p; /token label *: gpki$/q' | tail -1)
# The index the method answers: the first description holding the text.
slot_of() {
  local i
  for i in "${!slots[@]}"; do
    [[ ${slots[$i]} == *"$1"* ]] && { echo "$i"; return; }
  done
  echo -1
}
# The dialog lists the descriptions sorted, without regard to case; the
# script picks the first ("SoftHSM slot ID 0x1", the free slot, which the
# token's description holds when its number starts with 1).
picked=$(printf '%s\n' "${slots[@]}" | python3 -c 'import sys; print(sorted(sys.stdin.read().splitlines(), key=str.lower)[0])')

"$BRIX_PROGRAM_DIR/brix-regsvr" "$BRIX_PROGRAM_DIR/BrixZQGPKICryptATLLMQ.so" >/dev/null ||
  { fail "register"; finish; }
printf '[CBrixZQGPKICryptLMQ]\nLog File=%s/temp/gpki.log\nLog Level=5\n' "$RUN" >"$BRIX_WINDOWS_DIR/ZQLog.ini"
# The dialogs in the order the page opens them: the PIN pad of the PIN
# check and of the sign session, the reader choice three times (the first
# entry picked, the page's preselection taken, closed), the verification
# code read off the dialog and typed, then mistyped, then typed again before
# the replug prompt, whose countdown of two seconds runs out. The prompt's
# template is that of the user's language, as the locale names it.
case ${LC_ALL:-${LC_MESSAGES:-${LANG:-}}} in
  zh_CN*) replug_template=30013 ;;
  zh_* | zh | zh.* | zh@*) replug_template=30010 ;;
  *) replug_template=30011 ;;
esac
cat >"$RUN/ui.script" <<SCRIPT
28000 pad=$PIN click=1
28000 pad=$PIN click=1
29500 choose=6000:0 click=1
29500 click=1
29500 close
29000 type_painted click=1
29000 type=wrong! click=1
29000 type_painted click=1
$replug_template advance=3000
SCRIPT
export BRIX_UI="script:$RUN/ui.script"
start_lumacrest || finish

browser_trusts_root
query=$(python3 -c 'import sys, urllib.parse as u; print(u.urlencode(dict(zip(("port", "top", "pin", "newpin"), sys.argv[1:]))))' \
  "${PORTS[0]}" "$token_slot" "$PIN" "$NEWPIN")
out=$(browser_run "/page/token_methods?$query" 60000)
say "$out"

check "page: session" grep -q "echo result=0$" <<<"$out"
# The page's lines as they must read, each with what it shows.
while IFS='|' read -r line name; do
  check "page: $name" grep -qx -- "$line" <<<"$out"
done <<TABLE
gate result=0|the gate opened
wrong PIN result=9039|a wrong PIN answered 9039
error count=3|the error PIN count after it is 3
pad PIN result=0|the PIN typed on the pad answered 0
error count after=0|the error PIN count after it is 0
init result=0|GPKI_SignInit answered 0
update0 status=0|GPKI_SignDataUpdate 0 answered 0
update1 status=0|GPKI_SignDataUpdate 1 answered 0
update2 status=0|GPKI_SignDataUpdate 2 answered 0
final result=0|GPKI_SignFinal answered 0
update after final status=9111|an update after the session ended answered 9111
slots=${#slots[@]}|the slot count is pkcs11-tool's (${#slots[@]})
readers=Virtual PCD 00 00;Virtual PCD 00 01;|the readers are vpcd's two
picked slot=$(slot_of "$picked") status=0|the picked reader ($picked) gives slot $(slot_of "$picked")
preselected slot=$(slot_of "$token_slot") status=0|the preselected reader ($token_slot) gives slot $(slot_of "$token_slot")
cancelled slot=-1 status=5070|the closed choice answered 5070 and slot -1
set slot result=0|GPKI_SetReaderSlot answered 0
serial=$serial|the chosen slot's serial number is pkcs11-tool's ($serial)
detect status=9056|no financial card in a reader answered 9056
replug code result=0|the verification code typed as shown answered 0
replug wrong code result=5038|a mistyped verification code answered 5038
replug prompt result=5073|the replug prompt nobody answered timed out (5073)
replug off result=0|prompt bits switched off answered 0
change result=0|GPKI_ChangePIN answered 0
new PIN result=0|the new PIN answered 0
TABLE

check "page: the session's certificate is the signing one" bash -c \
  '[ "$(sed -n "s/^cached=//p" <<<"$1" | base64 -d)" = "$(cat "$2/cert1.pem")" ]' _ "$out" "$FIXTURE"
printf 'first part \xe4\xb8\xad' >"$RUN/part0"
printf 'second part \xa4\xe5' >"$RUN/part1"
printf 'third part\x00\xff' >"$RUN/part2"
for i in 0 1 2; do sed -n "s/^update$i=//p" <<<"$out" | base64 -d >"$RUN/update$i.der" 2>/dev/null; done
# verify N [ARGS]: part N's signature checks out; its content is in $RUN/contentN.
verify() {
  openssl cms -verify -inform DER -in "$RUN/update$1.der" -CAfile "$FIXTURE/cert1.pem" -purpose any -binary \
    "${@:2}" -out "$RUN/content$1" 2>>"$RUN/verify.err"
}
holds() { verify "$1" && cmp -s "$RUN/content$1" "$RUN/part$1"; }
digest_is() { openssl cms -cmsout -print -inform DER -in "$RUN/update$1.der" | grep -q "algorithm: $2"; }
check "openssl cms -verify: part 0 holds the UTF-8 text" holds 0
check "openssl cms -verify: part 1 is a detached signature of the code page 950 text" verify 1 -content "$RUN/part1"
check "openssl cms -verify: part 2 holds the decoded bytes" holds 2
check "the parts' digests are the page's: SHA-256, SHA-384, SHA-512" \
  eval 'digest_is 0 sha256 && digest_is 1 sha384 && digest_is 2 sha512'

keys_with() { p11 --login --pin "$1" -O --type privkey | grep -q 'Private Key Object'; }
check "pkcs11-tool --login: the new PIN lists the private keys" keys_with "$NEWPIN"
check "pkcs11-tool --login: the old PIN is refused" eval '! keys_with "$PIN"'

# The card model in the second reader: the probe finds it.
"$BRIX_TEST_TOOLS/webatm_card_emu" 35964 0000000000000001 >"$RUN/card.log" 2>&1 &
card=$!
trap 'kill "$card" 2>/dev/null; wait "$card" 2>/dev/null; stop_lumacrest; release_ports' EXIT
for _ in $(seq 1200); do grep -q "Card inserted into Virtual PCD 00 01" "$RUN/pcscd.log" && break; sleep 0.05; done
check "card inserted" grep -q "Card inserted into Virtual PCD 00 01" "$RUN/pcscd.log"
out=$(browser_run "/page/token_detect?port=${PORTS[0]}" 30000)
say "$out"
check "page: the financial card in a reader gives type 1" grep -q "detect type=1 status=0$" <<<"$out"
check "card: the probe selected the card's application" grep -q "C-APDU 00 A4 04 00 08 A0 00 00 01 72 95 00 01" \
  "$RUN/card.log"

check "every scripted dialog went as its script says" eval '! grep -q "dialog host:" "$RUN/program.out"'
check "no log of the service or the component holds a PIN" bash -c \
  "! grep -rqE '$PIN|$NEWPIN' '$RUN/temp' '$RUN/program.out'"
finish
