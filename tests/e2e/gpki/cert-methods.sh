#!/usr/bin/env bash
# Certificate, CryptoAPI and PFX methods from a real page in headless
# Chromium, through the service and the GPKI adapter, on one service start:
# - the fields of an RSA certificate (a 20-byte serial, a subject of five
#   fields, key usage) as openssl x509 reads them, the algorithm of an
#   openssl-made signature, the government PKI attributes of a citizen
#   certificate as openssl asn1parse reads them;
# - PKCS#7 encryption for a certificate (text and file) that openssl cms
#   decrypts, and base64 in code page 950 and UTF-8;
# - CAPISign with a certificate that brix-capi imported into the user's
#   store (UTF-8, code page 950, with the terminating zero), CAPI_PFXSign
#   with a PFX made by openssl pkcs12 -export -legacy (the hash flag choosing
#   the digest), and Brix_CAPIPFXSign by key type with the file chooser and
#   the password pad scripted; every signature verifies with openssl cms
#   over the expected bytes.
source "$BRIX_SOURCE_DIR/tests/e2e/gpki/lib.sh"
F=$RUN/fixtures
mkdir -p "$F"

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$F/rsa.key" -out "$F/rsa.pem" -days 30 \
  -set_serial 0x7FA1B2C3D4E5F60718293A4B5C6D7E8F90A1B2C3 \
  -subj "/C=TW/O=Org One/OU=Unit Two/CN=Alice Wang/emailAddress=alice@example.test" \
  -addext "keyUsage=critical,digitalSignature,nonRepudiation" 2>/dev/null || { fail "RSA certificate"; finish; }
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$F/recipient.key" -out "$F/recipient.pem" -days 30 \
  -subj "/CN=recipient" -addext "keyUsage=critical,keyEncipherment,dataEncipherment" 2>/dev/null ||
  { fail "recipient certificate"; finish; }
make_gpki=$BRIX_SOURCE_DIR/tests/unit/gpki/make-gpki-cert.sh
bash "$make_gpki" "$F" citizen 2.16.886.1.100.3.1.1 && bash "$make_gpki" "$F" typeless none ||
  { fail "GPKI certificates"; finish; }
printf 'content' >"$F/content"
openssl cms -sign -binary -in "$F/content" -signer "$F/rsa.pem" -inkey "$F/rsa.key" -md sha384 \
  -outform DER -out "$F/p7.der" || { fail "openssl signature"; finish; }
printf 'file \0bytes' >"$F/message.bin"

# The citizen certificate's attributes as openssl reads them: "OID=value".
ext=$(openssl asn1parse -in "$F/citizen.pem" | grep -A1 "Subject Directory Attributes" | tail -1 | cut -d: -f1)
openssl asn1parse -in "$F/citizen.pem" -strparse "${ext// /}" |
  awk -F: '/d=2 .*OBJECT/ { oid = $NF } /d=3 / { print oid "=" $NF }' >"$F/attrs"
check "openssl reads five attributes" [ "$(wc -l <"$F/attrs")" = 5 ]

# NAME.pem, NAME.key and NAME.pfx (legacy encryption, password 1234).
identity() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=$1" -keyout "$F/$1.key" -out "$F/$1.pem" \
    -addext "keyUsage=critical,digitalSignature,nonRepudiation" 2>/dev/null &&
    openssl pkcs12 -export -legacy -inkey "$F/$1.key" -in "$F/$1.pem" -out "$F/$1.pfx" -passout pass:1234
}
identity capi-signer && identity file-signer || { fail "identities"; finish; }
printf '1234\n' >"$F/pass"
ASAN_OPTIONS=$ASAN_OPTIONS:$LUM_ASAN_EXTRA "$BRIX_PROGRAM_DIR/brix-capi" import-pfx "$F/capi-signer.pfx" \
  --password-file "$F/pass" --container capi-signer >"$F/import.out" 2>&1 || { fail "brix-capi import"; finish; }

"$BRIX_PROGRAM_DIR/brix-regsvr" "$BRIX_PROGRAM_DIR/BrixZQGPKICryptATLLMQ.so" >/dev/null || { fail "register"; finish; }
# Key type 2 without a store certificate and key type 1 choose the file and
# ask its password on the pad; the last choice is cancelled.
printf 'open_file path=%s\n28000 pad=1234 click=1\nopen_file path=%s\n28000 pad=1234 click=1\nopen_file cancel\n' \
  "$F/file-signer.pfx" "$F/file-signer.pfx" >"$RUN/ui.script"
export BRIX_UI="script:$RUN/ui.script"
# The page names files of the fixture folder.
LUM_INI_EXTRA="Page File Folders=$F"
start_lumacrest || finish
browser_trusts_root

TEXT='transfer 100 中文'
query=$(python3 - "${PORTS[0]}" "$F" "$TEXT" <<'PY'
import base64, sys, urllib.parse as u
port, f, text = sys.argv[1:]
read = lambda n: open(f + "/" + n).read()
oids = ",".join(l.split("=", 1)[0] for l in read("attrs").split("\n") if l)
print(u.urlencode({"port": port, "rsa": read("rsa.pem"), "citizen": read("citizen.pem"),
                   "typeless": read("typeless.pem"), "recipient": read("recipient.pem"),
                   "p7": base64.b64encode(open(f + "/p7.der", "rb").read()).decode(),
                   "oids": oids, "text": text, "file": f + "/message.bin",
                   "subject": "CN=capi-signer", "pfx": f + "/file-signer.pfx", "password": "1234"}))
PY
)
out=$(browser_run "/page/cert_methods?$query" 60000)
say "$out"
check "page: session and gate" grep -q "^gate result=0$" <<<"$out"

# value TAG: the step's result text; status TAG: its status.
value() { sed -n "s/^$1=//p" <<<"$out" | head -1 | base64 -d 2>/dev/null; }
status() { sed -n "s/^$1 status=//p" <<<"$out" | head -1; }
# is TAG EXPECTED: the step answered 0 with that text.
is() {
  local got
  got=$(value "$1")
  [ "$(status "$1")" = 0 ] && [ "$got" = "$2" ] || { say "  $1: status $(status "$1"), got '$got', want '$2'"; return 1; }
}
x509() { openssl x509 -noout -in "$F/rsa.pem" "$@"; }
CR=$'\r'

check "serial number is openssl's" is serial "$(x509 -serial | sed 's/^serial=//')"
# openssl's one field per line, emailAddress by its short name E.
fields=$(x509 -subject -nameopt sep_multiline,sname,utf8 | sed -n 's/^ *//; s/^emailAddress=/E=/; 2,$p')
check "subject is openssl's, one field per line" is subject "$(sed "\$!s/\$/$CR/" <<<"$fields")"
check "issuer of the self-signed certificate is the subject" is issuer "$(sed "\$!s/\$/$CR/" <<<"$fields")"
for f in CN E O OU C; do
  check "subject field $f is openssl's" is "subject-$f" "$(sed -n "s/^$f=//p" <<<"$fields")"
done
compact() { sed 's/[-: ]//g; s/Z$/+0000/'; }
check "notBefore is openssl's" is notBefore "$(x509 -startdate -dateopt iso_8601 | cut -d= -f2 | compact)"
check "notAfter is openssl's" is notAfter "$(x509 -enddate -dateopt iso_8601 | cut -d= -f2 | compact)"
check "version is openssl's" is version "V$(x509 -text | sed -n 's/^ *Version: \([0-9]\).*/\1/p')"
# The key info carries the algorithm without parameters; openssl reads it
# and writes it back as the certificate's key.
x509 -pubkey | openssl pkey -pubin -outform DER >"$F/pub.der"
value publicKey | base64 -d 2>/dev/null | openssl pkey -pubin -inform DER -outform DER >"$F/page-pub.der" 2>/dev/null
check "public key is the certificate's" cmp -s "$F/page-pub.der" "$F/pub.der"
check "key length is openssl's" is keyLength "$(x509 -text | sed -n 's/.*Public-Key: (\([0-9]*\) bit).*/\1/p')"
check "openssl reads digitalSignature and nonRepudiation" bash -c \
  'openssl x509 -noout -text -in "$1" | grep -q "Digital Signature, Non Repudiation"' _ "$F/rsa.pem"
check "key usage is their bits" is keyUsage 192
check "key usage extension text is their bits" is keyUsageExtension 192
check "openssl reads sha256WithRSAEncryption" bash -c \
  'openssl x509 -noout -text -in "$1" | grep -q "Signature Algorithm: sha256WithRSAEncryption"' _ "$F/rsa.pem"
check "signature algorithm is RSA-SHA256" is sigAlgo RSA-SHA256
check "the signer's algorithm of openssl's SHA-384 signature" \
  bash -c '[ "$1" = 0 ] && grep -q 384 <<<"$2"' _ "$(status p7Algo)" "$(value p7Algo)"

while IFS='=' read -r oid val; do
  check "attribute $oid is openssl's ($val)" is "attr $oid" "$val"
  check "the named method for $oid agrees" is "$oid" "$val"
done <"$F/attrs"
check "citizen certificate is type 101" is certType 101
check "an absent attribute answers 5050" [ "$(status "attr 2.16.886.1.100.2.99")" = 5050 ]
check "a certificate without the type attribute answers 5050" [ "$(status typeless)" = 5050 ]

# decrypts_to TAG FILE: openssl cms -decrypt opens the step's envelope to
# exactly the bytes of FILE.
decrypts_to() {
  value "$1" | base64 -d >"$F/env.der" 2>/dev/null &&
    openssl cms -decrypt -inform DER -in "$F/env.der" -recip "$F/recipient.pem" -inkey "$F/recipient.key" \
      -out "$F/clear" 2>"$F/decrypt.err" && cmp -s "$F/clear" "$2"
}
printf '%s' "$TEXT" | iconv -f UTF-8 -t CP950 >"$F/text.950"
check "GPKI_EncryptByCert answered 0" [ "$(status encrypted)" = 0 ]
check "openssl cms -decrypt gives the text in code page 950" decrypts_to encrypted "$F/text.950"
check "openssl cms -decrypt gives the file's bytes" decrypts_to "encrypted file" "$F/message.bin"

check "base64 in code page 950 is of the CP950 bytes" is "base64 MS950" "$(base64 -w0 "$F/text.950")"
check "base64 in UTF-8 is of the UTF-8 bytes" is "base64 UTF8" "$(printf '%s' "$TEXT" | base64 -w0)"
check "decoding in code page 950 gives the text back" is "decoded MS950" "$TEXT"
check "decoding in UTF-8 gives the text back" is "decoded UTF8" "$TEXT"

# verified TAG SIGNER CONTENT-FILE DIGEST: the step answered 0 and its
# signature verifies with the signer's certificate over exactly the
# content, with that digest.
verified() {
  local tag=$1 signer=$2 content=$3 digest=$4 der=$F/${1// /_}.der
  [ "$(status "$tag")" = 0 ] || { say "  $tag: status $(status "$tag")"; return 1; }
  value "$tag" | base64 -d >"$der" 2>/dev/null
  openssl cms -verify -binary -inform DER -in "$der" -CAfile "$F/$signer.pem" -out "$der.content" \
    2>"$der.err" || { say "  $tag: $(cat "$der.err")"; return 1; }
  cmp -s "$der.content" "$content" || { say "  $tag: other content"; return 1; }
  openssl cms -cmsout -print -inform DER -in "$der" | grep -q "algorithm: $digest " ||
    { say "  $tag: not $digest"; return 1; }
}
printf '%s' "$TEXT" >"$F/text.utf8"
printf '%s\0' "$TEXT" >"$F/text.zero"
check "CAPISign in UTF-8 verifies" verified "capi UTF8" capi-signer "$F/text.utf8" sha256
check "CAPISign in code page 950 verifies over the CP950 bytes" verified "capi MS950" capi-signer "$F/text.950" sha256
check "CAPISign with 0x40000 signs the terminating zero" verified "capi with zero" capi-signer "$F/text.zero" sha256
check "CAPISign without a matching certificate answers 5010" [ "$(status "capi nobody")" = 5010 ]

# The PFX methods sign the data in the object's code page (950), whatever
# the page's signing code page says.
for pair in 2:sha1 4:sha256 5:sha384 6:sha512; do
  check "CAPI_PFXSign with hash flag ${pair%:*} signs with ${pair#*:}" \
    verified "pfx ${pair%:*}" file-signer "$F/text.950" "${pair#*:}"
done
check "CAPI_PFXSign with a wrong password answers an error" \
  bash -c '[ -n "$1" ] && [ "$1" != 0 ]' _ "$(status "pfx wrong password")"

check "Brix_CAPIPFXSign key type 0 signs with the store certificate" \
  verified "brix 0" capi-signer "$F/text.utf8" sha256
check "Brix_CAPIPFXSign key type 0 without a certificate answers 5010" [ "$(status "brix 0 nobody")" = 5010 ]
check "Brix_CAPIPFXSign key type 2 without a certificate signs with the chosen PFX" \
  verified "brix 2 nobody" file-signer "$F/text.950" sha512
check "Brix_CAPIPFXSign key type 1 signs with the chosen PFX" verified "brix 1" file-signer "$F/text.950" sha512
check "Brix_CAPIPFXSign with the file choice cancelled answers 5070" [ "$(status "brix 1 cancelled")" = 5070 ]
check "Brix_CAPIPFXSign key type 3 answers 5001" [ "$(status "brix 3")" = 5001 ]
check "no scripted dialog action failed" bash -c '! grep -q "script action" "$1"/program.out' _ "$RUN"
finish
