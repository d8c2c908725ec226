#!/usr/bin/env bash
# CryptoAPI and PFX signing from a real page in headless Chromium, through
# the service and the GPKI adapter: CAPISign with a certificate that
# brix-capi imported into the user's store (UTF-8, code page 950, with the
# terminating zero), CAPI_PFXSign with a PFX made by openssl pkcs12 -export
# -legacy (the hash flag choosing the digest), and Brix_CAPIPFXSign by key
# type with the file chooser and the password pad scripted. Every signature
# must verify with openssl cms over the expected bytes.
source "$BRIX_SOURCE_DIR/tests/integration/http/lib.sh"
# The crypto library loads the legacy provider, whose one-time leak is
# suppressed by a frame that only the slow unwinder sees.
LUM_ASAN_EXTRA=fast_unwind_on_malloc=0:malloc_context_size=8:print_suppressions=0

command -v chromium >/dev/null || { say "chromium is not installed"; exit 77; }
command -v certutil >/dev/null || { say "certutil is not installed"; exit 77; }
export BANK_PAGES=$BRIX_SOURCE_DIR/tests/e2e/gpki/pages
F=$RUN/fixtures
mkdir -p "$F"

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
start_lumacrest || finish
browser_trusts_root

TEXT='pay 100 中文'
query=$(python3 -c 'import sys, urllib.parse as u; print(u.urlencode(dict(zip(
  ["port", "text", "subject", "pfx", "password"], sys.argv[1:]))))' \
  "${PORTS[0]}" "$TEXT" "CN=capi-signer" "$F/file-signer.pfx" 1234)
out=$(browser_run "/page/cert_sign?$query" 60000)
say "$out"
check "page: session and gate" grep -q "^gate result=0$" <<<"$out"

status() { sed -n "s/^$1 status=//p" <<<"$out" | head -1; }
# verified TAG SIGNER CONTENT-FILE DIGEST: the step answered 0 and its
# signature verifies with the signer's certificate over exactly the
# content, with that digest.
verified() {
  local tag=$1 signer=$2 content=$3 digest=$4 der=$F/${1// /_}.der
  [ "$(status "$tag")" = 0 ] || { say "  $tag: status $(status "$tag")"; return 1; }
  sed -n "s/^$tag=//p" <<<"$out" | head -1 | base64 -d | base64 -d >"$der" 2>/dev/null
  openssl cms -verify -binary -inform DER -in "$der" -CAfile "$F/$signer.pem" -out "$der.content" \
    2>"$der.err" || { say "  $tag: $(cat "$der.err")"; return 1; }
  cmp -s "$der.content" "$content" || { say "  $tag: other content"; return 1; }
  openssl cms -cmsout -print -inform DER -in "$der" | grep -q "algorithm: $digest " ||
    { say "  $tag: not $digest"; return 1; }
}
printf '%s' "$TEXT" >"$F/text.utf8"
printf '%s' "$TEXT" | iconv -t CP950 >"$F/text.950"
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
