#!/usr/bin/env bash
# Cipher contexts from raw keys against `openssl enc -K -iv` (the legacy
# provider for DES and RC4), and the refusals of unlisted codes and flags.
set -uo pipefail
. "$(dirname "$(readlink -f "$0")")/kit.sh"

head -c 45 /dev/urandom > m45.bin
head -c 32 /dev/urandom > m32.bin
k128=000102030405060708090a0b0c0d0e0f
k256=${k128}101112131415161718191a1b1c1d1e1f
iv16=f0e0d0c0b0a090807060504030201000
kdes=0123456789abcdef
k3=${kdes}fedcba9876543210
iv8=1122334455667788

# code  flags  op    openssl cipher       key     iv      input  decrypt back
while read -r code flags op name key iv input back; do
  opts=()
  [ "$iv" = - ] || opts=(-iv "$iv")
  nopad=()
  [ "$op" = 0x10 ] && nopad=(-nopad)
  openssl enc -"$name" "${legacy[@]}" -K "$key" "${opts[@]}" "${nopad[@]}" -in "$input" -out ref.bin
  ours=(--cipher "$code" --key "$key" --flags "$flags" --op "$op")
  [ "$iv" = - ] || ours+=(--iv "$iv")
  ours+=(--in "$input")
  "$probe" enc "${ours[@]}" > ours.bin
  check "encrypt $name flags $flags op $op" same "$(same ours.bin ref.bin)"
  [ "$back" = y ] || continue
  ours[${#ours[@]}-1]=ref.bin
  "$probe" dec "${ours[@]}" > back.bin
  check "decrypt $name flags $flags op $op" same "$(same back.bin "$input")"
done <<EOF2
5 0     0    aes-128-cbc   $k128 $iv16 m45.bin y
5 0x10  0    aes-128-ecb   $k128 -     m45.bin n
7 0     0x10 aes-256-cbc   $k256 $iv16 m32.bin y
7 0x100 0    aes-256-ctr   $k256 $iv16 m45.bin n
0 0     0    des-cbc       $kdes $iv8  m45.bin n
1 0x10  0    des-ecb       $kdes -     m45.bin n
2 0     0    des-ede3-cbc  ${k3}$kdes $iv8 m45.bin y
4 0x30  0    rc4           $k128 -     m45.bin n
EOF2

# Two-key triple DES is K1 K2 K1.
"$probe" enc --cipher 2 --key "$k3" --iv $iv8 --in m45.bin > two.bin
"$probe" enc --cipher 2 --key "${k3}$kdes" --iv $iv8 --in m45.bin > three.bin
check "16-byte triple-DES key is K1 K2 K1" same "$(same two.bin three.bin)"
# No IV at creation or Init: all zeros.
"$probe" enc --cipher 5 --key $k128 --in m45.bin > zero-iv.bin
check "CBC without IV uses zeros" same "$(same zero-iv.bin <(openssl enc -aes-128-cbc -K $k128 -iv 00000000000000000000000000000000 -in m45.bin))"

# Refusals: 0x10 with a partial block pending, unlisted flag combinations,
# code 3, wrong key and IV lengths.
check "padding off with a partial block" 5005 "$(fail_code enc --cipher 5 --key $k128 --iv $iv16 --op 0x10 --in m45.bin)"
check "GCM with the exact-IV flag" 5005 "$(fail_code enc --cipher 5 --key $k128 --iv $iv16 --flags 0xA0 --in m45.bin)"
check "ECB with the exact-IV flag" 5005 "$(fail_code enc --cipher 5 --key $k128 --flags 0x30 --in m45.bin)"
check "cipher code 3" 5004 "$(fail_code enc --cipher 3 --key $k128 --in m45.bin)"
check "cipher code 8" 5005 "$(fail_code enc --cipher 8 --key $k128 --in m45.bin)"
check "wrong AES key length" 5005 "$(fail_code enc --cipher 5 --key $kdes --in m45.bin)"
check "exact-IV flag with a short IV" 5005 "$(fail_code enc --cipher 5 --key $k128 --iv $iv8 --flags 0x20 --in m45.bin)"
check "IV longer than 32 bytes" 5005 "$(fail_code enc --cipher 5 --key $k128 --iv "$k256$k256" --flags 0x80 --in m45.bin)"
"$probe" enc --cipher 0 --key $kdes --iv $iv8 --flags 0x80 --in m45.bin > des80.bin
check "DES ignores the GCM bit" same "$(same des80.bin <(openssl enc -des-cbc "${legacy[@]}" -K $kdes -iv $iv8 -in m45.bin))"

finish
