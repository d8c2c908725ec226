#!/usr/bin/env bash
# Hostile XML shapes through the main program and the GPKI adapter with the
# gate open, while another process holds the machine-wide ZQGPKI mutex for
# the whole run: each is refused with 5080 (a wait for the mutex would last
# 60 s and answer 5001) and an echo of another page sent meanwhile is
# answered. The component's part of each call (the service's decoding of a
# large request in this Debug, sanitized tree is no part of the check) is
# timed: within 2 s for the shapes of about 1 MB; for the one of 10 MiB only
# well within the mutex's wait (the check itself on 16 MiB in a Release
# build: bench/gpki/XmlCostBench.cpp). The shapes of an internal subset, and
# one that only the parse's own bounds end, cost the service at most 2 s of
# CPU each; as files just under the body limit, at most 30 s and 256 MB of
# memory. Once the mutex is free, a template whose kept DOCTYPE declares a
# default attribute is still digested, and so is a small document of the
# shape that only the parse's bounds end; an XML file far over the body
# limit is refused by its size before it is read.
source "$BRIX_SOURCE_DIR/tests/integration/http/lib.sh"
# The base64 methods load the crypto library's legacy provider, whose
# one-time leak is suppressed by a frame that only the slow unwinder sees.
LUM_ASAN_EXTRA=fast_unwind_on_malloc=0:malloc_context_size=8:print_suppressions=0
source "$BRIX_SOURCE_DIR/tests/integration/gpki/bank-server.sh"
source "$BRIX_SOURCE_DIR/tests/integration/gpki/call-times.sh"

export BRIX_GPKI_MUTEX_WAIT_MS=60000
printf '[CBrixZQGPKICryptLMQ]\nLog File=%s/gpki.log\nLog Level=5\n' "$RUN" >"$BRIX_WINDOWS_DIR/ZQLog.ini"
"$BRIX_PROGRAM_DIR/brix-regsvr" "$BRIX_PROGRAM_DIR/BrixZQGPKICryptATLLMQ.so" >/dev/null ||
  { fail "register"; finish; }
start_lumacrest || finish
last() { fn "$1" get_lastError; }

body=$(call "{\"FunctionName\":\"Echo\",\"PathID\":\"$GPKI\",\"minServerVersion\":\"1.0.0.0\"}")
S=$(answer_value "$body" SessionID)
C=$(fn "$S" GetServerAuth)
check "gate opened" [ "$(fn "$S" VerifyServerResponse "\"bResponse\":\"$(server_answer "$C")\"")" = 0 ]

# The shapes, one file each; the signature template closes every document.
SHAPES=$RUN/shapes
mkdir -p "$SHAPES"
python3 - "$SHAPES" <<'PY'
import sys
d = sys.argv[1]
prolog = '<?xml version="1.0" encoding="UTF-8"?>\n'
sig = ('<ds:Signature xmlns:ds="http://www.w3.org/2000/09/xmldsig#" Id="s1"><ds:SignedInfo>'
       '<ds:CanonicalizationMethod Algorithm="http://www.w3.org/TR/2001/REC-xml-c14n-20010315"/>'
       '<ds:SignatureMethod Algorithm="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"/>'
       '<ds:Reference URI=""><ds:DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/>'
       '<ds:DigestValue/></ds:Reference></ds:SignedInfo><ds:SignatureValue/></ds:Signature>')
attrs = lambda n, p="a": "".join(" %s%d='1'" % (p, i) for i in range(n))
nss = lambda n: "".join(' xmlns:p%d="urn:p%d"' % (i, i) for i in range(n))
def write(name, text):
    open("%s/%s.xml" % (d, name), "w").write(text)
write("quote-in-subset-comment", prolog + '<!DOCTYPE Order [ <!-- " --> ]>\n<Order' + attrs(100000) + '>' + sig + '</Order>\n')
write("bracket-in-subset-comment", prolog + '<!DOCTYPE Order [ <!-- [ --> ]>\n<Order' + attrs(100000) + '>' + sig + '</Order>\n')
write("defaults-after-comment", prolog + '<!-- order -->\n<!DOCTYPE Order [<!ATTLIST Order' +
      "".join(" d%d CDATA '%d'" % (i, i) for i in range(40000)) + '>]>\n<Order>' + sig + '</Order>\n')
nested = "".join("<e%d%s>" % (i, nss(999)) for i in range(40))
write("nested-namespaces", prolog + nested + "<x" + attrs(999, "p0:a") + "/>" + sig +
      "".join("</e%d>" % i for i in reversed(range(40))) + "\n")
# As large as a request within the body limit carries it (base64 in JSON).
wide = "<b" + attrs(1000) + "/>\n"
write("wide-elements", prolog + "<Order>" + wide * (10 * 2**20 // len(wide)) + sig + "</Order>\n")
write("kept-doctype", prolog + '<!-- order -->\n<!DOCTYPE Order [<!ATTLIST Order currency CDATA "TWD">]>\n'
      '<Order no="1"><Amount>1000</Amount>' + sig + '</Order>\n')
# The internal subset, after a leading comment so that the parser sees it.
# TEXT is the text of the shape's 1 MB (the default, the entity).
def subset(decls, body):
    return prolog + '<!-- order -->\n<!DOCTYPE Order [' + decls + ']>\n<Order>' + body + sig + '</Order>\n'
mb = "v" * 2**20
write("id-declarations", subset('<!ATTLIST Order' + "".join(" i%d ID #IMPLIED" % i for i in range(10000)) + '>', ""))
write("enumerated-values", subset('<!ATTLIST Order x (' + "|".join("v%d" % i for i in range(50000)) + ') #IMPLIED>', ""))
write("default-copies", subset('<!ATTLIST a x CDATA "%s">' % mb, "<a/>" * 400))
write("entity-in-attributes", subset('<!ENTITY e "%s">' % mb, '<a x="&e;"/>' * 400))
# Not modelled by the check: an unbound prefix on each attribute makes
# libxml2 report an error that formats and copies the element's long name,
# some 600 bytes allocated per byte of text (unbounded, 300 MB and some 4 s
# of CPU in this build for the 0.5 MB text, 10 GB and minutes for the file).
unbound = lambda n, attrs: "".join("<%s%s/>" % ("E" * 5000, attrs) for _ in range(n))
write("unbound-prefixes", prolog + "<Order>" + unbound(85, attrs(100, "p:a")) + sig + "</Order>\n")
write("unbound-prefixes-small", prolog + "<Order>" + unbound(2, attrs(10, "p:a")) + sig + "</Order>\n")
# The same as files just under the body limit (16 MiB).
limit = 16 * 2**20 - 2**16
def fill(name, head, piece, tail):
    n = (limit - len(head) - len(tail)) // len(piece)
    write("limit-" + name, head + piece * n + tail)
head = prolog + '<!-- order -->\n<!DOCTYPE Order ['
fill("id-declarations", head + '<!ATTLIST Order', " i0000000 ID #IMPLIED", '>]>\n<Order>' + sig + '</Order>\n')
fill("enumerated-values", head + '<!ATTLIST Order x (v', "|v0000000", ') #IMPLIED>]>\n<Order>' + sig + '</Order>\n')
fill("default-copies", head + '<!ATTLIST a x CDATA "%s">]>\n<Order>' % mb, "<a/>", sig + '</Order>\n')
fill("entity-in-attributes", head + '<!ENTITY e "%s">]>\n<Order>' % mb, '<a x="&e;"/>', sig + '</Order>\n')
fill("unbound-prefixes", prolog + "<Order>", unbound(1, attrs(100, "p:a")), sig + "</Order>\n")
PY

# send FUNCTION SHAPE: the shape posted as the function's bstrXML (base64 of
# its bytes for the Digest methods), with the gate's session.
send() {
  python3 - "$S" "$1" "$SHAPES/$2.xml" "$RUN/request.body" <<'PY'
import base64, json, sys, urllib.parse
session, name, path, out = sys.argv[1:]
text = open(path, encoding="utf-8").read()
req = {"FunctionName": name, "SessionId": session, "bstrSignId": "s1",
       "bstrXML": base64.b64encode(text.encode()).decode() if "Digest" in name and "Calc" not in name else text}
if name == "GPKI_XMLSignTemplateDigest":
    req.update({"bstrPIN": "123456", "iFlags": "0"})
p = base64.b64encode(json.dumps(req).encode()).decode()
open(out, "w").write("Parameter=" + urllib.parse.quote(p, safe=""))
PY
  curl -s -S --max-time 300 --cacert "$ROOT_EC" -H 'Origin: https://bank.example' -H "Host: localhost:${PORTS[0]}" \
    --data "@$RUN/request.body" "https://127.0.0.1:${PORTS[0]}/" >"$RUN/answer.json"
}

# The holder keeps the mutex until its standard input ends.
mkfifo "$RUN/holder.in" "$RUN/holder.out"
"$PROBE" named-lock ZQGPKI <"$RUN/holder.in" >"$RUN/holder.out" &
holder=$!
exec 7>"$RUN/holder.in" 8<"$RUN/holder.out"
owned=
read -r -t 120 owned <&8 || :
check "another process holds ZQGPKI" [ "$owned" = owned ]

# send_echoed FUNCTION SHAPE: send, with an echo of another page posted
# while the call runs; checks the echo's answer.
send_echoed() {
  send "$1" "$2" &
  local sender=$!
  local echo_body
  echo_body=$(post "https://127.0.0.1:${PORTS[0]}/" \
    "{\"FunctionName\":\"Echo\",\"PathID\":\"$GPKI\",\"minServerVersion\":\"1.0.0.0\"}" \
    -H 'Origin: https://other.example' -H "Host: localhost:${PORTS[0]}")
  check "$2 ($1): an echo of another page is answered meanwhile" [ "$(answer_value "$echo_body" result)" = 0 ]
  wait "$sender"
}
send_held() {
  send_echoed "$1" "$2"
  check "$2 ($1): 5080 while ZQGPKI is held" [ "$(last "$S")" = 5080 ]
}

for row in "GPKI_XMLCalcTemplateDigest quote-in-subset-comment 2000" \
           "GPKI_XMLSignTemplateDigest quote-in-subset-comment 2000" \
           "GPKI_XMLCalcTemplateDigest bracket-in-subset-comment 2000" \
           "GPKI_XMLCalcTemplateDigest defaults-after-comment 2000" \
           "GPKI_XMLCalcTemplateDigest nested-namespaces 2000" \
           "GPKI_XMLCalcTemplateDigest wide-elements 30000"; do
  set -- $row
  send_held "$1" "$2"
  check "$2 ($1): the component's part within $3 ms of CPU" component_cpu_within "$1" "$3"
done

# The internal subset's shapes, refused before the mutex.
for row in "id-declarations" "enumerated-values" "default-copies" "entity-in-attributes"; do
  send_held GPKI_XMLCalcTemplateDigest "$row"
  check "$row: the component's part within 2000 ms of CPU" component_cpu_within GPKI_XMLCalcTemplateDigest 2000
done

exec 7>&- 8<&-
wait "$holder"

# Once the mutex is free, a shape that the check lets through (no refusal
# of it logged) is parsed and ends by the parse's own bounds; the echo of
# the other page waits for the service's dispatch lock as long.
model_refusals() { cat "$RUN"/gpki*.log 2>/dev/null | grep -c "refused" || :; }
before=$(model_refusals)
send_echoed GPKI_XMLCalcTemplateDigest unbound-prefixes
check "unbound-prefixes: 5080" [ "$(last "$S")" = 5080 ]
check "unbound-prefixes: the check let it through" [ "$(model_refusals)" = "$before" ]
check "unbound-prefixes: the component's part within 2000 ms of CPU" \
  component_cpu_within GPKI_XMLCalcTemplateDigest 2000

# The shapes as files just under the body limit: the service's resident
# memory (its peak reset to the present where the kernel allows) grows by
# less than 256 MB, and the component's part takes at most 30 s of CPU in
# this sanitized build (libxml2's error reports that the parse's bounds
# end take the longest).
service_kb() { awk -v f="$1:" '$1 == f { print $2 }' "/proc/$LUM_PID/status"; }
mkdir -p "$HOME/Documents"
for row in "id-declarations" "enumerated-values" "default-copies" "entity-in-attributes" "unbound-prefixes"; do
  cp "$SHAPES/limit-$row.xml" "$HOME/Documents/"
  echo 5 >"/proc/$LUM_PID/clear_refs" 2>/dev/null || :
  rss=$(service_kb VmRSS)
  fn "$S" GPKI_XMLCalcTemplateFileDigest "\"bstrXMLFilePath\":\"$HOME/Documents/limit-$row.xml\",\"bstrSignId\":\"s1\"" >/dev/null
  grown=$((($(service_kb VmHWM) - rss) / 1024))
  check "limit-$row (16 MiB file): 5080" [ "$(last "$S")" = 5080 ]
  check "limit-$row: the component's part within 30000 ms of CPU" \
    component_cpu_within GPKI_XMLCalcTemplateFileDigest 30000
  check "limit-$row: the service's memory grew by $grown MB (less than 256)" [ "$grown" -lt 256 ]
  rm -f "$HOME/Documents/limit-$row.xml"
done
# An XML file in Documents far over the body limit (sparse, 512 MiB): its
# size is refused before it is read.
truncate -s $((512 << 20)) "$HOME/Documents/huge.xml"
fn "$S" GPKI_XMLCalcTemplateFileDigest "\"bstrXMLFilePath\":\"$HOME/Documents/huge.xml\",\"bstrSignId\":\"s1\"" >/dev/null
check "an XML file of 512 MiB: 5080" [ "$(last "$S")" = 5080 ]
check "... without reading it" component_cpu_within GPKI_XMLCalcTemplateFileDigest 2000
check "... logged as a size refusal" bash -c 'cat "$1"/gpki*.log | grep -q "page file of 536870912 bytes refused"' _ "$RUN"

send GPKI_XMLCalcTemplateDigest kept-doctype
check "a kept DOCTYPE with a declared default: digested once ZQGPKI is free" [ "$(last "$S")" = 0 ]
digest=$(python3 -c '
import base64, json, sys
print(base64.b64decode(base64.b64decode(json.load(open(sys.argv[1]))["result"])).decode())' "$RUN/answer.json" |
  sed -n 's/.*<ds:DigestValue>\([^<]*\)<.*/\1/p')
check "... its digest value is filled ($digest)" [ -n "$digest" ]
send GPKI_XMLCalcTemplateDigest unbound-prefixes-small
check "two elements of unbound prefixes: digested" [ "$(last "$S")" = 0 ]
finish
