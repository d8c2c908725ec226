#!/usr/bin/env bash
# Two sites sign XML templates at once, each with its own key, through the
# running service: the bank's page signs on the fixture token (slot 0), a
# second site's page on a second token of its own (GPKI_SetReaderSlot 1)
# holding another key under another certificate. Their calls overlap in
# their content workers, round after round; every document answers 0,
# carries its own site's certificate, and xmlsec1 verifies it with that
# certificate (and not with the other site's).
source "$BRIX_SOURCE_DIR/tests/integration/http/lib.sh"
LUM_ASAN_EXTRA=fast_unwind_on_malloc=0:malloc_context_size=8:print_suppressions=0
source "$BRIX_SOURCE_DIR/tests/tools/softhsm/token-copy.sh"
source "$BRIX_SOURCE_DIR/tests/integration/gpki/bank-server.sh"
source "$BRIX_SOURCE_DIR/tests/integration/gpki/bank-signing.sh"
PIN=583920
SHOP=https://shop.example
ROUNDS=4

token_copy "$PIN"
# The second token, in the fixture's free slot, with its own key and
# certificate under the labels the card layer looks for.
KEYS=$RUN/keys
mkdir -p "$KEYS"
softhsm2-util --init-token --free --label shop --so-pin 87654321 --pin "$PIN" >/dev/null ||
  { fail "a second token"; finish; }
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$KEYS/shop.key" -out "$KEYS/shop.pem" -subj "/CN=shop signer" \
  -days 30 -addext "keyUsage=critical,digitalSignature" 2>/dev/null || { fail "the second key"; finish; }
openssl pkcs8 -topk8 -nocrypt -in "$KEYS/shop.key" -outform DER -out "$KEYS/shop.key.der"
openssl x509 -in "$KEYS/shop.pem" -outform DER -out "$KEYS/shop.der"
for o in "shop.key.der privkey --usage-sign" "shop.der cert"; do
  set -- $o
  p11 --token-label shop --login --pin "$PIN" --write-object "$KEYS/$1" --type "$2" --id 01 --label cert1 \
    "${@:3}" >/dev/null || { fail "the second token's $2"; finish; }
done

start_gpki_service
bank_beside $SHOP "shop page"
S=$O
check "shop page: its reader slot 1" [ "$(fn_from $SHOP "$S" GPKI_SetReaderSlot '"iFlags":"0","slot":"1"')" = 0 ]
# Each page's own certificate, as its token lists it.
fn_from $BANK "$B" GPKI_EnumCertsToString '"iFlags":"128"' >"$RUN/bank-cert.pem"
fn_from $SHOP "$S" GPKI_EnumCertsToString '"iFlags":"128"' >"$RUN/shop-cert.pem"
check "the two pages sign with two certificates" bash -c '
  a=$(openssl x509 -in "$1" -noout -fingerprint -sha256) && b=$(openssl x509 -in "$2" -noout -fingerprint -sha256) &&
    [ "$a" != "$b" ]' _ "$RUN/bank-cert.pem" "$RUN/shop-cert.pem"

# A template whose one Reference canonicalises a document large enough to
# keep each call in its content worker while the other one's begins.
DOCS=$RUN/docs
mkdir -p "$DOCS"
python3 - "$DOCS/order.xml" <<'PY'
import sys
sig = ('<ds:Signature xmlns:ds="http://www.w3.org/2000/09/xmldsig#" Id="s1"><ds:SignedInfo>'
       '<ds:CanonicalizationMethod Algorithm="http://www.w3.org/TR/2001/REC-xml-c14n-20010315"/>'
       '<ds:SignatureMethod Algorithm="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"/>'
       '<ds:Reference URI=""><ds:Transforms><ds:Transform '
       'Algorithm="http://www.w3.org/2000/09/xmldsig#enveloped-signature"/></ds:Transforms>'
       '<ds:DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/><ds:DigestValue/></ds:Reference>'
       '</ds:SignedInfo><ds:SignatureValue/><ds:KeyInfo/></ds:Signature>')
body = "".join('<Item no="%d"><Amount>%d</Amount></Item>' % (i, i) for i in range(20000))
open(sys.argv[1], "w").write('<?xml version="1.0" encoding="UTF-8"?>\n<Order>' + body + sig + '</Order>\n')
PY
# sign_xml ORIGIN SESSION OUT: GPKI_XMLSignTemplate with the PIN; the
# signed document in OUT, the page's last status in OUT.status.
sign_xml() {
  python3 - "$2" "$DOCS/order.xml" "$PIN" "$3.body" <<'PY'
import base64, json, sys, urllib.parse
session, path, pin, out = sys.argv[1:]
req = {"FunctionName": "GPKI_XMLSignTemplate", "SessionId": session, "bstrPIN": pin, "bstrSignId": "s1",
       "iFlags": "0", "bstrXML": open(path, encoding="utf-8").read()}
open(out, "w").write("Parameter=" + urllib.parse.quote(base64.b64encode(json.dumps(req).encode()).decode(), safe=""))
PY
  curl -s -S --max-time "$(scaled 120)" --cacert "$ROOT_EC" -H "Origin: $1" -H "Host: localhost:${PORTS[0]}" \
    --data "@$3.body" "https://127.0.0.1:${PORTS[0]}/" >"$3.json"
  answer_file "$3.json" result >"$3"
  fn_from "$1" "$2" get_lastError >"$3.status"
}
# The decoded value of KEY in the flat JSON answer in FILE (an answer too
# large to pass as an argument).
answer_file() {
  python3 -c '
import base64, json, sys
v = json.load(open(sys.argv[1])).get(sys.argv[2])
print("<missing>" if v is None else base64.b64decode(v).decode())' "$1" "$2" 2>/dev/null || echo "<bad answer>"
}
verifies() { xmlsec1 --verify --pubkey-cert-pem "$2" "$1" >/dev/null 2>&1; }
# The certificate a signed document carries, as PEM.
carried() {
  python3 - "$1" <<'PY'
import re, sys, textwrap
m = re.search(r"<(?:ds:)?X509Certificate>([^<]*)<", open(sys.argv[1], encoding="utf-8").read())
if m:
    b = "".join(m.group(1).split())
    print("-----BEGIN CERTIFICATE-----\n" + "\n".join(textwrap.wrap(b, 64)) + "\n-----END CERTIFICATE-----")
PY
}
same_cert() {
  [ "$(carried "$1" | openssl x509 -noout -fingerprint -sha256 2>/dev/null)" = \
    "$(openssl x509 -in "$2" -noout -fingerprint -sha256)" ]
}

for ((r = 1; r <= ROUNDS; r++)); do
  sign_xml $BANK "$B" "$RUN/bank$r.xml" &
  a=$!
  sign_xml $SHOP "$S" "$RUN/shop$r.xml" &
  b=$!
  wait "$a" "$b"
  for page in bank shop; do
    other=shop
    [ $page = shop ] && other=bank
    check "round $r, $page page: answered 0" [ "$(cat "$RUN/$page$r.xml.status")" = 0 ]
    check "round $r, $page page: the document carries its own certificate" \
      same_cert "$RUN/$page$r.xml" "$RUN/$page-cert.pem"
    check "round $r, xmlsec1: the $page page's document verifies with its certificate" \
      verifies "$RUN/$page$r.xml" "$RUN/$page-cert.pem"
    check "round $r, ... and not with the $other page's" bash -c '! xmlsec1 --verify --pubkey-cert-pem "$2" "$1" >/dev/null 2>&1' \
      _ "$RUN/$page$r.xml" "$RUN/$other-cert.pem"
  done
done
# The component's lines: a call given its worker, a call's end.
check "the two pages' calls were in their content workers at once" bash -c '
  cat "$1"/gpki*.log | tr -d "\r" | awk "/XML template in content worker/ { n++; if (n > most) most = n }
    /XML template s1: / { n-- } END { exit most >= 2 ? 0 : 1 }"' _ "$RUN"
check "no log or output holds the PIN" bash -c '! grep -rqs "$1" "$2/temp" "$2/program.out" "$2"/gpki*.log' _ "$PIN" "$RUN"
finish
