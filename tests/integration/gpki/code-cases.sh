#!/usr/bin/env bash
# The README's cases of 5001 and 9063 that no other test provokes, each
# through the running service (its codes table says which are worth trying
# again): a case is a way to bring it about, a call, and the code the call
# answers, with the component's log line that tells the case from the
# table's other cases of the same code.
# - every shared content worker's place held by other sites' costly
#   documents (their workers held, SIGSTOP, as soon as each is named, so no
#   CPU limit frees a place however slowly the test runs): a further site's
#   costly XML digest waits its place's bound (lowered to 1 s with
#   BRIX_GPKI_PLACE_WAIT_S) and is answered 5001;
# - the IPC folder writable by others: a method that takes the token's named
#   mutex answers 5001;
# - GPKI_SignDataUpdate after its sign session ended unused (the token's
#   clock moved past 60 s): 9063 whether this call or another page's call
#   ended it (the login is ended through the session that made it).
# The sites answer the gate's built-in values, as any page can: none is
# kept, so all share the same places.
source "$BRIX_SOURCE_DIR/tests/integration/http/lib.sh"
LUM_ASAN_EXTRA=fast_unwind_on_malloc=0:malloc_context_size=8:print_suppressions=0
source "$BRIX_SOURCE_DIR/tests/tools/softhsm/token-copy.sh"
source "$BRIX_SOURCE_DIR/tests/integration/gpki/bank-server.sh"
source "$BRIX_SOURCE_DIR/tests/integration/gpki/bank-signing.sh"
PIN=583920
PLACES=4  # kSharedWorkerPlaces
export BRIX_GPKI_PLACE_WAIT_S=1
TOKEN_CLOCK=$RUN/token-clock
echo 0 >"$TOKEN_CLOCK"
export BRIX_TEST_TOKEN_CLOCK=$TOKEN_CLOCK
builtin_gate_values

token_copy "$PIN"
start_gpki_service
DOCS=$RUN/docs
template_docs "$DOCS"
costlier_doc "$DOCS"
gpki_log_has() { cat "$RUN"/gpki*.log 2>/dev/null | grep -qF -- "$1"; }

# --- The cases: prepare, then the call as a page of its own site.
PIDS=()
HELD=()
BUSY=()
for ((i = 0; i < PLACES; i++)); do
  BUSY[i]=$(session_from "https://busy$i.example" $GPKI)
  check "busy site $i: gate opened" open_gate "https://busy$i.example" "${BUSY[i]}"
done
places_held() {
  local i pid
  for ((i = 0; i < PLACES; i++)); do
    calc_digest "${BUSY[i]}" "$DOCS/costly.xml" "https://busy$i.example" "busy$i" &
    PIDS+=($!)
  done
  wait_in_workers $PLACES || return 1
  for pid in $(cat "$RUN"/gpki*.log | sed -n 's/.*XML template in content worker \([0-9]*\) .*/\1/p'); do
    kill -STOP "$pid" && HELD+=("$pid")
  done
  [ "${#HELD[@]}" = $PLACES ]
}
places_freed() { kill -KILL "${HELD[@]}"; }
# A costly document: a small one is rated cheap and takes a cheap call's place,
# which costly calls never hold.
no_place_call() { calc_digest "$1" "$DOCS/costly.xml" "$2" no-place && fn_from "$2" "$1" get_lastError; }
ipc_open_to_others() { chmod 0777 "$BRIX_IPC_DIR"; }
ipc_undo() { chmod 0700 "$BRIX_IPC_DIR"; }
signdata_call() {
  fn_from "$2" "$1" GPKI_SignData "\"sOptPIN\":\"$PIN\",\"sData\":\"x\",\"signcodepage\":\"UTF-8\",\"iFlags\":\"0\"" >/dev/null
  fn_from "$2" "$1" get_lastError
}
# update_after_idle SESSION SITE [ENDER_SESSION ENDER_SITE]: the session's
# sign session left unused past 60 s (the token's clock moved), ended by its
# own next call or by another page's token call; then its next signature.
update_after_idle() {
  echo 0 >"$TOKEN_CLOCK"
  [ "$(fn_from "$2" "$1" GPKI_SignInit "\"sOptPIN\":\"$PIN\",\"lFlags\":\"0\"")" = 0 ] || return 1
  echo 60000 >"$TOKEN_CLOCK"
  [ -z "${3:-}" ] || fn_from "$4" "$3" GPKI_SignData '"sOptPIN":"000000","sData":"QUJD","signcodepage":"UTF-8","iFlags":"4096"' >/dev/null
  fn_from "$2" "$1" GPKI_SignDataUpdate '"sData":"x","signcodepage":"UTF-8","iFlags":"0","iHashFlag":"4"' >/dev/null
  fn_from "$2" "$1" get_lastError
  fn_from "$2" "$1" GPKI_SignFinal '"lFlags":"0"' >/dev/null
}
ENDER=$(session_from https://ender.example $GPKI)
check "ender: gate opened" open_gate https://ender.example "$ENDER"
ended_by_another() { update_after_idle "$1" "$2" "$ENDER" https://ender.example; }

n=0
while IFS='|' read -r what prepare call undo code line; do
  n=$((n + 1))
  site=https://case$n.example
  s=$(session_from "$site" $GPKI)
  check "$what: gate opened" open_gate "$site" "$s"
  [ "$prepare" = - ] || check "$what: prepared" "$prepare"
  check "$what: $code" [ "$("$call" "$s" "$site")" = "$code" ]
  [ -z "$line" ] || check "$what: the component's log says why" gpki_log_has "$line"
  [ "$undo" = - ] || "$undo"
done <<'TABLE'
every shared worker place held by other sites|places_held|no_place_call|places_freed|5001|no content worker's place came free within 1 s
the IPC folder writable by others|ipc_open_to_others|signdata_call|ipc_undo|5001|
GPKI_SignDataUpdate after its sign session ended unused, by this call|-|update_after_idle|-|9063|
GPKI_SignDataUpdate after another page's call ended its sign session|-|ended_by_another|-|9063|
TABLE
for p in "${PIDS[@]}"; do wait "$p"; done
A=$(session_from https://again.example $GPKI)
check "again: gate opened" open_gate https://again.example "$A"
check "the token's calls go on once the IPC folder is the user's alone: 0" \
  [ "$(signdata_call "$A" https://again.example)" = 0 ]
check "no log of the service or the component holds the PIN" bash -c "! grep -rq '$PIN' '$RUN/temp' '$RUN'/gpki*.log"
finish
