#!/usr/bin/env bash
# The HTTP front over real TLS connections: preflights, the Host check, the
# origin from Origin or Referer, CORS and security headers, the answer's
# form, refused peers and bodies, and values smuggled as query arguments.
source "$(dirname "$0")/lib.sh"

start_lumacrest || finish
P=${PORTS[0]}
V4=https://127.0.0.1:$P/
V6=https://[::1]:$P/
LH=https://localhost:$P/
ECHO='{"FunctionName":"Echo","minServerVersion":"1.0.0.0"}'

# No answer at all: curl reports an empty reply (52) or a closed connection (56).
no_answer() {
  local rc
  curl -s --max-time 10 --cacert "$ROOT_EC" -g -o /dev/null "$@"
  rc=$?
  [ "$rc" -eq 52 ] || [ "$rc" -eq 56 ]
}

# --- Preflight table: extra curl arguments | expected (204 or closed) | ACAO
preflight_case() {
  local name=$1 expect=$2 acao=$3; shift 3
  if [ "$expect" = closed ]; then
    check "preflight $name: closed" no_answer -X OPTIONS "$@" "$V4"
    return
  fi
  curl -s --max-time 10 --cacert "$ROOT_EC" -D "$RUN/headers" -o /dev/null -X OPTIONS "$@" "$V4"
  check "preflight $name: 204" [ "$(status_code)" = 204 ]
  check "preflight $name: methods" [ "$(header_value Access-Control-Allow-Methods)" = POST ]
  check "preflight $name: private network" [ "$(header_value Access-Control-Allow-Private-Network)" = true ]
  check "preflight $name: max age" [ "$(header_value Access-Control-Max-Age)" = 30 ]
  check "preflight $name: allow origin '$acao'" [ "$(header_value Access-Control-Allow-Origin)" = "$acao" ]
}
M='Access-Control-Request-Method'
N='Access-Control-Request-Private-Network'
preflight_case both 204 "https://bank.example" -H "$M: POST" -H "$N: true" -H 'Origin: https://bank.example'
preflight_case plain-http 204 "http://localhost:8000" -H "$M: POST" -H "$N: true" -H 'Origin: http://localhost:8000'
preflight_case other-scheme 204 "" -H "$M: POST" -H "$N: true" -H 'Origin: chrome-extension://abc'
preflight_case no-private-network 204 "https://bank.example" -H "$M: POST" -H 'Origin: https://bank.example'
preflight_case foreign-host closed "" -H "$M: POST" -H 'Origin: https://bank.example' -H 'Host: bank.example'
preflight_case foreign-host-private-network closed "" -H "$M: POST" -H "$N: true" -H 'Host: evil.example:443'
preflight_case method-get closed "" -H "$M: GET" -H "$N: true"
preflight_case network-false closed "" -H "$M: POST" -H "$N: false"
curl -s --max-time 10 --cacert "$ROOT_EC" -D "$RUN/headers" -o /dev/null -X OPTIONS -H "$M: POST" \
  -H 'Access-Control-Request-Headers: x-brix-test' "$V4"
check "preflight: requested headers allowed" [ "$(header_value Access-Control-Allow-Headers)" = x-brix-test ]
check "preflight headers as query arguments: closed" \
  no_answer -X OPTIONS "${V4}?$M=POST&$N=true"
check "GET: closed" no_answer "$V4"
check "log: method error" wait_log "Request method error: GET" 5

# --- Host table: URL | Host header (empty: curl's own) | refused?
host_case() {
  local url=$1 host=$2 refused=$3 body result
  if [ -n "$host" ]; then
    body=$(post "$url" "$ECHO" -H 'Origin: https://bank.example' -H "Host: $host")
  else
    body=$(post "$url" "$ECHO" -H 'Origin: https://bank.example')
  fi
  result=$(answer_value "$body" result)
  check "host '$host' at $url: status 200" [ "$(status_code)" = 200 ]
  if [ "$refused" = yes ]; then
    check "host '$host' at $url: 61904" [ "$result" = 61904 ]
  else
    check "host '$host' at $url: passes ($result)" bash -c '[ "$1" != 61904 ] && [ "$1" != "<bad answer>" ]' _ "$result"
  fi
}
host_case "$V4" "" no
host_case "$LH" "" no
host_case "$V6" "" yes
host_case "$V6" "localhost:$P" no
host_case "$V4" "[::1]:$P" yes
host_case "$V4" "evil.example:$P" yes
host_case "$V4" "localhost" yes
host_case "$V4" "evil.example.localhost:$P" yes
host_case "${V4}?host=localhost:1" "evil.example:$P" yes
host_case "${V4}?Host=127.0.0.1:1" "evil.example:$P" yes

# --- Origin table: Origin | Referer | expected answer origin ("" = 61012)
origin_case() {
  local origin=$1 referer=$2 expect=$3 url=${4:-$V4} args=() body result
  [ "$origin" != - ] && args+=(-H "Origin: $origin")
  [ "$referer" != - ] && args+=(-H "Referer: $referer")
  body=$(post "$url" "$ECHO" "${args[@]}")
  result=$(answer_value "$body" result)
  if [ -z "$expect" ]; then
    check "origin '$origin' referer '$referer': 61012" [ "$result" = 61012 ]
    check "origin '$origin' referer '$referer': no allow origin" [ -z "$(header_value Access-Control-Allow-Origin)" ]
  else
    check "origin '$origin' referer '$referer': dispatched ($result)" [ "$result" != 61012 ]
    local acao=""
    [[ "$expect" == http* ]] && acao=$expect
    check "origin '$origin' referer '$referer': allow origin '$acao'" \
      [ "$(header_value Access-Control-Allow-Origin)" = "$acao" ]
  fi
}
origin_case "https://bank.example" - "https://bank.example"
origin_case - "https://bank.example/a/b" "https://bank.example"
origin_case null "https://bank.example:8443/a/b?x=1" "https://bank.example:8443"
origin_case - "http://localhost:8000/" "http://localhost:8000"
origin_case "chrome-extension://abc" - "chrome-extension://abc"
origin_case - - ""
origin_case null null ""
origin_case - "bank.example" ""
origin_case - - "" "${V4}?origin=https://evil.example&referer=https://evil.example/a"
check "log: origin from referer" wait_log "New Origin: https://bank.example" 5

# --- Answer form and headers.
body=$(post "$V4" "$ECHO" -H 'Origin: https://bank.example' -H 'Connection: keep-alive')
check "answer: flat JSON of base64 texts" python3 -c '
import base64, json, sys
doc = json.loads(sys.argv[1])
assert isinstance(doc, dict) and doc and "result" in doc
for v in doc.values():
    assert isinstance(v, str)
    base64.b64decode(v, validate=True)' "$body"
check "answer: X-XSS-Protection" [ "$(header_value X-XSS-Protection)" = "1; mode=block" ]
check "answer: Keep-Alive on keep-alive" [ "$(header_value Keep-Alive)" = "timeout=15, max=100" ]
post "$V4" "$ECHO" -H 'Origin: https://bank.example' -H 'Connection: close' >/dev/null
check "answer: no Keep-Alive otherwise" [ -z "$(header_value Keep-Alive)" ]

# Other form fields are ignored; the field may come in pieces.
body=$(curl -s --max-time 10 --cacert "$ROOT_EC" -D "$RUN/headers" -H 'Origin: https://bank.example' \
  --data "a=1&Parameter=$(param "$ECHO")&b=2" "$V4")
check "form: other fields ignored" [ "$(answer_value "$body" result)" != "<bad answer>" ]
big=$(printf '{"FunctionName":"Echo","minServerVersion":"1.0.0.0","pad":"%s"}' "$(head -c 20000 /dev/zero | tr '\0' x)")
body=$(post "$V4" "$big" -H 'Origin: https://bank.example')
check "form: a field larger than the buffer is joined" [ "$(answer_value "$body" result)" != "<bad answer>" ]

# Bodies the service cannot read are answered 400 with a text that says
# why, readable by the page (its origin allowed); the next request is whole.
# RAW_PLUS posts base64 with a '+' without URL-encoding it: the form reads a
# blank there.
RAW_PLUS="Parameter=$(printf '%s' '{"FunctionName":"Echo","minServerVersion":"1.0.0.0","x":"~~~"}' | base64 -w0)"
check "body: the raw base64 has a '+'" grep -qF '+' <<<"$RAW_PLUS"
while IFS='|' read -r name text args; do
  # shellcheck disable=SC2086
  body=$(eval curl -s --max-time 10 --cacert "$ROOT_EC" -D "$RUN/headers" -H "'Origin: https://bank.example'" $args '"$V4"')
  check "body $name: 400 ($(status_code))" [ "$(status_code)" = 400 ]
  check "body $name: says why" grep -qF "$text" <<<"$body"
  check "body $name: the page may read it" [ "$(header_value Access-Control-Allow-Origin)" = https://bank.example ]
  check "body $name: plain text" grep -qi '^text/plain' <<<"$(header_value Content-Type)"
done <<'TABLE'
not JSON|not the base64 text of a JSON object|--data "Parameter=$(param 'not json')"
no Parameter|not the base64 text of a JSON object|--data x=1
a raw '+'|URLSearchParams|--data "$RAW_PLUS"
plain JSON|not a form|-H 'Content-Type: application/json' --data "$ECHO"
no body|not a form|-X POST
TABLE
check "log: why a body was not read" wait_log "Request body not readable: " 5
body=$(post "$V4" "$ECHO" -H 'Origin: https://bank.example')
check "body: the next request is whole" [ "$(answer_value "$body" result)" != "<bad answer>" ]
check "body: the same base64 URL-encoded is served" \
  [ "$(answer_value "$(curl -s --max-time 10 --cacert "$ROOT_EC" -H 'Origin: https://bank.example' \
        --data-urlencode "$RAW_PLUS" "$V4")" result)" != "<bad answer>" ]

# Peers other than 127.0.0.1 on an IPv4 server are refused.
if ip -4 addr show lo 2>/dev/null | grep -q '127.0.0.1/8'; then
  curl -s --max-time 5 --cacert "$ROOT_EC" --interface 127.0.0.2 --data "Parameter=$(param "$ECHO")" \
    -o /dev/null -w '%{http_code}' "$V4" >"$RUN/peer" 2>/dev/null
  check "peer 127.0.0.2: no answer" [ "$(cat "$RUN/peer")" = 000 ]
  check "log: illegal peer" wait_log "Illegal connection ip: " 5
fi

# One separator line closes every POST, refused or answered (and one the start).
posts=$(log_count "Release Mode")
check "log: separator after every POST ($posts)" wait_log '] ===============' 5 $((posts + 1))
check "log: no more separators than POSTs" [ "$(log_count '] ===============')" -eq $((posts + 1)) ]
finish
