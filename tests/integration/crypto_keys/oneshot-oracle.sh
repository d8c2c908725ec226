#!/usr/bin/env bash
# One-shot symmetric encryption and decryption against `openssl enc` (raw
# keys, PBKDF2 and PBKDF1 passwords) and Python's AES-GCM, the failed final
# step of a decryption, and the file functions.
set -uo pipefail
. "$(dirname "$(readlink -f "$0")")/kit.sh"

head -c 45 /dev/urandom > m45.bin
head -c 32 /dev/urandom > m32.bin
: > empty.bin
# A fixed message where a wrong key must break the padding on every run.
printf 'fixed message of forty-five bytes, not random' > fixed.bin
k128=000102030405060708090a0b0c0d0e0f
k256=${k128}101112131415161718191a1b1c1d1e1f
iv16=f0e0d0c0b0a090807060504030201000
k3=0123456789abcdeffedcba98765432100123456789abcdef
iv8=1122334455667788

# Raw keys: code flags op openssl-cipher key iv input
while read -r code flags op name key iv input; do
  nopad=()
  [ "$op" = 0x10 ] && nopad=(-nopad)
  openssl enc -"$name" -K "$key" -iv "$iv" "${nopad[@]}" -in "$input" -out ref.bin
  "$probe" sym-enc --cipher "$code" --key "$key" --iv "$iv" --flags "$flags" --op "$op" --in "$input" > ours.bin
  check "sym-enc $name op $op ($(wc -c < "$input") bytes)" same "$(same ours.bin ref.bin)"
  "$probe" sym-dec --cipher "$code" --key "$key" --iv "$iv" --flags "$flags" --op "$op" --in ref.bin > back.bin
  check "sym-dec $name op $op" same "$(same back.bin "$input")"
done <<EOF2
5 0     0    aes-128-cbc  $k128 $iv16 m45.bin
5 0     0    aes-128-cbc  $k128 $iv16 empty.bin
7 0     0x10 aes-256-cbc  $k256 $iv16 m32.bin
7 0x100 0    aes-256-ctr  $k256 $iv16 m45.bin
2 0     0    des-ede3-cbc $k3   $iv8  m45.bin
EOF2

# AES-GCM with additional data: the tag after the ciphertext or in its own
# buffer, both against Python's AESGCM; a changed tag fails the final step,
# and the buffer handed out with that failure holds no plaintext.
gcm_iv=000102030405060708090a0b
aad=a1a2a3a4
python3 - "$k256" "$gcm_iv" "$aad" m45.bin > gcm-ref.bin <<'PY'
import sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key, iv, aad = (bytes.fromhex(a) for a in sys.argv[1:4])
sys.stdout.buffer.write(AESGCM(key).encrypt(iv, open(sys.argv[4], 'rb').read(), aad))
PY
"$probe" sym-enc --cipher 7 --key $k256 --iv $gcm_iv --aad $aad --flags 0x80 --in m45.bin > gcm.bin
check "GCM ciphertext and appended tag" same "$(same gcm.bin gcm-ref.bin)"
"$probe" sym-enc --cipher 7 --key $k256 --iv $gcm_iv --aad $aad --flags 0x80 --tagout tag.bin --in m45.bin > gcm-body.bin
check "GCM tag in its own buffer" "$(hex_of gcm-ref.bin)" "$(hex_of gcm-body.bin)$(hex_of tag.bin)"
tag=$(hex_of tag.bin)
"$probe" sym-dec --cipher 7 --key $k256 --iv $gcm_iv --aad $aad --tag "$tag" --flags 0x80 --in gcm-body.bin > gcm-back.bin
check "GCM decrypts with its tag" same "$(same gcm-back.bin m45.bin)"
badtag=0${tag:1}
[ "$badtag" = "$tag" ] && badtag=1${tag:1}
"$probe" sym-dec --cipher 7 --key $k256 --iv $gcm_iv --aad $aad --tag "$badtag" --flags 0x80 --in gcm-body.bin \
  > gcm-bad.bin 2> gcm-bad.err
check "GCM with a changed tag fails" "crypto_probe: sym-dec failed: 5064" "$(grep failed gcm-bad.err)"
check "GCM failure hands out a wiped buffer" "crypto_probe: handed out 0 bytes, wiped" "$(grep handed gcm-bad.err)"
check "GCM failure writes nothing" 0 "$(wc -c < gcm-bad.bin)"
"$probe" sym-dec --cipher 7 --key $k256 --iv $gcm_iv --aad a1a2a3a5 --tag "$tag" --flags 0x80 --in gcm-body.bin \
  2> gcm-aad.err > /dev/null
check "GCM with other additional data fails" "crypto_probe: sym-dec failed: 5064" "$(grep failed gcm-aad.err)"
# CBC under the wrong key: broken padding, again a wiped buffer.
openssl enc -aes-128-cbc -K $k128 -iv $iv16 -in fixed.bin -out cbc.bin
"$probe" sym-dec --cipher 5 --key 0f0e0d0c0b0a09080706050403020100 --iv $iv16 --in cbc.bin 2> pad.err > /dev/null
check "CBC with broken padding hands out a wiped buffer" "crypto_probe: handed out 0 bytes, wiped" "$(grep handed pad.err)"
# Refusals before any buffer: code 3, a wrong key length, a tag buffer
# too small is not reachable from here.
check "sym-enc cipher code 3" 5004 "$(fail_code sym-enc --cipher 3 --key $k128 --in m45.bin)"
check "sym-dec wrong key length" 5005 "$(fail_code sym-dec --cipher 5 --key $k256 --in cbc.bin)"

# Passwords: PBKDF2-HMAC-SHA1 (flags 0 and 0x200) and PBKDF1 with SHA-256
# (0x104), whose single iteration is openssl's EVP_BytesToKey.
salt=0102030405060708
while read -r code flags name opts; do
  # shellcheck disable=SC2086
  openssl enc -"$name" -S $salt -pass pass:secret $opts -in m45.bin -out pw-ref.bin 2>/dev/null
  "$probe" pw-enc --cipher "$code" --pass secret --salt $salt --iter 1000 --flags "$flags" --in m45.bin > pw.bin
  [ "$flags" = 0x104 ] && "$probe" pw-enc --cipher "$code" --pass secret --salt $salt --iter 1 --flags "$flags" \
    --in m45.bin > pw.bin
  check "pw-enc $name flags $flags" same "$(same pw.bin pw-ref.bin)"
  iter=1000
  [ "$flags" = 0x104 ] && iter=1
  "$probe" pw-dec --cipher "$code" --pass secret --salt $salt --iter $iter --flags "$flags" --in pw-ref.bin > pw-back.bin
  check "pw-dec $name flags $flags (zero byte after it)" same "$(same pw-back.bin m45.bin)"
done <<EOF2
5 0     aes-128-cbc  -pbkdf2 -iter 1000 -md sha1
7 0x200 aes-256-cbc  -pbkdf2 -iter 1000 -md sha1
2 0     des-ede3-cbc -pbkdf2 -iter 1000 -md sha1
5 0x104 aes-128-cbc  -md sha256
EOF2
# A given IV replaces the derived one.
key=$(openssl enc -aes-128-cbc -S $salt -pass pass:secret -pbkdf2 -iter 1000 -md sha1 -P | sed -n 's/^key=//p')
openssl enc -aes-128-cbc -K "$key" -iv $iv16 -in m45.bin -out pw-iv-ref.bin
"$probe" pw-enc --cipher 5 --pass secret --salt $salt --iter 1000 --iv $iv16 --in m45.bin > pw-iv.bin
check "pw-enc with a given IV" same "$(same pw-iv.bin pw-iv-ref.bin)"
"$probe" pw-enc --cipher 5 --pass secret --salt $salt --iter 1000 --in fixed.bin > fixed.enc
check "pw-dec with the wrong password" 5064 \
  "$(fail_code pw-dec --cipher 5 --pass other --salt $salt --iter 1000 --in fixed.enc)"
check "pw-enc cipher code 3" 5004 "$(fail_code pw-enc --cipher 3 --pass secret --in m45.bin)"

# Files: digests against sha256sum/md5sum across several read pieces, the
# whole file, the empty file, missing names and folders, UTF-8 names
# (ANSI page set to UTF-8, and UTF-16), and deleting.
head -c 20000 /dev/urandom > big.bin
check "file digest SHA-256 (20000 bytes)" "$(sha256sum < big.bin | cut -c1-64)" "$("$probe" file-read --file big.bin --flags 4)"
check "file digest MD5 by UTF-16 name" "$(md5sum < big.bin | cut -c1-32)" "$("$probe" file-read --wide --file big.bin --flags 1)"
"$probe" file-read --file big.bin > whole.bin
check "whole file" same "$(same whole.bin big.bin)"
check "empty file, whole" 5006 "$(fail_code file-read --file empty.bin)"
check "empty file, SHA-256" "$(sha256sum < empty.bin | cut -c1-64)" "$("$probe" file-read --file empty.bin --flags 4)"
check "digest code 7" 5005 "$(fail_code file-read --file big.bin --flags 7)"
check "missing file" 5902 "$(fail_code file-read --file nothing.bin --flags 4)"
check "missing folder" 5903 "$(fail_code file-read --file nofolder/nothing.bin)"
check "missing file, UTF-16 name" 5902 "$(fail_code file-read --wide --file nothing.bin)"
name=$'\xe6\xaa\x94\xe6\xa1\x88.bin'  # two CJK characters in UTF-8
cp m45.bin "$name"
check "UTF-16 name with CJK characters" same "$(same <("$probe" file-read --wide --file "$name") m45.bin)"
check "UTF-8 ANSI page name" same "$(same <(BRIX_ACP=65001 "$probe" file-read --file "$name") m45.bin)"
check "delete missing file (UTF-16)" 5902 "$(fail_code file-delete --wide --file nothing.bin)"
check "delete in a missing folder" 5903 "$(fail_code file-delete --file nofolder/x.bin)"
mkdir -p adir
check "delete a folder" 5906 "$(fail_code file-delete --file adir)"
"$probe" file-delete --wide --file "$name"
check "delete by UTF-16 name" gone "$([ -e "$name" ] && echo there || echo gone)"
if [ "$(id -u)" != 0 ]; then
  cp m45.bin locked.bin && chmod 000 locked.bin
  check "unreadable file" 5906 "$(fail_code file-read --file locked.bin --flags 4)"
  chmod 600 locked.bin
fi

finish
