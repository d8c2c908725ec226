#!/usr/bin/env bash
# PKCS#12 against the openssl command line: files of `openssl pkcs12 -export`
# (3.0 default, -legacy, empty password) open, a wrong password is 5071, files
# we make show the 1.0.2 algorithms and counts under `openssl pkcs12 -info -legacy`, and
# our P12Sign output verifies with `openssl smime -verify`.
set -uo pipefail
. "$(dirname "$(readlink -f "$0")")/kit.sh"

openssl req -x509 -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.pem -subj /CN=Leaf -days 30 2>/dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -subj /CN=CA \
  -days 30 2>/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out other.key 2>/dev/null
printf 'payload to sign\n' > data.txt

openssl pkcs12 -export -in leaf.pem -inkey leaf.key -certfile ca.pem -passout pass:pw -out aes.p12
openssl pkcs12 -export -legacy -in leaf.pem -inkey leaf.key -passout pass:pw -out legacy.p12
openssl pkcs12 -export -nokeys -in leaf.pem -passout pass:pw -out nokey.p12
check "openssl 3.0 default PKCS#12 opens" "keys 1 ca 1 user 1" "$("$probe" p12-info --in aes.p12 --pass pw)"
check "openssl -legacy PKCS#12 opens" "keys 1 ca 0 user 1" "$("$probe" p12-info --in legacy.p12 --pass pw)"
check "certificates without localKeyID are CA certificates" "keys 0 ca 1 user 0" \
  "$("$probe" p12-info --in nokey.p12 --pass pw)"
check "wrong password" 5071 "$(fail_code p12-info --in aes.p12 --pass wrong)"
check "no password for a protected file" 5071 "$(fail_code p12-info --in legacy.p12)"
# An empty password is not the absence of one: openssl writes the MAC over
# the empty string, which an empty or missing password text must still open.
openssl pkcs12 -export -in leaf.pem -inkey leaf.key -passout pass: -out empty.p12
check "empty-password PKCS#12, empty password text" "keys 1 ca 0 user 1" \
  "$("$probe" p12-info --in empty.p12 --pass '')"
check "empty-password PKCS#12, no password text" "keys 1 ca 0 user 1" "$("$probe" p12-info --in empty.p12)"
check "empty-password PKCS#12, another password" 5071 "$(fail_code p12-info --in empty.p12 --pass pw)"

# Our PKCS#12: exactly the algorithms and counts of OpenSSL 1.0.2's defaults.
"$probe" p12-create --key leaf.key --cert leaf.pem --ca ca.pem --pass pw > ours.p12
info=$(openssl pkcs12 -info -noout -legacy -in ours.p12 -passin pass:pw 2>&1)
for line in "MAC: sha1, Iteration 1" "PKCS7 Encrypted data: pbeWithSHA1And40BitRC2-CBC, Iteration 2048" \
            "Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048"; do
  check "openssl -info shows '$line'" yes "$(grep -qxF "$line" <<<"$info" && echo yes || echo no)"
done
openssl pkcs12 -in ours.p12 -passin pass:pw -legacy -nodes -nocerts 2>/dev/null | openssl pkey -pubout > ours.pub
check "our PKCS#12 holds the leaf key" same "$(same ours.pub <(openssl pkey -in leaf.key -pubout))"
check "our PKCS#12 reads back" "keys 1 ca 1 user 1" "$("$probe" p12-info --in ours.p12 --pass pw)"
check "key of another certificate" 5060 "$(fail_code p12-create --key other.key --cert leaf.pem --pass pw)"

# P12Sign: SignedData that openssl verifies, with the signer alone in the
# chain for flag 0x200 (empty store).
for f in aes.p12 legacy.p12 ours.p12; do
  "$probe" p12-sign --in "$f" --pass pw --data data.txt --flags 0x200 > "$f.b64"
  openssl base64 -d -in "$f.b64" > "$f.sig"
  openssl smime -verify -inform DER -in "$f.sig" -binary -CAfile leaf.pem -out "$f.content" 2>/dev/null
  check "P12Sign with $f verifies with openssl smime" "0 same" "$? $(same "$f.content" data.txt)"
done
check "P12Sign chain holds only the signer" 1 \
  "$(openssl pkcs7 -inform DER -in aes.p12.sig -print_certs | grep -c '^subject=')"
check "P12Sign without a user certificate" 5101 "$(fail_code p12-sign --in nokey.p12 --pass pw --data data.txt)"
check "P12Sign with a wrong password" 5071 "$(fail_code p12-sign --in aes.p12 --pass bad --data data.txt)"
finish
