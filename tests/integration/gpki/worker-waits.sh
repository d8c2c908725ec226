#!/usr/bin/env bash
# Calls that wait for a content worker's place hold nothing that the calls
# at work need, through the running service with real content workers:
# - as many sites as there are shared places plus one (5) send a costly XML
#   template at once, and a site sends two from two sessions (a bank's
#   second tab), so that calls wait for a place while others are at work
#   (the sites answer the gate's built-in values, as any page can: none is
#   kept, so all share the same places);
# - while they run, another site's token call (its certificates), a sign
#   of the bank's with its PIN and a new session's GetVersion are answered;
# - every one of the costly calls ends (with the CPU limit's refusal), none
#   is left waiting.
source "$BRIX_SOURCE_DIR/tests/integration/http/lib.sh"
LUM_ASAN_EXTRA=fast_unwind_on_malloc=0:malloc_context_size=8:print_suppressions=0
source "$BRIX_SOURCE_DIR/tests/tools/softhsm/token-copy.sh"
source "$BRIX_SOURCE_DIR/tests/integration/gpki/bank-server.sh"
source "$BRIX_SOURCE_DIR/tests/integration/gpki/bank-signing.sh"
PIN=583920
# The costly templates' workers end after this much CPU each.
export BRIX_GPKI_WORKER_CPU_S=10
SITES=5  # kSharedWorkerPlaces + 1
builtin_gate_values

token_copy "$PIN"
start_gpki_service

DOCS=$RUN/docs
template_docs "$DOCS"
# A costlier shape of the same XPointer: its worker is ended by the CPU
# limit in any build, after the calls beside it were answered.
costlier_doc "$DOCS"
# bodies NAME:SESSION...: the costly template's digest request of each
# session, written before any is sent (in $RUN/costly-NAME.body).
bodies() {
  python3 - "$DOCS/costly.xml" "$RUN" "$@" <<'PY'
import base64, json, sys, urllib.parse
path, run = sys.argv[1:3]
xml = open(path, encoding="utf-8").read()
for item in sys.argv[3:]:
    name, session = item.split(":", 1)
    req = {"FunctionName": "GPKI_XMLCalcTemplateDigest", "SessionId": session, "bstrSignId": "s1", "bstrXML": xml}
    p = base64.b64encode(json.dumps(req).encode()).decode()
    open("%s/costly-%s.body" % (run, name), "w").write("Parameter=" + urllib.parse.quote(p, safe=""))
PY
}
# costly ORIGIN NAME: that request posted in the background, its answer in
# $RUN/costly-NAME.json (a limit far beyond the calls' own bounds: a call
# left waiting shows as an empty answer).
PIDS=()
costly() {
  curl -s -S --max-time "$(scaled 300)" --cacert "$ROOT_EC" -H "Origin: $1" -H "Host: localhost:${PORTS[0]}" \
    --data "@$RUN/costly-$2.body" "https://127.0.0.1:${PORTS[0]}/" >"$RUN/costly-$2.json" &
  PIDS+=($!)
}
last_of() { fn_from "$1" "$2" get_lastError; }

# The sites at work, one session each, and a site with two sessions.
declare -a ORIGINS SESSIONS
for ((i = 0; i < SITES; i++)); do
  ORIGINS[i]=https://site$i.example
  SESSIONS[i]=$(session_from "${ORIGINS[i]}" $GPKI)
  check "site $i: gate opened" open_gate "${ORIGINS[i]}" "${SESSIONS[i]}"
done
TABS=https://tabs.example
T1=$(session_from $TABS $GPKI)
T2=$(session_from $TABS $GPKI)
check "a site's first tab: gate opened" open_gate $TABS "$T1"
check "its second tab: gate opened" open_gate $TABS "$T2"
B=$(session_from $BANK $GPKI)
check "bank page: gate opened" open_gate $BANK "$B"

# Four sites fill the shared places; the fifth and the tabs wait.
names=()
for ((i = 0; i < SITES; i++)); do names+=("site$i:${SESSIONS[i]}"); done
bodies "${names[@]}" "tab1:$T1" "tab2:$T2"
for ((i = 0; i < SITES - 1; i++)); do costly "${ORIGINS[i]}" "site$i"; done
check "the shared places are at work" wait_in_workers $((SITES - 1))
costly "${ORIGINS[SITES - 1]}" "site$((SITES - 1))"
costly $TABS tab1
costly $TABS tab2

# Meanwhile another site's calls are answered.
check "meanwhile: the bank page's certificates" grep -q "BEGIN CERTIFICATE" \
  <<<"$(fn_from $BANK "$B" GPKI_EnumCertsToString '"iFlags":"0"')"
sign 1
N=$(session_from $BANK $GPKI)
check "meanwhile: a new session's GetVersion" [ -n "$(fn_from $BANK "$N" GetVersion '"flag":"0"')" ]
# The component's own record: the bank's signature was made before the
# last of the costly calls ended (each ends only by its CPU limit).
ended_before_sign() {
  cat "$RUN"/gpki*.log | tr -d '\r' |
    awk '/over the content worker.s CPU limit/ { n++ } /ZQGPKI_Sign -----End----- 0/ { print n + 0; exit }'
}
before=$(ended_before_sign)
check "... while costly calls were at work or waiting ($before of $((SITES + 2)) had ended)" \
  bash -c '[ -n "$1" ] && [ "$1" -lt "$2" ]' _ "$before" $((SITES + 2))

# Every costly call ends, over its CPU limit.
for p in "${PIDS[@]}"; do wait "$p"; done
for name in $(seq -f 'site%g' 0 $((SITES - 1))) tab1 tab2; do
  check "$name: its call was answered" grep -q result "$RUN/costly-$name.json"
done
for ((i = 0; i < SITES; i++)); do
  check "site $i: the costly call ended by the CPU limit (5080)" [ "$(last_of "${ORIGINS[i]}" "${SESSIONS[i]}")" = 5080 ]
done
check "tab 1: ended by the CPU limit (5080)" [ "$(last_of $TABS "$T1")" = 5080 ]
check "tab 2: ended by the CPU limit (5080)" [ "$(last_of $TABS "$T2")" = 5080 ]
check "no call gave up its wait for a place" \
  bash -c '! cat "$1"/gpki*.log | grep -q "no content worker'"'"'s place"' _ "$RUN"
check "no log of the service or the component holds the PIN" bash -c "! grep -rq '$PIN' '$RUN/temp' '$RUN'/gpki*.log"
finish
