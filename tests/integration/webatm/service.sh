#!/usr/bin/env bash
# The WebATM component through the running service, as a bank's page posts
# to it, with the card model in vpcd's reader and scripted dialogs: a
# challenge takes one answer; flag 0x8000 puts the verification code before
# the PIN step; a reader on the bank's encrypted advanced-reader list skips
# the code and the remove/re-insert prompt, another reader gets the prompt;
# SelectEF sends the file id as the page's hex gives it; a transaction
# without a PIN leaves the reader's keypad chosen for GenerateTAC and GetTAC
# until one with a PIN; a card that
# answers GET CHALLENGE with one byte is a failure; a GenerateTAC that fails
# leaves no TAC or TSN of the one before. The gate's answer and
# the list are made here with the openssl command line.
source "$BRIX_SOURCE_DIR/tests/integration/http/lib.sh"
# The crypto library loads the legacy provider, whose one-time leak is
# suppressed by a frame that only the slow unwinder sees.
LUM_ASAN_EXTRA=fast_unwind_on_malloc=0:malloc_context_size=8:print_suppressions=0
source "$BRIX_SOURCE_DIR/tests/integration/gpki/bank-server.sh"
source "$BRIX_SOURCE_DIR/tests/integration/webatm/card-lib.sh"

# The bank's list of advanced readers: the names joined by ';', encrypted
# under the component's list key (PBKDF2 of base64(SHA-1(id1, infix, id2))).
adv_list() {
  local salt=${ADVANCED_LIST_SALT//0x/}
  (server_key 6E44192A-7B51-07FF-0B98-EDA9690F4994 "$ADVANCED_LIST_INFIX" BrixWebATM "${salt//,/}"
    printf '%s' "$1" | openssl enc -des-ede3-cbc -K "$KEY" -iv "$IV" | base64 -w0)
}

check "card inserted" card_in
"$BRIX_PROGRAM_DIR/brix-regsvr" "$BRIX_PROGRAM_DIR/BrixWebATMLMQ.so" >/dev/null || { fail "register"; finish; }
# The dialogs in the order the calls below open them.
cat >"$RUN/ui.script" <<'SCRIPT'
29000 type=wrong! click=1
29000 type_painted click=1
30010 click=2
SCRIPT
export BRIX_UI="script:$RUN/ui.script"
start_lumacrest || finish

body=$(call "{\"FunctionName\":\"Echo\",\"PathID\":\"$WEBATM\",\"minServerVersion\":\"1.0.0.0\"}")
S=$(answer_value "$body" SessionID)
check "session opened" [ "$(answer_value "$body" result)" = 0 ]

# One answer per challenge: after two wrong ones the right one is too late.
C=$(fn "$S" GetServerAuth)
A=$(server_answer "$C")
check "the challenge decrypts with the server's key" [ -n "$A" ]
check "wrong answer: 5907" [ "$(fn "$S" VerifyServerResponse '"bResponse":"AAAAAAAAAAA="')" = 5907 ]
check "second wrong answer: 5907" [ "$(fn "$S" VerifyServerResponse "\"bResponse\":\"$C\"")" = 5907 ]
check "the right answer to the same challenge: 5907" \
  [ "$(fn "$S" VerifyServerResponse "\"bResponse\":\"$A\"")" = 5907 ]
check "still gated" [ "$(fn "$S" ConnectCard "\"readerName\":\"$READER\"")" = 5908 ]
C=$(fn "$S" GetServerAuth)
check "a new challenge answered right: 0" \
  [ "$(fn "$S" VerifyServerResponse "\"bResponse\":\"$(server_answer "$C")\"")" = 0 ]
check "card connected" until_card in

# Flag 0x8000: the verification code comes before the PIN step.
verify_code() {
  fn "$S" VerifyPIN "\"bReaderName\":\"$READER\",\"bAdvReaderList\":\"\",\"PIN\":\"$PIN\",\"iFlags\":\"32768\",\"iReplugTime\":\"0\""
}
check "a wrong code: 5038" [ "$(verify_code)" = 5038 ]
check "a wrong code: no VERIFY sent" [ "$(sent '00 20 00 10')" = 0 ]
check "the shown code: 0" [ "$(verify_code)" = 0 ]
check "the shown code: one VERIFY sent" [ "$(sent '00 20 00 10')" = 1 ]

# The advanced-reader list: its reader needs neither the code nor the
# prompt (the next scripted dialog, a cancel, is left for the other reader).
detect() {
  fn "$S" DetectAdvReader "\"bReader\":\"$READER\",\"bAdvReaderList\":\"$1\",\"iFlags\":\"$2\",\"iReplugTime\":\"60\""
}
LISTED=$(adv_list "Other Reader;Virtual PCD")
UNLISTED=$(adv_list "Other Reader")
check "listed reader, 0x20000: no prompt, 0" [ "$(detect "$LISTED" 131072)" = 0 ]
check "listed reader, 0x28000: no code, no prompt, 0" [ "$(detect "$LISTED" 163840)" = 0 ]
check "unlisted reader, 0x20000: the prompt, cancelled" [ "$(detect "$UNLISTED" 131072)" = 5070 ]

# The file id as the page's hex gives it: "10" is the one-byte id 10.
fn "$S" SelectEF '"EFID":"10"' >/dev/null
check "SelectEF 10 sends a one-byte id" [ "$(sent '00 A4 02 00 01 10$')" = 1 ]

# A balance inquiry's TAC, kept for GetTSAC and GetTSN.
generate() {
  fn "$S" GenerateTAC "\"bPIN\":\"$PIN\",\"bPCode\":\"2500\",\"GenTAC\":\"pcode:2500;id:CHK000000001;acct:ACC000000002\",\"UserConirmData\":\"\",\"iFlags\":\"0\""
}
check "GenerateTAC: 0" [ "$(generate)" = 0 ]
check "GetTSAC: the TAC" [ -n "$(fn "$S" GetTSAC)" ]
check "GetTSN: the TSN" [ -n "$(fn "$S" GetTSN)" ]

# The reader's keypad, chosen by a transaction without a PIN, stays chosen
# for the calls after it: GenerateTAC and GetTAC send their TAC commands
# with no VERIFY and no PIN pad (the keypad prompt, which nobody answers
# here, does not end the call), until a transaction with a PIN.
keypad_transfer="\"PIN\":\"\",\"bTermainalDeviceID\":\"DEV00001\",\"bTermainalDeviceCheckID\":\"CHK000000001\""
keypad_transfer+=",\"bOutBankNo\":\"004\",\"bOutAccountNo\":\"OUT000000022\",\"bInBankNo\":\"812\""
keypad_transfer+=",\"bInAccountNo\":\"IN0000000011\",\"bAmount\":\"15\",\"bPCode\":\"2521\",\"bServerDataTime\":\"20261212093000\""
verified=$(sent '00 20 00 10')
tacs=$(sent '00 E2 10 80')
check "DoTransferTAC with an empty PIN (the keypad): 0" [ "$(fn "$S" DoTransferTAC "$keypad_transfer")" = 0 ]
fee_keypad() {
  fn "$S" GenerateTAC "\"bPIN\":\"\",\"bPCode\":\"2561\",\"GenTAC\":\"p:2561;amt:15;a:DEV00001;b:CHK000000001;c:20261212093000;d:OUT000000022\",\"UserConirmData\":\"\",\"iFlags\":\"134217728\""
}
check "then GenerateTAC 2561 without a PIN: 0" [ "$(fee_keypad)" = 0 ]
check "... its TAC command sent" [ "$(sent '00 E2 10 80 40 32 35 36 31')" = 1 ]
check "then GetTAC over hex data: the card's answer" [ -n "$(fn "$S" GetTAC '"bData":"A1B2C300","iFlags":"16777216"')" ]
check "... 0" [ "$(fn "$S" GetErrorCode)" = 0 ]
check "... its TAC command sent" [ "$(sent '00 E2 10 80 03 A1 B2 C3 00$')" = 1 ]
check "three TAC commands, no VERIFY" \
  [ "$(sent '00 E2 10 80')/$(sent '00 20 00 10')" = "$((tacs + 3))/$verified" ]
inquiry="\"PIN\":\"$PIN\",\"bTermainalDeviceCheckID\":\"CHK000000001\",\"bAccountNo\":\"ACC000000002\",\"bPCode\":\"2500\""
check "DoInquiryTAC with a PIN: 0" [ "$(fn "$S" DoInquiryTAC "$inquiry")" = 0 ]
check "... its PIN verified" [ "$(sent '00 20 00 10')" = $((verified + 1)) ]
check "then GenerateTAC with a PIN: 0" [ "$(generate)" = 0 ]
check "... its PIN verified, not left to the keypad" [ "$(sent '00 20 00 10')" = $((verified + 2)) ]

# The reference's own example (docs/methods.md), request by request as a
# page written from it posts them, with this reader, session and PIN: each
# answers what the reference says.
mapfile -t EXAMPLE < <(sed -n '/^#### Example: a balance inquiry/,/^##* /p' "$BRIX_SOURCE_DIR/docs/methods.md" |
  sed -n 's/^| `\({.*}\)` | \(.*\) |$/\1\t\2/p')
check "the reference has its example (${#EXAMPLE[@]} requests)" [ "${#EXAMPLE[@]}" -ge 4 ]
for row in "${EXAMPLE[@]}"; do
  request=${row%%$'\t'*}
  want=${row#*$'\t'}
  request=${request//<session>/$S}
  request=${request//<reader>/$READER}
  request=${request//<PIN>/$PIN}
  name=$(sed -n 's/.*"FunctionName":"\([^"]*\)".*/\1/p' <<<"$request")
  got=$(answer_value "$(call "$request")" result)
  case $want in
    '`'*'`') check "the example's $name: ${want//\`/} (got $got)" [ "$got" = "${want//\`/}" ] ;;
    *'16 hex digits'*) check "the example's $name: 16 hex digits (got $got)" bash -c '[[ $1 =~ ^[0-9A-F]{16}$ ]]' _ "$got" ;;
    *) fail "the example's $name: an answer this test does not know ($want)" ;;
  esac
done

# A card that answers GET CHALLENGE with one byte gave no random; its
# TAC command answers 6E00 alone.
card_out
check "the first card seen removed" until_card out
check "card with short answers inserted" card_in WEBATM_CARD_CHALLENGE_BYTES=1 WEBATM_CARD_TAC_SW=6E00
check "card connected again" until_card in
check "1-byte GET CHALLENGE: no text" [ -z "$(fn "$S" GenRandom)" ]
check "1-byte GET CHALLENGE: 5001" [ "$(fn "$S" GetErrorCode)" = 5001 ]
check "GET CHALLENGE was sent" [ "$(sent '00 86 00 00 08')" = 1 ]
# A failed transaction leaves nothing of the last one for the page to send.
check "GenerateTAC, 6E00 to the TAC command: 3005" [ "$(generate)" = 3005 ]
check "the TAC command was sent" [ "$(sent '00 E2 10 80')" = 1 ]
check "GetTSAC: empty, not the last transaction's" [ -z "$(fn "$S" GetTSAC)" ]
check "GetTSN: empty, not the last transaction's" [ -z "$(fn "$S" GetTSN)" ]
check "no log of the service or the component holds the PIN" bash -c "! grep -rq '$PIN' '$RUN/temp'"
finish
