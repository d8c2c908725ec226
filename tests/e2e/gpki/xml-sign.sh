#!/usr/bin/env bash
# XML methods from a real page in headless Chromium, through the service and
# the GPKI adapter, on a copy of the SoftHSM fixture token beside a private
# pcscd: a template signed on the token verifies with xmlsec1 against the
# token's certificate; the digests GPKI_XMLCalcTemplateDigest fills in are
# the ones xmlsec1 writes for the same template, and the filled document
# signed as base64 verifies; the file forms and the Update forms in a sign
# session verify; a DOCTYPE document keeps
# its DOCTYPE and verifies; a relative Reference is found in the page's
# reference folders and nothing outside them is read. The same page then
# signs with CAPISign through the token provider (the token's
# certificate in the user's store), verified by openssl cms.
source "$BRIX_SOURCE_DIR/tests/e2e/gpki/lib.sh"
command -v xmlsec1 >/dev/null || { say "xmlsec1 is not installed"; exit 77; }
F=$RUN/fixtures
mkdir -p "$F/refs"

token_copy

# A Signature template with Id sig1 and one Reference: URI [enveloped].
signature() {
  printf '<ds:Signature xmlns:ds="http://www.w3.org/2000/09/xmldsig#" Id="sig1">\n<ds:SignedInfo>\n'
  printf '<ds:CanonicalizationMethod Algorithm="http://www.w3.org/TR/2001/REC-xml-c14n-20010315"/>\n'
  printf '<ds:SignatureMethod Algorithm="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"/>\n'
  printf '<ds:Reference URI="%s">\n' "$1"
  [ "${2:-}" = enveloped ] && printf '<ds:Transforms><ds:Transform Algorithm="%s"/></ds:Transforms>\n' \
    "http://www.w3.org/2000/09/xmldsig#enveloped-signature"
  printf '<ds:DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/>\n'
  printf '<ds:DigestValue></ds:DigestValue>\n</ds:Reference>\n</ds:SignedInfo>\n'
  printf '<ds:SignatureValue/>\n<ds:KeyInfo/>\n</ds:Signature>\n'
}
PROLOG='<?xml version="1.0" encoding="UTF-8"?>'
{ printf '%s\n<Order xmlns="urn:bank:order">\n<Amount>1000</Amount>\n<Memo>付款</Memo>\n' "$PROLOG"
  signature "" enveloped; printf '</Order>\n'; } >"$F/template.xml"
{ printf '%s\n<!DOCTYPE Order [\n<!ATTLIST Order Id ID #IMPLIED>\n]>\n<Order Id="o1">\n<Amount>7</Amount>\n' "$PROLOG"
  signature "" enveloped; printf '</Order>\n'; } >"$F/doctype.xml"
{ printf '<?xml version="1.0"?>\n<Doc>\n'; signature data.txt; printf '</Doc>\n'; } >"$F/reference.xml"
{ printf '<?xml version="1.0"?>\n<Doc>\n'; signature ../secret.txt; printf '</Doc>\n'; } >"$F/outside.xml"
printf 'payload\n' >"$F/refs/data.txt"
printf 'secret\n' >"$F/secret.txt"
# xmlsec1 fills the same template with a software key of its own.
openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=xmlsec" -keyout "$F/soft.key" -out "$F/soft.pem" \
  2>/dev/null && xmlsec1 --sign --privkey-pem "$F/soft.key,$F/soft.pem" --output "$F/xmlsec-signed.xml" \
  "$F/template.xml" 2>"$F/xmlsec-sign.err" || { fail "xmlsec1 --sign"; finish; }

# The token provider over the same token.
printf '[TokenCSP]\nModule=HiCOSPKCS11.so\nTokenLabel=gpki\n' >"$BRIX_WINDOWS_DIR/BrixCapi.ini"

"$BRIX_PROGRAM_DIR/brix-regsvr" "$BRIX_PROGRAM_DIR/BrixZQGPKICryptATLLMQ.so" >/dev/null || { fail "register"; finish; }
# The page names files of the fixture folder.
LUM_INI_EXTRA="Page File Folders=$F"
start_lumacrest || finish
browser_trusts_root

TEXT='signed on the token 中文'
query=$(python3 - "${PORTS[0]}" "$F" "$TEXT" <<'PY'
import sys, urllib.parse as u
port, f = sys.argv[1:3]
read = lambda n: open(f + "/" + n, encoding="utf-8").read()
print(u.urlencode({"port": port, "pin": "123456", "template": read("template.xml"),
                   "file": f + "/template.xml", "out": f + "/file-out.xml", "digestOut": f + "/digest-out.xml", "doctype": read("doctype.xml"),
                   "folders": f + "/nothing-here," + f + "/refs", "reference": read("reference.xml"),
                   "outside": read("outside.xml"), "text": sys.argv[3],
                   "provider": "Brix PKCS#11 Token Provider"}))
PY
)
out=$(browser_run "/page/xml_sign?$query" 60000)
say "$out"
check "page: session and gate" grep -q "^gate result=0$" <<<"$out"

status() { sed -n "s/^$1 status=//p" <<<"$out" | head -1; }
value() { sed -n "s/^$1=//p" <<<"$out" | head -1; }
# save TAG FILE: the step's result into FILE.
save() { sed -n "s/^$1=//p" <<<"$out" | head -1 | base64 -d >"$2" 2>/dev/null; }
# verifies FILE [XMLSEC ARGS...]: xmlsec1 verifies it against the token's certificate.
verifies() {
  local file=$1; shift
  xmlsec1 --verify --trusted-pem "$FIXTURE/cert1.pem" "$@" "$file" >/dev/null 2>"$file.err" ||
    { say "  $file: $(tail -3 "$file.err")"; return 1; }
}
# The first DigestValue of a document.
digest() { grep -o 'DigestValue>[^<]*<' "$1" | head -1; }

check "GPKI_XMLSignTemplate answered 0" [ "$(status signed)" = 0 ]
save signed "$F/signed.xml"
check "xmlsec1 --verify: the token's signature of the template" verifies "$F/signed.xml"
sed 's#<Amount>1000<#<Amount>9000<#' "$F/signed.xml" >"$F/tampered.xml"
refused() { grep -q '<Amount>9000<' "$1" && ! verifies "$1" >/dev/null; }
check "xmlsec1 --verify refuses it once the amount is changed" refused "$F/tampered.xml"
check "the signed document keeps the page's text" grep -q '<Memo>付款</Memo>' "$F/signed.xml"
check "GPKI_XMLCalcTemplateDigest answered 0" [ "$(status calc)" = 0 ]
save calc "$F/calc.b64"
base64 -d "$F/calc.b64" >"$F/calc.xml" 2>/dev/null
check "the digest is the one xmlsec1 writes for the same template" \
  bash -c '[ -n "$1" ] && [ "$1" = "$2" ]' _ "$(digest "$F/calc.xml")" "$(digest "$F/xmlsec-signed.xml")"
check "the filled document signed as base64 answered 0" [ "$(status "digest signed")" = 0 ]
save "digest signed" "$F/digest-signed.xml"
check "xmlsec1 --verify: the filled document signed on the token" verifies "$F/digest-signed.xml"
save "file signed" "$F/file-signed.xml"
check "xmlsec1 --verify: the template signed from its file" verifies "$F/file-signed.xml"
check "GPKI_XMLSignTemplateFile2File answered 0" [ "$(status "file to file")" = 0 ]
check "xmlsec1 --verify: the file GPKI_XMLSignTemplateFile2File wrote" verifies "$F/file-out.xml"
same_calc() { [ "$(status "calc file")" = 0 ] && [ -n "$(value calc)" ] && [ "$(value calc)" = "$(value "calc file")" ]; }
check "the digests calculated from the file are the same" same_calc
check "GPKI_XMLSignTemplateDigest2File answered 0" [ "$(status "digest to file")" = 0 ]
check "xmlsec1 --verify: the file GPKI_XMLSignTemplateDigest2File wrote" verifies "$F/digest-out.xml"
check "GPKI_SignInit answered 0" [ "$(status "sign session")" = 0 ]
for tag in update "file update" "digest update"; do
  save "$tag" "$F/${tag// /-}.xml"
  check "xmlsec1 --verify: the $tag form in the sign session" verifies "$F/${tag// /-}.xml"
done
check "GPKI_SignFinal answered 0" [ "$(status "session end")" = 0 ]

save doctype "$F/doctype-signed.xml"
check "the DOCTYPE document answered 0" [ "$(status doctype)" = 0 ]
check "the DOCTYPE comes back after the prolog, with CRLF line ends" python3 -c '
import sys
doc = open(sys.argv[1], "rb").read()
sys.exit(not doc.startswith(b"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<!DOCTYPE Order [\r\n"
                            b"<!ATTLIST Order Id ID #IMPLIED>\r\n]>\r\n<Order"))' "$F/doctype-signed.xml"
check "xmlsec1 --verify: the DOCTYPE document" verifies "$F/doctype-signed.xml"
check "an unknown signature Id answers an error and no document" \
  bash -c '[ -n "$1" ] && [ "$1" != 0 ] && [ -z "$2" ]' _ "$(status "no such Id")" "$(sed -n 's/^no such Id=//p' <<<"$out")"

check "SetXMLReferenceDirs answered 0" [ "$(status folders)" = 0 ]
save reference "$F/reference-signed.xml"
check "a relative Reference is found in the page's folders and verifies" \
  verifies "$F/reference-signed.xml" --url-map:data.txt "$F/refs/data.txt"
check "a Reference outside the folders is not read (5902)" [ "$(status outside)" = 5902 ]

printf '%s' "$TEXT" >"$F/text"
# token_signed TAG DIGEST [detached]: the step answered 0 and openssl
# verifies its signature by the token's certificate over the text.
token_signed() {
  local der=$F/capi-$1.der
  [ "$(status "$1")" = 0 ] || { say "  $1: status $(status "$1")"; return 1; }
  sed -n "s/^$1=//p" <<<"$out" | head -1 | base64 -d | base64 -d >"$der" 2>/dev/null
  openssl cms -verify -binary -inform DER -in "$der" -CAfile "$FIXTURE/cert1.pem" -purpose any \
    ${3:+-content "$F/text"} -out "$der.content" 2>"$der.err" || { say "  $1: $(cat "$der.err")"; return 1; }
  cmp -s "$der.content" "$F/text" && openssl cms -cmsout -print -inform DER -in "$der" | grep -q "algorithm: $2 "
}
check "CAPISign through the token provider: a wrong PIN signs nothing" \
  bash -c '[ -n "$1" ] && [ "$1" != 0 ] && [ -z "$2" ]' _ "$(status "wrong PIN")" "$(sed -n 's/^wrong PIN=//p' <<<"$out")"
check "CAPISign: the token's certificate from the store signs on the token (SHA-384)" token_signed store sha384
check "CAPISign in the named token provider, detached" token_signed provider sha256 detached
finish
