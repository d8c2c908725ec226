#!/usr/bin/env bash
# GCM against Python's cryptography AESGCM, password key derivation against
# `openssl kdf PBKDF2` and hand-made PBKDF1, one-shot DES against `openssl enc`.
set -uo pipefail
. "$(dirname "$(readlink -f "$0")")/kit.sh"

head -c 45 /dev/urandom > m45.bin
k128=000102030405060708090a0b0c0d0e0f
k256=${k128}101112131415161718191a1b1c1d1e1f
kdes=0123456789abcdef
k3=${kdes}fedcba9876543210
iv8=1122334455667788

# GCM against Python's AESGCM: the tag is appended; a wrong tag or AAD fails.
nonce=cafebabefacedbaddecaf888
"$probe" enc --cipher 7 --key $k256 --iv $nonce --flags 0x80 --aad 6869 --in m45.bin > gcm.bin
python3 - "$k256" "$nonce" <<'PY' > gcm-ref.bin
import sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key, nonce = bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2])
sys.stdout.buffer.write(AESGCM(key).encrypt(nonce, open("m45.bin", "rb").read(), b"hi"))
PY
check "GCM equals AESGCM (ciphertext and tag)" same "$(same gcm.bin gcm-ref.bin)"
head -c 45 gcm.bin > gcm-body.bin
tag=$(tail -c 16 gcm.bin | od -An -tx1 -v | tr -d ' \n')
"$probe" dec --cipher 7 --key $k256 --iv $nonce --flags 0x80 --aad 6869 --tag "$tag" --in gcm-body.bin > gcm-back.bin
check "GCM decrypts with its tag" same "$(same gcm-back.bin m45.bin)"
check "GCM with another AAD" 5064 \
  "$(fail_code dec --cipher 7 --key $k256 --iv $nonce --flags 0x80 --aad 6868 --tag "$tag" --in gcm-body.bin)"
check "GCM without an IV" 5063 "$(fail_code enc --cipher 5 --key $k128 --flags 0x80 --in m45.bin)"

# Key derivation: PBKDF2-HMAC-SHA1 as openssl kdf; PBKDF1 by hand.
salt=0102030405060708
ref=$(openssl kdf -keylen 48 -kdfopt digest:SHA1 -kdfopt pass:secret -kdfopt hexsalt:$salt -kdfopt iter:1000 PBKDF2 |
  tr -d ':' | tr 'A-F' 'a-f')
check "PBKDF2 key and IV" "$ref" "$("$probe" kdf --pass secret --salt $salt --iter 1000 --keylen 32 --ivlen 16)"
check "PBKDF2 with flag 0x200" "$ref" \
  "$("$probe" kdf --pass secret --salt $salt --iter 1000 --flags 0x200 --keylen 32 --ivlen 16)"
pbkdf1() { # digest count
  local t
  t=$( (printf secret; printf '\001\002\003\004\005\006\007\010') | openssl dgst -"$1" -binary | od -An -tx1 -v | tr -d ' \n')
  for ((i = 1; i < $2; i++)); do t=$(printf '%s' "$t" | xxd -r -p | openssl dgst -"$1" -binary | od -An -tx1 -v | tr -d ' \n'); done
  echo "$t"
}
check "PBKDF1 SHA-512 keys AES-256" "$(pbkdf1 sha512 3 | cut -c1-96)" \
  "$("$probe" kdf --pass secret --salt $salt --iter 3 --flags 0x106 --keylen 32 --ivlen 16)"
check "PBKDF1 MD5 keys DES" "$(pbkdf1 md5 5)" "$("$probe" kdf --pass secret --salt $salt --iter 5 --flags 0x101 --keylen 8 --ivlen 8)"
check "PBKDF1 count 0 is one digest" "$("$probe" kdf --pass secret --salt $salt --iter 1 --flags 0x102 --keylen 8 --ivlen 8)" \
  "$("$probe" kdf --pass secret --salt $salt --iter 0 --flags 0x102 --keylen 8 --ivlen 8)"
check "PBKDF1 SHA-1 refuses AES-128" 5005 "$(fail_code kdf --pass secret --salt $salt --flags 0x102 --keylen 16 --ivlen 16)"
check "PBKDF1 digest code 7" 5005 "$(fail_code kdf --pass secret --salt $salt --flags 0x107 --keylen 8 --ivlen 8)"
check "unlisted derivation bits" 5005 "$(fail_code kdf --pass secret --salt $salt --flags 0x300 --keylen 8 --ivlen 8)"
# A password context encrypts as openssl does with the derived key and IV.
"$probe" derive --cipher 5 --pass secret --salt $salt --iter 1000 --in m45.bin > derived.bin
check "password context equals openssl enc with the PBKDF2 output" same \
  "$(same derived.bin <(openssl enc -aes-128-cbc -K "$(cut -c1-32 <<<"$ref")" -iv "$(cut -c33-64 <<<"$ref")" -in m45.bin))"

# One-shot DES: encryption pads, decryption keeps the padding bytes.
head -c 16 m45.bin > m16.bin
"$probe" des --key $kdes --iv $iv8 --in m16.bin > des.bin
check "one-shot DES of 16 bytes gives 24" 24 "$(wc -c < des.bin | tr -d ' ')"
check "one-shot DES equals openssl" same "$(same des.bin <(openssl enc -des-cbc "${legacy[@]}" -K $kdes -iv $iv8 -in m16.bin))"
"$probe" des --decrypt --key $kdes --iv $iv8 --in des.bin > des-back.bin
check "one-shot DES decryption keeps the padding" same \
  "$(same des-back.bin <(openssl enc -d -des-cbc -nopad "${legacy[@]}" -K $kdes -iv $iv8 -in des.bin))"
"$probe" des --key "$k3$kdes" --iv $iv8 --in m16.bin > des3.bin
check "one-shot triple DES equals openssl" same \
  "$(same des3.bin <(openssl enc -des-ede3-cbc -K "$k3$kdes" -iv $iv8 -in m16.bin))"
finish
