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

# Sessions age only as the test moves their clock: the places filled below
# stay held however slowly they fill. The token's clock too: a sign session
# ends unused only when the test moves it.
session_clock_stands_still
TOKEN_CLOCK=$RUN/token-clock
echo 0 >"$TOKEN_CLOCK"
export BRIX_TEST_TOKEN_CLOCK=$TOKEN_CLOCK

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
# Flag 0x1000 of GPKI_SignData, as the reference says: sData is base64 and
# the session does not log in, so the token's key answers 9063.
while IFS='|' read -r data code what; do
  fn "$S" GPKI_SignData "\"sOptPIN\":\"123456\",\"sData\":\"$data\",\"signcodepage\":\"UTF-8\",\"iFlags\":\"4096\"" >/dev/null
  check "GPKI_SignData with 0x1000, $what: $code" [ "$(fn "$S" get_lastError)" = "$code" ]
done <<'TABLE'
QUJD|9063|base64 without a login
plain text|5008|text that is not base64
TABLE
# Another page's session while this one's sign session holds the token's
# login: its private-key call is answered 9066 at once, and signs nothing.
O=$(answer_value "$(post "https://127.0.0.1:${PORTS[0]}/" \
  "{\"FunctionName\":\"Echo\",\"PathID\":\"$GPKI\",\"minServerVersion\":\"1.0.0.0\"}" \
  -H 'Origin: https://other.example' -H "Host: localhost:${PORTS[0]}")" SessionID)
C=$(fn_from https://other.example "$O" GetServerAuth)
check "another page's gate opens" \
  [ "$(fn_from https://other.example "$O" VerifyServerResponse "\"bResponse\":\"$(server_answer "$C")\"")" = 0 ]
check "a sign session with the right PIN: 0" [ "$(fn "$S" GPKI_SignInit '"sOptPIN":"123456","lFlags":"0"')" = 0 ]
fn_from https://other.example "$O" GPKI_SignData \
  '"sOptPIN":"000000","sData":"QUJD","signcodepage":"UTF-8","iFlags":"4096"' >/dev/null
saw "another page's signature while a sign session holds the token" 9066 \
  "$(fn_from https://other.example "$O" get_lastError)"
check "the sign session ends: 0" [ "$(fn "$S" GPKI_SignFinal '"lFlags":"0"')" = 0 ]
# A sign session left unused past its 60 seconds (the token's clock moved):
# ended by its own next call or by another page's call, the login is ended
# through the session that made it, and its next signature is not logged in
# (9063).
update() {
  fn "$S" GPKI_SignDataUpdate '"sData":"x","signcodepage":"UTF-8","iFlags":"0","iHashFlag":"4"' >/dev/null
  fn "$S" get_lastError
}
for ender in own other; do
  echo 0 >"$TOKEN_CLOCK"
  check "another sign session: 0" [ "$(fn "$S" GPKI_SignInit '"sOptPIN":"123456","lFlags":"0"')" = 0 ]
  echo 60000 >"$TOKEN_CLOCK"
  if [ $ender = own ]; then
    saw "GPKI_SignDataUpdate after its sign session ended unused, by this call" 9063 "$(update)"
  else
    fn_from https://other.example "$O" GPKI_SignData \
      '"sOptPIN":"000000","sData":"QUJD","signcodepage":"UTF-8","iFlags":"4096"' >/dev/null
    saw "GPKI_SignDataUpdate after another page's call ended its sign session" 9063 "$(update)"
  fi
  fn "$S" GPKI_SignFinal '"lFlags":"0"' >/dev/null
done
# The certificate the token's signing methods choose: the object labelled
# cert1, with or without flag 0x80.
cert1=$(openssl x509 -in "$BRIX_SOFTHSM_FIXTURE/cert1.pem" -noout -fingerprint -sha256)
for flags in 0 128; do
  sig=$(fn "$S" GPKI_SignData "\"sOptPIN\":\"123456\",\"sData\":\"x\",\"signcodepage\":\"UTF-8\",\"iFlags\":\"$flags\"")
  signer=$(printf '%s' "$sig" | base64 -d 2>/dev/null | openssl pkcs7 -inform DER -print_certs 2>/dev/null |
    openssl x509 -noout -fingerprint -sha256 2>/dev/null)
  check "GPKI_SignData (iFlags $flags) signs with the certificate labelled cert1" [ "$signer" = "$cert1" ]
done
# --- The XML methods as the reference describes them: its example template
# signs on the token with the token's certificate put into its KeyInfo; the
# digest-only form answers base64 of the template with its digest filled in,
# which the base64 form signs as it stands; the codes it names for an
# exclusive canonicalisation and for an Id that no element carries.
REF=$BRIX_SOURCE_DIR/docs/methods.md
sed -n '/^#### Example: a signature template/,/^```$/p' "$REF" | sed '1,/^```xml$/d;$d' >"$RUN/template.xml"
check "the reference's example template" grep -q 'Id="sig1"' "$RUN/template.xml"
# ref_code PATTERN: the code the reference gives after PATTERN (a regular expression).
ref_code() {
  python3 -c 'import re, sys; m = re.search(sys.argv[2], " ".join(open(sys.argv[1], encoding="utf-8").read().split()))
print(m.group(1) if m else "")' "$REF" "$1"
}
# xml_fn METHOD FILE ID [MEMBERS]: METHOD over the text of FILE (the key
# bstrXML, base64 of FILE with ID base64) and the Id ID.
xml_fn() {
  local members
  members=$(python3 -c 'import base64, json, sys
text = open(sys.argv[1], encoding="utf-8").read()
if sys.argv[3] == "base64": text = base64.b64encode(text.encode()).decode()
print("\"bstrXML\":" + json.dumps(text, ensure_ascii=False) + ",\"bstrSignId\":\"" + sys.argv[2] + "\"")' "$2" "$3" "${5:-text}")
  fn "$S" "$1" "$members${4:+,$4}"
}
digest_of() { python3 -c 'import re, sys; m = re.search(r"DigestValue>([^<]*)<", sys.stdin.read()); print(m.group(1) if m else "")'; }
cert_in() { tr -d ' \r\n' | sed -n 's#.*<ds:X509Certificate>\([^<]*\)</ds:X509Certificate>.*#\1#p'; }
signed=$(xml_fn GPKI_XMLSignTemplate "$RUN/template.xml" sig1 '"bstrPIN":"123456","iFlags":"0"')
check "the example template signs: 0" [ "$(fn "$S" get_lastError)" = 0 ]
check "its SignatureValue and DigestValue are filled" \
  bash -c 'grep -q "<ds:SignatureValue>[A-Za-z0-9+/]" <<<"$1" && [ -n "$2" ]' _ "$signed" "$(digest_of <<<"$signed")"
check "its KeyInfo holds the token's certificate" \
  [ "$(cert_in <<<"$signed")" = "$(openssl x509 -in "$BRIX_SOFTHSM_FIXTURE/cert1.pem" -outform DER | base64 -w0)" ]
calc=$(xml_fn GPKI_XMLCalcTemplateDigest "$RUN/template.xml" sig1)
printf '%s' "$calc" | base64 -d >"$RUN/filled.xml" 2>/dev/null
check "GPKI_XMLCalcTemplateDigest: base64 of the template with the same digest, not signed" \
  bash -c '[ "$2" = "$3" ] && grep -q "<Amount>1000</Amount>" "$1" && ! grep -q "<ds:SignatureValue>[A-Za-z0-9+/]" "$1"' \
  _ "$RUN/filled.xml" "$(digest_of <"$RUN/filled.xml")" "$(digest_of <<<"$signed")"
signed=$(xml_fn GPKI_XMLSignTemplateDigest "$RUN/filled.xml" sig1 '"bstrPIN":"123456","iFlags":"0"' base64)
check "GPKI_XMLSignTemplateDigest signs the filled template as it stands" \
  bash -c 'grep -q "<ds:SignatureValue>[A-Za-z0-9+/]" <<<"$1" && [ "$2" = "$3" ]' _ "$signed" \
  "$(digest_of <<<"$signed")" "$(digest_of <"$RUN/filled.xml")"
sed '/CanonicalizationMethod/s#http://www.w3.org/TR/2001/REC-xml-c14n-20010315#http://www.w3.org/2001/10/xml-exc-c14n\##' \
  "$RUN/template.xml" >"$RUN/exclusive.xml"
check "the exclusive variant names exclusive canonicalisation" grep -qF 'xml-exc-c14n#' "$RUN/exclusive.xml"
exclusive=$(ref_code 'xml-exc-c14n#`\) included, answers ([0-9]+)')
unknown=$(ref_code 'carries that Id the method answers ([0-9]+)')
check "the reference names codes for both (${exclusive:-none}, ${unknown:-none})" \
  bash -c '[ -n "$1" ] && [ -n "$2" ]' _ "$exclusive" "$unknown"
for method in GPKI_XMLCalcTemplateDigest GPKI_XMLSignTemplate; do
  pin=; [ "$method" = GPKI_XMLSignTemplate ] && pin='"bstrPIN":"123456","iFlags":"0"'
  check "$method, exclusive canonicalisation: no document" [ -z "$(xml_fn $method "$RUN/exclusive.xml" sig1 "$pin")" ]
  check "$method, exclusive canonicalisation: $exclusive" [ "$(fn "$S" get_lastError)" = "$exclusive" ]
  check "$method, an Id no element carries: no document" [ -z "$(xml_fn $method "$RUN/template.xml" nosuch "$pin")" ]
  check "$method, an Id no element carries: $unknown" [ "$(fn "$S" get_lastError)" = "$unknown" ]
done
saw "a driver that is not there" 9110 "$(fn "$S" GPKI_SetPKCS11Driver '"bPath":"no-such-module.so"')"
# A '+' of raw base64 that is not URL-encoded: answered 400 with why, and
# the page may read it; URL-encoded, the same text is served.
RAW="Parameter=$(printf '%s' "{\"FunctionName\":\"Echo\",\"PathID\":\"$GPKI\",\"minServerVersion\":\"1.0.0.0\",\"x\":\"~~~\"}" | base64 -w0)"
check "the raw base64 has a '+'" grep -qF '+' <<<"$RAW"
body=$(curl -s --max-time 10 --cacert "$ROOT_EC" -D "$RUN/headers" -H 'Origin: https://bank.example' \
  --data "$RAW" "https://127.0.0.1:${PORTS[0]}/")
check "a raw '+': 400 ($(status_code))" [ "$(status_code)" = 400 ]
check "a raw '+': the answer says to URL-encode" grep -qF 'URLSearchParams' <<<"$body"
check "a raw '+': the page may read it" [ "$(header_value Access-Control-Allow-Origin)" = https://bank.example ]
body=$(curl -s --max-time 10 --cacert "$ROOT_EC" -H 'Origin: https://bank.example' \
  --data-urlencode "$RAW" "https://127.0.0.1:${PORTS[0]}/")
check "the same base64 URL-encoded: served" \
  bash -c '[ -n "$1" ] && [ "$1" != "<bad answer>" ] && [ "$1" != "<missing>" ]' _ "$(answer_value "$body" SessionID)"
saw "the session's id sent from another origin" 61009 "$(fn_from https://other.example "$S" GetVersion '"flag":"0"')"

# --- Text values as the README says: only some escapes are decoded, and the
# companion keys it names give exact bytes. GPKI_Base64Encode answers the
# base64 of the bytes the method got; QVxC is "A\B".
b64() { fn "$S" GPKI_Base64Encode "\"codePage\":\"UTF-8\",$1"; }
check "an escaped quote and a line break are decoded" [ "$(b64 '"srcData":"\"\n"')" = "$(printf '"\n' | base64)" ]
check "a \\u escape of a letter stays six characters" [ "$(b64 '"srcData":"\u8f49"')" = "$(printf '\\u8f49' | base64)" ]
# The README's rule, one replacement after another over the whole text,
# against texts as JSON.stringify writes them: the bytes the method got
# must be the ones the rule gives. A backslash before t, n, r or a quote
# pairs with it.
readme_rule() {
  python3 -c '
import base64, json, sys
text = sys.argv[1]
sent = json.dumps(text, ensure_ascii=False)[1:-1]
rule = sent
for esc, ch in (("\\r", "\r"), ("\\n", "\n"), ("\\t", "\t"), ("\\u000f", "\x0f"),
                ("\\u000e", "\x0e"), ("\\u001b", "\x1b"), ("\\\"", "\"")):
    rule = rule.replace(esc, ch)
print(sent)
print(base64.b64encode(rule.encode()).decode())' "$1"
}
for text in 'C:\temp\"a"' 'C:\temp\new' 'x\ry' 'A\B' $'tab\tquote"'; do
  { read -r sent; read -r want; } < <(readme_rule "$text")
  check "the README's escape rule for $sent" [ "$(b64 "\"srcData\":\"$sent\"")" = "$want" ]
done
# The README's examples, as it states them.
check "README: C:\\temp\\new arrives as C:\\, a tab, emp\\, a line break, ew" \
  [ "$(b64 '"srcData":"C:\\temp\\new"')" = "$(printf 'C:\\\temp\\\new' | base64)" ]
check "README: x\\\\ry arrives as x\\, a carriage return, y" \
  [ "$(b64 '"srcData":"x\\ry"')" = "$(printf 'x\\\ry' | base64)" ]
check "README: A\\\\B stays A\\\\B" [ "$(b64 '"srcData":"A\\B"')" = "$(printf 'A\\\\B' | base64)" ]
# The base64 companion carries UTF-8 text: bytes that are no UTF-8 arrive
# as U+FFFD (41 FF FE 80 42).
check "the base64 companion: bytes that are no UTF-8 become U+FFFD" \
  [ "$(b64 '"srcData":"Qf/+gEI=","srcData_LumacrestBase64Flag":"true"')" = "$(printf 'A\357\277\275\357\277\275\357\277\275B' | base64)" ]
declare -A COMPANION=(
  [_LumacrestBase64Flag]='"srcData":"QVxC"'
  [_LumacrestFlag]='"srcData":"A*B"'
  [_LumacrestSlashFlag]='"srcData":"A==LumacrestSlash==B"'
)
for k in "${!COMPANION[@]}"; do
  check "srcData$k gives the bytes A\\B" [ "$(b64 "${COMPANION[$k]},\"srcData$k\":\"true\"")" = QVxC ]
done
check "the base64 companion takes %2B, %2F, %3D" \
  [ "$(b64 '"srcData":"Pz8%2F","srcData_LumacrestBase64Flag":"true"')" = Pz8/ ]
# Every companion key that the README or the reference names is sent above.
while read -r k; do
  check "README's companion key $k is sent here" [ -n "${COMPANION[$k]:-}" ]
done < <(grep -oh 'k_Lumacrest[A-Za-z0-9]*Flag' "$BRIX_SOURCE_DIR/README.md" "$BRIX_SOURCE_DIR/docs/methods.md" | sed 's/^k//' | sort -u)
# Pages of sites of their own fill every place with sessions in use and the
# places they hold for their other components: the next new session is
# refused (the last thing of this run, as those sessions keep their places).
got=
for i in $(seq 0 40); do
  got=$(answer_value "$(post "https://127.0.0.1:${PORTS[0]}/" \
    "{\"FunctionName\":\"Echo\",\"PathID\":\"$GPKI\",\"minServerVersion\":\"1.0.0.0\"}" \
    -H "Origin: https://p$i.example" -H "Host: localhost:${PORTS[0]}")" result)
  [ "$got" = 0 ] || break
done
saw "a new session while every place holds a session in use" 61020 "$got"
stop_lumacrest

# --- WebATM with the card model in the first reader of the private pcscd.
"$BRIX_PROGRAM_DIR/brix-regsvr" "$BRIX_PROGRAM_DIR/BrixWebATMLMQ.so" >/dev/null || { fail "register"; finish; }
challenge_settings "$BRIX_WINDOWS_DIR/BrixWebATM.ini"
start_lumacrest || finish
READER="Virtual PCD 00 00"
CARD_PIN=739154
# webatm_session -> a WebATM session whose gate is open
webatm_session() {
  local s c
  s=$(answer_value "$(echo_on "$WEBATM")" SessionID)
  c=$(fn "$s" GetServerAuth)
  fn "$s" VerifyServerResponse "\"bResponse\":\"$(server_answer "$c")\"" >/dev/null
  printf '%s' "$s"
}
connect() { fn "$1" ConnectCard "\"readerName\":\"$READER\""; }
W=$(webatm_session)
saw "ConnectCard with no card in the reader" 3005 "$(connect "$W")"
TAC_FIELDS='"bPIN":"'$CARD_PIN'","bPCode":"2500","UserConirmData":"","iFlags":"0"'
saw "GenerateTAC without a card connection" 13 \
  "$(fn "$W" GenerateTAC "$TAC_FIELDS,\"GenTAC\":\"PCode:2500;CheckID:12345678;AccountNo:0000000000012345\"")"
"$BRIX_TEST_TOOLS/webatm_card_emu" 35963 0000000000000001 "$CARD_PIN" >"$RUN/card.log" 2>&1 &
CARD=$!
# pcscd polls vpcd every 0.2-0.4 s: ConnectCard is asked until it sees the card.
for _ in $(seq 150); do [ "$(connect "$W")" = 0 ] && break; sleep 0.1; done
check "ConnectCard with the card: 0" [ "$(connect "$W")" = 0 ]
W2=$(webatm_session)
saw "ConnectCard while another session holds the card" 3005 "$(connect "$W2")"
check "DisconnectCard: 0" [ "$(fn "$W" DisconnectCard)" = 0 ]
check "ConnectCard once the other session let go: 0" [ "$(connect "$W2")" = 0 ]
saw "a wrong PIN" 30 \
  "$(fn "$W2" VerifyPIN "\"bReaderName\":\"$READER\",\"bAdvReaderList\":\"\",\"PIN\":\"000000\",\"iFlags\":\"0\",\"iReplugTime\":\"0\"")"
saw "GenerateTAC with fewer values than its PCode reads" 5005 \
  "$(fn "$W2" GenerateTAC "$TAC_FIELDS,\"GenTAC\":\"PCode:2500;CheckID:12345678\"")"
# Transfers and payments with a PIN ask the user to pull the card out and
# put it back: without a display that prompt cannot be shown (5001), in any
# language, and the user's language is kept for the next prompt.
FIELDS='"bTermainalDeviceID":"T0000001","bTermainalDeviceCheckID":"12345678","bServerDataTime":"20261214010203","bAmount":"1000"'
while IFS='|' read -r method keys; do
  saw "$method's re-insert prompt without a display" 5001 \
    "$(fn "$W2" "$method" "\"PIN\":\"$CARD_PIN\",$FIELDS,$keys")"
done <<'TABLE'
DoTransferTAC|"bPCode":"2561","bOutBankNo":"004","bOutAccountNo":"0000000000012345","bInBankNo":"012","bInAccountNo":"0000000000054321"
DoPayTaxTAC|"bPCode":"2531","bTaxType":"15","bAccountNo":"0000000000012345","bWriteOffAccountNo":"0000000000099999"
DoPayFeeTAC|"bPCode":"2561","bOutAccountNo":"0000000000012345"
TABLE
saw "GenerateTAC's re-insert prompt (0x20000) without a display" 5001 \
  "$(fn "$W2" GenerateTAC "\"bPIN\":\"$CARD_PIN\",\"bPCode\":\"2561\",\"UserConirmData\":\"\",\"iFlags\":\"131072\",\"GenTAC\":\"PCode:2561;Amount:1000;ID:T0000001;Check:12345678;Time:20261214010203;Account:0000000000012345\"")"
fn "$W2" DisconnectCard >/dev/null
kill "$CARD"
wait "$CARD" 2>/dev/null
stop_lumacrest

# --- Both components, without the PC/SC service.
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
check "a prompt without a display keeps the language" bash -c '! grep -q "English from now on" "$@"' _ "${logs[@]}" /dev/null
finish
