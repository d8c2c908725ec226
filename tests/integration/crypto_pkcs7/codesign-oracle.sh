#!/usr/bin/env bash
# Code-signing signatures over a hash and SignedData around signatures made
# elsewhere, checked with openssl asn1parse, cms -verify and smime -verify;
# DigestInfo encodings against their RFC 8017 prefixes.
set -uo pipefail
. "$(dirname "$(readlink -f "$0")")/own-kit.sh"

openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -subj "/CN=Code CA" -days 30 2>/dev/null
openssl req -new -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr -subj "/CN=Code Signer" 2>/dev/null
openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -set_serial 7 -days 30 -out signer.pem 2>/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -subj "/CN=Other" -days 30 2>/dev/null
head -c 32 /dev/urandom > hash.bin
head -c 32 /dev/urandom > other.bin

"$probe" codesign --cert signer.pem --key signer.key --ca ca.pem --in hash.bin > cs.der
parsed=$(openssl asn1parse -inform DER -in cs.der)
check "code signature verifies with openssl cms" 0 \
  "$(openssl cms -verify -binary -inform DER -in cs.der -content hash.bin -CAfile ca.pem -out /dev/null 2>/dev/null; echo $?)"
check "other bytes do not verify" 4 \
  "$(openssl cms -verify -binary -inform DER -in cs.der -content other.bin -CAfile ca.pem -out /dev/null 2>/dev/null; echo $?)"
check "signed attributes" "contentType 1.3.6.1.4.1.311.2.1.4 signingTime messageDigest" \
  "$(grep -A12 ':contentType' <<< "$parsed" | sed '/rsaEncryption/,$d' | sed -n 's/.*OBJECT *:\(.*\)$/\1/p' | tr -d ' ' |
     tr '\n' ' ' | sed 's/ $//')"
check "message digest is MD5 of the hash bytes" "$(md5sum < hash.bin | cut -c1-32 | tr a-f A-F)" \
  "$(grep -A2 ':messageDigest' <<< "$parsed" | sed -n 's/.*OCTET STRING *\[HEX DUMP\]:\(.*\)$/\1/p')"
check "digest algorithm MD5, no SMIMECapabilities" "2 0" \
  "$(grep -c ':md5$' <<< "$parsed") $(grep -c 'SMIME Capabilities' <<< "$parsed")"
check "no content carried" 0 "$(hex_of cs.der | grep -c "$(hex_of hash.bin)")"
check "signer and CA certificates" "subject=CN = Code Signer subject=CN = Code CA" \
  "$(openssl pkcs7 -inform DER -in cs.der -print_certs | grep '^subject' | tr '\n' ' ' | sed 's/ $//')"
check "no store" 5005 "$(fail_code codesign --cert signer.pem --key signer.key --no-store --in hash.bin)"
check "key of another certificate" 5060 "$(fail_code codesign --cert signer.pem --key other.key --ca ca.pem --in hash.bin)"
# A store without the issuer: no chain goes with the signature.
"$probe" codesign --cert signer.pem --key signer.key --ca other.pem --in hash.bin > alone.der
check "issuer missing from the store: the signer alone" "subject=CN = Code Signer" \
  "$(openssl pkcs7 -inform DER -in alone.der -print_certs | grep '^subject')"

# Signatures made elsewhere: RSA PKCS#1 v1.5 over the DigestInfo (what
# openssl dgst -sign makes), ECDSA over the digest.
printf 'content signed elsewhere' > content.txt
declare -A prefix=(
  [md5]=3020300c06082a864886f70d020505000410
  [sha1]=3021300906052b0e03021a05000414
  [sha256]=3031300d060960864801650304020105000420
  [sha512]=3051300d060960864801650304020305000440
)
declare -A code=([md5]=1 [sha1]=2 [sha256]=4 [sha512]=6)
for h in md5 sha1 sha256 sha512; do
  d=$(openssl dgst -"$h" -r content.txt | cut -d' ' -f1)
  check "DigestInfo $h" "${prefix[$h]}$d" "$("$probe" digest-info --digest "$d" --code "${code[$h]}")"
done
check "DigestInfo digest code 7" 5005 "$(fail_code digest-info --digest 00 --code 7)"
while read -r h flags; do
  openssl dgst -"$h" -sign signer.key -out ext.sig content.txt
  "$probe" p7-external --cert signer.pem --sig ext.sig --in content.txt --hash "$h" --flags "$flags" > ext.der
  args=(-inform DER -in ext.der -binary -CAfile ca.pem -out /dev/null)
  [ $((flags & 0x4000)) -ne 0 ] && args+=(-content content.txt)
  [ $((flags & 0x100)) -ne 0 ] && args+=(-certfile signer.pem)
  check "external $h flags $flags verifies" 0 "$(openssl smime -verify "${args[@]}" 2>/dev/null; echo $?)"
  check "external $h flags $flags: encryptedDigest as given" 1 "$(hex_of ext.der | grep -c "$(hex_of ext.sig)")"
  certs=$(openssl pkcs7 -inform DER -in ext.der -print_certs | grep -c '^subject')
  check "external $h flags $flags: certificates" "$([ $((flags & 0x100)) -ne 0 ] && echo 0 || echo 1)" "$certs"
done <<EOF2
sha256 0x4100
sha1   0x4000
sha512 0
md5    0x100
EOF2
openssl ecparam -name prime256v1 -genkey -noout -out ec.key 2>/dev/null
openssl req -new -x509 -key ec.key -subj /CN=EC -days 30 -out ec.pem 2>/dev/null
openssl dgst -sha256 -binary content.txt > ec.dgst
openssl pkeyutl -sign -inkey ec.key -in ec.dgst -out ec.sig
"$probe" p7-external --cert ec.pem --sig ec.sig --in content.txt --hash sha256 --flags 0x4000 > ec.der
check "external EC signature verifies" 0 \
  "$(openssl smime -verify -inform DER -in ec.der -content content.txt -binary -noverify -out /dev/null 2>/dev/null; echo $?)"
check "external EC signature: id-ecPublicKey (key and signer info)" 2 \
  "$(openssl asn1parse -inform DER -in ec.der | grep -c ':id-ecPublicKey$')"

finish
