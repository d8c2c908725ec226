#!/usr/bin/env bash
# Each program answers --help and -h on standard output with exit 0 and
# starts nothing; an option or command it doesn't know is refused with a
# line naming it and the usage on standard error, exit 2; a worker command
# that fails says why on standard error and exits non-zero.
source "$BRIX_SOURCE_DIR/tests/integration/http/lib.sh"
BIN=$BRIX_PROGRAM_DIR

# run NAME PROGRAM ARGS...: runs it to its end (30 s at most); its standard
# output and error in $RUN/out and $RUN/err, its exit code in RC.
run() {
  local name=$1; shift
  env "${ENVS[@]}" timeout 30 "$@" >"$RUN/out" 2>"$RUN/err" </dev/null
  RC=$?
  [ "$RC" -ne 124 ] || fail "$name: still running after 30 s"
}
ENVS=()

# --- Help: program, argument, the usage's first line.
while read -r prog arg head; do
  run "$prog $arg" "$BIN/$prog" "$arg"
  check "$prog $arg: exit 0 ($RC)" [ "$RC" -eq 0 ]
  check "$prog $arg: the usage on standard output" [ "$(head -1 "$RUN/out")" = "$head" ]
  check "$prog $arg: nothing on standard error" [ ! -s "$RUN/err" ]
done <<'TABLE'
BrixLumacrest --help Usage: BrixLumacrest [ATTEMPT]
BrixLumacrest -h Usage: BrixLumacrest [ATTEMPT]
BrixLumacrestMonitor --help Usage: BrixLumacrestMonitor
BrixLumacrestMonitor -h Usage: BrixLumacrestMonitor
BrixLumacrestWorker --help Usage: BrixLumacrestWorker COMMAND
BrixLumacrestWorker -h Usage: BrixLumacrestWorker COMMAND
TABLE
check "help: the service made no data folder" [ ! -e "$BRIX_COMMON_APPDATA/BrixLumacrest" ]
check "help: no monitor settings, no lock taken" [ -z "$(ls -A "$BRIX_IPC_DIR")" ]

# --- Refused: program, then its arguments ('-' for none).
while read -r prog args; do
  [ "$args" = - ] && args=
  # shellcheck disable=SC2086
  run "$prog $args" "$BIN/$prog" $args
  check "$prog '$args': exit 2 ($RC)" [ "$RC" -eq 2 ]
  check "$prog '$args': the usage on standard error" grep -q "^Usage: $prog" "$RUN/err"
  check "$prog '$args': what was refused" grep -qF -- "${args:-a command is missing}" "$RUN/err"
  check "$prog '$args': nothing on standard output" [ ! -s "$RUN/out" ]
done <<'TABLE'
BrixLumacrest -v
BrixLumacrest --bogus
BrixLumacrest 3x
BrixLumacrest 1 2
BrixLumacrestMonitor --bogus
BrixLumacrestMonitor 1
BrixLumacrestWorker -
BrixLumacrestWorker -bogus
BrixLumacrestWorker -starting
BrixLumacrestWorker start
TABLE
check "refused: the service served nothing" [ ! -e "$BRIX_COMMON_APPDATA/BrixLumacrest" ]

# --- Failing worker commands: environment ('-' for none), command, text said.
while IFS='|' read -r envs cmd text; do
  ENVS=()
  [ "$envs" = - ] || read -ra ENVS <<<"$envs"
  # shellcheck disable=SC2086
  run "$cmd" "$BIN/BrixLumacrestWorker" $cmd
  check "worker $cmd (${ENVS[*]}): non-zero exit ($RC)" bash -c '[ "$1" -ne 0 ] && [ "$1" -ne 2 ]' _ "$RC"
  check "worker $cmd (${ENVS[*]}): said on standard error" grep -qF -- "$text" "$RUN/err"
done <<TABLE
BRIX_TRUST_BACKEND=bogus|-importRootCACert|Trust store unknown: bogus
BRIX_TRUST_BACKEND=dir BRIX_TRUST_DIR=relative/folder|-importRootCACert|BRIX_TRUST_DIR must be an absolute folder
-|-KeyToByte $RUN/no-such.key|Read key file fail: $RUN/no-such.key
-|-uninstalldetect only-one.exe|Parameter error
TABLE
ENVS=()
# The exit code of a malformed -uninstalldetect stays the low byte of 61005.
run "uninstalldetect" "$BIN/BrixLumacrestWorker" -uninstalldetect only-one.exe
check "worker -uninstalldetect with one path: exit 77 ($RC)" [ "$RC" -eq 77 ]

# A command that works stays silent and exits 0.
run "importRootCACert" "$BIN/BrixLumacrestWorker" -importRootCACert
check "worker -importRootCACert into the test's folder: exit 0 ($RC)" [ "$RC" -eq 0 ]
check "worker -importRootCACert: nothing on standard error" [ ! -s "$RUN/err" ]
check "worker -importRootCACert: both roots in the folder" [ "$(ls "$BRIX_TRUST_DIR" | wc -l)" -eq 2 ]
finish
