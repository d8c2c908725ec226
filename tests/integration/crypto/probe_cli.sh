#!/usr/bin/env bash
# crypto_probe against the openssl command line: PureSign over RSA is
# byte-identical to `openssl pkeyutl -sign` of the digest (PKCS#1 v1.5 over a
# DigestInfo), EC signatures verify with openssl, digests match `openssl dgst`.
set -euo pipefail
probe="$BRIX_TEST_TOOLS/crypto_probe"
cd "$BRIX_TEST_RUN_DIR"

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.pem 2>/dev/null
openssl pkey -in rsa.pem -pubout -out rsa.pub
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out ec.pem 2>/dev/null
openssl pkey -in ec.pem -pubout -out ec.pub
head -c 3000 /dev/urandom > data.bin
: > empty.bin

fail() { echo "FAIL: $*" >&2; exit 1; }

for hash in md5 sha1 sha224 sha256 sha384 sha512; do
  for input in data.bin empty.bin; do
    expected=$(openssl dgst -"$hash" -r "$input" | cut -d' ' -f1)
    actual=$("$probe" digest --hash "$hash" --in "$input")
    [ "$actual" = "$expected" ] || fail "digest $hash $input: $actual != $expected"
  done

  openssl dgst -"$hash" -binary data.bin > digest.bin
  "$probe" sign-raw --key rsa.pem --hash "$hash" --in data.bin > ours.sig
  openssl pkeyutl -sign -inkey rsa.pem -in digest.bin -pkeyopt digest:"$hash" -out theirs.sig
  cmp -s ours.sig theirs.sig || fail "RSA sign-raw $hash differs from pkeyutl"
  openssl dgst -"$hash" -verify rsa.pub -signature ours.sig data.bin >/dev/null ||
    fail "RSA signature $hash does not verify"

  "$probe" sign-raw --key ec.pem --hash "$hash" --in data.bin > ec.sig
  openssl pkeyutl -verify -pubin -inkey ec.pub -sigfile ec.sig -in digest.bin >/dev/null ||
    fail "EC signature $hash does not verify"
done

# A tampered input no longer verifies.
"$probe" sign-raw --key ec.pem --hash sha256 --in data.bin > ec.sig
printf 'x' >> data.bin
if openssl dgst -sha256 -verify ec.pub -signature ec.sig data.bin >/dev/null 2>&1; then
  fail "signature over changed data verified"
fi

# Usage errors exit 2; a missing file exits 1.
set +e
"$probe" digest --hash sha3 --in data.bin 2>/dev/null; [ $? -eq 2 ] || fail "unknown hash not a usage error"
"$probe" sign-raw --key rsa.pem --in data.bin 2>/dev/null; [ $? -eq 2 ] || fail "missing --hash not a usage error"
"$probe" no-such-command 2>/dev/null; [ $? -eq 2 ] || fail "unknown command not a usage error"
"$probe" digest --hash sha1 --in missing.bin 2>/dev/null; [ $? -eq 1 ] || fail "missing input not an error"
set -e
echo "crypto_probe agrees with openssl"
