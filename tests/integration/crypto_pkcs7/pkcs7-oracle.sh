#!/usr/bin/env bash
# The library's PKCS#7 and CMS messages against the openssl command line:
# byte-identical SignedData without attributes, signatures that openssl
# verifies, envelopes both ways, and the chain-and-CRL matrix beside
# `openssl verify -crl_check`.
set -uo pipefail
. "$(dirname "$(readlink -f "$0")")/oracle-kit.sh" oracle

# --- SignedData without attributes: the same bytes as openssl smime ---------
for input in content.txt content-1k.bin content-1m.bin; do
  for mode in attached detached; do
    ours=$work/ours-$mode-$input.der
    theirs=$work/theirs-$mode-$input.der
    flag=""
    nodetach="-nodetach"
    if [ $mode == detached ]; then flag="--detached"; nodetach=""; fi
    "$probe" pkcs7-sign --cert signer.pem --key signer.key --in "$input" $flag >"$ours"
    openssl smime -sign -noattr -md sha256 -binary -outform DER -in "$input" \
      -signer signer.pem -inkey signer.key $nodetach -out "$theirs"
    if cmp -s "$ours" "$theirs"; then same=yes; else same=no; fi
    check "no-attribute SignedData ($mode, $input) equals openssl smime" yes "$same"
  done
done

# --- Signatures that openssl cms -verify accepts -------------------------------
for key in rsa ec; do
  if [ $key == rsa ]; then c=signer.pem k=signer.key; else c=ec-signer.pem k=ec-signer.key; fi
  for opts in "" "--attrs" "--hash sha1" "--hash sha512 --attrs" "--pss" "--pss --attrs" "--pss --hash sha384"; do
    case "$key $opts" in ec*--pss*) continue ;; esac
    for mode in attached detached; do
      out=$work/v-$key-$mode.der
      if [ $mode == detached ]; then
        "$probe" pkcs7-sign --cert $c --key $k --in content.txt --detached $opts >"$out"
        rc=$(cms_verify "$out" content.txt)
      else
        "$probe" pkcs7-sign --cert $c --key $k --in content.txt $opts >"$out"
        rc=$(cms_verify "$out")
      fi
      check "openssl cms -verify of our $key signature [$opts] $mode" 0 "$rc"
    done
  done
done
"$probe" pkcs7-sign --cert signer.pem --key signer.key --in content.txt --chain chain.pem --attrs >"$work/chain.der"
check "the chain from the store is carried" 3 \
  "$(openssl pkcs7 -inform DER -in "$work/chain.der" -print_certs | grep -c '^subject')"
# PSS parameters as written: SHA-256, MGF1 with SHA-256, salt 32.
"$probe" pkcs7-sign --cert signer.pem --key signer.key --in content.txt --pss >"$work/pss.der"
check "PSS salt length in the signer info" ":20" \
  "$(openssl cms -cmsout -print -inform DER -in "$work/pss.der" | grep -A1 'cont \[ 2 \]' | sed -n 's/.*INTEGER *//p')"

# --- Envelopes both ways --------------------------------------------------------
for spec in "rsa 7 0" "rsa 5 0x44" "rsa 2 0x40" "ec 7 0" "ec 6 0x05"; do
  set -- $spec
  if [ "$1" == rsa ]; then c=signer.pem k=signer.key; else c=ec-signer.pem k=ec-signer.key; fi
  out=$work/env-$1-$2-$3.der
  "$probe" envelope --cert $c --in content-1k.bin --cipher "$2" --padding "$3" >"$out"
  openssl cms -decrypt -inform DER -binary -in "$out" -recip $c -inkey $k -out "$work/plain" 2>/dev/null
  if cmp -s "$work/plain" content-1k.bin; then same=yes; else same=no; fi
  check "openssl cms -decrypt opens our envelope [$spec]" yes "$same"
done
for env in env-rsa.der env-oaep.der env-3des.der:signer env-ec.der:ec; do
  file=${env%%:*}
  if [[ $env == *:ec ]]; then c=ec-signer.pem k=ec-signer.key; else c=signer.pem k=signer.key; fi
  "$probe" decrypt-envelope --cert $c --key $k --in "$file" >"$work/plain"
  if cmp -s "$work/plain" content.txt; then same=yes; else same=no; fi
  check "our decryption of openssl's $file" yes "$same"
done

# --- Verification codes of openssl-made messages ----------------------------
check "openssl detached message, right content" 0 \
  "$(verify_code --in cms-rsa-detached.der --content content.txt --ca chain.pem --crl crls.pem)"
check "tampered content" 5036 "$(verify_code --in cms-tampered.der --ca chain.pem)"
check "other content for a detached signature" 5036 \
  "$(verify_code --in smime-detached.der --content content-more.txt --ca chain.pem)"
check "wrong signer (no chain to the trusted root)" 5015 "$(verify_code --in cms-untrusted.der --ca chain.pem)"
check "expired signer" 5011 "$(verify_code --in cms-expired.der --ca chain.pem)"
check "revoked signer" 5020 "$(verify_code --in cms-revoked.der --ca chain.pem --crl crls.pem)"
check "revoked signer, key compromise" 5021 "$(verify_code --in cms-revoked-kc.der --ca chain.pem --crl crls.pem)"

# --- Chain and CRL matrix beside openssl verify -crl_check --------------------
# openssl's error number -> the code expected from us.
declare -A expect=([0]=0 [9]=5012 [10]=5011 [12]=5030 [3]=5032 [20]=5015 [23]=5020)
matrix() { # name leaf key crlfile...
  local name=$1 leaf=$2 key=$3
  shift 3
  cat "$@" >"$work/crl.pem"
  local err
  err=$(openssl verify -crl_check -CAfile chain.pem -CRLfile "$work/crl.pem" "$leaf" 2>&1 |
    sed -n 's/^error \([0-9]*\) at 0 depth.*/\1/p' | head -n1)
  err=${err:-0}
  "$probe" pkcs7-sign --cert "$leaf" --key "$key" --in content.txt >"$work/m.der"
  local ours
  ours=$(verify_code --in "$work/m.der" --ca chain.pem --crl "$work/crl.pem")
  check "matrix $name: openssl error $err" "${expect[$err]:-?}" "$ours"
}
matrix valid signer.pem signer.key root.crl inter.crl
matrix expired expired.pem signer.key root.crl inter.crl
matrix not-yet-valid notyet.pem signer.key root.crl inter.crl
matrix revoked revoked.pem signer.key root.crl inter.crl
matrix crl-expired signer.pem signer.key root.crl inter-expired.crl
matrix crl-missing-for-issuer signer.pem signer.key root.crl
matrix untrusted-root other-leaf.pem other-leaf.key root.crl inter.crl
# A CRL whose issuer is not in the store: openssl finds no CRL for the leaf;
# our store sets it aside when it is loaded and the chain's own lists
# answer, and refuses a CRL text that holds nothing else.
cat root.crl inter.crl other-root.crl >"$work/crl.pem"
err=$(openssl verify -crl_check -CAfile chain.pem -CRLfile other-root.crl signer.pem 2>&1 |
  sed -n 's/^error \([0-9]*\) at 0 depth.*/\1/p' | head -n1)
check "matrix crl-issuer-missing: openssl error" 3 "$err"
check "matrix crl-issuer-missing: our store sets it aside beside the chain's lists" 0 \
  "$(verify_code --in cms-rsa-attached.der --ca chain.pem --crl "$work/crl.pem")"
check "matrix crl-issuer-missing: our store refuses a text of it alone" 5401 \
  "$(verify_code --in cms-rsa-attached.der --ca chain.pem --crl other-root.crl)"

echo "$failures failure(s)"
[ "$failures" -eq 0 ]
