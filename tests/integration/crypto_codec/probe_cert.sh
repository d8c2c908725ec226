#!/usr/bin/env bash
# crypto_probe cert-field and cert-ext against the openssl command line on
# the codec fixtures: names (BMPString and UTF8String as UTF-8, T61String as
# stored), validity times, serial numbers, fingerprints and extension texts.
set -euo pipefail
probe="$BRIX_TEST_TOOLS/crypto_probe"
fx="$BRIX_CODEC_FIXTURES"
cd "$BRIX_TEST_RUN_DIR"
fail() { echo "FAIL: $*" >&2; exit 1; }
same() { [ "$2" = "$3" ] || fail "$1: '$2' != '$3'"; }

# Subject entries, one per line, as openssl prints them in UTF-8.
oracle_subject() {
  openssl x509 -in "$1" -noout -subject -nameopt sep_multiline,utf8,-esc_msb,sname |
    tail -n +2 | sed 's/^    //; s/^emailAddress=/Email=/'
}
# The 19-character time text of an openssl date line.
oracle_time() { echo "$(date -u -d "$1" +%Y%m%d%H%M%S)+0000"; }

for cert in printable utf8 bmp plain ca period-utc period-gen; do
  # Every certificate as PEM, one also as DER.
  forms=pem
  [ "$cert" = printable ] && forms="pem der"
  for form in $forms; do
    file="$fx/$cert.$form"
    ours=$("$probe" cert-field --cert "$file" subject | tr -d '\r')
    if [ "$cert" = bmp ]; then
      # The T61String value comes back as stored (Latin-1); openssl shows UTF-8.
      ours=$(printf '%s\n' "$ours" | iconv -f latin1 -t utf-8 2>/dev/null || printf '%s\n' "$ours")
      ours=$(printf '%s\n' "$ours" | sed 's/^CN=.*$//')
      theirs=$(oracle_subject "$file" | sed 's/^CN=.*$//')
    else
      theirs=$(oracle_subject "$file")
    fi
    same "$cert.$form subject" "$ours" "$theirs"

    same "$cert.$form notBefore" "$("$probe" cert-field --cert "$file" notbefore)" \
      "$(oracle_time "$(openssl x509 -in "$file" -noout -startdate | cut -d= -f2)")"
    same "$cert.$form notAfter" "$("$probe" cert-field --cert "$file" notafter)" \
      "$(oracle_time "$(openssl x509 -in "$file" -noout -enddate | cut -d= -f2)")"
    serial=$("$probe" cert-field --cert "$file" serial)
    theirs=$(openssl x509 -in "$file" -noout -serial | cut -d= -f2)
    [ $((16#$serial)) -eq $((16#$theirs)) ] || fail "$cert.$form serial $serial != $theirs"
    for hash in sha1 sha256; do
      same "$cert.$form $hash" "$("$probe" cert-field --cert "$file" $hash)" \
        "$(openssl x509 -in "$file" -noout -fingerprint -$hash | cut -d= -f2 | tr -d :)"
    done
  done
done

# The BMPString common name converted to UTF-8 as openssl shows it.
same "bmp CN" "$("$probe" cert-field --cert "$fx/bmp.pem" subject-cn)" "$(oracle_subject "$fx/bmp.pem" | sed -n 's/^CN=//p')"
same "utf8 Email" "$("$probe" cert-field --cert "$fx/utf8.pem" subject-email)" "wang@example.test"
same "version" "$("$probe" cert-field --cert "$fx/period-utc.pem" version)" "V1"

# Extensions against openssl -ext.
ext() { openssl x509 -in "$1" -noout -ext "$2" | tail -n +2 | sed 's/^ *//'; }
f="$fx/printable.pem"
same "CRL DP" "$("$probe" cert-ext --cert "$f" 1)" "$(ext "$f" crlDistributionPoints | sed -n 's/^URI://p')"
same "AIA" "$("$probe" cert-ext --cert "$f" 3)" "$(ext "$f" authorityInfoAccess | sed -n 's/^OCSP - URI://p')"
same "SKID" "$("$probe" cert-ext --cert "$f" 5)" "$(ext "$f" subjectKeyIdentifier | tr -d : | cut -c1-16)"
same "AKID" "$("$probe" cert-ext --cert "$f" 4)" "$(ext "$f" authorityKeyIdentifier | grep -v '^keyid$' | sed 's/^keyid://' | tr -d : | head -1 | cut -c1-16)"
same "SAN" "$("$probe" cert-ext --cert "$f" 8)" "$(ext "$f" subjectAltName | sed 's/email:/Email=/; s/, DNS:/,DNS=/')"
same "key usage" "$("$probe" cert-ext --cert "$f" 7)" "192"
same "basic constraints" "$("$probe" cert-ext --cert "$fx/utf8.pem" 6 | tr '\n' '|')" "1|0|"
same "merchant" "$("$probe" cert-ext --cert "$fx/utf8.pem" 10)" "merchant.com.example"
same "GPKI attribute" "$("$probe" cert-ext --cert "$f" sda:2.16.886.1.100.2.1)" "A123456789"
same "GPKI OID attribute" "$("$probe" cert-ext --cert "$f" sda:2.16.886.1.100.2.51)" "2.16.886.1.100.3.1.1"

# Failures carry the library's codes; usage errors exit 2.
set +e
err=$("$probe" cert-ext --cert "$fx/bmp.pem" 5 2>&1 >/dev/null); rc=$?
[ $rc -eq 1 ] && [[ "$err" == *": 5045" ]] || fail "short key identifier: rc $rc '$err'"
err=$("$probe" cert-ext --cert "$fx/plain.pem" 7 2>&1 >/dev/null)
[[ "$err" == *": 5050" ]] || fail "missing key usage: '$err'"
head -c 300 "$fx/printable.der" > cut.der
err=$("$probe" cert-field --cert cut.der subject 2>&1 >/dev/null)
[[ "$err" == *": 5040" ]] || fail "truncated certificate: '$err'"
"$probe" cert-field --cert "$f" 2>/dev/null; [ $? -eq 2 ] || fail "missing field not a usage error"
"$probe" cert-field --cert "$f" nosuch 2>/dev/null; [ $? -eq 2 ] || fail "unknown field not a usage error"
"$probe" cert-ext --cert "$f" x7 2>/dev/null; [ $? -eq 2 ] || fail "bad type not a usage error"
set -e
echo "probe_cert: all checks passed"
