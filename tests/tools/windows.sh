# shellcheck shell=bash
# Sourced by shell tests that drive a display with xdotool. Windows come
# and go: a window is found by a property waited for (its title, its
# process, not having been there before), read again before each use, and a
# window that closed is an answer (status 1), never an unbound variable or
# the end of the script. Every xdotool call here may meet a window that
# closes under it; its failure is checked, its answer is never eval'ed.
# The waits poll 20 times a second, bounded by WINDOW_BOUND seconds (30)
# times tests/tools/load-factor (never below BRIX_TEST_TIME_FACTOR), or by
# WINDOW_POLLS polls where a test sets it (to see that nothing shows).
# shellcheck source=load-factor
source "$(dirname "${BASH_SOURCE[0]}")/load-factor"
: "${WINDOW_BOUND:=30}"

# The countdowns and lives of the windows a person answers run on a clock of
# the test's (BRIX_TEST_DIALOG_CLOCK): after dialog_clock_stands_still
# (before the program that shows them starts) they stand still until
# dialog_clock MS moves the clock, so no step races them however slowly the
# machine runs.
DIALOG_CLOCK=${BRIX_TEST_RUN_DIR:-.}/dialog-clock
dialog_clock() { printf '%s\n' "$1" >"$DIALOG_CLOCK.new" && mv -f "$DIALOG_CLOCK.new" "$DIALOG_CLOCK"; }
dialog_clock_stands_still() {
  dialog_clock 0
  export BRIX_TEST_DIALOG_CLOCK=$DIALOG_CLOCK
}
# wait_call PID: waits for a call posted in the background. Once the test
# has failed (FAILS, tests/integration/http/lib.sh), the dialog clock runs
# out first: every countdown and life ends at its next second, so a window
# that a failed step left ends and the call behind it answers.
wait_call() {
  [ "${FAILS:-0}" = 0 ] || dialog_clock 1000000000000
  wait "$1"
}

# window_polls: how many polls a wait may take now.
window_polls() {
  if [[ ${WINDOW_POLLS:-} =~ ^[1-9][0-9]{0,5}$ ]]; then
    echo "$WINDOW_POLLS"
    return
  fi
  load_factor "${BRIX_TEST_TIME_FACTOR:-1}"
  echo $((WINDOW_BOUND * LOAD_FACTOR * 20))
}

# window_list SEARCH...: the mapped windows `xdotool search` finds with
# these options now, one id a line; nothing when none is mapped or a window
# closed while the tree was walked.
window_list() {
  xdotool search --onlyvisible "$@" 2>/dev/null || true
}

# window_geometry WIN: WIN_X, WIN_Y, WIN_WIDTH and WIN_HEIGHT := where WIN
# is now. Status 1, the four left as they were, when it is gone.
window_geometry() {
  local out line x='' y='' w='' h=''
  out=$(xdotool getwindowgeometry --shell "$1" 2>/dev/null) || return 1
  while IFS= read -r line; do
    case $line in
      X=*) x=${line#X=} ;;
      Y=*) y=${line#Y=} ;;
      WIDTH=*) w=${line#WIDTH=} ;;
      HEIGHT=*) h=${line#HEIGHT=} ;;
    esac
  done <<<"$out"
  [[ $x =~ ^-?[0-9]+$ && $y =~ ^-?[0-9]+$ && $w =~ ^[0-9]+$ && $h =~ ^[0-9]+$ ]] || return 1
  WIN_X=$x WIN_Y=$y WIN_WIDTH=$w WIN_HEIGHT=$h
}

# window_describe WIN: "ID 'TITLE' (pid PID)" as far as the window is still
# there to say it.
window_describe() {
  local name pid
  name=$(xdotool getwindowname "$1" 2>/dev/null) || name='(gone)'
  pid=$(xdotool getwindowpid "$1" 2>/dev/null) || pid='?'
  printf "%s '%s' (pid %s)\n" "$1" "$name" "$pid"
}

# window_wait VAR [--not "IDS"] SEARCH...: waits until a window `xdotool
# search` finds with these options is mapped and still there when read
# again, skipping the ids in IDS (windows that were there before, as
# window_list gave them); VAR := the newest such window. Status 1, VAR
# empty, when none shows.
window_wait() {
  local var=$1 skip='' i id found
  shift
  if [ "${1:-}" = --not ]; then
    skip=" ${2//$'\n'/ } "
    shift 2
  fi
  printf -v "$var" '%s' ''
  local polls
  polls=$(window_polls)
  for ((i = 0; i < polls; i++)); do
    found=''
    for id in $(window_list "$@"); do
      [[ $skip == *" $id "* ]] || found=$id
    done
    if [ -n "$found" ] && window_geometry "$found"; then
      printf -v "$var" '%s' "$found"
      return 0
    fi
    sleep 0.05
  done
  return 1
}

# window_wait_gone SEARCH...: waits until no window these options find is
# mapped. Status 1 when some stayed, each named on stderr.
window_wait_gone() {
  local i left='' id polls
  polls=$(window_polls)
  for ((i = 0; i < polls; i++)); do
    left=$(window_list "$@")
    [ -z "$left" ] && return 0
    sleep 0.05
  done
  for id in $left; do
    printf 'window left on the screen: %s\n' "$(window_describe "$id")" >&2
  done
  return 1
}

# window_press WIN KEY...: moves the pointer to the middle of WIN where it
# is now (without a window manager the keyboard follows the pointer) and
# presses the keys. Status 1 when the window is gone.
window_press() {
  local win=$1
  shift
  window_geometry "$win" || return 1
  xdotool mousemove $((WIN_X + WIN_WIDTH / 2)) $((WIN_Y + WIN_HEIGHT / 2)) 2>/dev/null || return 1
  xdotool key "$@" 2>/dev/null
}
