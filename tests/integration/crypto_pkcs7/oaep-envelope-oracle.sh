#!/usr/bin/env bash
# The library's own PKCS#7 envelopes against the openssl command line:
# RSAES-OAEP recipients by padding byte (parameters checked with asn1parse,
# opened by openssl cms -decrypt), openssl-made envelopes opened through the
# key's decrypt slot, and signed-and-enveloped data opened and verified.
set -uo pipefail
. "$(dirname "$(readlink -f "$0")")/own-kit.sh"

for n in alice bob; do
  openssl req -x509 -newkey rsa:2048 -nodes -keyout $n.key -out $n.pem -subj "/CN=$n" -days 30 2>/dev/null
done
head -c 3000 /dev/urandom > m.bin

# Padding byte -> key encryption algorithm, OAEP parameter length and
# digests named in them.
while read -r padding algorithm paramLength digests; do
  "$probe" p7-encrypt --cert alice.pem --in m.bin --padding "$padding" > env.der
  parsed=$(openssl asn1parse -inform DER -in env.der)
  check "padding $padding: $algorithm" 1 "$(grep -c ":$algorithm" <<< "$parsed")"
  if [ "$paramLength" != - ]; then
    check "padding $padding: parameter SEQUENCE of $paramLength bytes" 1 \
      "$(grep -A1 ':rsaesOaep' <<< "$parsed" | grep -c "hl=2 l= *$((paramLength - 2)) cons: SEQUENCE")"
    check "padding $padding: digests in the parameters" "${digests#-}" \
      "$(grep -A12 ':rsaesOaep' <<< "$parsed" | sed -n 's/.*OBJECT *:\(sha[0-9]*\|mgf1\)$/\1/p' | tr '\n' ' ' | sed 's/ $//')"
  fi
  openssl cms -decrypt -inform DER -in env.der -recip alice.pem -inkey alice.key -binary -out cms.out 2>/dev/null
  check "padding $padding: openssl cms -decrypt" same "$(same cms.out m.bin)"
  "$probe" p7-decrypt --cert alice.pem --key alice.key --in env.der > own.out
  check "padding $padding: own decryption" same "$(same own.out m.bin)"
done <<EOF2
0x44 rsaesOaep     45 sha256 mgf1 sha256
0x40 rsaesOaep     2  -
0x42 rsaesOaep     2  -
0x43 rsaesOaep     45 sha224 mgf1 sha224
0x46 rsaesOaep     45 sha512 mgf1 sha512
0x04 rsaEncryption -  -
0x00 rsaEncryption -  -
EOF2
check "padding 0x41 refused" 109 "$(fail_code p7-encrypt --cert alice.pem --in m.bin --padding 0x41)"
check "padding 0x47 refused" 109 "$(fail_code p7-encrypt --cert alice.pem --in m.bin --padding 0x47)"

# openssl-made envelopes: OAEP with its default parameters (an empty
# SEQUENCE, SHA-1), OAEP with SHA-384, and PKCS#1 v1.5 under triple DES.
openssl cms -encrypt -recip alice.pem -keyopt rsa_padding_mode:oaep -aes256 -binary -outform DER -in m.bin -out o1.der
openssl cms -encrypt -recip alice.pem -keyopt rsa_padding_mode:oaep -keyopt rsa_oaep_md:sha384 \
  -keyopt rsa_mgf1_md:sha384 -aes128 -binary -outform DER -in m.bin -out o2.der
openssl smime -encrypt -des3 -binary -outform DER -in m.bin -out o3.der alice.pem
check "openssl OAEP parameters are an empty SEQUENCE" 1 \
  "$(openssl asn1parse -inform DER -in o1.der | grep -A1 ':rsaesOaep' | grep -c 'l= *0 cons: SEQUENCE')"
for f in o1 o2 o3; do
  "$probe" p7-decrypt --cert alice.pem --key alice.key --in $f.der > $f.out
  check "openssl envelope $f opened" same "$(same $f.out m.bin)"
done
check "recipient certificate not among the recipients" 119 \
  "$(fail_code p7-decrypt --cert bob.pem --key bob.key --in o3.der)"
check "wrong key for the recipient" 119 "$(fail_code p7-decrypt --cert alice.pem --key bob.key --in o1.der)"
openssl smime -sign -signer alice.pem -inkey alice.key -binary -outform DER -in m.bin -out signed.der
check "signed data is not enveloped" 113 "$(fail_code p7-decrypt --cert alice.pem --key alice.key --in signed.der)"
printf 'Content-Type: text/plain\r\n\r\nhello there' > mime.txt
"$probe" p7-encrypt --cert alice.pem --in mime.txt > mime.der
check "text flag strips the MIME header" "hello there" \
  "$("$probe" p7-decrypt --text --cert alice.pem --key alice.key --in mime.der)"

# Signed and enveloped: alice signs for bob; bob opens it and checks the
# signature over the decrypted content.
while read -r hash cipher; do
  "$probe" p7-sign-envelope --cert alice.pem --key alice.key --to bob.pem --in m.bin --hash "$hash" \
    --cipher "$cipher" > se.der
  "$probe" p7-open --cert bob.pem --key bob.key --in se.der > se.out 2> se.err
  check "signed and enveloped ($hash, $cipher) opened" same "$(same se.out m.bin)"
  check "signed and enveloped ($hash, $cipher) signature" "signer 0 verified" "$(cat se.err)"
  parsed=$(openssl asn1parse -inform DER -in se.der)
  check "($hash) type and signed attributes" "pkcs7-signedAndEnvelopedData contentType signingTime messageDigest" \
    "$(sed -n 's/.*OBJECT *:\(pkcs7-signedAndEnvelopedData\|contentType\|signingTime\|messageDigest\)$/\1/p' \
       <<< "$parsed" | tr '\n' ' ' | sed 's/ $//')"
done <<EOF2
sha256 aes-256-cbc
sha1   aes-128-cbc
sha512 des-ede3-cbc
md5    aes-192-cbc
EOF2
check "openssl lists the signer certificate" "subject=CN = alice" \
  "$(openssl pkcs7 -inform DER -in se.der -print_certs | grep '^subject')"
check "only the recipient can open it" 115 "$(fail_code p7-open --cert alice.pem --key alice.key --in se.der)"
check "signer key must match its certificate" 127 \
  "$(fail_code p7-sign-envelope --cert alice.pem --key bob.key --to bob.pem --in m.bin)"
# Without attributes (binary | no attributes) the signature is over the
# content itself.
"$probe" p7-sign-envelope --cert alice.pem --key alice.key --to bob.pem --in m.bin --flags 0x180 > plain.der
"$probe" p7-open --cert bob.pem --key bob.key --in plain.der > plain.out 2> plain.err
check "no attributes: opened and verified" "same signer 0 verified" "$(same plain.out m.bin) $(cat plain.err)"
check "no attributes: none written" 0 "$(openssl asn1parse -inform DER -in plain.der | grep -c ':signingTime')"

finish
