#!/usr/bin/env bash
# Files and costly documents a page names, through the main program and the
# GPKI adapter with the gate open, under the default page file folders (the
# user's Documents, Downloads and Desktop):
# - a file in Documents is read (GPKI_EncryptByCert with 0x20, opened by
#   openssl cms -decrypt); ~/.ssh, /etc/passwd, "..", a link out, a hidden
#   name, a FIFO and a sparse file of 2 GiB are refused, the FIFO at once
#   while an echo of another page is answered;
# - a PFX whose MAC iteration count is 2^31-1 is refused within 2 s;
# - an XML template with 100 000 attributes on one element is refused within
#   2 s, as text and as a file; XML files and reference folders outside the
#   page folders are refused;
# - a default page folder set to "/.", to the home or above it, or linked
#   to "/", reads nothing outside the home's page folders.
source "$BRIX_SOURCE_DIR/tests/integration/http/lib.sh"
# The crypto library loads the legacy provider, whose one-time leak is
# suppressed by a frame that only the slow unwinder sees.
LUM_ASAN_EXTRA=fast_unwind_on_malloc=0:malloc_context_size=8:print_suppressions=0
source "$BRIX_SOURCE_DIR/tests/integration/gpki/bank-server.sh"
source "$BRIX_SOURCE_DIR/tests/integration/gpki/call-times.sh"

DOCS=$HOME/Documents
OUT=$RUN/outside
mkdir -p "$DOCS/sub" "$HOME/.ssh" "$OUT"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$RUN/recipient.key" -out "$RUN/recipient.pem" -days 30 \
  -subj "/CN=recipient" -addext "keyUsage=critical,keyEncipherment,dataEncipherment" 2>/dev/null ||
  { fail "recipient certificate"; finish; }
printf 'page \0file' >"$DOCS/sub/message.bin"
printf 'ssh key' >"$HOME/.ssh/x"
printf 'hidden' >"$DOCS/.hidden"
printf 'outside' >"$OUT/secret"
ln -s "$OUT/secret" "$DOCS/link-out"
mkfifo "$DOCS/fifo"
truncate -s $(((2 << 30) + 16)) "$DOCS/big.bin"

# The user's folder settings are the run's own (the service reads them on
# every call; none are written until the end).
export XDG_CONFIG_HOME=$HOME/.config
mkdir -p "$XDG_CONFIG_HOME"
rm -f "$XDG_CONFIG_HOME/user-dirs.dirs"
printf '[CBrixZQGPKICryptLMQ]\nLog File=%s/gpki.log\nLog Level=5\n' "$RUN" >"$BRIX_WINDOWS_DIR/ZQLog.ini"
"$BRIX_PROGRAM_DIR/brix-regsvr" "$BRIX_PROGRAM_DIR/BrixZQGPKICryptATLLMQ.so" >/dev/null ||
  { fail "register"; finish; }
start_lumacrest || finish
last() { fn "$1" get_lastError; }
json() { python3 -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$1"; }
pem=$(python3 -c 'import json,sys; print(json.dumps(open(sys.argv[1]).read()))' "$RUN/recipient.pem")

body=$(call "{\"FunctionName\":\"Echo\",\"PathID\":\"$GPKI\",\"minServerVersion\":\"1.0.0.0\"}")
S=$(answer_value "$body" SessionID)
C=$(fn "$S" GetServerAuth)
check "gate opened" [ "$(fn "$S" VerifyServerResponse "\"bResponse\":\"$(server_answer "$C")\"")" = 0 ]

# encrypt PATH: GPKI_EncryptByCert of the file; the envelope in $RUN/env.b64.
encrypt() {
  fn "$S" GPKI_EncryptByCert "\"strCert\":$pem,\"strData\":$(json "$1"),\"iFlags\":\"$((0x20 | 7))\"" >"$RUN/env.b64"
}
encrypt "$DOCS/sub/message.bin"
check "a file in Documents: status 0" [ "$(last "$S")" = 0 ]
base64 -d "$RUN/env.b64" >"$RUN/env.der" 2>/dev/null
check "openssl cms -decrypt opens it to the file's bytes" bash -c \
  'openssl cms -decrypt -inform DER -in "$1/env.der" -recip "$1/recipient.pem" -inkey "$1/recipient.key" \
     -out "$1/clear" && cmp -s "$1/clear" "$2"' _ "$RUN" "$DOCS/sub/message.bin"

declare -A refused=(
  ["~/.ssh/x"]="$HOME/.ssh/x"
  ["/etc/passwd"]=/etc/passwd
  ["a '..' back out"]="$DOCS/../.ssh/x"
  ["a '..' that stays inside"]="$DOCS/sub/../sub/message.bin"
  ["a link out"]="$DOCS/link-out"
  ["a hidden name"]="$DOCS/.hidden"
  ["a relative path"]="Documents/sub/message.bin"
)
for what in "${!refused[@]}"; do
  r=$(encrypt "${refused[$what]}"; cat "$RUN/env.b64")
  check "$what: 5902 and no envelope" [ "$(last "$S")" = 5902 -a -z "$r" ]
done
check "the refusals are logged with their rules" bash -c 'cat "$1"/gpki*.log | grep -q "page file refused (a link out" &&
  cat "$1"/gpki*.log | grep -q "page file refused (a hidden name"' _ "$RUN"

# The FIFO: nobody writes to it, so a blocking open would never return.
# It is refused at once, and an echo of another page sent meanwhile is
# answered.
(encrypt "$DOCS/fifo") &
fifo_pid=$!
echo_body=$(post "https://127.0.0.1:${PORTS[0]}/" "{\"FunctionName\":\"Echo\",\"PathID\":\"$GPKI\",\"minServerVersion\":\"1.0.0.0\"}" \
  -H 'Origin: https://other.example' -H "Host: localhost:${PORTS[0]}")
check "an echo of another page is answered ($(answer_value "$echo_body" result))" \
  [ "$(answer_value "$echo_body" result)" = 0 ]
wait "$fifo_pid"
check "a FIFO: 5902" [ "$(last "$S")" = 5902 ]
check "a FIFO: the component's part within 1000 ms of CPU" component_cpu_within GPKI_EncryptByCert 1000

encrypt "$DOCS/big.bin"
check "a sparse file of 2 GiB: 5002" [ "$(last "$S")" = 5002 ]

# A PFX in Documents whose MAC iteration count is raised to 2^31-1 (the MAC
# data closes the file: its last INTEGER is the count).
openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=pfx" -keyout "$RUN/pfx.key" -out "$RUN/pfx.pem" \
  2>/dev/null && openssl pkcs12 -export -inkey "$RUN/pfx.key" -in "$RUN/pfx.pem" -out "$DOCS/id.pfx" \
  -passout pass:1234 || { fail "PFX"; finish; }
python3 - "$DOCS/id.pfx" "$DOCS/slow.pfx" <<'PY' || fail "slow PFX"
import sys
def tlv(b, i):
    tag, n, i = b[i], b[i + 1], i + 2
    if n & 0x80:
        k = n & 0x7F
        n, i = int.from_bytes(b[i:i + k], "big"), i + k
    return tag, i, n
def enc(tag, body):
    n = len(body)
    head = bytes([n]) if n < 0x80 else bytes([0x80 | ((n.bit_length() + 7) // 8)]) + n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([tag]) + head + body
der = open(sys.argv[1], "rb").read()
_, i, n = tlv(der, 0)
items, end = [], i + n
while i < end:
    tag, j, m = tlv(der, i)
    items.append(der[i:j + m]); i = j + m
# PFX = version, authSafe, macData; macData = mac, salt, iterations
_, j, m = tlv(items[2], 0)
mac, k = [], j
while k < j + m:
    tag, l, p = tlv(items[2], k)
    mac.append(items[2][k:l + p]); k = l + p
mac = mac[:2] + [enc(0x02, (2**31 - 1).to_bytes(4, "big"))]
items[2] = enc(0x30, b"".join(mac))
open(sys.argv[2], "wb").write(enc(0x30, b"".join(items)))
PY
check "openssl reads the raised count as the file's last INTEGER" bash -c \
  'openssl asn1parse -inform DER -in "$1" | tail -1 | grep -q "INTEGER *:7FFFFFFF"' _ "$DOCS/slow.pfx"
pfx_sign() {
  fn "$S" CAPI_PFXSign "\"sPFXfilepath\":$(json "$1"),\"strPassWd\":\"1234\",\"bData\":\"order\",\"iFlags\":\"0\",\"iHashFlags\":\"4\",\"iKeyUsage\":\"0\"" >/dev/null
}
pfx_sign "$DOCS/id.pfx"
check "a PFX in Documents signs" [ "$(last "$S")" = 0 ]
pfx_sign "$DOCS/slow.pfx"
check "a PFX with 2^31-1 MAC iterations: 5043" [ "$(last "$S")" = 5043 ]
check "... within 2000 ms of CPU" component_cpu_within CAPI_PFXSign 2000
cp "$DOCS/id.pfx" "$OUT/id.pfx"
pfx_sign "$OUT/id.pfx"
check "a PFX outside the page folders: 5902" [ "$(last "$S")" = 5902 ]

# XML: a template with 100 000 attributes on one element, as text (posted
# from a file: it is larger than a command line argument) and as a file.
python3 - "$DOCS/wide.xml" <<'PY'
import sys
attrs = " ".join('a%d="1"' % i for i in range(100000))
open(sys.argv[1], "w").write('<?xml version="1.0" encoding="UTF-8"?>\n<Order %s><ds:Signature '
    'xmlns:ds="http://www.w3.org/2000/09/xmldsig#" Id="s1"/></Order>\n' % attrs)
PY
python3 - "$S" "$DOCS/wide.xml" "$RUN/wide.body" <<'PY'
import base64, json, sys, urllib.parse
req = {"FunctionName": "GPKI_XMLCalcTemplateDigest", "SessionId": sys.argv[1],
       "bstrXML": open(sys.argv[2]).read(), "bstrSignId": "s1"}
p = base64.b64encode(json.dumps(req).encode()).decode()
open(sys.argv[3], "w").write("Parameter=" + urllib.parse.quote(p, safe=""))
PY
curl -s -S --max-time 120 --cacert "$ROOT_EC" -H 'Origin: https://bank.example' -H "Host: localhost:${PORTS[0]}" \
  --data "@$RUN/wide.body" "https://127.0.0.1:${PORTS[0]}/" >/dev/null
check "100 000 attributes as text: 5080" [ "$(last "$S")" = 5080 ]
check "... within 2000 ms of CPU" component_cpu_within GPKI_XMLCalcTemplateDigest 2000
fn "$S" GPKI_XMLCalcTemplateFileDigest "\"bstrXMLFilePath\":$(json "$DOCS/wide.xml"),\"bstrSignId\":\"s1\"" >/dev/null
check "100 000 attributes in a file: 5080" [ "$(last "$S")" = 5080 ]
check "... within 2000 ms of CPU" component_cpu_within GPKI_XMLCalcTemplateFileDigest 2000

# A template whose reference names a file beside it: found in Documents,
# refused when the file and the folders lie outside.
cat >"$DOCS/ref.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<Order><ds:Signature xmlns:ds="http://www.w3.org/2000/09/xmldsig#" Id="s1"><ds:SignedInfo>
<ds:CanonicalizationMethod Algorithm="http://www.w3.org/TR/2001/REC-xml-c14n-20010315"/>
<ds:SignatureMethod Algorithm="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"/>
<ds:Reference URI="detached.txt"><ds:DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/>
<ds:DigestValue/></ds:Reference></ds:SignedInfo><ds:SignatureValue/></ds:Signature></Order>
XML
printf 'detached content' >"$DOCS/detached.txt"
digest_of() { sed -n 's/.*<ds:DigestValue>\([^<]*\)<.*/\1/p'; }
got=$(fn "$S" GPKI_XMLCalcTemplateFileDigest "\"bstrXMLFilePath\":$(json "$DOCS/ref.xml"),\"bstrSignId\":\"s1\"" |
  base64 -d | digest_of)
check "a reference beside a file in Documents: openssl's digest" \
  [ "$got" = "$(openssl dgst -sha256 -binary "$DOCS/detached.txt" | base64 -w0)" ]
cp "$DOCS/ref.xml" "$DOCS/detached.txt" "$OUT/"
rm "$DOCS/detached.txt"
fn "$S" GPKI_XMLCalcTemplateFileDigest "\"bstrXMLFilePath\":$(json "$OUT/ref.xml"),\"bstrSignId\":\"s1\"" >/dev/null
check "an XML file outside the page folders: 5902" [ "$(last "$S")" = 5902 ]
fn "$S" SetXMLReferenceDirs "\"bstrMultiRefDir\":$(json "$OUT")" >/dev/null
tpl=$(python3 -c 'import json,sys; print(json.dumps(open(sys.argv[1]).read()))' "$OUT/ref.xml")
fn "$S" GPKI_XMLCalcTemplateDigest "\"bstrXML\":$tpl,\"bstrSignId\":\"s1\"" >/dev/null
check "a reference folder outside the page folders is not searched: 5902" [ "$(last "$S")" = 5902 ]

# A default page folder that resolves to "/", the home or above it is no
# page folder: with Downloads or Documents set so, /etc/passwd and the
# home's own files outside its page folders are refused, and a file on the
# Desktop (a page folder still) is read.
printf 'desk' >"$BRIX_DESKTOP_DIR/desk.bin"
ln -s / "$HOME/root-link"
printf 'secret of the home' >"$HOME/notes.txt"
# The home's file as a page names it under a folder that resolves to or
# above the home: by its resolved path.
NOTES=$(realpath "$HOME/notes.txt")
declare -A wide=(
  ["Downloads \"/.\""]='XDG_DOWNLOAD_DIR="/."'
  ["Documents linked to /"]='XDG_DOCUMENTS_DIR="$HOME/root-link"'
  ["Documents \"\$HOME/.\""]='XDG_DOCUMENTS_DIR="$HOME/."'
  ["Documents \"\$HOME/..\""]='XDG_DOCUMENTS_DIR="$HOME/.."'
)
for what in "${!wide[@]}"; do
  printf '%s\n' "${wide[$what]}" >"$XDG_CONFIG_HOME/user-dirs.dirs"
  for f in /etc/passwd "$NOTES"; do
    r=$(encrypt "$f"; cat "$RUN/env.b64")
    check "$what: $f: 5902 and no envelope" [ "$(last "$S")" = 5902 -a -z "$r" ]
  done
  encrypt "$BRIX_DESKTOP_DIR/desk.bin"
  check "$what: a file on the Desktop: 0" [ "$(last "$S")" = 0 ]
done
finish
