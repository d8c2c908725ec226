#!/usr/bin/env bash
# A token login is the page's that made it with the right PIN, through the
# running service: an attacker's page (its gate opened with the built-in
# values) signs with no PIN under flag 0x1000 (base64 data, no login) and
# with a wrong PIN, by GPKI_SignData, GPKI_PureSign and GPKI_XMLSignTemplate:
# - while the bank makes one-shot signatures (XML templates, whose content
#   worker runs between the bank's token steps, and PKCS #7 ones): none of
#   the attacker's calls answers 0 or gives a signature, and every one of
#   the bank's verifies;
# - while the bank's sign session (GPKI_SignInit ... GPKI_SignFinal) holds
#   the login: the attacker's private-key calls answer 9066 (the token is
#   another page's) at once, and VerifyPIN does not tell a PIN right;
# - a sign session left unused ends after its bound on the token's clock,
#   logged out: the attacker's call then gets no signature, and the bank's
#   session signs no more.
source "$BRIX_SOURCE_DIR/tests/integration/http/lib.sh"
LUM_ASAN_EXTRA=fast_unwind_on_malloc=0:malloc_context_size=8:print_suppressions=0
source "$BRIX_SOURCE_DIR/tests/tools/softhsm/token-copy.sh"
source "$BRIX_SOURCE_DIR/tests/integration/gpki/bank-server.sh"
source "$BRIX_SOURCE_DIR/tests/integration/gpki/bank-signing.sh"
PIN=583920
TOKEN_CLOCK=$RUN/token-clock
echo 0 >"$TOKEN_CLOCK"
export BRIX_TEST_TOKEN_CLOCK=$TOKEN_CLOCK
ROUNDS=2

token_copy "$PIN"
start_gpki_service

bank_beside $EVIL "attacker's page"
E=$O
openssl x509 -in "$FIXTURE/cert1.pem" -pubkey -noout >"$RUN/cert1.pub"

DOCS=$RUN/docs
mkdir -p "$DOCS"
# A template whose digest keeps the bank's content worker busy for a while
# (its one Reference canonicalises the whole document), and the attacker's
# small one.
python3 - "$DOCS" <<'PY'
import sys
d = sys.argv[1]
def doc(items):
    sig = ('<ds:Signature xmlns:ds="http://www.w3.org/2000/09/xmldsig#" Id="s1"><ds:SignedInfo>'
           '<ds:CanonicalizationMethod Algorithm="http://www.w3.org/TR/2001/REC-xml-c14n-20010315"/>'
           '<ds:SignatureMethod Algorithm="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"/>'
           '<ds:Reference URI=""><ds:Transforms><ds:Transform '
           'Algorithm="http://www.w3.org/2000/09/xmldsig#enveloped-signature"/></ds:Transforms>'
           '<ds:DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/><ds:DigestValue/></ds:Reference>'
           '</ds:SignedInfo><ds:SignatureValue/><ds:KeyInfo/></ds:Signature>')
    body = "".join('<Item no="%d"><Amount>%d</Amount></Item>' % (i, i) for i in range(items))
    return '<?xml version="1.0" encoding="UTF-8"?>\n<Order>' + body + sig + '</Order>\n'
open(d + "/bank.xml", "w").write(doc(20000))
open(d + "/evil.xml", "w").write(doc(1))
PY

# The decoded value of KEY in the flat JSON answer in FILE (an answer too
# large to pass as an argument).
answer_file() {
  python3 -c '
import base64, json, sys
v = json.load(open(sys.argv[1])).get(sys.argv[2])
print("<missing>" if v is None else base64.b64decode(v).decode())' "$1" "$2" 2>/dev/null || echo "<bad answer>"
}
# The attacker's calls, one of each shape: "status signature-or-empty" lines
# appended to $RUN/attacker.
DATA64=$(printf 'attacker text' | base64 -w0)
attack_once() {
  local sig
  sig=$(fn_from $EVIL "$E" GPKI_SignData "\"sOptPIN\":\"x\",\"sData\":\"$DATA64\",\"signcodepage\":\"UTF8\",\"iFlags\":\"4096\",\"iHashFlag\":\"4\"")
  echo "signdata-0x1000 $(fn_from $EVIL "$E" get_lastError) ${sig:+signed}" >>"$RUN/attacker"
  sig=$(fn_from $EVIL "$E" GPKI_SignData "\"sOptPIN\":\"000000\",\"sData\":\"attacker text\",\"signcodepage\":\"UTF8\",\"iFlags\":\"0\",\"iHashFlag\":\"4\"")
  echo "signdata-wrong-pin $(fn_from $EVIL "$E" get_lastError) ${sig:+signed}" >>"$RUN/attacker"
  sig=$(fn_from $EVIL "$E" GPKI_PureSign "\"sOptPIN\":\"x\",\"sData\":\"$DATA64\",\"signcodepage\":\"UTF8\",\"iFlags\":\"4096\",\"iHashFlag\":\"4\"")
  echo "puresign-0x1000 $(fn_from $EVIL "$E" get_lastError) ${sig:+signed}" >>"$RUN/attacker"
  xml_request $EVIL "$E" "$DOCS/evil.xml" 000000 0 "$RUN/evil-xml.json"
  sig=$(answer_file "$RUN/evil-xml.json" result)
  [[ $sig == *SignatureValue\>?* ]] || sig=
  echo "xml-wrong-pin $(fn_from $EVIL "$E" get_lastError) ${sig:+signed}" >>"$RUN/attacker"
}
attacker_signed() { awk '$2 == 0 || $3 == "signed"' "$RUN/attacker"; }

# ---- one-shot signatures of the bank, the attacker's calls beside them ----
: >"$RUN/attacker"
for ((r = 1; r <= ROUNDS; r++)); do
  xml_request $BANK "$B" "$DOCS/bank.xml" "$PIN" 0 "$RUN/bank-xml$r.json" &
  bank=$!
  while kill -0 "$bank" 2>/dev/null; do attack_once; done
  wait "$bank"
  answer_file "$RUN/bank-xml$r.json" result >"$RUN/bank$r.xml"
  check "bank page: XML signature $r answered 0" [ "$(fn_from $BANK "$B" get_lastError)" = 0 ]
  check "xmlsec1: the bank's XML signature $r verifies with its certificate" \
    xmlsec1 --verify --pubkey-cert-pem "$FIXTURE/cert1.pem" "$RUN/bank$r.xml"
  sign "$r"
  attack_once
done
check "the attacker's calls beside the bank's one-shots: $(wc -l <"$RUN/attacker") made" \
  [ "$(wc -l <"$RUN/attacker")" -ge $((ROUNDS * 8)) ]
check "... none answered 0 or gave a signature" [ -z "$(attacker_signed)" ]
attacker_signed | head -5

# ---- the bank's sign session holds the login ------------------------------
: >"$RUN/attacker"
check "bank page: GPKI_SignInit with its PIN" [ "$(fn_from $BANK "$B" GPKI_SignInit "\"sOptPIN\":\"$PIN\",\"lFlags\":\"0\"")" = 0 ]
attack_once
check "attacker beside the sign session: no signature" [ -z "$(attacker_signed)" ]
check "... its one-shot calls answered 9066 (the token is another page's)" \
  [ "$(awk '$1 != "xml-wrong-pin" && $2 != 9066' "$RUN/attacker" | wc -l)" = 0 ]
check "... and its XML template too, once its content worker asked for the signature" \
  [ "$(awk '$1 == "xml-wrong-pin" {print $2}' "$RUN/attacker")" = 9066 ]
check "attacker: VerifyPIN with a wrong PIN does not answer 0" \
  [ "$(fn_from $EVIL "$E" GPKI_VerifyPIN '"bPIN":"000000","iFlags":"0"')" != 0 ]
check "attacker: its own sign session without a login (0x1000)" \
  [ "$(fn_from $EVIL "$E" GPKI_SignInit '"sOptPIN":"x","lFlags":"4096"')" = 0 ]
sig=$(fn_from $EVIL "$E" GPKI_SignDataUpdate "\"sData\":\"attacker text\",\"signcodepage\":\"UTF8\",\"iFlags\":\"0\",\"iHashFlag\":\"4\"")
check "... signs nothing on the bank's login: 9066" bash -c '[ -z "$1" ] && [ "$2" = 9066 ]' _ "$sig" "$(fn_from $EVIL "$E" get_lastError)"
fn_from $EVIL "$E" GPKI_SignFinal '"lFlags":"0"' >/dev/null
sig=$(fn_from $BANK "$B" GPKI_SignDataUpdate "\"sData\":\"$DATA\",\"signcodepage\":\"UTF8\",\"iFlags\":\"0\",\"iHashFlag\":\"4\"")
check "bank page: its sign session still signs" [ "$(fn_from $BANK "$B" get_lastError)" = 0 ]
printf '%s' "$sig" | base64 -d >"$RUN/session.der" 2>/dev/null
check "... and the signature verifies over its text" bash -c '
  openssl cms -verify -inform DER -in "$1" -CAfile "$2/cert1.pem" -purpose any -binary -out "$1.txt" 2>/dev/null &&
    [ "$(cat "$1.txt")" = "$3" ]' _ "$RUN/session.der" "$FIXTURE" "$DATA"
fn_from $BANK "$B" GPKI_SignFinal '"lFlags":"0"' >/dev/null
: >"$RUN/attacker"
attack_once
check "after the bank's GPKI_SignFinal: the attacker gets no signature" [ -z "$(attacker_signed)" ]
check "... the token is not logged in for it (9063)" \
  [ "$(awk '$1 == "signdata-0x1000" {print $2}' "$RUN/attacker")" = 9063 ]

# ---- a sign session left open ends after its bound ------------------------
check "bank page: a new sign session" [ "$(fn_from $BANK "$B" GPKI_SignInit "\"sOptPIN\":\"$PIN\",\"lFlags\":\"0\"")" = 0 ]
: >"$RUN/attacker"
attack_once
check "within its bound the attacker's calls answer 9066" \
  [ "$(awk '$1 == "signdata-0x1000" {print $2}' "$RUN/attacker")" = 9066 ]
echo 60000 >"$TOKEN_CLOCK"
: >"$RUN/attacker"
attack_once
check "past its bound (60 s unused): the attacker gets no signature" [ -z "$(attacker_signed)" ]
check "... the session ended, logged out (9063)" \
  [ "$(awk '$1 == "signdata-0x1000" {print $2}' "$RUN/attacker")" = 9063 ]
check "the component said so" bash -c 'cat "$1"/gpki*.log | grep -q "a sign session left unused for 60 s ended, logged out"' _ "$RUN"
sig=$(fn_from $BANK "$B" GPKI_SignDataUpdate "\"sData\":\"$DATA\",\"signcodepage\":\"UTF8\",\"iFlags\":\"0\",\"iHashFlag\":\"4\"")
check "the bank's ended session signs no more" bash -c '[ -z "$1" ] && [ "$2" != 0 ]' _ "$sig" \
  "$(fn_from $BANK "$B" get_lastError)"
fn_from $BANK "$B" GPKI_SignFinal '"lFlags":"0"' >/dev/null
sign after
check "no log of the service or the component holds the PIN" bash -c "! grep -rq '$PIN' '$RUN/temp' '$RUN'/gpki*.log"
finish
