#!/usr/bin/env bash
# Certificate and key bundles made by the test-only generator: entry choice,
# layout failures (-1), a wrong password (5043), bounds, and the two-key
# triple-DES step against `openssl enc -d -des-ede-cbc -nopad`.
set -uo pipefail
. "$(dirname "$(readlink -f "$0")")/kit.sh"
gen="$here/bundle-gen.py"

openssl req -x509 -newkey rsa:2048 -nodes -keyout big.key -out big.pem -subj /CN=Big -days 30 2>/dev/null
openssl req -x509 -newkey rsa:1024 -nodes -keyout small.key -out small.pem -subj /CN=Small -days 30 2>/dev/null
openssl x509 -in big.pem -outform DER -out big.der
openssl x509 -in small.pem -outform DER -out small.der

"$gen" cert certs.bin big.der small.der
for case in "0 big.der" "1 small.der" "5 small.der"; do
  set -- $case
  "$probe" bundle-cert --in certs.bin --index "$1" > got.der
  check "certificate bundle index $1" same "$(same got.der "$2")"
done
head -c $(($(wc -c < certs.bin) - 10)) certs.bin > certs-cut.bin
check "certificate bundle cut short" -1 "$(fail_code bundle-cert --in certs-cut.bin --index 1)"

# Key bundles: the 2048-bit key's primes have long-form lengths, the 1024-bit
# key's short ones; both rebuild.
"$gen" key keys.bin pw big.key small.key
"$probe" bundle-p12 --in keys.bin --pass pw --cert big.pem > big.p12
check "key bundle entry 0 as PKCS#12" "keys 1 ca 0 user 1" "$("$probe" p12-info --in big.p12 --pass pw)"
openssl pkcs12 -in big.p12 -passin pass:pw -legacy -nodes -nocerts 2>/dev/null | openssl pkey -pubout > big-back.pub
check "entry 0 holds the 2048-bit key" same "$(same big-back.pub <(openssl pkey -in big.key -pubout))"
"$probe" bundle-p12 --in keys.bin --pass pw --cert small.pem --index 1 > small.p12
openssl pkcs12 -in small.p12 -passin pass:pw -legacy -nodes -nocerts 2>/dev/null | openssl pkey -pubout > small-back.pub
check "entry 1 holds the 1024-bit key" same "$(same small-back.pub <(openssl pkey -in small.key -pubout))"
check "a certificate of another key" 5043 "$(fail_code bundle-p12 --in keys.bin --pass pw --cert small.pem)"
check "wrong password" 5043 "$(fail_code bundle-p12 --in keys.bin --pass wrong --cert big.pem)"
check "empty password" 5005 "$(fail_code bundle-p12 --in keys.bin --pass '' --cert big.pem)"
"$gen" key keys-utf8.bin pw small.key --tag3 12
check "UTF8String where a PrintableString belongs" -1 "$(fail_code bundle-p12 --in keys-utf8.bin --pass pw --cert small.pem)"
head -c 200 keys.bin > keys-cut.bin
check "key bundle cut short" -1 "$(fail_code bundle-p12 --in keys-cut.bin --pass pw --cert big.pem)"

# The rebuilt key always has exponent 65537.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -pkeyopt rsa_keygen_pubexp:3 -out e3.key 2>/dev/null
openssl req -x509 -new -key e3.key -out e3.pem -subj /CN=E3 -days 30 2>/dev/null
"$gen" key keys-e3.bin pw e3.key
check "an exponent-3 key comes back with 65537 (no longer the certificate's)" 5043 \
  "$(fail_code bundle-p12 --in keys-e3.bin --pass pw --cert e3.pem)"

# Two-key triple-DES CBC without padding, as openssl's des-ede-cbc.
head -c 64 /dev/urandom > blocks.bin
key=00112233445566778899aabbccddeeff
iv=0102030405060708
"$probe" tdes-decrypt --key $key --iv $iv --in blocks.bin > ours.bin
openssl enc -d -des-ede-cbc -nopad -K $key -iv $iv -in blocks.bin -out theirs.bin
check "two-key triple DES equals openssl des-ede-cbc" same "$(same ours.bin theirs.bin)"
head -c 60 blocks.bin > partial.bin
check "triple DES of a partial block" -1 "$(fail_code tdes-decrypt --key $key --iv $iv --in partial.bin)"
finish
