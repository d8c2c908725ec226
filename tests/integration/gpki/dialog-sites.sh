#!/usr/bin/env bash
# A person can tell which site asks, through the running service with the
# GTK dialogs on a private X server: three other sites and the bank each ask
# for a PIN pad (GPKI_SignData without a PIN), the first of them twice from
# a second session. Every window's title names its site; the first site's
# second pad answers 5001 at once and is never shown; the pads come one at a
# time in the order asked; a person who cancels every window not naming the
# bank reaches the bank's, types the PIN there, and the bank's signature is
# answered 0 and verifies. The others' pads answer 5070 (cancelled).
#
# The pads' life is the longest there is (BRIX_TEST_DIALOG_LIFE_MS), so no
# pad ends by its own clock while the test goes on. DIALOG_SITES_REPORT, when
# set, is a file the seconds from the bank's request to its pad go to.
source "$BRIX_SOURCE_DIR/tests/integration/http/lib.sh"
# The crypto library loads the legacy provider, whose one-time leak is
# suppressed by a frame that only the slow unwinder sees.
LUM_ASAN_EXTRA=fast_unwind_on_malloc=0:malloc_context_size=8:print_suppressions=0
source "$BRIX_SOURCE_DIR/tests/tools/softhsm/token-copy.sh"
source "$BRIX_SOURCE_DIR/tests/integration/gpki/bank-server.sh"
source "$BRIX_SOURCE_DIR/tests/integration/gpki/bank-signing.sh"
source "$BRIX_SOURCE_DIR/tests/tools/windows.sh"
PIN=583920
export BRIX_TEST_DIALOG_LIFE_MS=300000
SITES=(https://one.example https://two.example https://three.example)
declare -A PENDING=()

# title_of SITE: the end of the title of a window the site asks for.
title_of() { local host=${1#*://}; printf ' - %s (%s)' "$host" "$1"; }
# pattern_of SITE: that end as xdotool's --name pattern.
pattern_of() { printf '%s$' "$(title_of "$1" | sed 's/[.()]/\\&/g')"; }
# ask NAME ORIGIN SESSION: the page asks to sign without a PIN, in the
# background; the answer goes to $RUN/NAME.answer.
ask() {
  post "https://127.0.0.1:${PORTS[0]}/" "{\"FunctionName\":\"GPKI_SignData\",\"SessionId\":\"$3\",\
\"sOptPIN\":\"\",\"sData\":\"$DATA\",\"signcodepage\":\"UTF8\",\"iFlags\":\"1024\",\"iHashFlag\":\"4\"}" \
    -H "Origin: $2" -H "Host: localhost:${PORTS[0]}" --max-time 900 >"$RUN/$1.answer" 2>/dev/null &
  PENDING[$1]=$!
}
# gpki_count TEXT: lines of the component's log holding TEXT.
gpki_count() { cat "$RUN"/gpki*.log 2>/dev/null | grep -cF -- "$1"; }
# wait_until COMMAND...: true once the command succeeds, within 30 seconds
# (scaled when the wait begins).
wait_until() {
  local end=$((SECONDS + $(scaled 30)))
  while ((SECONDS < end)); do
    "$@" && return 0
    sleep 0.05
  done
  return 1
}
# waiting N: N pads wait for their turn (the component's own record).
waiting() { [ "$(gpki_count "waits for its turn")" -ge "$1" ]; }
wait_waiting() { wait_until waiting "$1"; }
# answered NAME: the background request NAME ended.
answered() { ! kill -0 "${PENDING[$1]}" 2>/dev/null; }
wait_answered() { wait_until answered "$1"; }
cleanup() {
  local p
  for p in "${PENDING[@]}"; do kill "$p" 2>/dev/null; done
  finish
}

token_copy "$PIN"
export BRIX_UI=gtk
start_gpki_service

B=$(session_from $BANK $GPKI)
check "bank page: gate opened" open_gate $BANK "$B"
declare -a S
for i in 0 1 2; do
  S[i]=$(session_from "${SITES[i]}" $GPKI)
  check "${SITES[i]}: gate opened" open_gate "${SITES[i]}" "${S[i]}"
done
AGAIN=$(session_from "${SITES[0]}" $GPKI)
check "${SITES[0]}, a second session: gate opened" open_gate "${SITES[0]}" "$AGAIN"

# The first site's pad is shown; two other sites' wait their turn.
ask one "${SITES[0]}" "${S[0]}"
window_wait FIRST --name "$(pattern_of "${SITES[0]}")" || fail "no window titled after ${SITES[0]}"
ask two "${SITES[1]}" "${S[1]}"
check "the second site's pad waits" wait_waiting 1
ask three "${SITES[2]}" "${S[2]}"
check "the third site's pad waits" wait_waiting 2
# The first site again: answered at once, nothing shown.
ask again "${SITES[0]}" "$AGAIN"
check "the first site's second pad is answered at once" wait_answered again
check "... 5001" [ "$(fn_from "${SITES[0]}" "$AGAIN" get_lastError)" = 5001 ]
check "... and never shown" [ "$(window_list --name "$(pattern_of "${SITES[0]}")" | wc -l)" -le 1 ]
ASKED=$(date +%s.%N)
ask bank $BANK "$B"
check "the bank's pad waits" wait_waiting 3

# The person: each window of the service as it shows, by its title.
SEEN=''
ORDER=()
for round in 1 2 3 4; do
  window_wait WIN --not "$SEEN" --pid "$LUM_PID" || { fail "round $round: no window shown"; break; }
  SEEN="$SEEN $WIN"
  TITLE=$(xdotool getwindowname "$WIN" 2>/dev/null) || TITLE=''
  site=''
  for s in "${SITES[@]}" $BANK; do
    [[ $TITLE == *"$(title_of "$s")" ]] && site=$s
  done
  [ -n "$site" ] || fail "round $round: the window '$TITLE' names no site that asked"
  ORDER+=("$site")
  if [ "$site" = $BANK ]; then
    REACHED=$(date +%s.%N)
    window_geometry "$WIN" &&
      xdotool mousemove $((WIN_X + WIN_WIDTH / 2)) $((WIN_Y + 8)) 2>/dev/null &&
      xdotool type --delay 1 "$PIN" 2>/dev/null && xdotool key Return 2>/dev/null ||
      fail "the PIN typed into the bank's pad"
  else
    window_press "$WIN" Escape || fail "round $round: the window closed before it was cancelled"
  fi
done
check "shown in the order asked, one per site" [ "${ORDER[*]}" = "${SITES[*]} $BANK" ]
check "the bank's call answered" wait_answered bank
printf '%s' "$(answer_value "$(cat "$RUN/bank.answer")" result)" | base64 -d >"$RUN/sig.der" 2>/dev/null
check "the bank's signature verifies over its text" bash -c '
  openssl cms -verify -inform DER -in "$1" -CAfile "$2/cert1.pem" -purpose any -binary -out "$1.txt" 2>/dev/null &&
    [ "$(cat "$1.txt")" = "$3" ]' _ "$RUN/sig.der" "$FIXTURE" "$DATA"
check "... answered 0" [ "$(fn_from $BANK "$B" get_lastError)" = 0 ]
for i in 0 1 2; do
  name=$([ $i = 0 ] && echo one || ([ $i = 1 ] && echo two || echo three))
  wait_answered "$name"
  check "${SITES[i]}: cancelled, 5070" [ "$(fn_from "${SITES[i]}" "${S[i]}" get_lastError)" = 5070 ]
done
check "no window left" window_wait_gone --pid "$LUM_PID"
if [ -n "${REACHED:-}" ]; then
  say "the bank's pad shown $(python3 -c "print(round($REACHED - $ASKED, 1))") s after it asked"
  [ -n "${DIALOG_SITES_REPORT:-}" ] && python3 -c "print(round($REACHED - $ASKED, 1))" >"$DIALOG_SITES_REPORT"
fi
check "no log of the service or the component holds the PIN" bash -c "! grep -rq '$PIN' '$RUN/temp' '$RUN'/gpki*.log"
cleanup
