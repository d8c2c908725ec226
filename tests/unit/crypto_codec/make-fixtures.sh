#!/usr/bin/env bash
# make-fixtures.sh OUTDIR: certificates, keys, requests, CRLs, PKCS#7, PKCS#8,
# PKCS#12 and OCSP requests made with the openssl command line, plus the
# command line's own base64 and PEM forms of them, for the codec tests.
set -euo pipefail
out=$1
rm -rf "$out.tmp"
mkdir -p "$out.tmp"
cd "$out.tmp"
export OPENSSL_CONF=/dev/null
q() { "$@" >/dev/null 2>&1 || { echo "make-fixtures: failed: $*" >&2; "$@"; exit 1; }; }

# --- keys -------------------------------------------------------------------
q openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out ca.key
q openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.key
q openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -pkeyopt ec_param_enc:named_curve -out ec.key
q openssl rsa -in rsa.key -traditional -outform DER -out rsa-trad.der
q openssl rsa -in rsa.key -traditional -outform PEM -out rsa-trad.pem
q openssl rsa -in rsa.key -pubout -outform DER -out rsa-pub.der
q openssl rsa -in rsa.key -pubout -outform PEM -out rsa-pub.pem
q openssl rsa -in rsa.key -RSAPublicKey_out -outform DER -out rsa-pkcs1pub.der
q openssl rsa -in rsa.key -RSAPublicKey_out -outform PEM -out rsa-pkcs1pub.pem
q openssl ec -in ec.key -outform DER -out ec-trad.der
q openssl ec -in ec.key -outform PEM -out ec-trad.pem
q openssl ec -in ec.key -pubout -outform DER -out ec-pub.der
q openssl pkcs8 -topk8 -nocrypt -in rsa.key -outform DER -out rsa-p8.der
q openssl pkcs8 -topk8 -nocrypt -in rsa.key -outform PEM -out rsa-p8.pem
q openssl pkcs8 -topk8 -v2 des3 -passout pass:fixture-pass -in rsa.key -outform PEM -out rsa-p8enc.pem
# The same encryption (salt and IV) in DER.
grep -v -- '-----' rsa-p8enc.pem | openssl base64 -d -out rsa-p8enc.der

# --- names and extensions ---------------------------------------------------
cat > mask-default.cnf <<'CNF'
oid_section = new_oids
[new_oids]
customAttr = 1.2.3.4.5.6
[req]
distinguished_name = dn
string_mask = default
utf8 = yes
[dn]
CNF
sed 's/string_mask = default/string_mask = utf8only/' mask-default.cnf > mask-utf8.cnf

cat > ext.cnf <<'CNF'
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash

[full]
keyUsage = critical, digitalSignature, nonRepudiation
extendedKeyUsage = clientAuth, emailProtection
basicConstraints = CA:FALSE
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid, issuer
crlDistributionPoints = URI:http://crl.example.test/root.crl
subjectAltName = email:test@example.test, DNS:www.example.test
authorityInfoAccess = OCSP;URI:http://ocsp.example.test/, caIssuers;URI:http://ca.example.test/root.cer
certificatePolicies = @pol1, 1.2.3.4.6
nsComment = "fixture comment"
nsCertType = client, email
issuerAltName = URI:http://issuer.example.test/
2.5.29.9 = ASN1:SEQUENCE:sda

[pol1]
policyIdentifier = 2.16.886.101.0.3.1
userNotice.1 = @notice
CPS.1 = "http://cps.example.test/cps"

[notice]
explicitText = "Test notice"

[sda]
a1 = SEQUENCE:attr51
a2 = SEQUENCE:attr1
a3 = SEQUENCE:attr101
a4 = SEQUENCE:attr102

[attr51]
type = OID:2.16.886.1.100.2.51
values = SET:val51
[val51]
v = OID:2.16.886.1.100.3.1.1

[attr1]
type = OID:2.16.886.1.100.2.1
values = SET:val1
[val1]
v = PRINTABLESTRING:A123456789

[attr101]
type = OID:2.16.886.1.100.2.101
values = SET:val101
[val101]
v = UTF8String:Taipei

[attr102]
type = OID:2.16.886.1.100.2.102
values = SET:val102
[val102]
v = INTEGER:5

[ca0]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = keyCertSign, cRLSign
subjectAltName = @alt
1.2.840.113635.100.6.32 = ASN1:UTF8String:merchant.com.example

[alt]
IP.1 = 10.0.0.1
URI.1 = https://www.example.test/
RID.1 = 1.2.3.4
dirName.1 = dir_sect
otherName.1 = 1.3.6.1.4.1.311.20.2.3;UTF8:upn@example.test
email.1 = alt@example.test

[dir_sect]
C = TW
CN = Dir Name

[shortid]
subjectKeyIdentifier = 0102030405
2.5.29.35 = DER:30:07:80:05:0A:0B:0C:0D:0E
basicConstraints = CA:FALSE

[bigpath]
basicConstraints = critical, CA:TRUE, pathlen:261
authorityKeyIdentifier = keyid:always, issuer:always
crlDistributionPoints = dp_rel, dp_full
2.5.29.32 = ASN1:SEQUENCE:cp
2.5.29.20 = ASN1:INTEGER:0x0105

[dp_rel]
relativename = rel_sect
reasons = keyCompromise, CACompromise
CRLissuer = dirName:dir_sect

[rel_sect]
CN = Relative CRL

[dp_full]
fullname = URI:http://crl2.example.test/b.crl

# A policy with a notice reference and a qualifier of another type.
[cp]
p1 = SEQUENCE:cp_p1
[cp_p1]
id = OID:1.2.3.4.7
quals = SEQUENCE:cp_quals
[cp_quals]
q1 = SEQUENCE:cp_q_notice
q2 = SEQUENCE:cp_q_other
[cp_q_notice]
id = OID:1.3.6.1.5.5.7.2.2
notice = SEQUENCE:cp_notice
[cp_notice]
ref = SEQUENCE:cp_ref
text = UTF8String:Second notice
[cp_ref]
org = UTF8String:Example Org
nums = SEQUENCE:cp_nums
[cp_nums]
n1 = INTEGER:1
n2 = INTEGER:2
[cp_q_other]
id = OID:1.2.3.4.8
val = UTF8String:other qualifier
CNF

# Root CA (PrintableString names)
q openssl req -new -x509 -config mask-default.cnf -key ca.key -subj "/C=TW/O=Brix Test CA/CN=Brix Root" \
  -days 3650 -set_serial 1 -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -addext "subjectKeyIdentifier=hash" -out ca.pem
q openssl x509 -in ca.pem -outform DER -out ca.der

# sign NAME KEY SUBJ MASKCNF SERIAL DAYS EXTSECT
sign() {
  q openssl req -new -config "$4" -key "$2" -subj "$3" -out "$1.csr"
  q openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -set_serial "$5" -days "$6" \
    -extfile ext.cnf -extensions "$7" -out "$1.pem"
  q openssl x509 -in "$1.pem" -outform DER -out "$1.der"
}
sign printable rsa.key "/C=TW/O=Bank of Examples/OU=Retail/CN=Test" mask-default.cnf 0x0A1B 365 full
sign utf8 ec.key "/C=TW/O=測試銀行/CN=王小明/emailAddress=wang@example.test" mask-utf8.cnf 0xA1B2 11000 ca0
sign bmp ec.key "/C=TW/O=Café/customAttr=Custom/CN=漢字測試" mask-default.cnf 0x00FF 365 shortid
sign bigpath ec.key "/CN=Big Path" mask-default.cnf 0x7FFF 365 bigpath
# a certificate without extensions and a CN-less subject
q openssl req -new -config mask-default.cnf -key rsa.key -subj "/C=TW/O=Plain" -out plain.csr
q openssl x509 -req -in plain.csr -CA ca.pem -CAkey ca.key -set_serial 7 -days 30 -out plain.pem
q openssl x509 -in plain.pem -outform DER -out plain.der
q openssl req -in printable.csr -outform DER -out req.der
q openssl req -in printable.csr -outform PEM -out req.pem

# Exact validity periods through the CA command (UTCTime before 2050,
# GeneralizedTime from 2050 on).
mkdir -p db
: > db/index.txt
echo 10 > db/serial
cat > ca.cnf <<'CNF'
[ca]
default_ca = fixture
[fixture]
dir = db
database = db/index.txt
serial = db/serial
new_certs_dir = db
certificate = ca.pem
private_key = ca.key
default_md = sha256
policy = any
unique_subject = no
default_crl_days = 30
[any]
commonName = supplied
CNF
q openssl ca -batch -config ca.cnf -notext -in plain.csr -subj "/CN=Period" -startdate 20000101000000Z \
  -enddate 20010101000000Z -out period-utc.pem
q openssl ca -batch -config ca.cnf -notext -in plain.csr -subj "/CN=Period" -startdate 20491231235959Z \
  -enddate 20500101000000Z -out period-gen.pem
q openssl ca -batch -config ca.cnf -revoke period-utc.pem
q openssl ca -batch -config ca.cnf -gencrl -out crl.pem
q openssl crl -in crl.pem -outform DER -out crl.der

# PKCS#7, PKCS#12, OCSP
q openssl crl2pkcs7 -nocrl -certfile printable.pem -certfile ca.pem -outform DER -out p7.der
q openssl crl2pkcs7 -nocrl -certfile printable.pem -certfile ca.pem -outform PEM -out p7.pem
printf 'signed content\n' > content.txt
q openssl smime -sign -in content.txt -signer printable.pem -inkey rsa.key -outform DER -binary -out signed.p7
q openssl pkcs12 -export -in printable.pem -inkey rsa.key -certfile ca.pem -passout pass:fixture-pass -out p12.p12
q openssl ocsp -issuer ca.pem -cert printable.pem -no_nonce -reqout ocspreq.der

# The command line's base64 of a run of sizes (line-broken, 64 columns).
for n in 1 2 3 47 48 49 64 100 200 1000; do
  head -c "$n" /dev/urandom > "blob$n.bin"
  q openssl base64 -in "blob$n.bin" -out "blob$n.b64"
done

# The tests look for this last file; the whole set appears at once.
date -u +%s > stamp
cd ..
rm -rf "$out"
mv "$out.tmp" "$out"
