#!/usr/bin/env bash
# make-fixtures.sh OUT_DIR
# Builds the certificates, keys, CRLs and openssl-made SignedData and
# EnvelopedData messages that the PKCS#7 and store tests read. Everything is
# made fresh with the openssl command line; nothing is copied in.
set -euo pipefail
here=$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")
out=$1
rm -rf "$out"
mkdir -p "$out"
cd "$out"

. "$here/ca-kit.sh"

# --- CA chain -----------------------------------------------------------
rsa_key root.key
self_signed root root.key
ca_init root
rsa_key inter.key
issue root inter inter.key ca_ext -days 3000
ca_init inter

# A second, untrusted root with its own leaf and CRL.
ec_key other-root.key
self_signed other-root other-root.key
ca_init other-root
ec_key other-leaf.key
issue other-root other-leaf other-leaf.key leaf_ext -days 365

# Two CAs that certify each other, with no self-signed certificate in reach.
ec_key cycle-a.key
ec_key cycle-b.key
self_signed cycle-a cycle-a.key
ca_init cycle-a
issue cycle-a cycle-b cycle-b.key ca_ext -days 365
mv cycle-a.pem cycle-a-root.pem
cp cycle-b.pem cycle-b-ca.pem
ca_init cycle-b
sed -i 's/^certificate = cycle-b.pem/certificate = cycle-b-ca.pem/' cycle-b.cnf
issue cycle-b cycle-a cycle-a.key ca_ext -days 365
sed -i 's/^certificate = cycle-a.pem/certificate = cycle-a-cross.pem/' cycle-a.cnf
cp cycle-a.pem cycle-a-cross.pem
ec_key cycle-leaf.key
issue cycle-a cycle-leaf cycle-leaf.key leaf_ext -days 365
cat cycle-a-cross.pem cycle-b-ca.pem >cycle-store.pem

# --- leaves -------------------------------------------------------------
rsa_key signer.key
issue inter signer signer.key leaf_ext -days 365
ec_key ec-signer.key
issue inter ec-signer ec-signer.key leaf_ext -days 365
rsa_key other.key                      # a key that belongs to no certificate
issue inter expired signer.key leaf_ext -startdate 20200101000000Z -enddate 20210101000000Z
issue inter notyet signer.key leaf_ext -startdate 20400101000000Z -enddate 20410101000000Z
issue inter revoked signer.key leaf_ext -days 365
issue inter revoked-kc signer.key leaf_ext -days 365
issue inter revoked-rfc signer.key leaf_ext -days 365
issue inter revoked-later signer.key leaf_ext -days 365

ossl ca -config inter.cnf -revoke revoked.pem
ossl ca -config inter.cnf -revoke revoked-kc.pem -crl_reason keyCompromise
ossl ca -config inter.cnf -revoke revoked-rfc.pem -crl_reason removeFromCRL
ossl ca -config inter.cnf -revoke revoked-later.pem
# revoked-later: its revocation date is moved into the future.
serial_later=$(openssl x509 -in revoked-later.pem -noout -serial | cut -d= -f2)
awk -F'\t' -v OFS='\t' -v s="$serial_later" '$4==s {split($3,a,","); $3="390101000000Z"} {print}' \
  inter.db/index.txt >inter.db/index.tmp && mv inter.db/index.tmp inter.db/index.txt

# --- CRLs ---------------------------------------------------------------
ossl ca -config root.cnf -gencrl -out root.crl
# The lapsed list first: an older list carries the lower CRL number.
ossl ca -config inter.cnf -gencrl -crl_lastupdate 200101000000Z -crl_nextupdate 200201000000Z \
  -out inter-expired.crl
ossl ca -config inter.cnf -gencrl -out inter.crl
ossl ca -config inter.cnf -gencrl -crl_lastupdate 390101000000Z -crl_nextupdate 390201000000Z \
  -out inter-notyet.crl
ossl ca -config other-root.cnf -gencrl -out other-root.crl
# CRLs with a critical extension nobody knows.
ossl ca -config root.cnf -gencrl -crlexts crl_critical_ext -out root-critical.crl
ossl ca -config inter.cnf -gencrl -crlexts crl_critical_ext -out inter-critical.crl
# A CA whose key usage does not include cRLSign, its leaf and its CRL.
rsa_key nosign.key
issue root nosign nosign.key ca_nocrlsign_ext -days 3000
ca_init nosign
ec_key nosign-leaf.key
issue nosign nosign-leaf nosign-leaf.key leaf_ext -days 365
ossl ca -config nosign.cnf -gencrl -out nosign.crl
# A CRL with the intermediate's name, signed by another key.
mkdir -p forged
ossl req -new -x509 -key other.key -out forged/forged.pem -days 3650 -sha256 \
  -subj "/C=TW/O=Brix Test/CN=inter"
(cd forged && cp ../other.key forged.key && ca_init forged && \
  ossl ca -config forged.cnf -gencrl -out ../forged.crl)

cat root.pem inter.pem >chain.pem
cat root.crl inter.crl >crls.pem
cat root.pem inter.pem root.crl inter.crl >ca-all.pem

# --- content ------------------------------------------------------------
printf 'BrixLumacrest signed content\r\nline two\n' >content.txt
head -c 1024 /dev/urandom >content-1k.bin
head -c 1048576 /dev/urandom >content-1m.bin
printf 'BrixLumacrest signed content\r\nline two\n!' >content-more.txt

# --- openssl-made SignedData --------------------------------------------
# name  command-line extras; every message carries the signer and inter.
sign_cms() { # out signer key extra...
  local o=$1 c=$2 k=$3
  shift 3
  ossl cms -sign -binary -in content.txt -signer "$c" -inkey "$k" -certfile inter.pem \
    -outform DER -out "$o" "$@"
}
sign_cms cms-rsa-attached.der signer.pem signer.key -nodetach -md sha256
sign_cms cms-rsa-detached.der signer.pem signer.key -md sha256
sign_cms cms-rsa-noattr.der signer.pem signer.key -nodetach -noattr -md sha1
sign_cms cms-rsa-sha384.der signer.pem signer.key -nodetach -md sha384
sign_cms cms-rsa-sha512-detached.der signer.pem signer.key -md sha512
sign_cms cms-pss-attached.der signer.pem signer.key -nodetach -md sha256 \
  -keyopt rsa_padding_mode:pss -keyopt rsa_pss_saltlen:32
sign_cms cms-pss-noattr.der signer.pem signer.key -nodetach -noattr -md sha256 \
  -keyopt rsa_padding_mode:pss -keyopt rsa_pss_saltlen:32
sign_cms cms-pss-detached.der signer.pem signer.key -md sha256 \
  -keyopt rsa_padding_mode:pss -keyopt rsa_pss_saltlen:32
sign_cms cms-ec-attached.der ec-signer.pem ec-signer.key -nodetach -md sha256
sign_cms cms-ec-detached.der ec-signer.pem ec-signer.key -md sha256
sign_cms cms-expired.der expired.pem signer.key -nodetach -md sha256
sign_cms cms-revoked.der revoked.pem signer.key -nodetach -md sha256
sign_cms cms-revoked-kc.der revoked-kc.pem signer.key -nodetach -md sha256
sign_cms cms-revoked-rfc.der revoked-rfc.pem signer.key -nodetach -md sha256
ossl cms -sign -binary -in content.txt -signer other-leaf.pem -inkey other-leaf.key \
  -outform DER -out cms-untrusted.der -nodetach
ossl smime -sign -binary -in content.txt -signer signer.pem -inkey signer.key \
  -outform DER -out smime-attached.der -nodetach -md sha256
ossl smime -sign -binary -in content.txt -signer signer.pem -inkey signer.key \
  -outform DER -out smime-detached.der -md sha256
ossl smime -sign -binary -in content.txt -signer signer.pem -inkey signer.key \
  -outform DER -out smime-noattr.der -nodetach -noattr -md sha256

# Tampered copy: flip one byte of the carried content.
python3 - <<'PY'
d = bytearray(open("cms-rsa-attached.der", "rb").read())
i = d.find(b"BrixLumacrest signed content")
d[i] ^= 0x20
open("cms-tampered.der", "wb").write(d)
PY

# --- openssl-made EnvelopedData -----------------------------------------
ossl cms -encrypt -binary -in content.txt -outform DER -out env-rsa.der -aes-256-cbc signer.pem
ossl cms -encrypt -binary -in content.txt -outform DER -out env-oaep.der -aes-128-cbc \
  -recip signer.pem -keyopt rsa_padding_mode:oaep -keyopt rsa_oaep_md:sha256 -keyopt rsa_mgf1_md:sha256
ossl cms -encrypt -binary -in content.txt -outform DER -out env-ec.der -aes-256-cbc ec-signer.pem
ossl cms -encrypt -binary -in content.txt -outform DER -out env-3des.der -des3 signer.pem

# --- OCSP: a response for the signer, signed by the intermediate -------------
ossl ocsp -issuer inter.pem -cert signer.pem -no_nonce -reqout ocsp-req.der
ossl ocsp -index inter.db/index.txt -CA inter.pem -rsigner inter.pem -rkey inter.key \
  -reqin ocsp-req.der -respout ocsp-resp.der

# --- Cases the library once got wrong ------------------------------------------
recut() { python3 "$here/recut-cert.py" "$@"; }

# An EC key that belongs to no certificate.
ec_key ec-other.key
# PSS signatures with openssl's own defaults (the largest salt) and with
# another hash, mask digest and salt.
sign_cms cms-pss-default.der signer.pem signer.key -nodetach -md sha256 -keyopt rsa_padding_mode:pss
sign_cms cms-pss-mixed.der signer.pem signer.key -md sha384 -keyopt rsa_padding_mode:pss \
  -keyopt rsa_mgf1_md:sha1 -keyopt rsa_pss_saltlen:20
# A certificate whose to-be-signed part holds a long-form length where DER
# needs a short one, signed by the intermediate.
recut signer.pem inter.key ber-leaf.pem ber-version
# A certificate with an RSA-PSS key, which cannot receive an envelope.
ossl genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:2048 -out pss-leaf.key
issue inter pss-leaf pss-leaf.key leaf_ext -days 365
# Validity times with a zone offset (+0800), an hour away from now: read
# without the offset each would fall on the other side of now.
utc_plus8() { date -u -d "$1 + 8 hours" +%y%m%d%H%M%S+0800; }
recut signer.pem inter.key offset-valid.pem validity "$(utc_plus8 '-1 hour')" "$(utc_plus8 '+1 day')"
recut signer.pem inter.key offset-expired.pem validity "$(utc_plus8 '-2 days')" "$(utc_plus8 '-1 hour')"
recut signer.pem inter.key offset-notyet.pem validity "$(utc_plus8 '+1 hour')" "$(utc_plus8 '+2 days')"
# CRLs of the intermediate from before and after one revocation: one pair a
# day apart, one pair with the same lastUpdate told apart by the CRL number.
issue inter undone signer.key leaf_ext -days 365
ossl ca -config inter.cnf -gencrl -crl_lastupdate "$(date -u -d '-2 days' +%y%m%d%H%M%SZ)" -out inter-before.crl
tie=$(date -u -d '-1 day' +%y%m%d%H%M%SZ)
ossl ca -config inter.cnf -gencrl -crl_lastupdate "$tie" -out inter-tie-old.crl
ossl ca -config inter.cnf -revoke undone.pem
ossl ca -config inter.cnf -gencrl -out inter-after.crl
ossl ca -config inter.cnf -gencrl -crl_lastupdate "$tie" -out inter-tie-new.crl

# CRLs with an issuing distribution point, and leaves that name their CRL's
# distribution point: by URI (dp-*) and relative to the issuer's name
# (dp-rel-signer). $1 = CA name.
idp_sections() {
  cat >>"$1.cnf" <<CNF
[ dp_leaf_ext ]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,nonRepudiation
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
crlDistributionPoints = URI:http://crl.example/$1.crl
[ dp_rel_leaf_ext ]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,nonRepudiation
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
crlDistributionPoints = dp_rel
[ dp_rel ]
relativename = crl_rdn
[ crl_rdn ]
CN = $1 CRL
[ issuer_dn ]
C = TW
O = Brix Test
CN = $1
CNF
  local name body
  while read -r name body; do
    printf '[ idp_%s ]\nauthorityKeyIdentifier = keyid:always\n%s\n' "$name" "$body" >>"$1.cnf"
  done <<IDP
match issuingDistributionPoint = critical,@idp_match_dp
other issuingDistributionPoint = critical,@idp_other_dp
issuer issuingDistributionPoint = critical,@idp_issuer_dp
relative issuingDistributionPoint = critical,@idp_relative_dp
user issuingDistributionPoint = critical,onlyuser:TRUE
ca issuingDistributionPoint = critical,onlyCA:TRUE
ca-noncritical issuingDistributionPoint = onlyCA:TRUE
reasons issuingDistributionPoint = critical,@idp_reasons_dp
indirect issuingDistributionPoint = critical,indirectCRL:TRUE
attr issuingDistributionPoint = critical,onlyAA:TRUE
garbled 2.5.29.28 = critical,DER:0101FF
IDP
  cat >>"$1.cnf" <<CNF
[ idp_match_dp ]
fullname = URI:http://crl.example/$1.crl
[ idp_other_dp ]
fullname = URI:http://crl.example/other.crl
[ idp_issuer_dp ]
fullname = dirName:issuer_dn
[ idp_relative_dp ]
relativename = crl_rdn
[ idp_reasons_dp ]
onlysomereasons = keyCompromise
CNF
}
idp_sections root
idp_sections inter
issue inter dp-signer signer.key dp_leaf_ext -days 365
issue inter dp-revoked-kc signer.key dp_leaf_ext -days 365
issue inter dp-rel-signer signer.key dp_rel_leaf_ext -days 365
ossl ca -config inter.cnf -revoke dp-revoked-kc.pem -crl_reason keyCompromise
for idp in match other issuer relative user ca ca-noncritical reasons indirect attr garbled; do
  ossl ca -config inter.cnf -gencrl -crlexts "idp_$idp" -out "inter-idp-$idp.crl"
done
for idp in user ca; do
  ossl ca -config root.cnf -gencrl -crlexts "idp_$idp" -out "root-idp-$idp.crl"
done

# The intermediate's and the root's lists signed with RSA-PSS, then with
# parameters that name a digest nobody knows (SHA-256's identifier with its
# last arc changed, in both of the list's signature algorithms and the mask
# generation function's).
for ca in inter root; do
  ossl ca -config "$ca.cnf" -gencrl -sigopt rsa_padding_mode:pss -out "$ca-pss.crl"
  ossl crl -in "$ca-pss.crl" -outform DER -out "$ca-pss.der"
  python3 -c 'import sys; d = open(sys.argv[1], "rb").read(); s = bytes.fromhex("0609608648016503040201")
assert s in d; open(sys.argv[1], "wb").write(d.replace(s, s[:-1] + b"\x7f"))' "$ca-pss.der"
  ossl crl -inform DER -in "$ca-pss.der" -out "$ca-pss-bad.crl"
  rm -f "$ca-pss.der"
done
# The root's list as a block whose content does not decode (its last ten
# octets cut off), and as one whose base64 breaks off midway.
ossl crl -in root.crl -outform DER -out root-cut.der
python3 -c 'import sys; d = open(sys.argv[1], "rb").read(); open(sys.argv[1], "wb").write(d[:-10])' root-cut.der
{
  echo "-----BEGIN X509 CRL-----"
  base64 -w 64 root-cut.der
  echo "-----END X509 CRL-----"
} >root-cut.crl
rm -f root-cut.der
sed '2s/^..../****/' root.crl >root-garbled.crl

rm -f openssl.log
echo "fixtures ready in $out"
