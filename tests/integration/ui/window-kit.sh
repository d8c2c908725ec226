#!/usr/bin/env bash
# The shell kit for windows (tests/tools/windows.sh) against real windows
# that come and go: PIN pads of brix-ui-demo on a private X server. A
# window that closed reads as gone (status 1) and the script goes on; a
# wait skips the windows that were there before; a window that stays is
# named.
set -u
demo=$1
run=${BRIX_TEST_RUN_DIR:?}
source "${BRIX_SOURCE_DIR:?}/tests/tools/windows.sh"
# The pads live until the test stops them, however slowly it runs.
dialog_clock_stands_still
TITLE='^Please input password$'
fail=0
pids=()
WIN_WIDTH=0 WIN_HEIGHT=0
stop_pads() { local p; for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; }
trap stop_pads EXIT
check() {
  local name=$1; shift
  if "$@"; then echo "ok: $name"; else echo "FAIL: $name"; fail=1; fi
}
# pad OUT: a PIN pad in the background (its pid last in pids), its answer in OUT.
# The pads speak English whatever the locale the suite runs in (the titles
# below are English).
pad() { LC_ALL=C.UTF-8 "$demo" pin 0 1 >"$1" 2>"$1.err" & pids+=($!); }

check "nothing shown: an empty list" [ -z "$(window_list --name "$TITLE")" ]
WINDOW_POLLS=5 window_wait NONE --name "$TITLE"
check "nothing shown: a wait says so and names no window" [ "$?:$NONE" = 1: ]

pad "$run/first"
first_pid=${pids[-1]}
check "the first pad shows" window_wait FIRST --name "$TITLE"
check "... where it is" window_geometry "$FIRST"
check "... a size of its own" [ "$((WIN_WIDTH > 0 && WIN_HEIGHT > 0))" = 1 ]
WINDOW_POLLS=5 window_wait NEWER --not "$FIRST" --name "$TITLE"
check "a window there before is not a new one" [ "$?:$NEWER" = 1: ]

pad "$run/second"
second_pid=${pids[-1]}
check "the second pad shows, told from the first" window_wait SECOND --not "$FIRST" --name "$TITLE"
check "... it is another window" [ "$SECOND" != "$FIRST" ]
WINDOW_POLLS=5 window_wait_gone --name "$TITLE" 2>"$run/left"
check "two windows stay: the wait for none fails" [ $? = 1 ]
check "... naming each by id and title" grep -q "^window left on the screen: $FIRST 'Please input password'" "$run/left"
check "... the second too" grep -q "^window left on the screen: $SECOND 'Please input password'" "$run/left"

# The first one goes away under the test's feet.
kill -KILL "$first_pid"
wait "$first_pid" 2>/dev/null
check "the killed pad's window goes" window_wait_gone --pid "$first_pid"
WIN_X=keep
window_geometry "$FIRST"
check "a gone window reads as gone" [ $? = 1 ]
check "... leaving the last reading as it was" [ "$WIN_X" = keep ]
window_press "$FIRST" Escape
check "a key for a gone window is refused" [ $? = 1 ]
check "the other window is still listed" [ "$(window_list --name "$TITLE")" = "$SECOND" ]

check "Escape in the second pad" window_press "$SECOND" Escape
wait "$second_pid"
check "... cancels it" grep -qx 'rc=5070' "$run/second"
check "no pad left" window_wait_gone --name "$TITLE"
exit "$fail"
