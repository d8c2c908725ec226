#!/usr/bin/env bash
# CRLs and certificate bags built by the library, checked by the openssl
# command line and read back through the library.
set -uo pipefail
. "$(dirname "$(readlink -f "$0")")/build-kit.sh" crl-bags

openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out mid.key 2>/dev/null
openssl pkey -in mid.key -pubout -out mid.pub
valid=(--not-before 20260101000000+0000 --not-after 20491231000000+0000)
"$probe" cert-build --ca-key ca.key --ca-cert ca.pem --pub mid.pub --serial 10 --subject CN=Mid-CA "${valid[@]}" \
  --bc CA:TRUE,pathlen:0 --ku 06 >mid.pem
"$probe" cert-build --ca-key mid.key --ca-cert mid.pem --pub user.pub --serial 0102 --subject CN=Leaf "${valid[@]}" \
  --bc CA:FALSE >leaf.pem
"$probe" cert-build --ca-key mid.key --ca-cert mid.pem --pub user.pub --serial 0103 --subject CN=Kept "${valid[@]}" >kept.pem
check "the built chain verifies" "leaf.pem: OK" "$(openssl verify -CAfile ca.pem -untrusted mid.pem leaf.pem 2>&1)"

# A CRL of the intermediate: reasons by code, an entry from a certificate,
# a CRL number; openssl checks its signature and uses it.
"$probe" crl-build --ca-key mid.key --ca-cert mid.pem --last 20261201000000+0000 --next 491231000000+0000 \
  --revoke "05,261101000000+0000,5021;@leaf.pem,261102000000+0000,0;0A,261103000000+0000,5028;0B,261104000000+0000,9" \
  --number 07 >crl.pem
text=$(openssl crl -in crl.pem -CAfile mid.pem -noout -text 2>&1)
check "openssl crl -CAfile accepts the signature" "verify OK" "$(head -n1 <<<"$text")"
check "version 2 with a reason present" "Version 2 (0x1)" "$(grep -o 'Version 2 (0x1)' <<<"$text")"
check "CRL number" 7 "$(grep -A1 'CRL Number' <<<"$text" | tail -n1 | tr -d ' ')"
check "reasons stored" "Key Compromise,Remove From CRL,Privilege Withdrawn" \
  "$(grep -A1 'Reason Code' <<<"$text" | grep -v -e 'Reason Code' -e -- | sed 's/^ *//' | paste -sd,)"
parsed=$(openssl asn1parse -in crl.pem)
check "lastUpdate as GeneralizedTime, nextUpdate as UTCTime" "GENERALIZEDTIME   :20261201000000Z UTCTIME           :491231000000Z" \
  "$(grep -m1 -o 'GENERALIZEDTIME.*' <<<"$parsed") $(grep -m1 -o 'UTCTIME.*' <<<"$parsed")"
cat mid.pem ca.pem >chain.pem
check "openssl verify -crl_check: revoked leaf" "error 23" \
  "$(openssl verify -crl_check -CAfile chain.pem -CRLfile crl.pem leaf.pem 2>&1 | grep -o 'error 23')"
check "openssl verify -crl_check: kept certificate" "kept.pem: OK" \
  "$(openssl verify -crl_check -CAfile chain.pem -CRLfile crl.pem kept.pem 2>&1)"

# Read back through the library.
check "entries read back" "issuer=CN=Mid-CA|last=20261201000000+0000|next=20491231000000+0000|count=4|05 5021 20261101000000+0000|0102 5020 20261102000000+0000|0A 5028 20261103000000+0000|0B 5001 20261104000000+0000" \
  "$("$probe" crl-info --crl crl.pem | paste -sd'|')"
check "lookup of a listed serial" "5021 20261101000000+0000" "$("$probe" crl-lookup --crl crl.pem --serial 05)"
check "lookup of an unlisted serial" "0 " "$("$probe" crl-lookup --crl crl.pem --serial 06)"
check "lookup by certificate after sorting" "5020 20261102000000+0000" \
  "$("$probe" crl-lookup --crl crl.pem --cert leaf.pem --sort 1)"
check "binary search over the sorted list" "5028 20261103000000+0000" "$("$probe" crl-lookup --crl crl.pem --serial 0A --sort 1)"
check "an entry added after sorting is found (linear search again)" "5024 20261105000000+0000" \
  "$("$probe" crl-lookup --crl crl.pem --serial 01 --sort 1 --add '01,261105000000+0000,5024')"
check "negative revocation code" 5005 "$(fail_code crl-lookup --crl crl.pem --serial 01 --add '01,261105000000+0000,-1')"
check "bad revocation time" 5045 "$(fail_code crl-lookup --crl crl.pem --serial 01 --add '01,2611050000,0')"

# Without a reason the version stays unset (a version 1 CRL).
"$probe" crl-build --ca-key mid.key --issuer CN=Mid-CA --last 261201000000+0000 --revoke "05,261101000000+0000,0" >crl-v1.pem
check "no reason: no version" "Version 1 (0x0)" "$(openssl crl -in crl-v1.pem -noout -text | grep -o 'Version 1 (0x0)')"

# openssl-made CRL: decode then encode gives the same bytes.
mkdir -p ossl-ca/newcerts && : >ossl-ca/index.txt && echo 01 >ossl-ca/crlnumber
printf 'R\t491231000000Z\t261101000000Z,keyCompromise\t0102\tunknown\t/CN=Leaf\n' >ossl-ca/index.txt
cat >ossl-ca/ca.cnf <<CNF
[ca]
default_ca = d
[d]
database = ossl-ca/index.txt
crlnumber = ossl-ca/crlnumber
default_md = sha256
default_crl_days = 30
CNF
openssl ca -config ossl-ca/ca.cnf -gencrl -keyfile mid.key -cert mid.pem -out ossl-crl.pem 2>/dev/null
openssl crl -in ossl-crl.pem -outform DER -out ossl-crl.der
"$probe" object-recode --kind crl --in ossl-crl.der >recoded-crl.der
check "recoded openssl CRL is byte-identical" yes "$(cmp -s ossl-crl.der recoded-crl.der && echo yes || echo no)"

# Certificate bags.
"$probe" bag-build --certs leaf.pem,mid.pem,ca.pem >bag.der
check "openssl lists the bag" "subject=CN = Leaf|subject=CN = Mid-CA|subject=CN = Builder-CA" \
  "$(openssl pkcs7 -inform DER -in bag.der -print_certs -noout | grep '^subject' | paste -sd'|')"
check "bag split: leaf first, the others in order" "count 3|user CN=Leaf|other CN=Mid-CA|other CN=Builder-CA" \
  "$("$probe" bag-split --in bag.der | paste -sd'|')"
check "a new bag has no certificate list" -1 "$("$probe" bag-build --count-only 1)"
openssl crl2pkcs7 -nocrl -certfile ca.pem -certfile leaf.pem -outform DER -out ossl-bag.der
check "openssl-made bag split" "count 2|user CN=Leaf|other CN=Builder-CA" "$("$probe" bag-split --in ossl-bag.der | paste -sd'|')"

finish
