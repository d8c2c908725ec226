#!/usr/bin/env bash
# rt_probe's cipher and map subcommands against independent tools: the
# openssl command line for SHA-512 and AES, coreutils base64 for the
# Parameter field.
set -euo pipefail
probe=${BRIX_TEST_TOOLS:?}/rt_probe
fail=0
check() {  # check NAME EXPECTED ACTUAL
  if [ "$2" != "$3" ]; then
    echo "FAIL $1: expected [$2] got [$3]" >&2
    fail=1
  fi
}
upper() { tr 'a-f' 'A-F'; }

# SHA-512
for text in "" "abc" "BrixLumacrest.exeBrixMonitor" "$(printf 'x%.0s' {1..300})"; do
  expected=$(printf '%s' "$text" | openssl dgst -sha512 -r | cut -d' ' -f1 | upper)
  check "sha512 '${text:0:20}'" "$expected" "$("$probe" sha512 "$text")"
done

# AES strings: "LumacrestAESCBC" + text + NUL under the given key and IV.
key=$(openssl rand -hex 32)
iv=$(openssl rand -hex 16)
for text in "" "0123456789ABCDEF" "card 4711 and more text than one block"; do
  expected=$({ printf 'LumacrestAESCBC%s' "$text"; printf '\0'; } |
    openssl enc -e -aes-256-cbc -K "$key" -iv "$iv" | od -An -v -tx1 | tr -d ' \n')
  got=$("$probe" aes-enc --key "$key" --iv "$iv" "$text")
  check "aes-enc '$text'" "$expected" "$got"
  check "aes-dec '$text'" "$text" "$("$probe" aes-dec --key "$key" --iv "$iv" "$got")"
done
# A ciphertext without the prefix comes back as it is; a wrong length fails.
bare=$(printf 'plain' | openssl enc -e -aes-256-cbc -K "$key" -iv "$iv" | od -An -v -tx1 | tr -d ' \n')
check "aes-dec bare" "plain" "$("$probe" aes-dec --key "$key" --iv "$iv" "$bare")"
if "$probe" aes-dec --key "$key" --iv "$iv" "${bare:0:30}" >/dev/null 2>&1; then
  echo "FAIL aes-dec of a cut ciphertext succeeded" >&2
  fail=1
fi

# Parameter field: base64 with + / = escaped as a page posts them.
json='{"FunctionName":"GPKI_SignData","b":"x?>y","A":"1","sData":"say \"hi\""}'
param=$(printf '%s' "$json" | base64 -w0 | sed 's/+/%2B/g; s/\//%2F/g; s/=/%3D/g')
expected=$(printf '4\nA\t1\nb\tx?>y\nFunctionName\tGPKI_SignData\nsData\tsay "hi"')
check "parse-b64" "$expected" "$("$probe" parse-b64 "$param")"
if "$probe" parse-b64 "$(printf '{"a":"b' | base64 -w0)" >/dev/null 2>&1; then
  echo "FAIL parse-b64 of broken JSON succeeded" >&2
  fail=1
fi

# Answer map: base64 values in key order.
check "serialize" '{"a": "eHl6", "result": "MA=="}' "$("$probe" serialize result=0 a=xyz)"
out=$("$probe" serialize "msg=$(printf 'line\nwith "quotes"')")
check "serialize round trip" "$(printf 'line\nwith "quotes"')" \
  "$(printf '%s' "$out" | sed 's/.*": "\(.*\)"}/\1/' | base64 -d)"

exit $fail
