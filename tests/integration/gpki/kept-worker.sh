#!/usr/bin/env bash
# The content worker kept by a session, through the main program and the
# GPKI adapter with the gate open, told apart by the worker's pid in the
# component's log line of each call:
# - a session's calls run in one worker; another session's call never gets
#   it, and does not take it from the first session;
# - the worker is replaced after a call over the CPU limit (the call's CPU
#   line holds what the killed worker used) and after an error answer;
# - the workers end with the service.
source "$BRIX_SOURCE_DIR/tests/integration/http/lib.sh"
LUM_ASAN_EXTRA=fast_unwind_on_malloc=0:malloc_context_size=8:print_suppressions=0
source "$BRIX_SOURCE_DIR/tests/integration/gpki/bank-server.sh"
source "$BRIX_SOURCE_DIR/tests/integration/gpki/call-times.sh"

export BRIX_GPKI_WORKER_CPU_S=1
printf '[CBrixZQGPKICryptLMQ]\nLog File=%s/gpki.log\nLog Level=5\n' "$RUN" >"$BRIX_WINDOWS_DIR/ZQLog.ini"
open_gpki_session
A=$S
body=$(call "{\"FunctionName\":\"Echo\",\"PathID\":\"$GPKI\",\"minServerVersion\":\"1.0.0.0\"}")
B=$(answer_value "$body" SessionID)
challenge=$(fn "$B" GetServerAuth)
check "a second session's gate opened" \
  [ "$(fn "$B" VerifyServerResponse "\"bResponse\":\"$(server_answer "$challenge")\"")" = 0 ]
check "two sessions" [ -n "$A" ] && [ -n "$B" ] && [ "$A" != "$B" ]

DOCS=$RUN/docs
template_docs "$DOCS"

# send SESSION DOC: GPKI_XMLCalcTemplateDigest of the document's text; the
# session's last status is printed.
send() {
  calc_digest "$1" "$DOCS/$2.xml"
  last "$1"
}
# The pid and the kind ("fresh", "kept by the session") of the last call's
# worker, from the component's line.
last_worker() {
  cat "$RUN"/gpki*.log 2>/dev/null | tr -d '\r' |
    sed -n 's/.*XML template in content worker \([0-9]*\) (\(.*\))$/\1 \2/p' | tail -n 1
}
ended() {  # PID: gone, or a zombie
  local state
  [ -n "$1" ] || return 1
  state=$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null)
  [ -z "$state" ] || [ "$state" = Z ]
}

# Rows: session, document, expected status (!0: an error), whose worker ("new", or the
# name of an earlier row whose worker it must be), the row's name.
declare -A PID
while read -r session doc status whose name; do
  [ -n "$name" ] || continue
  sid=${!session}
  got=$(send "$sid" "$doc")
  read -r pid kind <<<"$(last_worker)"
  PID[$name]=$pid
  if [ "$status" = '!0' ]; then
    check "$name: answered $got (an error)" [ -n "$got" ] && [ "$got" != 0 ]
  else
    check "$name: answered $got (expected $status)" [ "$got" = "$status" ]
  fi
  if [ "$doc" = costly ]; then
    check "$name: the call's CPU line holds the killed worker's second" \
      component_cpu_at_least GPKI_XMLCalcTemplateDigest 1000
  fi
  if [ "$whose" = new ]; then
    seen=0
    for p in "${!PID[@]}"; do [ "$p" != "$name" ] && [ "${PID[$p]}" = "$pid" ] && seen=1; done
    check "$name: a worker no earlier call used ($pid, $kind)" [ "$seen" = 0 ]
  else
    check "$name: the worker of $whose (${PID[$whose]}; now $pid, $kind)" \
      [ -n "$pid" ] && [ "$pid" = "${PID[$whose]}" ] && [ "$kind" = "kept by the session" ]
  fi
done <<'ROWS'
A small        0    new      a1
A small        0    a1       a2
B small        0    new      b1
A small        0    a1       a3
B small        0    b1       b2
A costly       5080 a1       a-costly
A small        0    new      a4
A small        0    a4       a5
A missing-id   !0   a4       a-error
A small        0    new      a6
B small        0    b1       b3
ROWS

check "the costly call ended by the CPU limit, and said so" \
  bash -c 'cat "$1"/gpki*.log | grep -q "over the content worker'"'"'s CPU limit (1 s"' _ "$RUN"
check "the worker over the limit is gone" ended "${PID[a1]}"
check "the worker that answered an error is gone" ended "${PID[a4]}"

stop_lumacrest
for name in a6 b3; do
  for _ in $(seq 1 "$(scaled 200)"); do
    ended "${PID[$name]}" && break
    sleep 0.05
  done
  check "$name's worker ended with the service" ended "${PID[$name]}"
done
finish
