#!/usr/bin/env bash
# A bank's small XML signature beside the most sites that can hold sessions
# (15) looping costly templates, through the running service with real
# content workers; no site is kept (every gate is answered with the built-in
# values, as any page can):
# - the costly calls run to their CPU allowance, far longer than the test,
#   so no costly call ends and no shared place comes free while the bank
#   signs: every shared place is at work and the other sites wait for one;
# - the bank's first small signature is answered 0 and signed, made in a
#   cheap call's place (the only cheap call of the run), with no wait for a
#   place given up;
# - another bank's two-step flow (a site that has not signed yet, so not
#   kept): its digests filled of a template rated cheap whose filled
#   document is over what is rated cheap by itself; then the signing step
#   of that very document keeps its first step's rating: answered 0 and
#   signed in a cheap call's place, while every shared place is still held;
# - a small document that the estimate rates cheap but whose reference
#   costs long is ended at a cheap call's CPU bound with 5080.
source "$BRIX_SOURCE_DIR/tests/integration/http/lib.sh"
LUM_ASAN_EXTRA=fast_unwind_on_malloc=0:malloc_context_size=8:print_suppressions=0
source "$BRIX_SOURCE_DIR/tests/tools/softhsm/token-copy.sh"
source "$BRIX_SOURCE_DIR/tests/integration/gpki/bank-server.sh"
source "$BRIX_SOURCE_DIR/tests/integration/gpki/bank-signing.sh"
PIN=583920
BANK2=https://bank2.example
SITES=15
# Each costly call may run its whole built-in allowance (200 s of CPU in
# this build): none ends while the banks sign, however busy the machine.
unset BRIX_GPKI_WORKER_CPU_S
# A cheap call's bound, lowered so that the mis-rated document below meets
# it soon in this build (the bank's small signature stays far within it).
export BRIX_GPKI_CHEAP_CPU_MS=3000
printf '[ServerChallenge]\nIdentifier1=8CB6AB09-164B-D3ED-BAD5-DF7DE43B7569\nIdentifier2=BrixZQGPKILM\nJoinFormat=%%s::%%s\nSaltHex=5A5147504B49319E\n' \
  >"$BRIX_WINDOWS_DIR/BrixZQGPKICryptATLLMQ.ini"
server_key 8CB6AB09-164B-D3ED-BAD5-DF7DE43B7569 :: BrixZQGPKILM 5A5147504B49319E

token_copy "$PIN"
start_gpki_service

DOCS=$RUN/docs
mkdir -p "$DOCS"
python3 - "$DOCS" <<'PY'
import sys
d = sys.argv[1]
prolog = '<?xml version="1.0" encoding="UTF-8"?>\n'
def sig(uri, transforms=""):
    return ('<ds:Signature xmlns:ds="http://www.w3.org/2000/09/xmldsig#" Id="s1"><ds:SignedInfo>'
            '<ds:CanonicalizationMethod Algorithm="http://www.w3.org/TR/2001/REC-xml-c14n-20010315"/>'
            '<ds:SignatureMethod Algorithm="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"/>'
            '<ds:Reference URI="%s">%s<ds:DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/>'
            '<ds:DigestValue/></ds:Reference></ds:SignedInfo><ds:SignatureValue/><ds:KeyInfo/></ds:Signature>'
            % (uri, transforms))
enveloped = ('<ds:Transforms><ds:Transform Algorithm="http://www.w3.org/2000/09/xmldsig#enveloped-signature"/>'
             '</ds:Transforms>')
xpointer = "#xpointer(//a/following-sibling::a)"
open(d + "/bank.xml", "w").write(prolog + '<Order no="1"><Amount>1000</Amount>' + sig("", enveloped) + '</Order>\n')
# Costly: 128 KB, far over what is rated cheap.
open(d + "/costly.xml", "w").write(prolog + "<Order>" + "<a/>" * 32000 + sig(xpointer) + "</Order>\n")
# Rated cheap, just under 16 KiB: its digest filled, it is over that.
pad = 16384 - 40 - len(prolog + '<Order no="2"><Memo></Memo>' + sig("", enveloped) + '</Order>\n')
open(d + "/near.xml", "w").write(prolog + '<Order no="2"><Memo>' + "m" * pad + '</Memo>' + sig("", enveloped) + '</Order>\n')
# Rated cheap (under 16 KiB, little parse work), yet its reference costs long.
open(d + "/misrated.xml", "w").write(prolog + "<Order>" + "<a/>" * 3500 + sig(xpointer) + "</Order>\n")
PY
# request_body FUNCTION SESSION DOC OUT: the request (with the PIN for a
# signature) written to OUT.
request_body() {
  python3 - "$@" "$PIN" <<'PY'
import base64, json, sys, urllib.parse
name, session, path, out, pin = sys.argv[1:]
req = {"FunctionName": name, "SessionId": session, "bstrSignId": "s1", "bstrXML": open(path, encoding="utf-8").read()}
if name in ("GPKI_XMLSignTemplate", "GPKI_XMLSignTemplateDigest"):
    req.update({"bstrPIN": pin, "iFlags": "0"})
p = base64.b64encode(json.dumps(req).encode()).decode()
open(out, "w").write("Parameter=" + urllib.parse.quote(p, safe=""))
PY
}
# post_body ORIGIN BODY OUT: the request posted, its answer in OUT.
post_body() {
  curl -s -S --max-time "$(scaled 300)" --cacert "$ROOT_EC" -H "Origin: $1" -H "Host: localhost:${PORTS[0]}" \
    --data "@$2" "https://127.0.0.1:${PORTS[0]}/" >"$3"
}
# The decoded value of KEY in the flat JSON answer in FILE.
answer_file() {
  python3 -c '
import base64, json, sys
v = json.load(open(sys.argv[1])).get(sys.argv[2])
print("<missing>" if v is None else base64.b64decode(v).decode())' "$1" "$2" 2>/dev/null || echo "<bad answer>"
}
component_log() { cat "$RUN"/gpki*.log 2>/dev/null | tr -d '\r'; }
count_log() { component_log | grep -c "$1" || :; }
wait_log_count() {
  local i
  for ((i = 0; i < $(scaled 60) * 20; i++)); do
    [ "$(count_log "$1")" -ge "$2" ] && return 0
    sleep 0.05
  done
  return 1
}

# The sites, one session each, every gate opened; each loops its costly
# template until the run ends.
declare -a ORIGINS SESSIONS LOOPS
for ((i = 0; i < SITES; i++)); do
  ORIGINS[i]=https://site$i.example
  SESSIONS[i]=$(session_from "${ORIGINS[i]}" $GPKI)
  check "site $i: gate opened" open_gate "${ORIGINS[i]}" "${SESSIONS[i]}"
  request_body GPKI_XMLCalcTemplateDigest "${SESSIONS[i]}" "$DOCS/costly.xml" "$RUN/costly-$i.body"
done
B=$(session_from $BANK $GPKI)
check "bank page: gate opened" open_gate $BANK "$B"
request_body GPKI_XMLSignTemplate "$B" "$DOCS/bank.xml" "$RUN/bank.body"

for ((i = 0; i < SITES; i++)); do
  (while [ ! -e "$RUN/stop" ]; do post_body "${ORIGINS[i]}" "$RUN/costly-$i.body" "$RUN/costly-$i.json"; done) &
  LOOPS+=($!)
done
check "every shared place is at work for a costly call" wait_log_count "(fresh, a shared place)" 4

# signed_beside_held WHO ORIGIN SESSION NAME CHEAP: ORIGIN's request
# NAME.body posted; it is answered 0 with its SignatureValue filled, made in
# a cheap call's place (the log's CHEAPth), while no costly call has ended
# and every shared place is still held by the first four.
signed_beside_held() {
  post_body "$2" "$RUN/$4.body" "$RUN/$4.json"
  answer_file "$RUN/$4.json" result >"$RUN/$4-signed.xml"
  check "$1 answered 0" [ "$(fn_from "$2" "$3" get_lastError)" = 0 ]
  check "... its SignatureValue filled" \
    bash -c 'tr -d "\r\n" <"$1" | grep -q "<ds:SignatureValue>[[:space:]]*[A-Za-z0-9+/=]"' _ "$RUN/$4-signed.xml"
  check "... made in a cheap call's place" [ "$(count_log "a cheap call's place")" = "$5" ]
  check "... while no costly call had ended (each holds its shared place for its whole allowance)" \
    [ "$(count_log "over the content worker's CPU limit")" = 0 ]
  check "... and other sites' costly calls waited: only the shared places were given to them" \
    [ "$(count_log "(fresh, a shared place)")" = 4 ]
  check "no call gave up its wait for a place" [ "$(count_log "no content worker's place")" = 0 ]
}
signed_beside_held "bank page: its first small XML signature" $BANK "$B" bank 1

# Another bank's two-step flow: the digests first, then the signature of
# the document they gave. The sites and the bank hold every session the
# service has (16): the bank's page ends its own first.
check "bank page: its session ended" [ "$(fn_from $BANK "$B" LumacrestForceRelease)" = 0 ]
B2=$(session_from $BANK2 $GPKI)
check "another bank's page: gate opened" open_gate $BANK2 "$B2"
request_body GPKI_XMLCalcTemplateDigest "$B2" "$DOCS/near.xml" "$RUN/near.body"
post_body $BANK2 "$RUN/near.body" "$RUN/near.json"
check "another bank's page: the digests of its template: 0" [ "$(fn_from $BANK2 "$B2" get_lastError)" = 0 ]
answer_file "$RUN/near.json" result | tr -d '\n' >"$RUN/near-filled.b64"
check "... the filled document is over what is rated cheap by itself" \
  [ "$(base64 -d "$RUN/near-filled.b64" | wc -c)" -gt 16384 ]
request_body GPKI_XMLSignTemplateDigest "$B2" "$RUN/near-filled.b64" "$RUN/near-sign.body"
signed_beside_held "... the signing step of the document they gave" $BANK2 "$B2" near-sign 3

# A document rated cheap whose reference runs long is the one that ends.
request_body GPKI_XMLCalcTemplateDigest "$B2" "$DOCS/misrated.xml" "$RUN/misrated.body"
post_body $BANK2 "$RUN/misrated.body" "$RUN/misrated.json"
check "a small document whose reference costs long: 5080" [ "$(fn_from $BANK2 "$B2" get_lastError)" = 5080 ]
check "... ended at a cheap call's bound" [ "$(count_log "rated cheap ran past a cheap call's bound (3000 ms")" = 1 ]

touch "$RUN/stop"
stop_lumacrest
for p in "${LOOPS[@]}"; do wait "$p" 2>/dev/null || :; done
check "no log of the service or the component holds the PIN" bash -c "! grep -rq '$PIN' '$RUN/temp' '$RUN'/gpki*.log"
finish
