#!/usr/bin/env bash
# Cases where the library once disagreed with the openssl command line: an EC
# key of another certificate, PSS signatures with openssl's parameters, a
# certificate not in DER, an envelope without a usable recipient, an older
# CRL added after a newer one, validity times with a zone offset. Each is
# checked through crypto_probe beside what openssl itself says.
set -uo pipefail
. "$(dirname "$(readlink -f "$0")")/oracle-kit.sh" agreement

# The failure code a probe command printed on stderr ("... failed: N").
fail_code() { "$probe" "$@" 2>&1 >/dev/null | sed -n 's/^crypto_probe: .* failed: \([0-9-]*\)$/\1/p' | head -n1; }
pubkey_of_cert() { openssl x509 -in "$1" -noout -pubkey; }
pubkey_of_key() { openssl pkey -in "$1" -pubout; }

# An EC key that is not the certificate's: openssl sees two public keys, we
# refuse to sign and to decrypt with the pair.
if [ "$(pubkey_of_cert ec-signer.pem)" != "$(pubkey_of_key ec-other.key)" ]; then differ=yes; else differ=no; fi
check "openssl: ec-other.key is not ec-signer's key" yes "$differ"
check "EC signature with a key of another certificate" 5060 \
  "$(fail_code pkcs7-sign --cert ec-signer.pem --key ec-other.key --in content.txt)"
check "EC decryption with a key of another certificate" 5060 \
  "$(fail_code decrypt-envelope --cert ec-signer.pem --key ec-other.key --in env-ec.der)"

# PSS signatures with openssl's default salt and with mixed parameters: both
# verify with openssl cms -verify and with us; a tampered one does not.
check "openssl accepts its default-salt PSS signature" 0 "$(cms_verify cms-pss-default.der)"
check "default-salt PSS signature" 0 "$(verify_code --in cms-pss-default.der --ca chain.pem)"
check "openssl accepts its SHA-384 / MGF1-SHA-1 / salt 20 PSS signature" 0 \
  "$(cms_verify cms-pss-mixed.der content.txt)"
check "SHA-384 / MGF1-SHA-1 / salt 20 PSS signature" 0 \
  "$(verify_code --in cms-pss-mixed.der --content content.txt --ca chain.pem)"
check "PSS signature over other content" 5036 \
  "$(verify_code --in cms-pss-mixed.der --content content-more.txt --ca chain.pem)"

# A certificate with a long-form length inside its signed part: openssl
# verifies it; our fingerprint, signature check and chain agree.
if sed '/-----/d' ber-leaf.pem | base64 -d | od -An -tx1 -v | tr -d ' \n' | grep -q '^3082....3082....a08103020102'
then ber=yes; else ber=no; fi
check "ber-leaf.pem carries the long-form version length" yes "$ber"
check "openssl verify accepts ber-leaf.pem" "ber-leaf.pem: OK" "$(openssl verify -CAfile chain.pem ber-leaf.pem 2>&1)"
for hash in sha1 sha256; do
  check "ber-leaf.pem $hash fingerprint" \
    "$(openssl x509 -in ber-leaf.pem -noout -fingerprint -$hash | cut -d= -f2 | tr -d :)" \
    "$("$probe" cert-field --cert ber-leaf.pem $hash)"
done
check "ber-leaf.pem signature with the intermediate's key" 0 "$("$probe" cert-signature --cert ber-leaf.pem --issuer inter.pem)"
check "ber-leaf.pem chain" 0 "$("$probe" cert-chain --cert ber-leaf.pem --ca chain.pem)"

# An envelope for a certificate whose key cannot receive one (RSA-PSS):
# openssl refuses it, and so do we.
openssl cms -encrypt -binary -in content.txt -outform DER -out "$work/pss-env.der" pss-leaf.pem 2>/dev/null
check "openssl refuses an envelope for an RSA-PSS key" 3 "$?"
check "envelope without a usable recipient" 5043 \
  "$(fail_code envelope --cert pss-leaf.pem --in content.txt)"

# An older CRL added after a newer one of the same identity does not take a
# revocation back, whether it is older by lastUpdate or, with the same
# lastUpdate, by CRL number.
crl_err() { # crl file -> openssl's verification error for undone.pem (0: none)
  local e
  e=$(openssl verify -crl_check -CAfile chain.pem -CRLfile root.crl -CRLfile "$1" undone.pem 2>&1 |
    sed -n 's/^error \([0-9]*\) at 0 depth.*/\1/p' | head -n1)
  echo "${e:-0}"
}
for pair in inter-before.crl:inter-after.crl inter-tie-old.crl:inter-tie-new.crl; do
  older=${pair%%:*} newer=${pair##*:}
  check "openssl: $older does not list undone.pem" 0 "$(crl_err "$older")"
  check "openssl: $newer revokes undone.pem" 23 "$(crl_err "$newer")"
  cat root.crl "$newer" >"$work/held.pem"
  check "$older added after $newer" 5020 \
    "$("$probe" cert-chain --cert undone.pem --ca chain.pem --crl "$work/held.pem" --add-crl "$older")"
  cat root.crl "$older" >"$work/held.pem"
  check "$newer added after $older" 5020 \
    "$("$probe" cert-chain --cert undone.pem --ca chain.pem --crl "$work/held.pem" --add-crl "$newer")"
done

# Validity times with a +0800 offset: chain verification and the validity
# check agree, and agree with the instants openssl prints.
now=$(date -u +%s)
for entry in offset-valid:0 offset-expired:5011 offset-notyet:5012; do
  c=${entry%%:*}.pem want=${entry##*:}
  nb=$(date -u -d "$(openssl x509 -in "$c" -noout -startdate | cut -d= -f2)" +%s)
  na=$(date -u -d "$(openssl x509 -in "$c" -noout -enddate | cut -d= -f2)" +%s)
  if [ "$nb" -gt "$now" ]; then oracle=5012; elif [ "$na" -le "$now" ]; then oracle=5011; else oracle=0; fi
  check "$c: openssl's instants give" "$want" "$oracle"
  check "$c chain verification" "$want" "$("$probe" cert-chain --cert "$c" --ca chain.pem)"
  check "$c validity check" "$want" "$("$probe" cert-validate --cert "$c")"
done

# CRLs with an issuing distribution point (the store test's ChainMatrix rows)
# beside openssl verify -crl_check_all on the same files. openssl reports a
# list that does not cover the certificate as 44 (different CRL scope) and a
# list it does not use as 3; both are our 5032. Where we differ: a list named
# by its issuer's name serves a certificate that names no distribution point
# (RFC 5280 section 6.3.3), which openssl does not match; a list for some
# reasons only counts its entries, as openssl does with -extended_crl; and a
# critical point that does not decode leaves the status unknown. The store
# test's CrlScope table runs openssl -crl_check_all -extended_crl itself.
ossl_crl_err() { # leaf root-crl inter-crl [openssl options] -> openssl's first error (0: none)
  local leaf=$1 rootcrl=$2 intercrl=$3 e
  shift 3
  e=$(openssl verify -crl_check_all "$@" -CAfile root.pem -untrusted inter.pem -CRLfile "$rootcrl" \
    -CRLfile "$intercrl" "$leaf" 2>&1 | sed -n 's/^error \([0-9]*\) at [0-9]* depth.*/\1/p' | head -n1)
  echo "${e:-0}"
}
while read -r leaf rootcrl intercrl theirs ours; do
  check "openssl on $leaf with $rootcrl, $intercrl" "$theirs" "$(ossl_crl_err "$leaf" "$rootcrl" "$intercrl")"
  cat "$rootcrl" "$intercrl" >"$work/idp.pem"
  check "$leaf with $rootcrl, $intercrl" "$ours" "$("$probe" cert-chain --cert "$leaf" --ca chain.pem --crl "$work/idp.pem")"
done <<'ROWS'
dp-signer.pem root.crl inter-idp-match.crl 0 0
dp-revoked-kc.pem root.crl inter-idp-match.crl 23 5021
dp-signer.pem root.crl inter-idp-other.crl 44 5032
signer.pem root.crl inter-idp-match.crl 44 5032
signer.pem root.crl inter-idp-issuer.crl 44 0
dp-signer.pem root.crl inter-idp-issuer.crl 44 5032
dp-rel-signer.pem root.crl inter-idp-relative.crl 0 0
dp-signer.pem root.crl inter-idp-relative.crl 44 5032
signer.pem root.crl inter-idp-user.crl 0 0
revoked.pem root.crl inter-idp-user.crl 23 5020
signer.pem root-idp-user.crl inter.crl 44 5032
signer.pem root-idp-ca.crl inter.crl 0 0
signer.pem root.crl inter-idp-ca.crl 44 5032
signer.pem root.crl inter-idp-ca-noncritical.crl 44 5032
signer.pem root.crl inter-idp-reasons.crl 3 5032
dp-revoked-kc.pem root.crl inter-idp-reasons.crl 3 5021
signer.pem root.crl inter-idp-indirect.crl 3 5032
signer.pem root.crl inter-idp-attr.crl 44 5032
signer.pem root.crl inter-idp-garbled.crl 0 5032
ROWS
check "openssl -extended_crl on dp-revoked-kc.pem with the keyCompromise list" 23 \
  "$(ossl_crl_err dp-revoked-kc.pem root.crl inter-idp-reasons.crl -extended_crl)"

echo "$failures failure(s)"
[ "$failures" -eq 0 ]
