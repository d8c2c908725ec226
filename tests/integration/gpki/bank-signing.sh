# The bank page's side of the tests in which another page's choices must
# leave the bank's signing alone, for scripts that source it after
# bank-server.sh and start the service with a token copy (token_copy PIN):
# start_gpki_service starts it with the component and its log;
# bank_beside ORIGIN WHO opens the bank's session and another page's;
# open_gate ORIGIN SESSION opens a session's gate with the right answer;
# sign N makes the bank page (session $B of $BANK) sign DATA with its PIN,
# checks the answer and verifies the signature with openssl;
# xml_request ORIGIN SESSION DOC PIN FLAGS OUT posts GPKI_XMLSignTemplate
# of the file DOC (signature Id s1), its answer in the file OUT.
BANK=https://bank.example
EVIL=https://evil.example
DATA="pay 100 to account 12345"
# The component registered, its log (gpki.log in the run folder) at its
# most detailed, and the service started.
start_gpki_service() {
  "$BRIX_PROGRAM_DIR/brix-regsvr" "$BRIX_PROGRAM_DIR/BrixZQGPKICryptATLLMQ.so" >/dev/null ||
    { fail "register"; finish; }
  printf '[CBrixZQGPKICryptLMQ]\nLog File=%s/gpki.log\nLog Level=5\n' "$RUN" >"$BRIX_WINDOWS_DIR/ZQLog.ini"
  start_lumacrest || finish
}
# bank_beside ORIGIN WHO: B := the bank page's session and O := ORIGIN's,
# each with its gate opened (WHO names ORIGIN's page in the checks).
bank_beside() {
  B=$(session_from $BANK $GPKI)
  O=$(session_from "$1" $GPKI)
  check "two sessions" bash -c '[ -n "$1" ] && [ -n "$2" ]' _ "$B" "$O"
  check "bank page: gate opened" open_gate $BANK "$B"
  check "$2: gate opened" open_gate "$1" "$O"
}
open_gate() {
  local c
  c=$(fn_from "$1" "$2" GetServerAuth)
  [ "$(fn_from "$1" "$2" VerifyServerResponse "\"bResponse\":\"$(server_answer "$c")\"")" = 0 ]
}
sign() {
  local sig
  sig=$(fn_from $BANK "$B" GPKI_SignData "\"sOptPIN\":\"$PIN\",\"sData\":\"$DATA\",\"signcodepage\":\"UTF8\",\"iFlags\":\"1024\",\"iHashFlag\":\"4\"")
  check "bank page: signing $1 answered 0" [ "$(fn_from $BANK "$B" get_lastError)" = 0 ]
  printf '%s' "$sig" | base64 -d >"$RUN/sig$1.der" 2>/dev/null
  check "openssl cms -verify: signature $1 over the bank page's text" bash -c '
    openssl cms -verify -inform DER -in "$1" -CAfile "$2/cert1.pem" -purpose any -binary -out "$1.txt" 2>/dev/null &&
      [ "$(cat "$1.txt")" = "$3" ]' _ "$RUN/sig$1.der" "$FIXTURE" "$DATA"
}
xml_request() {
  python3 - "$2" "$3" "$4" "$5" "$RUN/$(basename "$6").body" <<'PY'
import base64, json, sys, urllib.parse
session, path, pin, flags, out = sys.argv[1:]
req = {"FunctionName": "GPKI_XMLSignTemplate", "SessionId": session, "bstrPIN": pin, "bstrSignId": "s1",
       "iFlags": flags, "bstrXML": open(path, encoding="utf-8").read()}
open(out, "w").write("Parameter=" + urllib.parse.quote(base64.b64encode(json.dumps(req).encode()).decode(), safe=""))
PY
  curl -s -S --max-time "$(scaled 120)" --cacert "$ROOT_EC" -H "Origin: $1" -H "Host: localhost:${PORTS[0]}" \
    --data "@$RUN/$(basename "$6").body" "https://127.0.0.1:${PORTS[0]}/" >"$6"
}
