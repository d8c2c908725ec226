#!/usr/bin/env bash
# A signing page in headless Chromium: it opens a GPKI session through the
# service, finds a signing call refused before the gate, has its bank
# endpoint answer the challenge, lists the token's certificates, reads its
# serial number, signs a text as PKCS#7 with the PIN typed on the (scripted)
# PIN pad, as UTF-8 with its content and as code page 950 detached, signs
# it raw, and tries a wrong PIN. The certificates must be the token's, the serial
# pkcs11-tool's, the signatures must verify with openssl over the text in
# its code page; no log of the run may hold the PIN.
source "$BRIX_SOURCE_DIR/tests/e2e/gpki/lib.sh"
# A PIN no log line would hold by chance, set on this run's copy of the token.
PIN=739154

token_copy "$PIN"
serial=$(p11 -T | sed -n 's/^ *serial num *: *//p')

"$BRIX_PROGRAM_DIR/brix-regsvr" "$BRIX_PROGRAM_DIR/BrixZQGPKICryptATLLMQ.so" >/dev/null ||
  { fail "register"; finish; }
printf '[CBrixZQGPKICryptLMQ]\nLog File=%s/temp/gpki.log\nLog Level=5\n' "$RUN" >"$BRIX_WINDOWS_DIR/ZQLog.ini"
# The signing calls install the PIN pad; the raw signature does not and
# gets the plain password box.
printf '28000 pad=%s click=1\n28000 pad=%s click=1\n28001 type=%s click=1\n' "$PIN" "$PIN" "$PIN" >"$RUN/ui.script"
export BRIX_UI="script:$RUN/ui.script"
start_lumacrest || finish

browser_trusts_root
# Latin text and two Han characters, sent by the page as UTF-8.
DATA=$'signed from the page \xe4\xb8\xad\xe6\x96\x87'
query=$(python3 -c 'import sys, urllib.parse as u; print(u.urlencode({"port": sys.argv[1], "data": sys.argv[2]}))' \
  "${PORTS[0]}" "$DATA")
out=$(browser_run "/gpki?$query" 30000)
say "$out"

check "page: session" grep -q "echo result=0$" <<<"$out"
check "page: signing before the gate answered 5908" grep -q "^sign before the gate status=5908$" <<<"$out"
check "page: gate opened" grep -q "^gate result=0$" <<<"$out"
check "page: GPKI_EnumCerts answered 0" grep -q "^enum status=0$" <<<"$out"
listed=$(sed -n 's/^cert=//p' <<<"$out" | while read -r c; do base64 -d <<<"$c" | sha256sum; done | sort)
token=$(for n in cert1 enc1 ec256 ec521; do sha256sum <"$FIXTURE/$n.pem"; done | sort)
check "page: the PEMs are the token's four certificates" [ "$listed" = "$token" ]
check "page: the serial number is pkcs11-tool's ($serial)" grep -qx "serial=$serial" <<<"$out"
check "page: GPKI_SignData answered 0" grep -q "^sign status=0$" <<<"$out"
sed -n 's/^signature=//p' <<<"$out" | base64 -d >"$RUN/sig.der" 2>/dev/null
check "openssl cms -verify: the signature is over the page's UTF-8 text" bash -c '
  openssl cms -verify -inform DER -in "$1/sig.der" -CAfile "$2/cert1.pem" -purpose any -binary \
    -out "$1/content.bin" 2>"$1/verify.err" && [ "$(cat "$1/content.bin")" = "$3" ]' _ "$RUN" "$FIXTURE" "$DATA"
check "the signature carries the signed attributes" bash -c \
  'openssl cms -cmsout -print -inform DER -in "$1/sig.der" | grep -q messageDigest' _ "$RUN"
check "page: the code page 950 detached signature answered 0" grep -q "^MS950 detached status=0$" <<<"$out"
sed -n 's/^detached=//p' <<<"$out" | base64 -d >"$RUN/detached.der" 2>/dev/null
printf 'signed from the page \xa4\xa4\xa4\xe5' >"$RUN/ms950.txt"
check "openssl cms -verify: the detached signature is over the code page 950 text" \
  openssl cms -verify -inform DER -in "$RUN/detached.der" -content "$RUN/ms950.txt" -CAfile "$FIXTURE/cert1.pem" \
    -purpose any -binary -out /dev/null
check "the detached signature holds no content" bash -c \
  'openssl cms -cmsout -print -inform DER -in "$1/detached.der" | grep -q "eContent: <ABSENT>"' _ "$RUN"
check "page: GPKI_PureSign answered 0" grep -q "^raw status=0$" <<<"$out"
sed -n 's/^raw=//p' <<<"$out" | base64 -d >"$RUN/raw.sig" 2>/dev/null
openssl x509 -in "$FIXTURE/cert1.pem" -pubkey -noout >"$RUN/cert1.pub"
check "openssl dgst -verify: the raw signature is over the page's UTF-8 text" bash -c \
  'printf "%s" "$2" | openssl dgst -sha256 -verify "$1/cert1.pub" -signature "$1/raw.sig"' _ "$RUN" "$DATA"
check "page: a wrong PIN answered 9039" grep -q "^wrong PIN result=9039$" <<<"$out"
check "the component logged the signing and the PIN's length only" bash -c \
  "grep -rq 'ZQGPKI_Sign -----End----- 0' '$RUN/temp' && grep -rq 'PIN length 6' '$RUN/temp'"
check "no log of the service or the component holds the PIN" bash -c "! grep -rq '$PIN' '$RUN/temp' '$RUN/program.out'"
finish
