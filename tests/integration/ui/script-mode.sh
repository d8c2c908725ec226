#!/usr/bin/env bash
# A real program driven by a script file (BRIX_UI=script:<file>): each line
# answers one dialog; a script that runs out fails the dialog at once.
set -u
demo=$1
run=${BRIX_TEST_RUN_DIR:?}
script="$run/dialogs.script"
fail=0
# The README's example script, as it gives it: a pad, a password box, a
# cancelled pad and the file chooser.
sed -n '/^- A script file (`BRIX_UI=script:<file>`)/,/^  Templates:/p' "${BRIX_SOURCE_DIR:?}/README.md" |
  sed -n 's/^      //p' >"$script"
if [ "$(grep -c . "$script")" -ne 4 ] || ! grep -q '^28000 pad=135790 click=1 ' "$script"; then
  echo "the README's example script was not found" >&2
  fail=1
fi
check() {
  local want=$1; shift
  local got
  got=$(BRIX_UI="script:$script" "$demo" "$@" | tr '\n' ' ')
  if [ "$got" != "$want" ]; then
    echo "brix-ui-demo $*: got '$got', want '$want'" >&2
    fail=1
  fi
}
# One process per request, so each reads the file from its first line.
check "rc=0 pin=135790 " pin 0 1
printf '28001 type=pa55word click=1\n' >"$script"
check "rc=0 pin=pa55word " pin 0 2
printf '28000 close\n' >"$script"
check "rc=5070 " pin 0 1
# Nothing left to answer the dialog: it is not created, and nothing waits.
printf '# empty\n' >"$script"
check "rc=5001 " pin 0 1
# A line that leaves its dialog open.
printf '28000 pad=12\n' >"$script"
check "rc=5001 " pin 0 1
# A malformed line anywhere, or a file that cannot be read: nothing queued.
printf '28000 pad=135790 click=1\n28001 bogus=1\n' >"$script"
check "rc=5001 " pin 0 1
rm -f "$script"
check "rc=5001 " pin 0 1
exit "$fail"
