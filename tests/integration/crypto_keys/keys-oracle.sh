#!/usr/bin/env bash
# Key creation and conversion against the openssl command line: generated
# keys, keys from parts, ECDH against `openssl pkeyutl -derive`, the NIST KDF
# against `openssl kdf SSKDF`, PKCS#8 encryption read back by `openssl pkcs8`.
set -uo pipefail
. "$(dirname "$(readlink -f "$0")")/kit.sh"

key_text() { openssl pkey -inform DER -in "$1" -noout -text 2>/dev/null; }
pub_text() { openssl pkey -pubin -inform DER -in "$1" -noout -text 2>/dev/null; }

"$probe" keygen --size 521 > p521.der
check "keygen 521 makes a P-521 key" yes "$(key_text p521.der | grep -q 'NIST CURVE: P-521' && echo yes || echo no)"
"$probe" keygen --size 520 > rsa520.der
check "keygen 520 makes a 520-bit RSA key" "Private-Key: (520 bit, 2 primes)" "$(key_text rsa520.der | head -n1)"
check "keygen RSA exponent" yes "$(key_text rsa520.der | grep -q 'publicExponent: 65537' && echo yes || echo no)"

# EC keys from parts: the private value alone rebuilds openssl's key; the
# point is accepted bare and inside a two-byte OCTET STRING header.
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out a.key 2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out b.key 2>/dev/null
openssl pkey -in b.key -pubout -out b.pub
p256=06082a8648ce3d030107
priv=$(openssl ec -in a.key -noout -text 2>/dev/null | sed -n '/^priv:/,/^pub:/p' | sed '1d;$d' | tr -d ' :\n')
point=$(openssl ec -in a.key -noout -text 2>/dev/null | sed -n '/^pub:/,/^ASN1/p' | sed '1d;$d' | tr -d ' :\n')
"$probe" ec-key --curve $p256 --value "$priv" > a-rebuilt.der
check "EC private key from its value" same \
  "$(same <(openssl pkey -inform DER -in a-rebuilt.der -pubout) <(openssl pkey -in a.key -pubout))"
"$probe" ec-key --curve $p256 --point "$point" > a-pub.der
check "EC public key from its point" same "$(same a-pub.der <(openssl pkey -in a.key -pubout -outform DER))"
"$probe" ec-key --curve $p256 --point "0441$point" > a-pub-wrapped.der
check "EC point inside an OCTET STRING header" same "$(same a-pub-wrapped.der a-pub.der)"
check "secp256k1 is refused" 5005 "$(fail_code ec-key --curve 06052b8104000a --point "$point")"
check "P-256 identifier without its header" 5005 "$(fail_code ec-key --curve 2a8648ce3d030107 --point "$point")"
check "undecodable point" 5005 "$(fail_code ec-key --curve $p256 --point 04deadbeef)"

# RSA keys from primes, either order; a key with an exponent that has no
# inverse fails.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out r.key 2>/dev/null
field() { openssl rsa -in r.key -noout -text 2>/dev/null | sed -n "/^$1:/,/^[a-zA-Z]/p" | sed '1d;$d' | tr -d ' :\n'; }
p=$(field prime1)
q=$(field prime2)
"$probe" rsa-primes --p "$p" --q "$q" --e 010001 > r1.der
"$probe" rsa-primes --p "$q" --q "$p" --e 010001 > r2.der
check "RSA key from p and q" same "$(same <(openssl pkey -inform DER -in r1.der -pubout) <(openssl pkey -in r.key -pubout))"
check "RSA key from q and p" same "$(same r1.der r2.der)"
check "openssl accepts the rebuilt key" "Key is valid" "$(openssl pkey -inform DER -in r1.der -check -noout 2>&1)"
# 7 - 1 = 6 is divisible by 3: e = 3 has no inverse modulo phi.
check "exponent without inverse" 5065 "$(fail_code rsa-primes --p 0b --q 07 --e 03)"

# The public half names its curve.
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out c384.key 2>/dev/null
"$probe" public-of --key c384.key > c384.pub.der
check "public half of a P-384 key names secp384r1" yes \
  "$(pub_text c384.pub.der | grep -q 'ASN1 OID: secp384r1' && echo yes || echo no)"
"$probe" public-of --key r.key > r.pub.der
check "public half of an RSA key" same "$(same r.pub.der <(openssl pkey -in r.key -pubout -outform DER))"

# ECDH: raw secret and the NIST concatenation KDF.
for curve in P-256 P-521; do
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:$curve -out x.key 2>/dev/null
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:$curve -out y.key 2>/dev/null
  openssl pkey -in y.key -pubout -out y.pub
  z=$(openssl pkeyutl -derive -inkey x.key -peerkey y.pub | od -An -tx1 -v | tr -d ' \n')
  check "ECDH raw secret on $curve" "$z" "$("$probe" ecdh --key x.key --peer y.pub --length 7)"
  [ "$curve" = P-521 ] || continue
  for kdf in "4 SHA256 48" "2 SHA1 20"; do
    set -- $kdf
    ref=$(openssl kdf -keylen "$3" -kdfopt digest:"$2" -kdfopt hexkey:"$z" -kdfopt hexinfo:a1b2c3 SSKDF | tr -d ':' |
      tr 'A-F' 'a-f')
    check "ECDH $curve KDF $2 length $3" "$ref" "$("$probe" ecdh --key x.key --peer y.pub --kdf "$1" --length "$3" --info a1b2c3)"
  done
done
check "ECDH with an RSA key" 5043 "$(fail_code ecdh --key r.key --peer y.pub)"

# ECDH with a peer key on another curve is refused before any multiplication:
# explicit parameters with another prime field, or with another b and a point
# of order 3 (an invalid-curve attack), and a key of another named curve.
# The same curve written out explicitly is still the same curve.
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out x384.key 2>/dev/null
openssl ecparam -name secp384r1 -param_enc explicit -outform DER -out p384.der
openssl pkey -in c384.key -pubout -out y384.pub
openssl ec -pubin -in y384.pub -param_enc explicit -pubout -out y384-explicit.pub 2>/dev/null
z=$(openssl pkeyutl -derive -inkey x384.key -peerkey y384-explicit.pub | od -An -tx1 -v | tr -d ' \n')
check "ECDH with the peer's curve written out" "$z" "$("$probe" ecdh --key x384.key --peer y384-explicit.pub)"
python3 "$here/ec-bad-peer.py" p384.der prime > other-prime.pub
python3 "$here/ec-bad-peer.py" p384.der order3 > order3.pub
for peer in other-prime.pub order3.pub y.pub; do
  check "openssl refuses the peer $peer" refused \
    "$(openssl pkeyutl -derive -inkey x384.key -peerkey $peer >/dev/null 2>&1 && echo derived || echo refused)"
  check "ECDH with the peer $peer" 5005 "$(fail_code ecdh --key x384.key --peer $peer)"
done

# PKCS#8: pbeWithSHA1AndDES-CBC readable by openssl (legacy provider), wrong
# password 5064, round trip through our decryption.
"$probe" pkcs8-encrypt --key r.key --pass secret --salt 0102030405060708 --iter 1000 > r.p8
check "PKCS#8 uses pbeWithSHA1AndDES-CBC" yes \
  "$(openssl asn1parse -inform DER -in r.p8 | grep -q ':pbeWithSHA1AndDES-CBC' && echo yes || echo no)"
openssl pkcs8 -inform DER -in r.p8 -passin pass:secret "${legacy[@]}" 2>/dev/null | openssl pkey -pubout > r8.pub
check "openssl pkcs8 decrypts ours" same "$(same r8.pub <(openssl pkey -in r.key -pubout))"
"$probe" pkcs8-encrypt --key r.key --pass secret > r-default.p8
params=$(openssl asn1parse -inform DER -in r-default.p8 | sed -n '3,6p')
check "default salt of 8 bytes" yes "$(grep -q 'l=   8 prim: OCTET STRING' <<<"$params" && echo yes || echo no)"
check "default count of 2048" yes "$(grep -q 'INTEGER *:0800$' <<<"$params" && echo yes || echo no)"
check "PKCS#8 wrong password" 5064 "$(fail_code pkcs8-decrypt --in r.p8 --pass wrong)"
"$probe" pkcs8-decrypt --in r.p8 --pass secret > r-back.der
check "PKCS#8 round trip" same "$(same <(openssl pkey -inform DER -in r-back.der -pubout) <(openssl pkey -in r.key -pubout))"
openssl pkcs8 -topk8 -in r.key -v1 PBE-SHA1-DES -passout pass:theirs -outform DER "${legacy[@]}" -out theirs.p8 2>/dev/null
"$probe" pkcs8-decrypt --in theirs.p8 --pass theirs > theirs-back.der
check "openssl's PKCS#8 decrypts" same \
  "$(same <(openssl pkey -inform DER -in theirs-back.der -pubout) <(openssl pkey -in r.key -pubout))"
finish
