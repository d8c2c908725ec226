#!/usr/bin/env bash
# make-gpki-cert.sh DIR NAME TYPE-OID|none: DIR/NAME.pem, a self-signed P-256
# certificate whose subject-directory attributes hold the government PKI
# fields: type (2.1, an OID, left out with "none"), card-holder rank (2.2),
# tail of the citizen id (2.51), organisation id (2.101, UTF-8) and entity
# OID (2.102).
set -euo pipefail
dir=$1 name=$2 type=$3
cnf=$dir/$name.cnf
{
  echo 'asn1 = SEQUENCE:attrs'
  echo '[attrs]'
  [ "$type" = none ] || echo 'a1 = SEQUENCE:type'
  echo 'a2 = SEQUENCE:rank'
  echo 'a3 = SEQUENCE:tail'
  echo 'a4 = SEQUENCE:org'
  echo 'a5 = SEQUENCE:entity'
  echo '[type]'; echo 'o = OID:2.16.886.1.100.2.1'; echo 'v = SET:typev'
  echo '[typev]'; echo "v = OID:$type"
  echo '[rank]'; echo 'o = OID:2.16.886.1.100.2.2'; echo 'v = SET:rankv'
  echo '[rankv]'; echo 'v = PRINTABLESTRING:R07'
  echo '[tail]'; echo 'o = OID:2.16.886.1.100.2.51'; echo 'v = SET:tailv'
  echo '[tailv]'; echo 'v = PRINTABLESTRING:6789'
  echo '[org]'; echo 'o = OID:2.16.886.1.100.2.101'; echo 'v = SET:orgv'
  echo '[orgv]'; echo 'v = FORMAT:UTF8,UTF8String:Taipei-01'
  echo '[entity]'; echo 'o = OID:2.16.886.1.100.2.102'; echo 'v = SET:entityv'
  echo '[entityv]'; echo 'v = OID:2.16.886.1.100.1.1'
} >"$cnf"
openssl asn1parse -genconf "$cnf" -noout -out "$dir/$name.ext.der" >/dev/null
hex=$(od -An -v -tx1 "$dir/$name.ext.der" | tr -d ' \n')
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$dir/$name.key" \
  -out "$dir/$name.pem" -subj "/CN=$name" -days 30 -addext "2.5.29.9=DER:$hex" 2>/dev/null
