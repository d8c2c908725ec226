#!/usr/bin/env bash
# Requests and certificates built by the library, checked by the openssl
# command line: signatures, extension texts and the exact encodings.
set -uo pipefail
. "$(dirname "$(readlink -f "$0")")/build-kit.sh" builders

# Requests: a signed one with key usage, alternative names and a challenge
# password; one signed outside the library (mode 1, digest then PureSign).
"$probe" req-build --key user.key --subject $'CN=Alice\nO=Example\nC=KR' --san 'email:a@example.com,DNS:host.example' \
  --challenge secret1 --ku 0xB0 >req.pem
text=$(openssl req -in req.pem -verify -noout -text 2>&1)
check "openssl req -verify accepts the request" yes "$(grep -q 'verify OK' <<<"$text" && echo yes || echo no)"
check "key usage 0xB0 text" "Digital Signature, Key Encipherment, Data Encipherment" \
  "$(grep -A1 'X509v3 Key Usage' <<<"$text" | tail -n1 | sed 's/^ *//')"
check "alternative names" "email:a@example.com, DNS:host.example" \
  "$(grep -A1 'Subject Alternative Name' <<<"$text" | tail -n1 | sed 's/^ *//')"
check "challenge password as PrintableString" "PRINTABLESTRING   :secret1" \
  "$(openssl asn1parse -in req.pem | grep -A2 challengePassword | grep -o 'PRINTABLESTRING.*')"
check "subject" "subject=CN = Alice, O = Example, C = KR" "$(openssl req -in req.pem -noout -subject)"

"$probe" req-build --key user.key --subject CN=Bob --ku 0x01 >req-noku.pem
check "key usage 0x01 gives no extension" 0 "$(openssl req -in req-noku.pem -noout -text | grep -c 'Key Usage')"
"$probe" req-build --key user.key --subject CN=Outside --mode 1 --hash sha384 --outside-key user.key >req-outside.pem
check "request signed outside verifies" yes \
  "$(openssl req -in req-outside.pem -verify -noout 2>&1 | grep -q 'verify OK' && echo yes || echo no)"
"$probe" req-build --pub user.pub --subject CN=Unsigned --mode 1 --set-san 'DNS:late.example' \
  --outside-key user.key >req-unsigned.pem
check "public-key-only request signed outside carries the late names" "yes 1" \
  "$(openssl req -in req-unsigned.pem -verify -noout 2>&1 | grep -q 'verify OK' && echo yes) \
$(openssl req -in req-unsigned.pem -noout -text | grep -c 'DNS:late.example')"
check "subject text refused" 5045 "$(fail_code req-build --key user.key --subject 'NoSuchKey=x')"

# A certificate from the request, signed with the CA key handle.
"$probe" cert-build --ca-key ca.key --ca-cert ca.pem --req req.pem --serial 000102 \
  --subject $'CN=Alice\nO=Example' --not-before 20260101000000+0000 --not-after 491231235959+0000 \
  --bc CA:FALSE --ku 8000 --eku 0300 --add-eku 1.3.6.1.5.5.7.3.4 --san $'Email=a@example.com\tDNS=host.example' \
  --crldp 'URI=http://ca.example/crl' --oid-ext 1.2.3.4.5=0403414243 >cert.pem
check "openssl verify accepts the built certificate" "cert.pem: OK" "$(openssl verify -CAfile ca.pem cert.pem 2>&1)"
parsed=$(openssl asn1parse -in cert.pem)
check "version 3" "INTEGER           :02" "$(grep -m1 -A1 'cont \[ 0 \]' <<<"$parsed" | tail -n1 | grep -o 'INTEGER.*')"
check "serial 000102 is 0x0102" "INTEGER           :0102" "$(grep -m2 'INTEGER' <<<"$parsed" | tail -n1 | grep -o 'INTEGER.*')"
check "notBefore +0000 is a GeneralizedTime in Z" "GENERALIZEDTIME   :20260101000000Z" \
  "$(grep -m1 -o 'GENERALIZEDTIME.*' <<<"$parsed")"
check "notAfter +0000 is a UTCTime in Z" "UTCTIME           :491231235959Z" "$(grep -m1 -o 'UTCTIME.*' <<<"$parsed")"
check "key usage 80 00 is a one-byte BIT STRING" "[HEX DUMP]:03020780" \
  "$(grep -A2 'X509v3 Key Usage' <<<"$parsed" | grep -o '\[HEX DUMP\].*')"
check "purposes in bit order, then the appended one" \
  "TLS Web Server Authentication, TLS Web Client Authentication, E-mail Protection" \
  "$(openssl x509 -in cert.pem -noout -ext extendedKeyUsage | tail -n1 | sed 's/^ *//')"
check "raw extension by identifier" "1.2.3.4.5" "$(grep -o ':1.2.3.4.5' <<<"$parsed" | tr -d :)"

# A smart-card logon purpose alone, a time with an offset, refused texts.
"$probe" cert-build --ca-key ca.key --issuer $'CN=Builder-CA' --pub user.pub --serial 1 --subject CN=Card \
  --not-before 260101000000+0800 --not-after 20491231235959+0900 --eku 40 >card.pem
card=$(openssl asn1parse -in card.pem)
check "purpose bit 0x40 alone is smart-card logon" "Microsoft Smartcard Login" \
  "$(openssl x509 -in card.pem -noout -ext extendedKeyUsage | tail -n1 | sed 's/^ *//')"
check "UTCTime keeps the +0800 offset" "UTCTIME           :260101000000+0800" "$(grep -m1 -o 'UTCTIME.*' <<<"$card")"
check "GeneralizedTime keeps the +0900 offset" "GENERALIZEDTIME   :20491231235959+0900" \
  "$(grep -m1 -o 'GENERALIZEDTIME.*' <<<"$card")"
check "serial 1 is 0x01" "INTEGER           :01" "$(grep -m2 'INTEGER' <<<"$card" | tail -n1 | grep -o 'INTEGER.*')"
base=(cert-build --ca-key ca.key --issuer CN=X --pub user.pub --subject CN=Y)
check "14-character time refused" 5045 "$(fail_code "${base[@]}" --serial 1 --not-before 20260101000000 --not-after 491231235959+0000)"
check "bad serial digit" 5045 "$(fail_code "${base[@]}" --serial 0G --not-before 260101000000+0000 --not-after 491231235959+0000)"
check "serial over 2048 digits" 5003 "$(fail_code "${base[@]}" --serial "$(printf '1%.0s' {1..2049})" \
  --not-before 260101000000+0000 --not-after 491231235959+0000)"
check "basicConstraints text that is no list" -1 "$(fail_code "${base[@]}" --serial 1 --bc '' \
  --not-before 260101000000+0000 --not-after 491231235959+0000)"

# Decode then encode of openssl-made objects gives the same bytes.
openssl req -new -key user.key -subj '/CN=Made by openssl/O=Example' -addext 'keyUsage=digitalSignature' \
  -outform DER -out ossl-req.der 2>/dev/null
openssl x509 -in ca.pem -outform DER -out ossl-cert.der
for kind in cert req; do
  "$probe" object-recode --kind "$kind" --in "ossl-$kind.der" >"recoded-$kind.der"
  check "recoded openssl $kind is byte-identical" yes "$(cmp -s "ossl-$kind.der" "recoded-$kind.der" && echo yes || echo no)"
done

finish
