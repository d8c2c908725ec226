# The bank's side of the GPKI component's challenge, for scripts that source
# it after tests/integration/http/lib.sh: the component's challenge settings
# written into the run's Windows folder (challenge_settings FILE writes them
# for another component), and server_answer CHALLENGE, which computes the
# answer with the openssl tool from those settings.
GPKI=712ABD3EF76D4A82B64EA429DC13076C
ID1=0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0
ID2=TestServer01
SALT=0102030405060708
# Written as a literal infix by the server side.
JOIN='%s|join|%s'
INFIX='|join|'
# challenge_settings FILE: these settings appended to a component's ini.
challenge_settings() {
  cat >>"$1" <<INI
[ServerChallenge]
Identifier1=$ID1
Identifier2=$ID2
JoinFormat=$JOIN
SaltHex=$SALT
INI
}
: >"$BRIX_WINDOWS_DIR/BrixZQGPKICryptATLLMQ.ini"
challenge_settings "$BRIX_WINDOWS_DIR/BrixZQGPKICryptATLLMQ.ini"

# The bank's server: key and IV from the settings, the answer to C(n) is C(n+1).
# server_key ID1 INFIX ID2 SALTHEX sets the key and IV of other settings.
server_key() {
  local pw ki
  pw=$(printf '%s%s%s' "$1" "$2" "$3" | openssl dgst -sha1 -binary | base64 -w0)
  ki=$(openssl kdf -keylen 32 -kdfopt digest:SHA1 -kdfopt pass:"$pw" -kdfopt hexsalt:"$4" \
    -kdfopt iter:1 PBKDF2 | tr -d ':')
  KEY=${ki:0:48}
  IV=${ki:48:16}
}
server_key "$ID1" "$INFIX" "$ID2" "$SALT"
# builtin_gate_values: the component's settings and the server's key are
# the gate's built-in values, which any page can compute: no gate keeps a
# site (the default install).
builtin_gate_values() {
  printf '[ServerChallenge]\nIdentifier1=8CB6AB09-164B-D3ED-BAD5-DF7DE43B7569\nIdentifier2=BrixZQGPKILM\nJoinFormat=%%s::%%s\nSaltHex=5A5147504B49319E\n' \
    >"$BRIX_WINDOWS_DIR/BrixZQGPKICryptATLLMQ.ini"
  server_key 8CB6AB09-164B-D3ED-BAD5-DF7DE43B7569 :: BrixZQGPKILM 5A5147504B49319E
}
server_answer() {
  local n
  n=$(printf '%s' "$1" | base64 -d | openssl enc -d -des-ede3-cbc -K "$KEY" -iv "$IV") || return 1
  [[ $n =~ ^[0-9]+$ ]] && [ "$n" -le 32767 ] || return 1
  printf '%s' $((n + 1)) | openssl enc -des-ede3-cbc -K "$KEY" -iv "$IV" | base64 -w0
}

# The limit on wrong answers counts its waits on a clock of the test's:
# after gate_clock_stands_still (before the service starts) it stands at 0
# until gate_clock MS moves it, so no step races a wait of the limit however
# slow the machine.
GATE_CLOCK=$RUN/gate-clock
gate_clock() { echo "$1" >"$GATE_CLOCK"; }
gate_clock_stands_still() {
  gate_clock 0
  export BRIX_TEST_GATE_CLOCK=$GATE_CLOCK
}

# The service's session clock, the same way: after session_clock_stands_still
# (before the service starts) sessions age only as session_clock MS moves
# it, so that no step races a session's life however slow the machine.
SESSION_CLOCK=$RUN/session-clock
session_clock() { echo "$1" >"$SESSION_CLOCK"; }
session_clock_stands_still() {
  session_clock 0
  export BRIX_TEST_SESSION_CLOCK=$SESSION_CLOCK
}

# open_gpki_session: registers the component, starts the service and opens
# a session of https://bank.example whose gate is open, in S; last SESSION
# gives a session's last status.
last() { fn "$1" get_lastError; }
open_gpki_session() {
  "$BRIX_PROGRAM_DIR/brix-regsvr" "$BRIX_PROGRAM_DIR/BrixZQGPKICryptATLLMQ.so" >/dev/null ||
    { fail "register"; finish; }
  start_lumacrest || finish
  local body challenge
  body=$(call "{\"FunctionName\":\"Echo\",\"PathID\":\"$GPKI\",\"minServerVersion\":\"1.0.0.0\"}")
  S=$(answer_value "$body" SessionID)
  challenge=$(fn "$S" GetServerAuth)
  check "gate opened" [ "$(fn "$S" VerifyServerResponse "\"bResponse\":\"$(server_answer "$challenge")\"")" = 0 ]
}

# calc_digest SESSION FILE [ORIGIN [NAME]]: GPKI_XMLCalcTemplateDigest of
# the file's text (signature Id s1) as the bank's page (or a page of ORIGIN)
# posts it; the answer in $RUN/answer.json (with NAME, calls at once each
# with files of their own: $RUN/NAME.body and $RUN/NAME.json).
calc_digest() {
  local body=$RUN/${4:-request}.body answer=$RUN/${4:-answer}.json
  python3 - "$1" "$2" "$body" <<'PY'
import base64, json, sys, urllib.parse
session, path, out = sys.argv[1:]
req = {"FunctionName": "GPKI_XMLCalcTemplateDigest", "SessionId": session, "bstrSignId": "s1",
       "bstrXML": open(path, encoding="utf-8").read()}
p = base64.b64encode(json.dumps(req).encode()).decode()
open(out, "w").write("Parameter=" + urllib.parse.quote(p, safe=""))
PY
  curl -s -S --max-time 600 --cacert "$ROOT_EC" -H "Origin: ${3:-https://bank.example}" \
    -H "Host: localhost:${PORTS[0]}" --data "@$body" "https://127.0.0.1:${PORTS[0]}/" >"$answer"
}

# costlier_doc DIR: DIR/costly.xml (of template_docs) made costlier: its
# worker is ended by the CPU limit in any build, after the calls beside it
# were answered.
costlier_doc() {
  python3 - "$1" <<'PY'
import sys
d = sys.argv[1]
text = open(d + "/costly.xml").read()
open(d + "/costly.xml", "w").write(text.replace("<a/>" * 8000, "<a/>" * 16000))
PY
}
# in_workers: how many template calls the component has given a worker;
# wait_in_workers N: true once N have (within 30 s, scaled).
in_workers() { cat "$RUN"/gpki*.log 2>/dev/null | grep -c "XML template in content worker"; }
wait_in_workers() {
  local i
  for ((i = 0; i < $(scaled 30) * 20; i++)); do
    [ "$(in_workers)" -ge "$1" ] && return 0
    sleep 0.05
  done
  return 1
}

# template_docs DIR: XML templates with a signature s1 over the whole
# document: small.xml; costly.xml, an XPointer whose result libxml2 merges
# with n^3 compares (past 1 s of CPU in any build); missing-id.xml, a
# Reference to an Id the document lacks (the worker answers an error).
template_docs() {
  mkdir -p "$1"
  python3 - "$1" <<'PY'
import sys
d = sys.argv[1]
prolog = '<?xml version="1.0" encoding="UTF-8"?>\n'
def sig(uri):
    return ('<ds:Signature xmlns:ds="http://www.w3.org/2000/09/xmldsig#" Id="s1"><ds:SignedInfo>'
            '<ds:CanonicalizationMethod Algorithm="http://www.w3.org/TR/2001/REC-xml-c14n-20010315"/>'
            '<ds:SignatureMethod Algorithm="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"/>'
            '<ds:Reference URI="%s"><ds:DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/>'
            '<ds:DigestValue/></ds:Reference></ds:SignedInfo><ds:SignatureValue/></ds:Signature>' % uri)
def write(name, text):
    open("%s/%s.xml" % (d, name), "w").write(text)
write("small", prolog + '<Order no="1"><Amount>1000</Amount>' + sig("") + '</Order>\n')
write("costly", prolog + "<Order>" + "<a/>" * 8000 + sig("#xpointer(//a/following-sibling::a)") + "</Order>\n")
write("missing-id", prolog + '<Order no="1">' + sig("#nowhere") + '</Order>\n')
PY
}
