#!/usr/bin/env bash
# The GPKI component registered with brix-regsvr and driven through the main
# program and the GPKI adapter: the version, the gate (gated methods answer
# 5908 until the server answers the component's challenge), single-use
# answers, and one gate per session. The answers are computed here with the
# openssl tool from the settings, as the bank's server would.
source "$BRIX_SOURCE_DIR/tests/integration/http/lib.sh"
# The crypto library loads the legacy provider, whose one-time leak is
# suppressed by a frame that only the slow unwinder sees.
LUM_ASAN_EXTRA=fast_unwind_on_malloc=0:malloc_context_size=8:print_suppressions=0

source "$BRIX_SOURCE_DIR/tests/integration/gpki/bank-server.sh"

"$BRIX_PROGRAM_DIR/brix-regsvr" "$BRIX_PROGRAM_DIR/BrixZQGPKICryptATLLMQ.so" >/dev/null ||
  { fail "register"; finish; }
start_lumacrest || finish
last() { fn "$1" get_lastError; }

body=$(call "{\"FunctionName\":\"Echo\",\"PathID\":\"$GPKI\",\"minServerVersion\":\"1.0.0.0\"}")
S1=$(answer_value "$body" SessionID)
check "echo: session opened" [ "$(answer_value "$body" result)" = 0 ]

# Ungated methods answer before the check.
check "GetVersion" [ "$(fn "$S1" GetVersion '"flag":"0"')" = 1.0.19.1022 ]
check "GetVersion: status 0" [ "$(last "$S1")" = 0 ]
fn "$S1" GPKI_ReadFile '"strFilepath":"/etc/hostname","flags":"0"' >/dev/null
check "GPKI_ReadFile: 5004 before the check" [ "$(last "$S1")" = 5004 ]

# Gated methods refuse: status 5908, a status result 5908, text results empty.
r=$(fn "$S1" CAPICertGetSerialNumber '"strCert":"MIIB","iFlags":"0"')
check "gated text method: no text ($r)" [ -z "$r" ]
check "gated text method: 5908" [ "$(last "$S1")" = 5908 ]
check "gated status method: 5908" [ "$(fn "$S1" GPKI_VerifyPIN '"bPIN":"123456","iFlags":"0"')" = 5908 ]
check "gated method with mutex: 5908" \
  [ "$(fn "$S1" GPKI_SignInit '"sOptPIN":"123456","lFlags":"0"')" = 5908 ]
check "sign init through the interface: 5908" \
  [ "$(fn "$S1" GPKI_SignDataInit '"sOptPIN":"123456","lFlags":"0"')" = 5908 ]
check "VerifyURL before the check: 5907" [ "$(fn "$S1" VerifyURL '"OutURL":"x","iFlags":"0"')" = 5907 ]
fn "$S1" CAPISetLanguage '"bLanguage":"english"' >/dev/null
check "CAPISetLanguage before the check keeps the status" [ "$(last "$S1")" = 5907 ]

# The answer before any challenge, and an empty one.
check "answer before a challenge: 5907" \
  [ "$(fn "$S1" VerifyServerResponse '"bResponse":"AAAAAAAAAAA="')" = 5907 ]
check "empty answer: 5005" [ "$(fn "$S1" VerifyServerResponse '"bResponse":""')" = 5005 ]

# A wrong answer consumes the challenge: its right answer no longer opens.
C=$(fn "$S1" GetServerAuth)
check "challenge: 12 base64 characters ($C)" bash -c '[[ $1 =~ ^[A-Za-z0-9+/]{11}=$ ]]' _ "$C"
A=$(server_answer "$C")
check "challenge decrypts with the server's key" [ -n "$A" ]
check "wrong answer: 5907" [ "$(fn "$S1" VerifyServerResponse "\"bResponse\":\"$C\"")" = 5907 ]
check "right answer after a wrong one: 5907" \
  [ "$(fn "$S1" VerifyServerResponse "\"bResponse\":\"$A\"")" = 5907 ]
check "still gated" [ "$(fn "$S1" GPKI_VerifyPIN '"bPIN":"123456","iFlags":"0"')" = 5908 ]

# A new challenge answered right opens the gate.
C=$(fn "$S1" GetServerAuth)
A=$(server_answer "$C")
check "right answer: 0" [ "$(fn "$S1" VerifyServerResponse "\"bResponse\":\"$A\"")" = 0 ]
check "VerifyURL after the check: 0" [ "$(fn "$S1" VerifyURL '"OutURL":"x","iFlags":"0"')" = 0 ]
check "a gated method passes the gate" \
  [ "$(fn "$S1" GPKI_VerifyPIN '"bPIN":"123456","iFlags":"0"')" != 5908 ]
check "the same answer again: 5907" \
  [ "$(fn "$S1" VerifyServerResponse "\"bResponse\":\"$A\"")" = 5907 ]
check "a wrong answer later does not close the gate" \
  [ "$(fn "$S1" VerifyURL '"OutURL":"x","iFlags":"0"')" = 0 ]
# After the check the page reads the status as the result too.
for row in 'klingon 5004' '<missing> 5005' 'jp 0' 'english 0'; do
  read -r name want <<<"$row"
  if [ "$name" = "<missing>" ]; then arg=''; else arg="\"bLanguage\":\"$name\""; fi
  check "CAPISetLanguage after the check: $name gives $want" [ "$(fn "$S1" CAPISetLanguage "$arg")" = "$want" ]
  check "CAPISetLanguage after the check: $name stores $want" [ "$(last "$S1")" = "$want" ]
done

# Certificate fields once the gate is open.
bash "$BRIX_SOURCE_DIR/tests/unit/gpki/make-gpki-cert.sh" "$RUN" org 2.16.886.1.100.3.2.2.3
bash "$BRIX_SOURCE_DIR/tests/unit/gpki/make-gpki-cert.sh" "$RUN" plain none
pem() { python3 -c 'import json,sys; print(json.dumps(open(sys.argv[1]).read()))' "$RUN/$1.pem"; }
check "GPKI_GetCertType: 118" [ "$(fn "$S1" GPKI_GetCertType "\"strCert\":$(pem org),\"iFlags\":\"0\"")" = 118 ]
check "GPKI_GetTailOfCitizenID" \
  [ "$(fn "$S1" GPKI_GetTailOfCitizenID "\"strCert\":$(pem org),\"iFlags\":\"0\"")" = 6789 ]
fn "$S1" GPKI_GetCertType "\"strCert\":$(pem plain),\"iFlags\":\"0\"" >/dev/null
check "GPKI_GetCertType without the type attribute: 5050" [ "$(last "$S1")" = 5050 ]

# XML digests through the service: the DigestValue xmlsec1 writes for the
# same template.
cat >"$RUN/template.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<Order><Amount>10</Amount><ds:Signature xmlns:ds="http://www.w3.org/2000/09/xmldsig#" Id="s1"><ds:SignedInfo>
<ds:CanonicalizationMethod Algorithm="http://www.w3.org/TR/2001/REC-xml-c14n-20010315"/>
<ds:SignatureMethod Algorithm="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"/>
<ds:Reference URI=""><ds:Transforms><ds:Transform Algorithm="http://www.w3.org/2000/09/xmldsig#enveloped-signature"/></ds:Transforms>
<ds:DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/><ds:DigestValue/></ds:Reference>
</ds:SignedInfo><ds:SignatureValue/></ds:Signature></Order>
XML
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$RUN/xml.key" 2>/dev/null
digest_of() { sed -n 's/.*<ds:DigestValue>\([^<]*\)<.*/\1/p'; }
want=$(xmlsec1 --sign --privkey-pem "$RUN/xml.key" "$RUN/template.xml" | digest_of)
tpl=$(python3 -c 'import json,sys; print(json.dumps(open(sys.argv[1]).read()))' "$RUN/template.xml")
got=$(fn "$S1" GPKI_XMLCalcTemplateDigest "\"bstrXML\":$tpl,\"bstrSignId\":\"s1\"" | base64 -d | digest_of)
check "GPKI_XMLCalcTemplateDigest: xmlsec1's digest ($got)" [ -n "$want" -a "$got" = "$want" ]
fn "$S1" SetXMLReferenceDirs '"bstrMultiRefDir":""' >/dev/null
check "SetXMLReferenceDirs without folders: 5005" [ "$(last "$S1")" = 5005 ]

# Another page's session has its own object and its own closed gate.
body=$(call "{\"FunctionName\":\"Echo\",\"PathID\":\"$GPKI\",\"minServerVersion\":\"1.0.0.0\"}")
S2=$(answer_value "$body" SessionID)
check "second session ($S2 != $S1)" [ "$S2" != "$S1" ]
check "second session: gated" [ "$(fn "$S2" GPKI_VerifyPIN '"bPIN":"123456","iFlags":"0"')" = 5908 ]
C2=$(fn "$S2" GetServerAuth)
C1=$(fn "$S1" GetServerAuth)
# (Both draws may give the same number, once in 32768 runs.)
[ "$C1" = "$C2" ] || check "second session: the first one's answer does not fit" \
  [ "$(fn "$S2" VerifyServerResponse "\"bResponse\":\"$(server_answer "$C1")\"")" = 5907 ]
C2=$(fn "$S2" GetServerAuth)
check "second session: its own answer opens" \
  [ "$(fn "$S2" VerifyServerResponse "\"bResponse\":\"$(server_answer "$C2")\"")" = 0 ]
finish
