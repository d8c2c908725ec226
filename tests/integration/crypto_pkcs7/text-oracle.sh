#!/usr/bin/env bash
# The text functions, each against openssl-made inputs and with its failure
# codes: certificate readings, hashes, signing and verifying with texts,
# composing from a signer info, decrypting an envelope text, and the
# PKCS#12 members.
set -uo pipefail
. "$(dirname "$(readlink -f "$0")")/own-kit.sh"
der_of() { base64 -d | openssl x509 -inform DER -outform DER 2>/dev/null | od -An -tx1 -v | tr -d ' \n'; }
text() { "$probe" text "$@"; }

openssl req -x509 -newkey rsa:2048 -nodes -keyout alice.key -out alice.pem -subj "/C=TW/O=Brix Test/CN=alice" \
  -days 30 -set_serial 0x010A 2>/dev/null
openssl req -x509 -newkey rsa:3072 -nodes -keyout enc.key -out enc.pem -subj "/CN=enc" -days 30 \
  -addext keyUsage=critical,keyEncipherment 2>/dev/null
# The key texts the library reads: traditional RSA PEM, or any PEM with a
# password.
openssl pkey -in alice.key -traditional -out alice-rsa.key
openssl pkey -in enc.key -traditional -out enc-rsa.key
openssl pkey -in alice.key -aes256 -passout pass:pw -out alice-enc.key
alice_der=$(openssl x509 -in alice.pem -outform DER | od -An -tx1 -v | tr -d ' \n')
printf 'the content' > content.txt
printf 'other content' > other.txt

# Certificate readings.
check "serial bytes 01 0A" 010A "$(text serial --cert alice.pem)"
check "serial as openssl prints it" "$(openssl x509 -in enc.pem -noout -serial | cut -d= -f2)" "$(text serial --cert enc.pem)"
check "key size of a 3072-bit key" 384 "$(text key-size --cert enc.pem)"
check "subject (lines end in CR LF)" "C=TW O=Brix Test CN=alice" "$(text subject --cert alice.pem | tr -d '\r' | tr '\n' ' ' | sed 's/ $//')"
check "issuer" "CN=enc" "$(text issuer --cert enc.pem)"
stamp() { date -u -d "$(openssl x509 -in alice.pem -noout "$1" | cut -d= -f2)" +%Y%m%d%H%M%S+0000; }
check "not before" "$(stamp -startdate)" "$(text not-before --cert alice.pem)"
check "not after" "$(stamp -enddate)" "$(text not-after --cert alice.pem)"
check "version" V3 "$(text version --cert alice.pem)"
for code in 1:md5 2:sha1 4:sha256 6:sha512; do
  check "fingerprint ${code#*:}" "$(openssl x509 -in alice.pem -noout -fingerprint -"${code#*:}" | cut -d= -f2 | tr -d :)" \
    "$(text fingerprint --cert alice.pem --code "${code%%:*}")"
  check "hash ${code#*:}" "$(openssl dgst -"${code#*:}" -r content.txt | cut -d' ' -f1 | tr a-f A-F)" \
    "$(text hash --content content.txt --code "${code%%:*}")"
done
check "hash with digest code 7" 5005 "$(fail_code text hash --content content.txt --code 7)"
check "certificate text that is no certificate" 5008 "$(fail_code text serial --cert content.txt)"

# Signing: the SignedData text verifies with openssl; the key-usage filter.
text sign --cert alice.pem --key alice-rsa.key --content content.txt --code 4 --flags 0x400 > signed.b64
base64 -d signed.b64 > signed.der
check "signed text verifies with openssl" "the content" \
  "$(openssl smime -verify -noverify -inform DER -in signed.der -binary 2>/dev/null)"
text sign --cert alice.pem --key alice-enc.key --pass pw --content content.txt > /dev/null
check "key text with its password" 0 "$?"
check "key text with the wrong password" 5071 "$(fail_code text sign --cert alice.pem --key alice-enc.key --pass no --content content.txt)"
check "key usage lacks digitalSignature" 5017 "$(fail_code text sign --cert enc.pem --key enc-rsa.key --content content.txt --usage 0x80)"
text sign --cert enc.pem --key enc-rsa.key --content content.txt --usage 0x20 > /dev/null
check "key usage has keyEncipherment" 0 "$?"
check "no key usage extension passes" 0 "$(text sign --cert alice.pem --key alice-rsa.key --content content.txt --usage 0x80 > /dev/null; echo $?)"
check "key of another certificate" 5060 "$(fail_code text sign --cert enc.pem --key alice-rsa.key --content content.txt)"

# Verifying an openssl-made detached signature: the signer certificate and
# signer info come back as texts; composing from them verifies again.
openssl smime -sign -signer alice.pem -inkey alice.key -binary -outform PEM -in content.txt -out detached.pem
text verify --p7 detached.pem --content content.txt --flags 0x4000 --si-out si.b64 > signer.b64
check "verify: signer certificate text" "$alice_der" "$(der_of < signer.b64)"
check "verify with other content" 5036 "$(fail_code text verify --p7 detached.pem --content other.txt --flags 0x4000)"
check "verify: key usage filter on the signer" 0 "$(text verify --p7 detached.pem --content content.txt --flags 0x4000 --usage 0x80 > /dev/null; echo $?)"
text compose --cert alice.pem --si si.b64 | base64 -d > composed.der
check "composed SignedData verifies with openssl" 0 \
  "$(openssl smime -verify -noverify -inform DER -in composed.der -content content.txt -binary > /dev/null 2>&1; echo $?)"
check "compose and verify" 0 "$(text compose-verify --cert alice.pem --si si.b64 --content content.txt; echo $?)"
check "compose and verify, other content" 5036 "$(fail_code text compose-verify --cert alice.pem --si si.b64 --content other.txt)"
check "user certificate of a SignedData text" "$alice_der" "$(text user-cert --p7 detached.pem | der_of)"

# Decrypting an openssl-made envelope text.
openssl smime -encrypt -aes256 -binary -outform DER -in content.txt enc.pem | base64 > env.b64
check "decrypt with certificate" "the content" "$(text decrypt --cert enc.pem --key enc-rsa.key --env env.b64)"
check "decrypt without certificate" "the content" "$(text decrypt --key enc-rsa.key --env env.b64)"
check "certificate text that does not decode is left out" "the content" \
  "$(text decrypt --cert content.txt --key enc-rsa.key --env env.b64)"
check "decrypt: key usage filter" 5017 "$(fail_code text decrypt --cert enc.pem --key enc-rsa.key --env env.b64 --usage 0x80)"
text decrypt --key alice-rsa.key --env env.b64 > /dev/null 2> wrong.err
check "decrypt with the wrong key: failure, no output" 1 "$(grep -c 'failed' wrong.err)"
check "decrypt with the wrong key: output null" 0 "$(grep -c 'output set' wrong.err)"

# PKCS#12 members.
openssl pkcs12 -export -in alice.pem -inkey alice.key -passout pass:pw -out alice.p12
openssl pkcs12 -export -nokeys -in alice.pem -passout pass:pw -out nokey.p12
check "user certificate count" 1 "$(text p12-count --p12 alice.p12 --pass pw)"
check "wrong PKCS#12 password" 5071 "$(fail_code text p12-count --p12 alice.p12 --pass no)"
check "validate the user certificate" 0 "$(text p12-validate --p12 alice.p12 --pass pw; echo $?)"
check "user certificate text" "$alice_der" "$(text p12-cert --p12 alice.p12 --pass pw | der_of)"
check "user certificate text needs the key" 5101 "$(fail_code text p12-cert --p12 nokey.p12 --pass pw)"
text p12-sign --p12 alice.p12 --pass pw --content content.txt --flags 0x10004 > pure.out
sed '/^--$/,$d' pure.out | base64 -d > pure.sig
openssl x509 -in alice.pem -pubkey -noout > alice.pub
check "raw signature with the PKCS#12 key" "Verified OK" \
  "$(openssl dgst -sha256 -verify alice.pub -signature pure.sig content.txt)"
check "raw signature: certificate text" "$alice_der" "$(sed '1,/^--$/d' pure.out | der_of)"
text p12-rebuild --p12 alice.p12 --pass pw > rebuilt.p12
info=$(openssl pkcs12 -in rebuilt.p12 -passin pass:pw -info -nodes -legacy 2>&1)
check "rebuilt PKCS#12: SHA-1 MAC" 1 "$(grep -c '^MAC: sha1' <<< "$info")"
check "rebuilt PKCS#12: one key, one certificate" "1 1" \
  "$(grep -c 'BEGIN PRIVATE KEY' <<< "$info") $(grep -c 'BEGIN CERTIFICATE' <<< "$info")"

finish
